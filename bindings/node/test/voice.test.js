'use strict';
// The voice option: the stage's effect on frames from file fixtures made here, its speech events,
// the playback reference, and what it refuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const pell = require('..');
const { tone, rmsDbfs, samplesOf, until } = require('./helpers');

const RATE = 16000;
const NO_VOICE = 'the addon was built without the voice stage (PELL_WITH_VOICE=OFF)';
const skip = pell.voiceAvailable ? false : NO_VOICE;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-voice-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

/** Writes a 16-bit mono WAV of samples (numbers in -1..1) and returns its device string. */
function fixture(name, samples, rate = RATE) {
  const pcm = Buffer.alloc(2 * samples.length);
  samples.forEach((s, i) => pcm.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(s * 32767))), 2 * i));
  const file = path.join(dir, `${name}.wav`);
  fs.writeFileSync(file, Buffer.concat([pell.wavHeader({ sampleRate: rate, dataBytes: pcm.length }), pcm]));
  return `file:${file}?speed=0`;
}

const seconds = (s, rate = RATE) => Math.round(s * rate);
const sine = (count, hz, amplitude, rate = RATE) => Array.from({ length: count }, (_, i) => amplitude * Math.sin((2 * Math.PI * hz * i) / rate));
const silence = (count) => new Array(count).fill(0);

/** Uniform white noise, the same every run (a linear congruential generator). */
function noise(count, amplitude, seed = 1) {
  let x = seed;
  return Array.from({ length: count }, () => {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    return amplitude * (x / 2 ** 31 - 1);
  });
}

const mix = (a, b) => a.map((s, i) => s + b[i]);

/** Records a file fixture to its end: the frames' samples, their lengths and the speech events. */
async function recordAll(device, options = {}) {
  const rec = pell.record({ device, ...options });
  const speech = [];
  rec.on('speech', (e) => speech.push(e));
  const lengths = [];
  const samples = [];
  for await (const frame of rec) {
    lengths.push(frame.length);
    for (const s of samplesOf(frame)) samples.push(s);
  }
  assert.equal(rec.endReason.reason, 'source-ended');
  return { samples, lengths, speech };
}

// A tone under noise at the device's 48 kHz, so that the frames also pass the module's converter.
const mixed = () => fixture('mixed-48k', mix(sine(seconds(2, 48000), 440, 0.3, 48000), noise(seconds(2, 48000), 0.05)), 48000);

test('with no feature that changes audio, frames are bit for bit those of a recording without voice', { skip }, async (t) => {
  const device = mixed();
  const plain = await recordAll(device);
  assert.ok(plain.samples.length > seconds(1.9));
  const rows = [
    ['an empty voice object', {}],
    ['every feature off', { noiseSuppression: false, autoGain: false, highPass: false, echoCancellation: false, activity: false }],
    ["noise suppression 'off'", { noiseSuppression: 'off' }],
    ['voice activity alone', { activity: true }],
    ['voice activity with settings', { activity: { hangoverMs: 100, minSpeechMs: 20 } }],
  ];
  for (const [name, voice] of rows) {
    await t.test(name, async () => {
      const got = await recordAll(device, { voice });
      assert.deepEqual(got.lengths, plain.lengths);
      assert.ok(got.samples.every((s, i) => s === plain.samples[i]), 'a sample differs');
    });
  }
  await t.test('while a feature that changes audio does change them', async () => {
    const got = await recordAll(device, { voice: { highPass: true } });
    assert.deepEqual(got.lengths, plain.lengths);
    assert.ok(got.samples.some((s, i) => s !== plain.samples[i]));
  });
});

test('each feature changes what it should', { skip }, async (t) => {
  const rows = [
    // name, fixture, voice, the part measured (seconds from..to), the least change in dB (negative: a fall)
    ['noise suppression lowers the power of steady noise', () => fixture('noise', noise(seconds(3), 0.1)),
      { noiseSuppression: true }, [1.5, 3], -6],
    ['high-pass lowers a 50 Hz hum', () => fixture('hum', sine(seconds(2), 50, 0.3)), { highPass: true }, [0.5, 2], -10],
    ['automatic gain raises quiet input', () => fixture('quiet', sine(seconds(8), 300, 0.01)), { autoGain: true }, [6, 8], 3],
  ];
  for (const [name, make, voice, [from, to], change] of rows) {
    await t.test(name, async () => {
      const device = make();
      const part = (samples) => samples.slice(seconds(from), seconds(to));
      const off = rmsDbfs(part((await recordAll(device)).samples));
      const on = rmsDbfs(part((await recordAll(device, { voice })).samples));
      const message = `${off.toFixed(1)} dBFS off, ${on.toFixed(1)} dBFS on`;
      if (change < 0) assert.ok(on - off <= change, message);
      else assert.ok(on - off >= change, message);
    });
  }
});

