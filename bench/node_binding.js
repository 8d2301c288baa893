#!/usr/bin/env node
'use strict';
// The JavaScript binding's figures (not pass/fail), in --rounds rounds, each kind of run once a
// round, so that a machine that gets busier or quieter part way weighs on both sides of a ratio:
// - frame to handler: from the module's hand-over of a frame on the capture thread (its
//   arrivedAt, CLOCK_MONOTONIC, process.hrtime's clock) to the onFrame handler, on an idle event
//   loop, median and 99th percentile over --frames frames of a tone paced at 20 times real time
//   (one frame every 2 ms). Its peer is the event loop's own wake-up from another thread here: a
//   worker's postMessage to a handler on the main thread, timed the same way.
// - CPU: a --seconds recording from a private PulseAudio server's default source (the monitor of
//   a mono 48 kHz null sink, as the shared start-pulse recipe makes it) by `node -e` with
//   require('pell-recording'), next to the same node reading `parecord --raw` (the server's
//   default stream format, 16-bit stereo at 44.1 kHz) from a child process; each the children's
//   user + system time as the shell counts it, start-up included, plus the server's own CPU time
//   over the run. Skipped where PulseAudio or parecord is not installed.
//   node bench/node_binding.js [--frames 10000] [--seconds 20] [--rounds 3]
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) => {
  if (a.startsWith('--')) pairs.push([a.slice(2), all[i + 1]]);
  return pairs;
}, []));
const root = path.join(__dirname, '..');
const frames = Number(args.frames ?? 10000);
const seconds = Number(args.seconds ?? 20);
const rounds = Number(args.rounds ?? 3);
const pkg = path.join(root, 'bindings', 'node');
const pell = require(pkg);
const FRAME_PERIOD_MS = 2;
const FRAME_BYTES_PER_SECOND = 32000; // 16 kHz mono s16
const PARECORD = ['parecord', '--raw'];
const PARECORD_BYTES_PER_SECOND = 44100 * 2 * 2;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const us = (ns) => (ns / 1000).toFixed(1);

function frameToHandler() {
  return new Promise((resolve) => {
    const delays = [];
    pell.startAudioRecord({
      device: `tone:sine?speed=${40 / FRAME_PERIOD_MS}`,
      onFrame: (frame, arrivedAt) => {
        delays.push(Number(process.hrtime.bigint()) - arrivedAt);
        if (delays.length === frames) {
          pell.stopAudioRecord();
          resolve(delays.sort((a, b) => a - b));
        }
      },
    });
  });
}

