'use strict';
// The module's own script API as JavaScript calls it: permission, start, stop, and what each
// handler receives.
const test = require('node:test');
const assert = require('node:assert/strict');
const pell = require('..');
const native = require('../lib/addon');
const { tone, samplesOf, frequencyOf, rmsDbfs, until, sleep, busyWait } = require('./helpers');

const PERMISSION_DENIED = { errSubject: 'pell-recording', errCode: 9010002, errMsg: '麦克风权限被永久拒绝，请前往设置开启' };
const CAPTURE_START_FAILED = { errSubject: 'pell-recording', errCode: 9010023, errMsg: '启动音频采集失败' };

function withPermission(policy, body) {
  return async () => {
    const before = process.env.PELL_MIC_PERMISSION;
    process.env.PELL_MIC_PERMISSION = policy;
    try {
      await body();
    } finally {
      if (before === undefined) delete process.env.PELL_MIC_PERMISSION;
      else process.env.PELL_MIC_PERMISSION = before;
    }
  };
}

// Records until `frames` frames have come (or an error), then stops; returns what the handlers saw.
async function recordFrames(options, frames) {
  const seen = { events: [], frames: [], errors: [], starts: [] };
  pell.startAudioRecord({
    ...options,
    onStart: (r) => { seen.events.push('start'); seen.starts.push(r); },
    onFrame: (f) => { seen.events.push('frame'); seen.frames.push(f); },
    onError: (e) => { seen.events.push('error'); seen.errors.push(e); },
  });
  try {
    await until(() => seen.frames.length >= frames || seen.errors.length > 0, `${frames} frames or an error`);
  } finally {
    pell.stopAudioRecord();  // also when the wait failed, so no recording outlives the test
  }
  return seen;
}

test('permission: the policy answers the promise and the callback alike', async (t) => {
  for (const [policy, expected] of [['granted', true], ['denied', false], ['nonsense', false]]) {
    await t.test(policy, withPermission(policy, async () => {
      let called;
      const answer = await pell.preRequestRecordPermission((granted) => { called = granted; });
      assert.equal(answer, expected);
      await until(() => called !== undefined, 'the callback');
      assert.equal(called, expected);
      assert.equal(await pell.preRequestRecordPermission(), expected);
    }));
  }
});

test('a recording of the tone: start report first, then frames of 16-bit PCM carrying the tone', async (t) => {
  for (const [rate, samplesPerFrame] of [[16000, 640], [8000, 320], [44100, 1764]]) {
    await t.test(`at ${rate} Hz`, async () => {
      const seen = await recordFrames({ device: tone({ speed: 0 }), targetSampleRate: rate === 16000 ? undefined : rate }, 30);
      assert.deepEqual(seen.errors, []);
      assert.equal(seen.events[0], 'start', 'onStart comes before the first frame');
      assert.equal(seen.starts.length, 1);
      const report = seen.starts[0];
      assert.equal(report.sampleRate, 48000, 'the start report carries the device rate');
      assert.match(report.recordId, /^\d+_\d{1,4}$/);
      assert.ok(Math.abs(report.startTime - Date.now()) < 60000, `startTime ${report.startTime} is a time in ms`);
      // The id's time is a second reading of the clock, taken just after startTime's.
      const idTime = Number(report.recordId.split('_')[0]);
      assert.ok(idTime >= report.startTime && idTime - report.startTime < 1000, `id ${report.recordId}, startTime ${report.startTime}`);
      for (const frame of seen.frames) {
        assert.ok(frame instanceof Uint8Array);
        assert.equal(frame.length, 2 * samplesPerFrame);
      }
      // Past the converter's settling, the whole run is one clean 1 kHz sine at -20 dBFS peak.
      const samples = seen.frames.slice(2).flatMap(samplesOf);
      assert.ok(Math.abs(frequencyOf(samples, rate) - 1000) < 0.5, `frequency ${frequencyOf(samples, rate)}`);
      assert.ok(Math.abs(rmsDbfs(samples) - -23.01) < 0.1, `level ${rmsDbfs(samples)} dBFS`);
    });
  }
});

test('errors reach onError with the catalogue text, and the recording ends', async (t) => {
  await t.test('permission denied', withPermission('denied', async () => {
    const seen = await recordFrames({ device: tone() }, 1);
    assert.deepEqual(seen.errors, [PERMISSION_DENIED]);
    assert.deepEqual(seen.events, ['error']);
  }));
  for (const device of ['portaudio:no such microphone', 'file:/nonexistent/speech.wav']) {
    await t.test(`missing device ${device}`, async () => {
      const seen = await recordFrames({ device }, 1);
      assert.deepEqual(seen.errors, [CAPTURE_START_FAILED]);
      assert.deepEqual(seen.events, ['start', 'error'], 'the module announces the start, then says no frames will come');
      assert.equal(seen.starts[0].sampleRate, 0);
    });
  }
  await t.test('a good start afterwards records', async () => {
    const seen = await recordFrames({ device: tone({ speed: 0 }) }, 3);
    assert.deepEqual(seen.errors, []);
    assert.equal(seen.frames.length >= 3, true);
  });
});

