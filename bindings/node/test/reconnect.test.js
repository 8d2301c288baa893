'use strict';
// Recordings that outlive what happens to their device: the sound server killed and restarted,
// the default source swapped between a 44.1 kHz and a 48 kHz source, a suspend, a named source
// that goes away. ctest runs this file inside a private PulseAudio or PipeWire server
// (tests/integration/pulse, with_pulse_server), whose control socket restarts the server; elsewhere
// it is skipped. PELL_TEST_RESTARTS and PELL_TEST_SWAPS set how many restarts and swaps (2 by
// default; 5 for the long form), PELL_TEST_SECONDS how long each recording at least lasts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const pell = require('..');
const { samplesOf, frequencyOf, sleep, until, within } = require('./helpers');

const CONTROL = process.env.PELL_TEST_SERVER_CONTROL;
const SERVER = process.env.PELL_TEST_SERVER || 'PulseAudio';
const skip = !CONTROL && 'run by ctest inside a private server';
const count = (name) => Math.max(1, Number.parseInt(process.env[name], 10) || 2);
const RESTARTS = count('PELL_TEST_RESTARTS');
const SWAPS = count('PELL_TEST_SWAPS');
const SECONDS = Number(process.env.PELL_TEST_SECONDS) || 0;
const RATE = 16000;
// The recording's block: 2205 frames at the server's 44.1 kHz.
const BLOCK_SECONDS = 0.05;

/** Sends one line to the server's control socket; resolves once the server has done it. */
function control(command) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(CONTROL);
    let answer = '';
    socket.on('connect', () => socket.write(`${command}\n`));
    socket.on('data', (d) => {
      answer += d;
      if (!answer.includes('\n')) return;
      socket.end();
      answer = answer.trim();
      if (answer === 'ok') resolve();
      else reject(new Error(`${command}: ${answer}`));
    });
    socket.on('error', reject);
  });
}

function pactl(...args) {
  return execFileSync('pactl', args, { encoding: 'utf8', timeout: 10000 }).trim();
}

// Players this file started, ended by their own pid after each test.
const players = new Set();
function play(args) {
  const child = spawn('pacat', ['--playback', '--latency-msec=20', ...args], { stdio: 'ignore' });
  players.add(child);
  child.on('exit', () => players.delete(child));
  return child;
}

/** Plays a 1 kHz sine at half scale into a sink, from a file of mono float samples at rate. */
function playSine(sink, rate) {
  const seconds = 30 + SECONDS;
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pell-sine-')), `sine-${rate}.f32`);
  const x = new Float32Array(seconds * rate);
  for (let i = 0; i < x.length; ++i) x[i] = 0.5 * Math.sin((2 * Math.PI * 1000 * i) / rate);
  fs.writeFileSync(file, Buffer.from(x.buffer));
  return play([`--device=${sink}`, '--format=float32le', '--channels=1', `--rate=${rate}`, file]);
}

/** A null sink of the server at rate, with its monitor kept busy; its module index. */
function loadSink(name, rate) {
  const index = pactl('load-module', 'module-null-sink', `sink_name=${name}`, 'format=float32le', 'channels=2', `rate=${rate}`);
  play([`--device=${name}`, '/dev/zero']);
  return index;
}

test.afterEach(() => {
  for (const child of players) child.kill();
});

/**
 * What a recording shows as it goes: its frames, when each came, and its gap, device and end
 * events. Frames are read through the async iterator, as a consumer would.
 */
function watch(rec) {
  const seen = { frames: [], arrivals: [], gaps: [], devices: [], end: null, error: null };
  rec.on('gap', (g) => seen.gaps.push(g));
  rec.on('device', (d) => seen.devices.push(d));
  rec.on('end', (e) => {
    seen.end = e;
    seen.endedAt = process.hrtime.bigint();
  });
  // The iterator throws it too, unless it was not waiting just then.
  rec.on('error', (err) => { seen.error = err; });
  seen.done = (async () => {
    try {
      for await (const frame of rec) {
        seen.frames.push(frame);
        seen.arrivals.push(process.hrtime.bigint());
      }
    } catch (err) {
      seen.error = err;
    }
  })();
  seen.samples = () => seen.frames.reduce((n, f) => n + f.length / 2, 0);
  // Resolves once `seconds` more of audio have come than there is now.
  seen.audioFor = (seconds, what) => {
    const want = seen.samples() + seconds * RATE;
    return until(() => seen.samples() >= want, what, 10000);
  };
  return seen;
}