test('speech events come in order, one start and one end for each segment, near its edges', { skip }, async (t) => {
  // Tone segments between silences (with a faint noise floor), at the output rate, so that
  // positions in the file are positions in the frames.
  const segments = [[1, 2.2], [3.2, 4]];
  const total = 5;
  const audio = noise(seconds(total), 0.001, 7);
  for (const [from, to] of segments) {
    const burst = sine(seconds(to - from), 220, 0.3);
    burst.forEach((s, i) => { audio[seconds(from) + i] += s; });
  }
  const device = fixture('segments', audio);
  const check = (events) => {
    assert.deepEqual(events.map((e) => e.type), segments.flatMap(() => ['speech-start', 'speech-end']), JSON.stringify(events));
    segments.forEach(([from, to], k) => {
      const [start, end] = [events[2 * k].position, events[2 * k + 1].position];
      // The detector lags a tone's end by about 110 ms; an end is dated at the last chunk it took for speech.
      const near = (at, edge, late) => at >= edge - seconds(0.05) && at <= edge + seconds(late);
      assert.ok(near(start, seconds(from), 0.05), `segment ${k} starts at ${start}, not near ${seconds(from)}`);
      assert.ok(near(end, seconds(to), 0.15), `segment ${k} ends at ${end}, not near ${seconds(to)}`);
    });
  };
  await t.test("record()'s speech events", async () => {
    const { speech } = await recordAll(device, { voice: { activity: true } });
    check(speech);
    for (const e of speech) assert.equal(e.seconds, e.position / RATE);
  });
  await t.test("startAudioRecord's onSpeech", async () => {
    const events = [];
    let ended = false;
    const handle = pell.startAudioRecord({
      device,
      voice: { activity: true },
      onSpeech: (type, position) => events.push({ type, position }),
    });
    // The module's API has no end callback: the file has played once the last end is in.
    await until(() => events.length >= 4 || ended, 'the speech events');
    ended = true;
    pell.stopAudioRecord();
    check(events);
    assert.equal(handle.stats().speechEventsDropped, 0);
  });
});

test('a target rate or a setting the voice stage cannot take is refused at the call, and nothing is lost', { skip }, async (t) => {
  const rows = [
    ['44.1 kHz', { targetSampleRate: 44100, voice: { highPass: true } }, RangeError, /8000, 16000, 32000 or 48000 Hz only: 44100 Hz/],
    ['22.05 kHz, voice activity alone', { targetSampleRate: 22050, voice: { activity: true } }, RangeError, /22050 Hz/],
    ['a negative hang-over', { voice: { activity: { hangoverMs: -1 } } }, RangeError, /hang-over -1 ms/],
    ['an echo delay past 500 ms', { voice: { echoCancellation: { delayMs: 900 } } }, RangeError, /900/],
    // Past 32 bits a setting wrapped to another: 2 ** 40 + 400 ms was a hang-over of 400 ms.
    ['a hang-over past 32 bits', { voice: { activity: { hangoverMs: 2 ** 40 + 400 } } }, RangeError, /hangoverMs is out of range: 1099511628176 ms/],
    ['an echo delay past 32 bits', { voice: { echoCancellation: { delayMs: 1e12 } } }, RangeError, /delayMs is out of range: 1000000000000 ms/],
    ['a fractional duration', { voice: { activity: { minSpeechMs: 2.5 } } }, RangeError, /minSpeechMs must be a whole number/],
    ['a level that does not exist', { voice: { noiseSuppression: 'loud' } }, RangeError, /very-high, not "loud"/],
    ['a flag that is not a boolean', { voice: { autoGain: 'yes' } }, TypeError, /autoGain must be a boolean/],
    ['a misspelt option', { voice: { noiseSupression: true } }, TypeError, /noiseSupression is not an option/],
    ['a setting the feature does not have', { voice: { activity: { hangover: 100 } } }, TypeError, /activity\.hangover is not an option/],
    ['voice that is not an object', { voice: 'on' }, TypeError, /options\.voice must be an object/],
  ];
  for (const [name, options, type, message] of rows) {
    await t.test(name, async () => {
      for (const start of [(o) => pell.record(o), (o) => pell.startAudioRecord(o)]) {
        assert.throws(() => start({ device: tone({ speed: 0 }), ...options }), (err) => err instanceof type && message.test(err.message));
      }
      // The module was left free: a recording starts at once.
      const rec = pell.record({ device: tone({ speed: 0 }) });
      for await (const frame of rec) {
        assert.ok(frame.length > 0);
        break;
      }
    });
  }
  await t.test('a rate the stage cannot take is fine with every feature off', async () => {
    const rec = pell.record({ device: tone({ speed: 0 }), targetSampleRate: 44100, voice: { highPass: false } });
    for await (const frame of rec) {
      assert.equal(frame.length, 2 * 1764);
      break;
    }
  });
});

