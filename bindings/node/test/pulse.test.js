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

// Frames read from the server's default source, each with when it reached the reader and the
// chunk it came in; a stream reader's chunks are split back into frames of the recording's length.
async function readFromServer(latency, reader, frameCount) {
  const rec = pell.record({ device: 'default', latency });
  const got = [];
  if (reader === 'iterator') {
    for await (const frame of rec) {
      got.push({ at: process.hrtime.bigint(), bytes: frame.length, position: frame.position, chunk: got.length });
      if (got.length === frameCount) break;
    }
    return got;
  }
  // A 'data' listener gets each chunk as it is pushed (an async iterator would read what the
  // stream buffered, joined by the stream itself).
  const chunks = [];
  await new Promise((resolve) => {
    rec.stream().on('data', (chunk) => {
      chunks.push({ at: process.hrtime.bigint(), bytes: chunk.length });
      if (rec.stats().framesDelivered >= frameCount) rec.stop().then(resolve);
    });
  });
  const { framesDelivered, bytesDelivered } = rec.stats();
  const frameBytes = bytesDelivered / framesDelivered;
  chunks.forEach(({ at, bytes }, chunk) => {
    for (let n = 0; n < bytes / frameBytes; ++n) got.push({ at, bytes: frameBytes, chunk });
  });
  return got;
}

test('latency: interactive hands each block over as it comes, relaxed the same frames in bursts, which a stream reader gets as one chunk', { skip: !process.env.PELL_TEST_PULSE && 'run by ctest inside a private server' }, async (t) => {
  const rows = [
    { latency: 'interactive', reader: 'iterator', bursty: false },
    { latency: 'relaxed', reader: 'iterator', bursty: true },
    { latency: 'relaxed', reader: 'stream', bursty: true },
  ];
  for (const { latency, reader, bursty } of rows) {
    await t.test(`${latency}, ${reader}`, async () => {
      const got = await readFromServer(latency, reader, 30);
      // A burst: frames that reach the reader within 20 ms of the one before.
      const bursts = 1 + got.slice(1).filter((f, i) => f.at - got[i].at > 20_000_000n).length;
      const chunks = new Set(got.map((f) => f.chunk)).size;
      console.log(`# ${latency}, ${reader}: ${got.length} frames in ${bursts} bursts, ${chunks} chunks`);
      assert.ok(Number.isInteger(got[0].bytes) && got.every((f) => f.bytes === got[0].bytes), 'frames of one length');
      if (reader === 'iterator') {
        assert.deepEqual(got.map((f) => f.position), got.map((_, i) => (i * got[0].bytes) / 2), 'positions end to end');
      }
      if (bursty) {
        assert.ok(bursts * 4 < got.length, `${bursts} bursts of ${got.length} frames`);
        assert.ok(reader !== 'stream' || chunks * 4 < got.length, `${chunks} chunks for ${got.length} frames`);
      } else {
        assert.ok(bursts * 2 > got.length, `only ${bursts} bursts of ${got.length} frames`);
      }
    });
  }
});