// The frames and the gaps against the time the recording ran: from the first frame's start to
// the last frame's arrival. Within one block, and 10 ms a change for the arrivals' jitter on a
// loaded machine (a server's scheduling, this event loop's).
function expectAccounted(a, changes) {
  const within = BLOCK_SECONDS + 0.01 * changes;
  assert.ok(Math.abs(a.accounted - a.wall) <= within,
    `frames and gaps ${a.accounted.toFixed(3)} s against ${a.wall.toFixed(3)} s of wall time (within ${within.toFixed(3)} s)`);
}

function accounting(seen) {
  const first = seen.frames[0].length / 2 / RATE;
  const wall = Number(seen.arrivals[seen.arrivals.length - 1] - seen.arrivals[0]) / 1e9 + first;
  const lost = seen.gaps.reduce((s, g) => s + g.milliseconds / 1000, 0);
  return { wall, frames: seen.samples() / RATE, lost, accounted: seen.samples() / RATE + lost };
}

// Every frame a block of the rate the recording started with (800 samples: a 2205-frame block of
// 44.1 kHz), but the last one of a device that went, which is what it left.
function expectFramesKeptTheirFormat(seen) {
  const full = seen.frames.filter((f) => f.length === 2 * 800).length;
  const shorter = seen.frames.filter((f) => f.length < 2 * 800).length;
  assert.equal(full + shorter, seen.frames.length, `frames of ${[...new Set(seen.frames.map((f) => f.length / 2))]} samples`);
  assert.ok(shorter <= seen.devices.length + 1, `${shorter} shorter frames for ${seen.devices.length} device changes`);
  let position = 0;
  for (const f of seen.frames) {
    assert.equal(f.position, position, 'positions run on with the samples, gaps or not');
    position += f.length / 2;
  }
}

async function stopped(rec, seen) {
  await within(5000, 'the stop', rec.stop());
  await within(5000, 'the iterator to end', seen.done);
}

// Between two steps of a recording: a third of a second of audio at least, and in the long form
// an equal share of PELL_TEST_SECONDS.
async function between(seen, steps, what) {
  const started = Date.now();
  await seen.audioFor(0.3, what);
  const share = (SECONDS * 1000) / steps - (Date.now() - started);
  if (share > 0) await sleep(share);
}

test(`a recording from the default lives through ${RESTARTS} restarts of its ${SERVER} server`, { skip }, async () => {
  const rec = pell.record({ device: 'default' });
  const seen = watch(rec);
  await seen.audioFor(0.3, 'the first audio');
  const reopenedMs = [];
  for (let i = 1; i <= RESTARTS; ++i) {
    const killed = process.hrtime.bigint();
    await within(15000, `restart ${i}`, control('restart'));
    await until(() => seen.devices.length >= i, `the device event of restart ${i}`, 15000);
    reopenedMs.push(Number(process.hrtime.bigint() - killed) / 1e6);
    await between(seen, RESTARTS, `audio after restart ${i}`);
    assert.equal(rec.ended, false, `the recording ended at restart ${i}: ${JSON.stringify(seen.end)}`);
  }
  await stopped(rec, seen);

  assert.equal(seen.error, null);
  assert.equal(seen.end.reason, 'stopped');
  assert.equal(seen.devices.length, RESTARTS, 'one device event a restart');
  // What "default" opens is the platform's choice at the time of each try: the server's default
  // source, or where the server does not answer yet, PortAudio's default.
  for (const d of seen.devices) {
    assert.equal(d.device.requested, 'default');
    assert.match(d.why, /server went away/);
  }
  assert.ok(seen.gaps.length >= RESTARTS, `a gap a restart at least, not ${seen.gaps.length}`);
  for (const g of seen.gaps) assert.equal(g.deviceRate, 44100);
  expectFramesKeptTheirFormat(seen);
  const a = accounting(seen);
  console.log(`# measured: ${SERVER}, ${RESTARTS} restarts: device events ${reopenedMs.map((m) => m.toFixed(0)).join(', ')} ms after the kill; ` +
    `gaps ${seen.gaps.map((g) => g.milliseconds.toFixed(0)).join(', ')} ms; frames ${a.frames.toFixed(3)} s + gaps ${a.lost.toFixed(3)} s ` +
    `against ${a.wall.toFixed(3)} s`);
  expectAccounted(a, RESTARTS);
});