test('a second start while recording is ignored, as the module ignores it', async () => {
  const first = [];
  pell.startAudioRecord({ device: tone({ speed: 0 }), onFrame: (f) => first.push(f) });
  await until(() => first.length > 0, 'the first recording');
  let secondCalled = false;
  const called = () => { secondCalled = true; };
  const handle = pell.startAudioRecord({ device: tone(), onStart: called, onFrame: called, onError: called });
  assert.equal(handle, undefined);
  const before = first.length;
  await until(() => first.length > before + 5, 'the first recording to go on');
  pell.stopAudioRecord();
  await sleep(50);
  assert.equal(secondCalled, false);
});

test('an ignored start leaves the running recording at its own rate', async () => {
  const sizes = [];
  pell.startAudioRecord({ device: tone({ speed: 0 }), targetSampleRate: 8000, onFrame: (f) => sizes.push(f.length) });
  await until(() => sizes.length > 0, 'the first recording');
  for (const targetSampleRate of [16000, 44100, undefined]) {
    assert.equal(pell.startAudioRecord({ device: tone(), targetSampleRate }), undefined);
  }
  const before = sizes.length;
  await until(() => sizes.length > before + 20, 'the first recording to go on');
  pell.stopAudioRecord();
  assert.deepEqual([...new Set(sizes)], [640]);
});

test('nothing of a recording runs once stopAudioRecord has returned, over hundreds of start/stop cycles', async () => {
  let late = 0;
  let stopped = false;
  const cycles = 300;
  for (let cycle = 0; cycle < cycles; ++cycle) {
    stopped = false;
    let frames = 0;
    const fromHandler = cycle % 2 === 0;
    pell.startAudioRecord({
      device: tone({ speed: 0 }),
      onStart: () => { if (stopped) ++late; },
      onFrame: () => {
        if (stopped) ++late;
        ++frames;
        if (fromHandler && frames === 1) {
          busyWait(1); // more frames queue behind this one in the same delivery
          pell.stopAudioRecord();
          stopped = true;
        }
      },
    });
    await until(() => frames > 0, `cycle ${cycle}'s first frame`);
    if (!fromHandler) {
      busyWait(1); // frames queue while JavaScript is busy, then the stop must drop them
      pell.stopAudioRecord();
      stopped = true;
    }
    await new Promise(setImmediate);
  }
  await sleep(50);
  assert.equal(late, 0, `${late} handler calls after a stop`);
});

test('stop with nothing recording, and stop before the start is answered, report nothing', async () => {
  pell.stopAudioRecord();
  let called = false;
  pell.startAudioRecord({ device: tone(), onStart: () => { called = true; }, onFrame: () => { called = true; } });
  pell.stopAudioRecord();
  await sleep(200);
  assert.equal(called, false);
});

test('a handler that throws is an uncaught exception, and frames keep coming', async () => {
  const thrown = [];
  const onUncaught = (err) => thrown.push(err);
  process.prependListener('uncaughtException', onUncaught);
  // node --test counts uncaught exceptions against the test: keep its own listener out meanwhile.
  const others = process.listeners('uncaughtException').filter((l) => l !== onUncaught);
  for (const l of others) process.removeListener('uncaughtException', l);
  try {
    let frames = 0;
    pell.startAudioRecord({
      device: tone({ speed: 4 }),
      onFrame: () => {
        ++frames;
        if (frames <= 3) throw new Error(`handler fault ${frames}`);
      },
    });
    await until(() => frames >= 10, '10 frames');
    pell.stopAudioRecord();
    assert.deepEqual(thrown.map((e) => e.message), ['handler fault 1', 'handler fault 2', 'handler fault 3']);
  } finally {
    for (const l of others) process.on('uncaughtException', l);
    process.removeListener('uncaughtException', onUncaught);
  }
});

test('a blocked event loop: frames wait in the bounded queue, and beyond it are dropped and counted', async (t) => {
  await t.test('within the bound nothing is lost', async () => {
    // 1.5 s at four times real time is 150 frames of 40 ms: inside the queue of 256.
    let frames = 0;
    const handle = pell.startAudioRecord({ device: tone({ speed: 4 }), onFrame: () => { if (++frames === 1) busyWait(1500); } });
    await until(() => frames >= 160, '160 frames');
    const stats = handle.stats();
    pell.stopAudioRecord();
    assert.equal(stats.framesDropped, 0);
    assert.ok(stats.maxQueuedFrames >= 100, `the queue held ${stats.maxQueuedFrames} frames`);
    // 6 s of audio went by while JavaScript was blocked: had the capture thread waited, the
    // engine's 2 s ring would have dropped frames.
    assert.equal(stats.engineDroppedFrames, 0);
    assert.equal(stats.failedTapFrames, 0);
  });
  await t.test('past the bound, drops are counted in the stats and reported', async () => {
    let frames = 0;
    const reports = [];
    const handle = native.start({
      device: tone({ speed: 0 }),
      onFrame: () => { if (++frames === 1) busyWait(500); },
      onDrop: (dropped, total) => reports.push({ dropped, total }),
    });
    await until(() => reports.length > 0 && frames > native.queueCapacity, 'a drop report and frames after it');
    const stats = handle.stats();
    pell.stopAudioRecord();
    assert.ok(stats.framesDropped > 0);
    // The queue filled up to its bound, and not beyond.
    assert.equal(stats.maxQueuedFrames, native.queueCapacity);
    assert.equal(reports.reduce((sum, r) => sum + r.dropped, 0), reports.at(-1).total);
    assert.ok(reports.at(-1).total <= stats.framesDropped);
  });
});