// A thread that wakes the main thread every FRAME_PERIOD_MS, as the capture thread does, through
// Node's own channel; the time it posted is in shared memory.
function loopWakeUp() {
  return new Promise((resolve, reject) => {
    const shared = new SharedArrayBuffer(8);
    const sentAt = new BigInt64Array(shared);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const sentAt = new BigInt64Array(workerData);
      const nap = new Int32Array(new SharedArrayBuffer(4));
      for (let i = 0; i < ${frames}; ++i) {
        Atomics.wait(nap, 0, 0, ${FRAME_PERIOD_MS});
        sentAt[0] = process.hrtime.bigint();
        parentPort.postMessage(0);
      }`, { eval: true, workerData: shared });
    const delays = [];
    worker.on('error', reject);
    worker.on('message', () => {
      delays.push(Number(process.hrtime.bigint() - sentAt[0]));
      if (delays.length === frames) worker.terminate().then(() => resolve(delays.sort((a, b) => a - b)));
    });
  });
}

// CPU seconds (user + system) of one command run to its end, as bash's `times` counts children.
function cpuOf(command, env) {
  const out = execFileSync('bash', ['-c', `${command} >/dev/null 2>&1 || exit 1; times`], { encoding: 'utf8', env });
  const children = out.trim().split('\n')[1].match(/(\d+)m([\d.]+)s/g);
  return children.map((t) => { const [, m, s] = t.match(/(\d+)m([\d.]+)s/); return 60 * Number(m) + Number(s); })
    .reduce((a, b) => a + b, 0);
}

function quote(s) { return `'${s.replace(/'/g, `'\\''`)}'`; }

const onPath = (name) => (process.env.PATH || '').split(':').some((dir) => dir && fs.existsSync(path.join(dir, name)));

// A private PulseAudio server: a mono 48 kHz null sink whose monitor is the default source.
function startPulse() {
  if (!['pulseaudio', 'pactl', 'parecord'].every(onPath)) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-bench-pulse-'));
  for (const sub of ['runtime', 'config', 'state']) fs.mkdirSync(path.join(dir, sub), { mode: 0o700 });
  const env = {
    PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: path.join(dir, 'runtime'), XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_STATE_HOME: path.join(dir, 'state'), PULSE_SERVER: `unix:${path.join(dir, 'native')}`, PULSE_COOKIE: path.join(dir, 'cookie'),
  };
  const script = path.join(dir, 'server.pa');
  fs.writeFileSync(script, [
    `load-module module-native-protocol-unix socket=${path.join(dir, 'native')} auth-anonymous=1`,
    'load-module module-null-sink sink_name=capture format=s16le channels=1 channel_map=mono rate=48000',
    'set-default-sink capture', 'set-default-source capture.monitor', ''].join('\n'));
  const log = fs.openSync(path.join(dir, 'server.log'), 'w');
  const server = spawn('pulseaudio', ['-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--realtime=no',
    '--high-priority=no', '--log-target=stderr'], { env, stdio: ['ignore', log, log] });
  const stop = () => {
    if (server.exitCode === null) server.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 10000;
  while (spawnSync('pactl', ['info'], { env, stdio: 'ignore' }).status !== 0) {
    if (Date.now() > deadline || server.exitCode !== null) {
      console.log(`node binding: the private PulseAudio server did not come up:\n${fs.readFileSync(path.join(dir, 'server.log'), 'utf8')}`);
      stop();
      return null;
    }
    spawnSync('sleep', ['0.05']);
  }
  return { pid: server.pid, env, stop };
}

// The server's CPU seconds so far, from /proc (clock ticks of 1/100 s on Linux).
function serverCpu(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function cpuWithServer(server, command) {
  const before = serverCpu(server.pid);
  const client = cpuOf(command, { ...server.env, PELL_MIC_PERMISSION: 'granted' });
  return { client, server: serverCpu(server.pid) - before };
}

const recordInNode = `let b = 0; const r = require(${JSON.stringify(pkg)}).record({ device: 'default' });` +
  ` (async () => { for await (const f of r) { b += f.length; if (b >= ${seconds * FRAME_BYTES_PER_SECOND}) break; } })();`;
const parecordInNode = `let b = 0; const c = require('node:child_process').spawn(${JSON.stringify(PARECORD[0])}, ${JSON.stringify(PARECORD.slice(1))});` +
  ` c.stdout.on('data', (d) => { b += d.length; if (b >= ${seconds * PARECORD_BYTES_PER_SECOND}) c.kill(); });`;

function cpuLine(label, runs) {
  const client = median(runs.map((r) => r.client));
  const server = median(runs.map((r) => r.server));
  return { text: `${label} ${(client + server).toFixed(3)} s (node ${client.toFixed(3)} + server ${server.toFixed(3)})`, total: client + server };
}

async function main() {
  const yardstick = (() => {
    const n = 20000;
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; ++i) Buffer.alloc(1280);
    return Number(process.hrtime.bigint() - start) / n / 1000;
  })();
  console.log(`node binding: yardstick: Buffer.alloc(1280) takes ${yardstick.toFixed(2)} us here (about 0.2 us on an idle machine)`);
  const server = startPulse();
  if (!server) console.log('node binding: CPU against parecord skipped: PulseAudio (pulseaudio, pactl, parecord) is not installed');
  const node = quote(process.execPath);
  const delays = [];
  const wakeUps = [];
  const pellCpu = [];
  const parecordCpu = [];
  try {
    for (let round = 1; round <= rounds; ++round) {
      // Each pair in the opposite order every other round.
      const order = round % 2 ? ['pell', 'peer'] : ['peer', 'pell'];
      for (const side of order) {
        if (side === 'pell') delays.push(await frameToHandler());
        else wakeUps.push(await loopWakeUp());
      }
      const d = delays.at(-1);
      const w = wakeUps.at(-1);
      console.log(`node binding: round ${round}: frame to handler median ${us(percentile(d, 50))} us, p99 ${us(percentile(d, 99))} us; ` +
        `the loop's own wake-up median ${us(percentile(w, 50))} us, p99 ${us(percentile(w, 99))} us`);
      if (server) {
        for (const side of order) {
          if (side === 'pell') pellCpu.push(cpuWithServer(server, `${node} -e ${quote(recordInNode)}`));
          else parecordCpu.push(cpuWithServer(server, `${node} -e ${quote(parecordInNode)}`));
        }
        const a = pellCpu.at(-1);
        const b = parecordCpu.at(-1);
        console.log(`node binding: round ${round}: CPU of ${seconds} s from the server: pell-recording ${(a.client + a.server).toFixed(3)} s, ` +
          `parecord ${(b.client + b.server).toFixed(3)} s`);
      }
    }
  } finally {
    if (server) server.stop();
  }
  const all = (runs) => runs.flat().sort((a, b) => a - b);
  const d = all(delays);
  const w = all(wakeUps);
  console.log(`node binding: frame to handler over ${d.length} frames: median ${us(percentile(d, 50))} us, p99 ${us(percentile(d, 99))} us, ` +
    `max ${us(d.at(-1))} us; ratio to the loop's own wake-up (median ${us(percentile(w, 50))} us, p99 ${us(percentile(w, 99))} us): ` +
    `median ${(percentile(d, 50) / percentile(w, 50)).toFixed(2)}, p99 ${(percentile(d, 99) / percentile(w, 99)).toFixed(2)}`);
  if (server) {
    const a = cpuLine('pell-recording', pellCpu);
    const b = cpuLine(`node reading \`${PARECORD.join(' ')}\``, parecordCpu);
    console.log(`node binding: CPU of a ${seconds} s recording, node + server, median of ${rounds}: ${a.text}; ${b.text}; ` +
      `ratio ${(a.total / b.total).toFixed(2)}`);
  }
}

main().catch((err) => {
  console.error(`node_binding bench: ${err.stack}`);
  process.exitCode = 1;
});