test(`a recording from the default follows ${SWAPS} swaps between a 44.1 kHz and a 48 kHz source and a suspend on ${SERVER}`, { skip }, async () => {
  const other = loadSink('other', 48000);
  playSine('capture', 44100);
  playSine('other', 48000);
  await sleep(500);
  const rec = pell.record({ device: 'default' });
  const seen = watch(rec);
  try {
    await seen.audioFor(0.3, 'the first audio');
    assert.equal(rec.sampleRate, 44100);
    // After a change, and the converter's start on the new source: the tone at 1 kHz, at the
    // recording's rate, whatever the source's rate.
    // The median over tenths of a second: a glitch of a loaded machine's server moves one window's
    // figure, while a source left at its own rate moves every window's (to 919 Hz for 48 kHz
    // audio taken as 44.1 kHz).
    const heardAfter = async (what) => {
      const from = seen.frames.length;
      await between(seen, SWAPS + 1, what);
      await seen.audioFor(0.5, what);
      // Past the first 0.3 s, where a moved stream settles.
      const samples = seen.frames.slice(from).flatMap(samplesOf).slice(0.3 * RATE);
      const windows = [];
      for (let at = 0; at + RATE / 10 <= samples.length; at += RATE / 10) windows.push(frequencyOf(samples.slice(at, at + RATE / 10), RATE));
      windows.sort((x, y) => x - y);
      return windows[Math.floor(windows.length / 2)];
    };
    let current = 'capture';
    for (let i = 1; i <= SWAPS; ++i) {
      current = current === 'capture' ? 'other' : 'capture';
      pactl('set-default-source', `${current}.monitor`);
      const heard = await heardAfter(`audio after swap ${i}`);
      assert.ok(Math.abs(heard - 1000) < 5, `the tone after swap ${i} to ${current} is at ${heard} Hz`);
      assert.equal(seen.devices.at(-1)?.why, `the server's default moved to ${current}.monitor`, `the device event of swap ${i}`);
      assert.equal(rec.ended, false, `the recording ended at swap ${i}`);
    }
    // The 48 kHz source is suspended: PulseAudio ends the stream, and the recording, which
    // started at 44.1 kHz, reopens it and converts it. PipeWire does not suspend a sink that is
    // recorded from: there the recording just goes on.
    if (current !== 'other') {
      pactl('set-default-source', 'other.monitor');
      await between(seen, SWAPS + 1, 'audio after the last swap');
    }
    pactl('suspend-sink', 'other', '1');
    await sleep(300);
    pactl('suspend-sink', 'other', '0');
    const heard = await heardAfter('audio after the suspend');
    if (SERVER === 'PulseAudio') assert.ok(Math.abs(heard - 1000) < 5, `the tone after the suspend is at ${heard} Hz`);
    assert.equal(rec.ended, false, 'the recording ended at the suspend');
    await stopped(rec, seen);
  } finally {
    await rec.stop();
    pactl('set-default-source', 'capture.monitor');
    pactl('unload-module', other);
  }

  assert.equal(seen.error, null);
  if (SERVER === 'PulseAudio') {
    assert.ok(seen.devices.length >= 1, 'the suspended source was reopened');
    const reopened = seen.devices[seen.devices.length - 1];
    assert.match(reopened.why, /suspended/);
    assert.equal(reopened.device.sampleRate, 48000, 'the device event names the new source\'s own rate');
  }
  for (const g of seen.gaps) assert.equal(g.deviceRate, 44100, 'gaps are counted at the rate the recording started with');
  expectFramesKeptTheirFormat(seen);
  const a = accounting(seen);
  console.log(`# measured: ${SERVER}, ${SWAPS} swaps and a suspend: ${seen.devices.length} device events, gaps ` +
    `${seen.gaps.map((g) => g.milliseconds.toFixed(0)).join(', ')} ms; frames ${a.frames.toFixed(3)} s + gaps ${a.lost.toFixed(3)} s ` +
    `against ${a.wall.toFixed(3)} s`);
  expectAccounted(a, SWAPS + 1);
});

