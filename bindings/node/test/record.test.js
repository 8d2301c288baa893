'use strict';
// record(): a recording as an async iterable, a Readable stream and events.
const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const pell = require('..');
const { within, tone, samplesOf, frequencyOf, until, sleep, runNode } = require('./helpers');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');

test('for await yields frames after the start event; leaving the loop stops the recording', async () => {
  const rec = pell.record({ device: tone({ speed: 0 }) });
  const order = [];
  rec.on('start', () => order.push('start'));
  rec.on('end', () => order.push('end'));
  const frames = [];
  for await (const frame of rec) {
    if (frames.length === 0) order.push('frame');
    frames.push(frame);
    if (frames.length === 40) break;
  }
  assert.deepEqual(order, ['start', 'frame', 'end']);
  assert.equal(rec.ended, true);
  assert.equal(rec.sampleRate, 48000);
  assert.match(rec.recordId, /^\d+_\d+$/);
  assert.ok(Math.abs(frequencyOf(frames.slice(2).flatMap(samplesOf), 16000) - 1000) < 0.5);
  const delivered = rec.stats().framesDelivered;
  await sleep(100);
  assert.equal(rec.stats().framesDelivered, delivered, 'nothing is delivered after the loop has left');
  // The module is free again: a new recording starts at once.
  const next = pell.record({ device: tone({ speed: 0 }) });
  for await (const frame of next) {
    assert.equal(frame.length, 1280);
    break;
  }
});

test('stop() settles once capture has ended; no frame or start event follows it', async () => {
  const rec = pell.record({ device: tone({ speed: 0 }) });
  let afterStop = 0;
  let stopped = false;
  rec.on('start', () => { if (stopped) ++afterStop; });
  const it = rec[Symbol.asyncIterator]();
  await it.next();
  await rec.stop();
  stopped = true;
  assert.deepEqual(await it.next(), { value: undefined, done: true }, 'frames buffered before the stop are not handed out');
  await sleep(100);
  assert.equal(afterStop, 0);
  await rec.stop(); // a second stop is a no-op
});

test('stop() before the start is answered ends the recording with no start', async () => {
  const rec = pell.record({ device: tone() });
  let started = false;
  rec.on('start', () => { started = true; });
  const ended = once(rec, 'end');
  await rec.stop();
  await ended;
  await sleep(100);
  assert.equal(started, false);
});

test('a second record() while recording is refused at the call; the first goes on', async () => {
  const first = pell.record({ device: tone({ speed: 0 }) });
  const it = first[Symbol.asyncIterator]();
  await it.next();
  assert.throws(() => pell.record({ device: tone() }), { code: 'ERR_PELL_ALREADY_RECORDING' });
  const { done } = await it.next();
  assert.equal(done, false);
  await first.stop();
});

test('a recording has one reader: a second is refused with an error that names the first', async () => {
  // Two readers used to split the frames between them, each silently missing half.
  const rec = pell.record({ device: tone({ speed: 0 }) });
  const it = rec[Symbol.asyncIterator]();
  await it.next();
  assert.throws(() => rec[Symbol.asyncIterator](), { code: 'ERR_PELL_SECOND_CONSUMER', message: /already read through an async iterator/ });
  assert.throws(() => rec.stream(), { code: 'ERR_PELL_SECOND_CONSUMER', message: /already read through an async iterator/ });
  for (let i = 0; i < 20; ++i) assert.equal((await it.next()).done, false, 'the first reader goes on getting frames');
  await rec.stop();

  const streamed = pell.record({ device: tone({ speed: 0 }) });
  const readable = streamed.stream();
  assert.equal(streamed.stream(), readable, 'asking for the stream again is the same reader');
  assert.throws(() => streamed[Symbol.asyncIterator](), { code: 'ERR_PELL_SECOND_CONSUMER', message: /its stream\(\)/ });
  await streamed.stop();

  // Ended with its last frames kept for a reader that has not read them yet: still that reader's.
  const kept = pell.record({ device: tone({ speed: 0 }), duration: 0.2 });
  const keeper = kept.stream();
  await new Promise((resolve) => kept.once('end', resolve));
  assert.throws(() => kept[Symbol.asyncIterator](), { code: 'ERR_PELL_SECOND_CONSUMER' });
  let bytes = 0;
  for await (const chunk of keeper) bytes += chunk.length;
  assert.equal(bytes, 2 * 3200);
});

test('errors: the iterator throws a PellRecordingError, the error event carries it, then end', async (t) => {
  const cases = [
    ['permission denied', { env: 'denied', device: tone() }, 9010002, '麦克风权限被永久拒绝，请前往设置开启'],
    ['missing device', { env: 'granted', device: 'portaudio:no such microphone' }, 9010023, '启动音频采集失败'],
  ];
  for (const [name, { env, device }, code, message] of cases) {
    await t.test(name, async () => {
      process.env.PELL_MIC_PERMISSION = env;
      const rec = pell.record({ device });
      try {
        const events = [];
        rec.on('error', (err) => events.push(['error', err.errCode]));
        rec.on('end', () => events.push(['end']));
        const consumed = (async () => {
          for await (const frame of rec) assert.fail(`a frame of ${frame.length} bytes`);
        })();
        // An error that never came is a failure here, not a wait for the test runner's timeout.
        await assert.rejects(within(5000, `error ${code}`, consumed), (err) => err instanceof pell.PellRecordingError &&
          err.code === code && err.errMsg === message && err.message === message && err.errSubject === 'pell-recording');
        assert.deepEqual(events, [['error', code], ['end']]);
      } finally {
        delete process.env.PELL_MIC_PERMISSION;
        await rec.stop();
      }
    });
  }
});

