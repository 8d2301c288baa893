'use strict';
// A recording from a real PulseAudio server, through the machine's default input. ctest runs
// this file inside a private server that plays a 1 kHz sine (tests/integration/pulse,
// with_pulse_server), with PELL_TEST_PULSE=1; elsewhere it is skipped.
const test = require('node:test');
const assert = require('node:assert/strict');
const pell = require('..');
const { samplesOf, frequencyOf, rmsDbfs } = require('./helpers');

test('records the server\'s sine at real-time pace through the default device', { skip: !process.env.PELL_TEST_PULSE && 'run by ctest inside a private server' }, async () => {
  const rec = pell.record({ device: 'default' });
  const frames = [];
  let firstAt;
  for await (const frame of rec) {
    if (!frames.length) firstAt = process.hrtime.bigint();
    frames.push(frame);
    if (frames.length === 61) break;
  }
  const seconds = Number(process.hrtime.bigint() - firstAt) / 1e9;
  assert.equal(rec.sampleRate, 44100, 'the start report carries the server\'s rate');
  const lengths = new Set(frames.map((f) => f.length));
  assert.equal(lengths.size, 1, `frames of one length, not ${[...lengths]}`);
  const samples = frames.slice(10).flatMap(samplesOf);
  const pace = (frames.slice(1).reduce((n, f) => n + f.length / 2, 0)) / seconds;
  const frequency = frequencyOf(samples, 16000);
  const level = rmsDbfs(samples);
  console.log(`# measured: ${pace.toFixed(0)} samples/s, ${frequency.toFixed(3)} Hz, ${level.toFixed(2)} dBFS RMS`);
  assert.ok(Math.abs(pace - 16000) < 1600, `pace ${pace} samples/s`);
  assert.ok(Math.abs(frequency - 1000) < 0.5, `frequency ${frequency}`);
  assert.ok(Math.abs(level - -9.03) < 0.3, `level ${level} dBFS`); // the server's sine plays at half scale
  assert.equal(rec.stats().framesDropped, 0);
});