// A named source is the user's choice: if it goes, the recording ends (source-failed, the
// iterator throws), unless `reconnect` gives it time to come back; past that time it ends too.
test(`a named source that goes away on ${SERVER}: ends, comes back within reconnect, or ends once reconnect has passed`, { skip }, async (t) => {
  const rows = [
    { what: 'no reconnect', reconnect: undefined, returns: true, runsOn: false, why: /removed/ },
    { what: 'back within reconnect', reconnect: 5, returns: true, runsOn: true },
    { what: 'not back within reconnect', reconnect: 0.5, returns: false, runsOn: false, why: /not back within 500 ms/ },
    { what: 'the server killed', reconnect: undefined, kill: true, returns: false, runsOn: false, why: /server/ },
  ];
  for (const row of rows) {
    await t.test(row.what, async () => {
      let module = loadSink('named', 44100);
      await sleep(300);
      const rec = pell.record({ device: 'pulse:named.monitor', reconnect: row.reconnect });
      const seen = watch(rec);
      try {
        await seen.audioFor(0.2, 'the first audio');
        let gone = process.hrtime.bigint();
        if (row.kill) {
          await control('kill');
          gone = process.hrtime.bigint();
        } else {
          pactl('unload-module', module);
        }
        module = null;
        if (row.returns) {
          await sleep(300);
          module = loadSink('named', 44100);
        }
        if (row.runsOn) {
          await until(() => seen.devices.length === 1, 'the device event of the source\'s return', 10000);
          await seen.audioFor(0.2, 'audio from the source that came back');
          assert.equal(rec.ended, false);
          await stopped(rec, seen);
          assert.equal(seen.end.reason, 'stopped');
          assert.equal(seen.error, null);
          assert.equal(seen.devices[0].device.requested, 'pulse:named.monitor');
          assert.equal(seen.gaps.length, 1);
          assert.ok(seen.gaps[0].milliseconds >= 250, `the gap of ${seen.gaps[0].milliseconds} ms covers the 300 ms the source was away`);
        } else {
          await within(10000, 'the recording\'s end', seen.done);
          const endedMs = Number(seen.endedAt - gone) / 1e6;
          assert.ok(row.reconnect !== undefined || endedMs < 1000, `ended ${endedMs.toFixed(0)} ms after the source went`);
          assert.equal(seen.end.reason, 'source-failed');
          assert.ok(seen.error instanceof pell.PellRecordingError, 'the iterator throws the failure');
          assert.match(seen.error.message, row.why);
          assert.equal(seen.devices.length, 0);
        }
        expectFramesKeptTheirFormat(seen);
      } finally {
        await rec.stop();
        if (row.kill) await within(15000, 'the server\'s restart', control('restart'));
        if (module) pactl('unload-module', module);
      }
    });
  }
});

// A server that stalls for longer than the engine's ring holds: whatever it posts of the stalled
// time when it goes on (PulseAudio's null sink renders all of it at once, in a burst; PipeWire's
// protocol server loses what the graph made meanwhile), what the recording lacks is told as gaps,
// so that its frames and gaps make up the time it ran, and as drop events, which add up to
// stats(); the recording goes on.
test(`a ${SERVER} server stalled for 3 s: the loss is told and the recording goes on`, { skip }, async () => {
  const rec = pell.record({ device: 'default' });
  const seen = watch(rec);
  const drops = [];
  rec.on('drop', (d) => drops.push(d));
  await seen.audioFor(0.3, 'the first audio');
  await control('freeze');
  const frozen = process.hrtime.bigint();
  let frozenMs;
  try {
    await sleep(3000);
  } finally {
    frozenMs = Number(process.hrtime.bigint() - frozen) / 1e6;
    await control('thaw');
  }
  await seen.audioFor(0.5, 'audio after the stall');
  // Audio in real time again, past what the server posted at once.
  await sleep(500);
  assert.equal(rec.ended, false, `the recording ended: ${JSON.stringify(seen.end)}`);
  await stopped(rec, seen);
  await sleep(20);
  const stats = rec.stats();
  const lostMs = seen.gaps.reduce((s, g) => s + g.milliseconds, 0);
  const a = accounting(seen);
  console.log(`# measured: ${SERVER} stalled 3 s: ${drops.length} drop events, ${stats.engineDroppedFrames} device frames lost, ` +
    `gaps ${seen.gaps.map((g) => g.milliseconds.toFixed(0)).join(', ')} ms, frames ${a.frames.toFixed(3)} s, wall ${a.wall.toFixed(3)} s`);
  expectAccounted(a, seen.gaps.length);
  assert.ok(lostMs <= frozenMs + 500, `gaps of ${lostMs.toFixed(0)} ms for a stall of ${frozenMs.toFixed(0)} ms`);
  const countedMs = (stats.engineDroppedFrames / 44100) * 1000;
  assert.ok(Math.abs(countedMs - lostMs) <= BLOCK_SECONDS * 1000, `${countedMs.toFixed(0)} ms counted as lost, ${lostMs.toFixed(0)} ms told as gaps`);
  assert.equal(drops.reduce((sum, d) => sum + d.dropped, 0), stats.framesDropped);
  assert.equal(drops.reduce((sum, d) => sum + d.deviceFrames, 0), stats.engineDroppedFrames);
});