test('wrong argument types are TypeErrors at the call', async (t) => {
  const typeErrors = [
    ['no options', () => pell.startAudioRecord()],
    ['null options', () => pell.startAudioRecord(null)],
    ['a number', () => pell.startAudioRecord(42)],
    ['a string', () => pell.startAudioRecord('tone')],
    ['an array', () => pell.startAudioRecord([])],
    ['onFrame not a function', () => pell.startAudioRecord({ onFrame: 1 })],
    ['onStart an object', () => pell.startAudioRecord({ onStart: {} })],
    ['onError a string', () => pell.startAudioRecord({ onError: 'log' })],
    ['device a number', () => pell.startAudioRecord({ device: 5 })],
    ['device empty', () => pell.startAudioRecord({ device: '' })],
    // A NUL would end the native side's string early: 'file:good.wav\0junk' recorded good.wav.
    ['device with a NUL', () => pell.startAudioRecord({ device: 'file:good.wav\u0000junk' })],
    ['record device with a NUL', () => pell.record({ device: 'tone\u0000:sweep' })],
    ['rate a string', () => pell.startAudioRecord({ targetSampleRate: '16000' })],
    ['permission callback a number', () => pell.preRequestRecordPermission(5)],
    ['record options a string', () => pell.record('tone')],
    ['record highWaterMark a string', () => pell.record({ highWaterMark: '4' })],
    ['record reconnect a string', () => pell.record({ reconnect: '5' })],
    ['record reconnect a boolean', () => pell.record({ reconnect: true })],
    ['native start with a bad reconnect', () => native.start({ reconnect: {} })],
    ['latency a boolean', () => pell.startAudioRecord({ latency: true })],
    ['record latency a number', () => pell.record({ latency: 500 })],
    ['native start with a bad latency', () => native.start({ latency: ['relaxed'] })],
    // A misspelt or foreign option would otherwise be ignored and its setting silently left out.
    ['record with a misspelt rate', () => pell.record({ targetSamplerate: 8000 })],
    ['record with a misspelt duration', () => pell.record({ durration: 3 })],
    ['startAudioRecord with record\'s reconnect', () => pell.startAudioRecord({ reconnect: 0 })],
    ['startAudioRecord with a misspelt handler', () => pell.startAudioRecord({ onframe: () => {} })],
    ['native start without options', () => native.start()],
    ['native start with a bad handler', () => native.start({ onFrame: 3 })],
    ['native start with a bad device', () => native.start({ device: {} })],
    ['native start with a bad rate', () => native.start({ targetSampleRate: 'fast' })],
    ['native permission without a function', () => native.requestPermission(1)],
  ];
  for (const [name, call] of typeErrors) await t.test(name, () => assert.throws(call, TypeError));
  const rangeErrors = [0, 999, 16000.5, 384001, NaN, Infinity, -16000];
  for (const rate of rangeErrors) {
    await t.test(`rate ${rate}`, () => {
      assert.throws(() => pell.startAudioRecord({ targetSampleRate: rate }), RangeError);
      assert.throws(() => native.start({ targetSampleRate: rate }), RangeError);
    });
  }
  for (const seconds of [-1, -0.001, 86400.5, NaN, Infinity]) {
    await t.test(`reconnect ${seconds}`, () => {
      assert.throws(() => pell.record({ reconnect: seconds }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE', message: /options\.reconnect/ });
      assert.throws(() => native.start({ reconnect: seconds }), RangeError);
    });
  }
  for (const latency of ['Relaxed', 'low', '', 'relaxed ']) {
    await t.test(`latency ${JSON.stringify(latency)}`, () => {
      assert.throws(() => pell.record({ latency }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE', message: /options\.latency/ });
      assert.throws(() => pell.startAudioRecord({ latency }), RangeError);
      assert.throws(() => native.start({ latency }), RangeError);
    });
  }
  await t.test('nothing was started by any of them', async () => {
    const frames = [];
    pell.startAudioRecord({ device: tone({ speed: 0 }), onFrame: (f) => frames.push(f) });
    await until(() => frames.length > 0, 'a frame');
    pell.stopAudioRecord();
  });
});
