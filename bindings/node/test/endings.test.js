'use strict';
// Every recording ends and says how: sources that run out, fail or never open; and every loss
// is told by a drop event, whatever the consumer does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const pell = require('..');
const { tone, until, sleep, runNode } = require('./helpers');

/** A 16-bit mono WAV of a ramp; claimedFrames, when larger, is what its header promises. */
function wav(rate, frames, claimedFrames = frames) {
  const pcm = Buffer.alloc(2 * frames);
  for (let i = 0; i < frames; ++i) pcm.writeInt16LE(((i * 37) % 20000) - 10000, 2 * i);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(2 * rate, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(2 * claimedFrames, 40);
  return Buffer.concat([header, pcm]);
}

test('every source ending ends the recording: the iterator returns or throws, and end says why', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-endings-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'once.wav'), wav(48000, 48000));
  fs.writeFileSync(path.join(dir, 'cut.wav'), wav(48000, 48000, 3 * 48000));
  const rows = [
    ['a file played once', `file:${path.join(dir, 'once.wav')}?speed=0`, 'source-ended', null, 32000],
    ['a truncated file', `file:${path.join(dir, 'cut.wav')}?speed=0`, 'source-failed', /cut short/, 32000],
    ['a device name that names nothing', 'tnoe', 'failed', /unknown capture device "tnoe".*did you mean tone\?/, 0],
    ['a file that is not there', `file:${path.join(dir, 'missing.wav')}`, 'failed', /missing\.wav/, 0],
  ];
  for (const [name, device, reason, why, bytes] of rows) {
    await t.test(name, async () => {
      const rec = pell.record({ device });
      const events = [];
      rec.on('error', (err) => events.push('error'));
      const ended = new Promise((resolve) => rec.once('end', resolve));
      let received = 0;
      let thrown = null;
      try {
        for await (const frame of rec) received += frame.length;
      } catch (err) {
        thrown = err;
      }
      const end = await ended;
      assert.equal(end.reason, reason);
      assert.equal(rec.ended, true);
      assert.equal(received, bytes);
      if (why) {
        assert.ok(thrown instanceof pell.PellRecordingError, `no PellRecordingError: ${thrown}`);
        assert.match(thrown.reason, why);
        assert.match(thrown.cause.text, why);
        // A source that failed part way has the module's code for a capture that could not read.
        if (reason === 'source-failed') assert.equal(thrown.errCode, 9010020);
      } else {
        assert.equal(thrown, null);
      }
      // The module is free for the next recording at once.
      const next = pell.record({ device: tone({ speed: 0 }) });
      await next.stop();
    });
  }
});

test('a source that fails while its reader is busy reaches that reader alone, never as an uncaught error', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-endings-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cut = path.join(dir, 'cut.wav');
  fs.writeFileSync(cut, wav(48000, 48000, 3 * 48000));
  const device = JSON.stringify(`file:${cut}?speed=0`);
  // Each reader is slower than the file, so the failure comes while it is not waiting for a frame.
  const rows = [
    ['a for await loop', `for await (const frame of rec) await new Promise((r) => setTimeout(r, 5));`],
    ['toWav', `await rec.toWav(${JSON.stringify(path.join(dir, 'out.wav'))});`],
  ];
  for (const [name, read] of rows) {
    await t.test(name, async () => {
      const { code, stdout, stderr } = await runNode(`(async () => {
        const rec = require(process.env.PKG).record({ device: ${device} });
        try { ${read} console.log('no error'); } catch (err) { console.log('read: ' + err.reason); }
      })();`);
      assert.equal(code, 0, stderr);
      assert.match(stdout, /^read: the file is cut short/);
    });
  }
});

test('frames carry their position and capture time', async () => {
  const rec = pell.record({ device: tone({ speed: 1 }) });
  const frames = [];
  for await (const frame of rec) {
    frames.push(frame);
    if (frames.length === 10) break;
  }
  let position = 0;
  for (const [i, frame] of frames.entries()) {
    assert.equal(frame.position, position, `frame ${i}`);
    if (i > 0) assert.ok(frame.captureTime > frames[i - 1].captureTime, `frame ${i} captured after the one before`);
    position += frame.length / 2;
  }
});

test('drops are told as they happen, however the frames are not read, and add up to stats()', async (t) => {
  const consumers = {
    'an iterator never read': (rec) => rec[Symbol.asyncIterator](),
    'a paused stream': (rec) => rec.stream().pause(),
  };
  for (const [name, consume] of Object.entries(consumers)) {
    await t.test(name, async () => {
      const rec = pell.record({ device: tone({ speed: 0 }), highWaterMark: 2 });
      const drops = [];
      rec.on('drop', (d) => drops.push(d));
      consume(rec);
      await until(() => drops.length > 0, 'a drop event while nobody reads');
      await sleep(50);
      await rec.stop();
      await sleep(20);
      const stats = rec.stats();
      assert.equal(drops.reduce((sum, d) => sum + d.dropped, 0), stats.framesDropped);
      assert.equal(drops.at(-1).total, stats.framesDropped);
      assert.equal(drops.reduce((sum, d) => sum + d.deviceFrames, 0), stats.engineDroppedFrames);
    });
  }
});
