'use strict';
// How frames travel from the addon to JavaScript: in batches, one call for the frames ready
// together, and what the script API and record() make of them when JavaScript falls behind.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const pell = require('..');
const native = require('../lib/addon');
const frames = require('../lib/frames');
const { tone, until, busyWait } = require('./helpers');

// Four times real time: a 40 ms frame every 10 ms, the same samples every run.
const DEVICE = tone({ speed: 4 });
const FRAME_BYTES = 1280;

// The first n frames through onFrame, copied; blockMs blocks JavaScript in the first handler so
// that the frames after it queue and come together.
function recordFrames(n, { blockMs = 0, onEach } = {}) {
  return new Promise((resolve) => {
    const got = [];
    pell.startAudioRecord({
      device: DEVICE,
      onFrame: (frame, arrivedAt, timing) => {
        if (got.length === 0 && blockMs) busyWait(blockMs);
        got.push({ bytes: Buffer.from(frame), timing, arrivedAt });
        if (onEach) onEach(got.length - 1);
        if (got.length === n) {
          pell.stopAudioRecord();
          resolve(got);
        }
      },
    });
  });
}

const concatBytes = (list) => Buffer.concat(list.map((f) => f.bytes));

test('frames that queued while JavaScript was busy come in one call, in order, with the bytes and numbers of each', async () => {
  const calls = [];
  const got = [];
  native.start({
    device: DEVICE,
    onFrames: (slab, first, count, table) => {
      if (calls.length === 0) busyWait(300);
      calls.push(count - first);
      frames.eachFrame(slab, first, count, table, (frame, t, at) => {
        got.push({ bytes: Buffer.from(frame), index: t[at + frames.INDEX], position: t[at + frames.POSITION] });
      });
    },
  });
  await until(() => got.length >= 60, '60 frames');
  native.stop();
  assert.ok(Math.max(...calls) >= 10, `at most ${Math.max(...calls)} frames a call after 300 ms blocked`);
  got.forEach((f, i) => {
    assert.equal(f.index, i);
    assert.equal(f.position, i * (FRAME_BYTES / 2));
    assert.equal(f.bytes.length, FRAME_BYTES);
  });
  // The same source, one frame a call: the batches changed no byte.
  const reference = await recordFrames(60);
  assert.ok(concatBytes(got.slice(0, 60).map((f) => ({ bytes: f.bytes }))).equals(concatBytes(reference)));
});

// The build tree's pellrec, beside the addon that ctest names.
const pellrec = process.env.PELL_NODE_ADDON && path.join(path.dirname(process.env.PELL_NODE_ADDON), '..', 'bin', 'pellrec');

test('the frames are the module\'s bytes, as pellrec writes them for the same source, one frame a call or many', { skip: !(pellrec && fs.existsSync(pellrec)) && 'no pellrec beside the addon' }, async () => {
  const written = execFileSync(pellrec, ['record', '-q', '-d', '2.4', '-o', '-'], {
    env: { ...process.env, PELL_AUDIO_DEVICE: DEVICE, PELL_MIC_PERMISSION: 'granted' },
  });
  assert.equal(written.length, 60 * FRAME_BYTES);
  assert.ok(concatBytes(await recordFrames(60)).equals(written), 'one frame a call');
  assert.ok(concatBytes(await recordFrames(60, { blockMs: 300 })).equals(written), 'frames queued behind a blocked handler');
});

test('a consumer that answers how many frames it has room for gets no more in one call', async () => {
  const sizes = [];
  let seen = 0;
  native.start({
    device: DEVICE,
    onFrames: (slab, first, count, table) => {
      if (sizes.length === 0) busyWait(300);
      sizes.push(count - first);
      frames.eachFrame(slab, first, count, table, () => { ++seen; });
      return 3;
    },
  });
  await until(() => seen >= 60, '60 frames');
  native.stop();
  assert.ok(sizes.length >= 20, `${sizes.length} calls for ${seen} frames`);
  assert.ok(sizes.slice(1).every((n) => n <= 3), `calls of ${sizes.join(' ')} frames`);
});

test('onFrame in a batch: a throw is an uncaught exception and the rest come; a stop ends the batch there', async (t) => {
  await t.test('throws', async () => {
    const thrown = [];
    const onUncaught = (err) => thrown.push(err.message);
    process.prependListener('uncaughtException', onUncaught);
    // node --test counts uncaught exceptions against the test: keep its own listener out meanwhile.
    const others = process.listeners('uncaughtException').filter((l) => l !== onUncaught);
    for (const l of others) process.removeListener('uncaughtException', l);
    try {
      // Frames 1 to 20 come in one batch behind the blocked first; 2, 3 and 7 throw.
      const got = await recordFrames(40, { blockMs: 300, onEach: (i) => { if ([2, 3, 7].includes(i)) throw new Error(`fault ${i}`); } });
      assert.deepEqual(thrown, ['fault 2', 'fault 3', 'fault 7']);
      assert.deepEqual(got.map((f) => f.timing.index), [...Array(40).keys()]);
      assert.ok(concatBytes(got).equals(concatBytes(await recordFrames(40))));
    } finally {
      for (const l of others) process.on('uncaughtException', l);
      process.removeListener('uncaughtException', onUncaught);
    }
  });
  await t.test('a stop', async () => {
    const indices = [];
    pell.startAudioRecord({
      device: DEVICE,
      onFrame: (frame, arrivedAt, timing) => {
        if (indices.length === 0) busyWait(300);
        indices.push(timing.index);
        if (timing.index === 5) pell.stopAudioRecord();
      },
    });
    await until(() => indices.includes(5), 'frame 5');
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(indices, [0, 1, 2, 3, 4, 5]);
  });
});

test('record() behind: the buffer fills to highWaterMark and no further; a stream reader then gets several frames a chunk, the same bytes', async () => {
  const rec = pell.record({ device: DEVICE, highWaterMark: 8 });
  const stream = rec.stream();
  await until(() => rec.stats().queuedFrames >= 20, 'frames queued behind a full buffer');
  assert.equal(rec.stats().framesDelivered, 8, 'frames handed to JavaScript while nobody read');
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  await until(() => chunks.reduce((n, c) => n + c.length, 0) >= 60 * FRAME_BYTES, '60 frames read');
  await rec.stop();
  assert.ok(chunks[0].length >= 8 * FRAME_BYTES, `a first chunk of ${chunks[0].length} bytes`);
  const bytes = Buffer.concat(chunks).subarray(0, 60 * FRAME_BYTES);
  assert.ok(bytes.equals(concatBytes(await recordFrames(60))));
});
