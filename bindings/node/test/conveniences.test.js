'use strict';
// What a Node developer reaches for: record({ duration }), the WAV writer and header, and a device
// list of devices that open.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const pell = require('..');
const { PACKAGE, tone, samplesOf, sleep } = require('./helpers');

// The readers pellrec's files are checked with (libsndfile, sox, Python's wave, a naive 44-byte
// reader), in the repository beside the package.
const WAV_READERS = path.join(PACKAGE, '..', '..', 'tests', 'support', 'wav_readers.py');
const haveReaders = fs.existsSync(WAV_READERS) && (() => {
  try {
    execFileSync('python3', ['-c', 'import ctypes'], { stdio: 'ignore' });
    execFileSync('sox', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

/** What every reader agrees on for these files, as one recording; fails where they differ. */
function readAgreed(files) {
  return JSON.parse(execFileSync('python3', [WAV_READERS, ...files], { maxBuffer: 1 << 28 }).toString());
}

async function framesOf(rec) {
  const frames = [];
  for await (const frame of rec) frames.push(frame);
  return frames;
}

// The tone generator starts each recording at the same phase: a long take is the reference that
// a cut one must be the start of.
async function reference(rate, seconds) {
  return framesOf(pell.record({ device: tone({ freq: 440, speed: 0 }), targetSampleRate: rate, duration: seconds }))
    .then((frames) => samplesOf(Buffer.concat(frames)));
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-conv-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('record({ duration }) ends after exactly that many samples, cut inside a frame, at 8, 16 and 48 kHz', async () => {
  for (const rate of [8000, 16000, 48000]) {
    const whole = await reference(rate, 1);
    assert.equal(whole.length, rate);
    // 0.123 s ends inside a frame; 0.12345 s is rounded to the nearest sample, up at 8 and 48 kHz;
    // 0.52 s ends on a frame's end (13 blocks of 40 ms); 1/rate is one sample.
    for (const duration of [0.123, 0.12345, 0.52, 1 / rate]) {
      const expected = Math.round(duration * rate);
      const rec = pell.record({ device: tone({ freq: 440, speed: 0 }), targetSampleRate: rate, duration });
      let ended = false;
      rec.on('end', () => { ended = true; });
      const samples = samplesOf(Buffer.concat(await framesOf(rec)));
      assert.equal(samples.length, expected, `${duration} s at ${rate} Hz`);
      assert.deepEqual(samples, whole.slice(0, expected), `${duration} s at ${rate} Hz is not the start of the recording`);
      assert.ok(ended && rec.ended);
    }
    // The same cut through the byte stream.
    const streamed = [];
    for await (const chunk of pell.record({ device: tone({ freq: 440, speed: 0 }), targetSampleRate: rate, duration: 0.123 }).stream()) {
      streamed.push(chunk);
    }
    assert.equal(Buffer.concat(streamed).length, 2 * Math.round(0.123 * rate));
  }
});

test('a duration that is not a positive number of seconds is refused at the call and starts nothing', async () => {
  const rows = [
    ['1', TypeError], [null, null], [{}, TypeError], [0, RangeError], [-1, RangeError], [NaN, RangeError],
    [Infinity, RangeError], [1e-9, RangeError], [366 * 86400 + 1, RangeError],
  ];
  for (const [duration, Type] of rows) {
    if (Type === null) continue; // null means no duration, as undefined does
    assert.throws(() => pell.record({ device: tone({ speed: 0 }), duration }), (err) => err instanceof Type && typeof err.code === 'string',
      String(duration));
  }
  // Nothing was started by the refused calls: the module is free.
  assert.equal((await framesOf(pell.record({ device: tone({ speed: 0 }), duration: 0.05 }))).length, 2);
});

test('toWav writes a WAV that libsndfile, sox, Python\'s wave and a 44-byte reader all read as the frames', { skip: !haveReaders && 'python3 or sox missing' },
  async (t) => {
    const dir = tempDir(t);
    for (const rate of [8000, 16000, 48000]) {
      const file = path.join(dir, `take-${rate}.wav`);
      const rec = pell.record({ device: tone({ freq: 440, speed: 0 }), targetSampleRate: rate, duration: 0.3 });
      const written = await rec.toWav(file);
      assert.deepEqual(written, { files: [file], samples: Math.round(0.3 * rate) });
      const read = readAgreed([file]);
      assert.equal(read.rate, rate);
      assert.equal(read.channels, 1);
      assert.deepEqual(read.samples, (await reference(rate, 1)).slice(0, written.samples));
      assert.equal(fs.statSync(file).size, 44 + 2 * written.samples);
    }
  });

test('a process killed while toWav writes leaves a file every reader agrees on', { skip: !haveReaders && 'python3 or sox missing' },
  async (t) => {
    const file = path.join(tempDir(t), 'killed.wav');
    const child = spawn(process.execPath, ['-e', `require(${JSON.stringify(PACKAGE)}).record({ device: ${JSON.stringify(tone({ freq: 440 }))} })
      .toWav(${JSON.stringify(file)});`], { stdio: 'ignore' });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal)));
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline && !(fs.existsSync(file) && fs.statSync(file).size > 44 + 16000)) await sleep(20);
    child.kill('SIGKILL');
    assert.equal(await exited, 'SIGKILL');
    const read = readAgreed([file]);
    assert.equal(read.rate, 16000);
    assert.ok(read.samples.length >= 8000, `${read.samples.length} samples`);
  });

test('toWav goes on in whole next files past its file limit (made small), which join into the recording',
  { skip: !haveReaders && 'python3 or sox missing' }, async (t) => {
    const file = path.join(tempDir(t), 'long.wav');
    const rec = pell.record({ device: tone({ freq: 440, speed: 0 }), duration: 0.5 });
    const written = await rec.toWav(file, { partBytes: 5001 });
    const parts = ['long.wav', 'long-part2.wav', 'long-part3.wav', 'long-part4.wav'].map((n) => path.join(path.dirname(file), n));
    assert.deepEqual(written, { files: parts, samples: 8000 });
    assert.deepEqual(parts.map((p) => fs.statSync(p).size - 44), [5000, 5000, 5000, 1000]);
    assert.deepEqual(readAgreed(parts).samples, await reference(16000, 0.5));
  });

test('toWav to a file that cannot be opened rejects with the cause and stops the recording, which nobody else reads', async (t) => {
  const dir = tempDir(t);
  const rows = [
    [path.join(dir, 'missing', 'take.wav'), 'ENOENT'],
    [dir, 'EISDIR'],
    [42, 'ERR_INVALID_ARG_TYPE'],
    [new URL(`file://${path.join(dir, 'url.wav')}`), 'ERR_INVALID_ARG_TYPE'],
    [Buffer.from(path.join(dir, 'buffer.wav')), 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [file, code] of rows) {
    const rec = pell.record({ device: tone(), duration: 0.5 });
    await assert.rejects(rec.toWav(file), { code }, String(file));
    assert.ok(rec.ended, `${file}: the recording goes on`);
  }
  // The module is free again.
  assert.equal((await framesOf(pell.record({ device: tone({ speed: 0 }), duration: 0.05 }))).length, 2);
});

test('toWav on a file that cannot grow (as on a full disk) rejects, and the header says exactly what the file holds', async (t) => {
  const file = path.join(tempDir(t), 'full.wav');
  // A file size limit makes the write that reaches it short and the next one fail, as a disk that
  // fills up does; its signal is ignored so that the write fails instead of killing the process.
  const script = `require(process.env.PKG).record({ device: ${JSON.stringify(tone({ speed: 0 }))}, duration: 5 })
    .toWav(${JSON.stringify(file)}).then(() => console.log('resolved'), (err) => console.log(err.code));`;
  const child = spawn('bash', ['-c', 'trap "" XFSZ; ulimit -f 64; exec "$0" -e "$1"', process.execPath, script],
    { env: { ...process.env, PKG: PACKAGE }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0);
  assert.equal(out.trim(), 'EFBIG');
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.length, 64 * 1024);
  assert.deepEqual([bytes.readUInt32LE(4), bytes.readUInt32LE(40)], [bytes.length - 8, bytes.length - 44]);
});

test('toWav beside a reader the recording has already is refused, and the reader keeps its recording', async (t) => {
  const file = path.join(tempDir(t), 'second.wav');
  const rec = pell.record({ device: tone({ speed: 0 }), duration: 0.2 });
  const stream = rec.stream();
  await assert.rejects(rec.toWav(file), { code: 'ERR_PELL_SECOND_CONSUMER' });
  assert.ok(!fs.existsSync(file), 'a file was made for a recording it does not get');
  let bytes = 0;
  for await (const chunk of stream) bytes += chunk.length;
  assert.equal(bytes, 2 * 3200);
});

test('wavHeader is the canonical 44 bytes; wrong arguments are refused', () => {
  const rows = [
    [{}, 16000, 0],
    [{ sampleRate: 8000, dataBytes: 2000 }, 8000, 2000],
    [{ sampleRate: 48000, dataBytes: 0xFFFFFFFF - 37 }, 48000, 0xFFFFFFFF - 37],
  ];
  for (const [options, rate, bytes] of rows) {
    const h = pell.wavHeader(options);
    assert.equal(h.length, 44);
    assert.equal(h.toString('latin1', 0, 4) + h.toString('latin1', 8, 16) + h.toString('latin1', 36, 40), 'RIFFWAVEfmt data');
    assert.deepEqual([h.readUInt32LE(4), h.readUInt32LE(16), h.readUInt16LE(20), h.readUInt16LE(22), h.readUInt32LE(24),
      h.readUInt32LE(28), h.readUInt16LE(32), h.readUInt16LE(34), h.readUInt32LE(40)], [36 + bytes, 16, 1, 1, rate, 2 * rate, 2, 16, bytes]);
  }
  for (const bad of [{ sampleRate: '16000' }, { sampleRate: 0 }, { sampleRate: 16000.5 }, { dataBytes: -2 }, { dataBytes: 0xFFFFFFFF - 35 }, null]) {
    assert.throws(() => pell.wavHeader(bad), (err) => err instanceof TypeError || err instanceof RangeError, JSON.stringify(bad));
  }
});

test('devices() lists only devices that open as listed; the file form is not among them', async () => {
  const list = await pell.devices();
  assert.ok(list.length > 0);
  for (const d of list) {
    assert.ok(!d.device.startsWith('file:'), d.device);
    assert.ok(d.defaultSampleRate > 0, d.device);
    assert.equal('placeholder' in d, false);
    const frames = await framesOf(pell.record({ device: d.device, duration: 0.05 }));
    assert.equal(Buffer.concat(frames).length, 2 * 800, d.device);
  }
});