test('feedPlayback takes the played audio, and refuses a bad argument with a TypeError or RangeError', { skip }, async (t) => {
  const rec = pell.record({ device: tone(), voice: { echoCancellation: true } });
  t.after(() => rec.stop());
  const it = rec[Symbol.asyncIterator]();
  await it.next();
  assert.equal(rec.feedPlayback(Buffer.alloc(4 * 480), { sampleRate: 48000, channels: 2 }), true);
  assert.equal(rec.feedPlayback(new Int16Array(441), { sampleRate: 44100 }), true);
  // An odd offset into a larger buffer: the samples need not be aligned.
  assert.equal(rec.feedPlayback(Buffer.alloc(963).subarray(1, 961), { sampleRate: 8000 }), true);
  const rows = [
    ['nothing', [], TypeError],
    ['a string', ['pcm', { sampleRate: 48000 }], TypeError],
    ['an array of numbers', [[0, 1, 2], { sampleRate: 48000 }], TypeError],
    // Its bytes would be taken as 16-bit samples, as if Web Audio's floats were PCM.
    ['a Float32Array', [new Float32Array(480), { sampleRate: 48000 }], TypeError],
    ['an Int32Array', [new Int32Array(480), { sampleRate: 48000 }], TypeError],
    ['no format', [Buffer.alloc(4)], TypeError],
    ['a format without a rate', [Buffer.alloc(4), { channels: 1 }], TypeError],
    ['a rate that is a string', [Buffer.alloc(4), { sampleRate: '48000' }], TypeError],
    ['a rate of zero', [Buffer.alloc(4), { sampleRate: 0 }], RangeError],
    ['a fractional rate', [Buffer.alloc(4), { sampleRate: 44100.5 }], RangeError],
    ['no channels', [Buffer.alloc(4), { sampleRate: 48000, channels: 0 }], RangeError],
    ['half a sample', [Buffer.alloc(3), { sampleRate: 48000 }], RangeError],
    ['half a stereo frame', [Buffer.alloc(6), { sampleRate: 48000, channels: 2 }], RangeError],
  ];
  for (const [name, args, type] of rows) {
    await t.test(name, () => {
      assert.throws(() => rec.feedPlayback(...args), type);
    });
  }
  await t.test('the recording goes on after a refused call', async () => {
    const { done, value } = await it.next();
    assert.equal(done, false);
    assert.ok(value.length > 0);
  });
  await t.test('a recording without echo cancellation refuses the reference', async () => {
    const other = [{ highPass: true }, undefined];
    await rec.stop();
    for (const voice of other) {
      const plain = pell.record({ device: tone(), voice });
      try {
        assert.throws(() => plain.feedPlayback(Buffer.alloc(4), { sampleRate: 48000 }), { code: 'ERR_PELL_NO_ECHO_CANCELLATION' });
        assert.throws(() => plain.feedPlayback('pcm', { sampleRate: 48000 }), TypeError);
      } finally {
        await plain.stop();
      }
    }
  });
  await t.test('once the recording has ended the audio goes nowhere', () => {
    assert.equal(rec.feedPlayback(Buffer.alloc(4), { sampleRate: 48000 }), false);
  });
});

test('without the voice stage in the build, asking for it is a clear error', { skip: pell.voiceAvailable && 'the addon has the voice stage' }, () => {
  assert.throws(() => pell.record({ device: tone(), voice: { highPass: true } }), { code: 'ERR_PELL_VOICE_UNAVAILABLE', message: /PELL_WITH_VOICE/ });
  // Every feature off needs no stage.
  return pell.record({ device: tone(), voice: {} }).stop();
});