test('stream(): a reader that falls behind pauses delivery, and no frame is lost within the queue', async () => {
  // Four times real time: 100 frames a second. The reader waits 800 ms, then reads.
  const rec = pell.record({ device: tone({ speed: 4 }), highWaterMark: 4 });
  const stream = rec.stream();
  await once(rec, 'start');
  await sleep(800);
  const paused = rec.stats();
  // What JavaScript holds is bounded by the buffers (4 frames here, 16 KiB in the stream); the
  // rest waits in the native queue.
  assert.ok(paused.framesDelivered <= 4 + 14, `${paused.framesDelivered} frames delivered while nobody read`);
  assert.ok(paused.queuedFrames >= 40, `${paused.queuedFrames} frames waiting natively`);
  let bytes = 0;
  stream.on('data', (chunk) => { bytes += chunk.length; });
  await until(() => bytes >= 120 * 1280, '120 frames read');
  await rec.stop();
  const s = rec.stats();
  assert.equal(s.framesDropped, 0);
  assert.ok(s.framesDelivered >= 120);
  await once(stream, 'end');
});

test('a consumer that stops taking frames: past the queue they are dropped, counted and reported by a drop event', async () => {
  const rec = pell.record({ device: tone({ speed: 0 }), highWaterMark: 2 });
  let stats;
  const drops = [];
  try {
    rec.on('drop', (d) => drops.push(d));
    const it = rec[Symbol.asyncIterator]();
    await it.next();
    // Nobody takes frames now: delivery pauses after two, the native queue fills, then drops. A
    // queue that drops holds exactly the capacity the package exports.
    await until(() => rec.stats().framesDropped > 0, 'drops past a full queue');
    assert.equal(rec.stats().queuedFrames, pell.queueCapacity);
    await sleep(50);
    const { value } = await it.next(); // taking frames again resumes delivery, and the drops are told
    assert.equal(value.length, 1280);
    for (let i = 0; i < 2 * pell.queueCapacity && drops.length === 0; ++i) await it.next();
    assert.ok(drops.length > 0, 'no drop event');
    stats = rec.stats();
  } finally {
    await rec.stop();
  }
  assert.ok(stats.framesDropped > 0);
  assert.equal(drops.reduce((sum, d) => sum + d.dropped, 0), drops.at(-1).total);
  // The stop tells the drops since the last report: the reports add up to the final count.
  assert.equal(drops.at(-1).total, rec.stats().framesDropped);
  assert.equal(stats.engineDroppedFrames, 0, 'the capture thread never waited');
});

test('stream(): piping ends when the recording stops, and destroying the stream stops it', async () => {
  const rec = pell.record({ device: tone({ speed: 0 }) });
  const stream = rec.stream();
  const chunks = [];
  stream.on('data', (c) => {
    chunks.push(c);
    if (chunks.length === 10) stream.destroy();
  });
  await once(stream, 'close');
  assert.equal(rec.ended, true);
  assert.ok(chunks.length >= 10);
  // The module is free: the destroy stopped the recording.
  const next = pell.record({ device: tone({ speed: 0 }) });
  await once(next, 'start');
  await next.stop();
});

test('devices() lists the built-in sources by the names device accepts', async () => {
  const list = await pell.devices();
  const tones = list.filter((d) => d.device === 'tone');
  assert.equal(tones.length, 1);
  assert.equal(tones[0].builtIn, true);
  for (const d of list) {
    assert.equal(typeof d.name, 'string');
    assert.equal(typeof d.isDefault, 'boolean');
  }
  const rec = pell.record({ device: tones[0].device });
  await once(rec, 'start');
  await rec.stop();
});

test('devices() rejects with a named error when a sound server takes the connection and never answers', async () => {
  // A server that accepts and then says nothing, as a stopped PulseAudio does once the kernel has queued us.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-silent-'));
  const socket = path.join(dir, 'native');
  const held = [];
  const server = net.createServer((c) => held.push(c)).listen(socket);
  await once(server, 'listening');
  try {
    const r = await runNode(`
      require(process.env.PKG).devices().then(
        () => console.log('listed'),
        (e) => console.log(JSON.stringify({ name: e.name, code: e.code, message: e.message })));`,
    { env: { PULSE_SERVER: `unix:${socket}`, PELL_SERVER_TIMEOUT: '0.3' } });
    assert.equal(r.code, 0, r.stderr);
    const error = JSON.parse(r.stdout);
    assert.equal(error.code, 'ERR_PELL_SERVER_NOT_ANSWERING');
    assert.equal(error.message, `the PulseAudio server at unix:${socket} does not answer within 0.3 s`);
  } finally {
    for (const c of held) c.destroy();
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
