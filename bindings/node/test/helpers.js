'use strict';
// What the binding's tests share: tone devices, PCM measurements and child processes.
const { spawn } = require('node:child_process');
const path = require('node:path');

const PACKAGE = path.join(__dirname, '..');

/** The built-in 1 kHz tone at -20 dBFS, 48 kHz mono; speed 0 delivers as fast as the engine takes it. */
function tone({ freq = 1000, speed = 1, rate = 48000 } = {}) {
  return `tone:sine?freq=${freq}&rate=${rate}&speed=${speed}`;
}

/** The samples of a frame as signed 16-bit numbers, read little-endian whatever the host's order. */
function samplesOf(frame) {
  const out = new Array(frame.length / 2);
  for (let i = 0; i < out.length; ++i) out[i] = frame.readInt16LE(2 * i);
  return out;
}

/** Frequency from rising zero crossings, interpolated between samples. */
function frequencyOf(samples, rate) {
  const crossings = [];
  for (let i = 1; i < samples.length; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push(i - 1 + -samples[i - 1] / (samples[i] - samples[i - 1]));
  }
  if (crossings.length < 2) return 0;
  return ((crossings.length - 1) * rate) / (crossings[crossings.length - 1] - crossings[0]);
}

function rmsDbfs(samples) {
  let sum = 0;
  for (const s of samples) sum += (s / 32768) ** 2;
  return 10 * Math.log10(sum / samples.length);
}

/** Resolves after ms milliseconds. */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Resolves once predicate() holds, polling; rejects after timeoutMs with what it waited for. */
async function until(predicate, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

/** Resolves or rejects as promise does, or rejects after ms with what it waited for. */
async function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** Blocks the event loop, as a handler that computes for a long time would. */
function busyWait(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end);
}

/**
 * Runs `node -e script` (the package is `require(PKG)` in it) with extra environment; resolves with
 * its exit code, signal, stdout and stderr. Killed after timeoutMs.
 */
function runNode(script, { env = {}, args = [], timeoutMs = 30000, cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...args, '-e', script], {
      cwd,
      env: { ...process.env, PKG: PACKAGE, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

module.exports = { PACKAGE, tone, samplesOf, frequencyOf, rmsDbfs, sleep, until, within, busyWait, runNode };
