#!/usr/bin/env node
'use strict';
// The JavaScript binding's figures (not pass/fail), in --rounds rounds, each kind of run once a
// round in an order that turns every round, so that a machine that gets busier or quieter part way
// weighs on both sides of a ratio:
// - frame to handler: from the module's hand-over of a frame on the capture thread (its
//   arrivedAt, CLOCK_MONOTONIC, process.hrtime's clock) to the onFrame handler, on an idle event
//   loop, median and 99th percentile over --frames frames of a tone paced at 20 times real time
//   (one frame every 2 ms). Beside it the floors it stands on: a bare eventfd wake-up of a thread
//   sleeping in epoll_wait (bench/eventfd_wake, as libuv's loop sleeps), and the event loop's own
//   wake-up from another thread (a worker's postMessage to a handler on the main thread), timed
//   the same way, the three in turns of a tenth of the frames. The goal is a median of
//   FRAME_GOAL_US, which the eventfd wake-up alone may exceed on a busy or a deeply idle machine.
// - CPU: a --seconds recording from a private PulseAudio server's default source (the monitor of
//   a mono 48 kHz null sink, as the shared start-pulse recipe makes it) by `node -e` with
//   require('pell-recording'), interactive and with latency 'relaxed', next to the same node
//   reading `parecord --raw` from a child process (the server's default stream format, 16-bit
//   stereo at 44.1 kHz), as it is (the server's default fragment, which wakes it about once a
//   second and holds the audio back that long) and with --latency-msec of the module's block,
//   which wakes it as often as an interactive recording. Each is the children's user + system
//   time as the shell counts it, from the start of node to its exit, plus the server's CPU time
//   over the run (all its threads, from schedstat). The pairs that wake as often are the fair
//   ratios; the goal is 1 or less.
//   Skipped where PulseAudio or parecord is not installed.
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
// A round's delays are taken in this many turns of every kind, so that the three see the same
// machine: its load here changes within seconds.
const TURNS = 10;
const pkg = path.join(root, 'bindings', 'node');
const pell = require(pkg);
const FRAME_PERIOD_MS = 2;
const FRAME_GOAL_US = 10;
const FRAME_BYTES_PER_SECOND = 32000; // 16 kHz mono s16
// The module's block from a 48 kHz device: 1920 device frames, 640 samples at 16 kHz.
const BLOCK_MS = 40;
const PARECORD_BYTES_PER_SECOND = 44100 * 2 * 2;
// The build tree's programs, beside the addon's lib/ directory.
const binDir = process.env.PELL_NODE_ADDON ? path.join(path.dirname(process.env.PELL_NODE_ADDON), '..', 'bin')
  : path.join(root, 'build', 'release', 'bin');
const eventfdWake = path.join(binDir, 'eventfd_wake');

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const us = (ns) => (ns / 1000).toFixed(1);
const medianLine = (label, d) => `${label} median ${us(percentile(d, 50))} us, p99 ${us(percentile(d, 99))} us`;

function frameToHandler(count) {
  return new Promise((resolve) => {
    const delays = [];
    pell.startAudioRecord({
      device: `tone:sine?speed=${BLOCK_MS / FRAME_PERIOD_MS}`,
      onFrame: (frame, arrivedAt) => {
        delays.push(Number(process.hrtime.bigint()) - arrivedAt);
        if (delays.length === count) {
          pell.stopAudioRecord();
          resolve(delays.sort((a, b) => a - b));
        }
      },
    });
  });
}

// A thread that wakes the main thread every FRAME_PERIOD_MS, as the capture thread does, through
// Node's own channel; the time it posted is in shared memory.
function loopWakeUp(count) {
  return new Promise((resolve, reject) => {
    const shared = new SharedArrayBuffer(8);
    const sentAt = new BigInt64Array(shared);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const sentAt = new BigInt64Array(workerData);
      const nap = new Int32Array(new SharedArrayBuffer(4));
      for (let i = 0; i < ${count}; ++i) {
        Atomics.wait(nap, 0, 0, ${FRAME_PERIOD_MS});
        sentAt[0] = process.hrtime.bigint();
        parentPort.postMessage(0);
      }`, { eval: true, workerData: shared });
    const delays = [];
    worker.on('error', reject);
    worker.on('message', () => {
      delays.push(Number(process.hrtime.bigint() - sentAt[0]));
      if (delays.length === count) worker.terminate().then(() => resolve(delays.sort((a, b) => a - b)));
    });
  });
}

// The bare wake-up under both: bench/eventfd_wake's delays, sorted, in nanoseconds.
function eventfdFloor(count) {
  const out = execFileSync(eventfdWake, [String(count), String(FRAME_PERIOD_MS)], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return out.trim().split('\n').map(Number);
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

// The server's CPU seconds so far, all its threads, from schedstat (nanoseconds; /proc/PID/stat
// counts in ticks of 10 ms, which is most of what a server spends on a short recording).
function serverCpu(pid) {
  let ns = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // A thread that ended between the listing and the read.
    }
  }
  return ns / 1e9;
}

function cpuWithServer(server, command) {
  const before = serverCpu(server.pid);
  const client = cpuOf(command, { ...server.env, PELL_MIC_PERMISSION: 'granted' });
  return { client, server: serverCpu(server.pid) - before };
}

const recordInNode = (latency) => `let b = 0; const r = require(${JSON.stringify(pkg)}).record({ device: 'default', latency: '${latency}' });` +
  ` (async () => { for await (const f of r) { b += f.length; if (b >= ${seconds * FRAME_BYTES_PER_SECOND}) break; } })();`;
const parecordInNode = (args) => `let b = 0; const c = require('node:child_process').spawn('parecord', ${JSON.stringify(args)});` +
  ` c.stdout.on('data', (d) => { b += d.length; if (b >= ${seconds * PARECORD_BYTES_PER_SECOND}) c.kill(); });`;

// The recordings whose CPU is measured, and the peer each is held against.
const cpuKinds = {
  interactive: { label: 'pell-recording', script: recordInNode('interactive') },
  relaxed: { label: "pell-recording latency 'relaxed'", script: recordInNode('relaxed') },
  parecord: { label: 'node reading `parecord --raw`', script: parecordInNode(['--raw']) },
  parecordBlock: { label: `node reading \`parecord --raw --latency-msec=${BLOCK_MS}\``, script: parecordInNode(['--raw', `--latency-msec=${BLOCK_MS}`]) },
};
const cpuRatios = [
  ['interactive', 'parecordBlock', 'woken once a block'],
  ['relaxed', 'parecord', 'buffered'],
  ['interactive', 'parecord', 'interactive against parecord as it is'],
];

function cpuOfRuns(runs) {
  const client = median(runs.map((r) => r.client));
  const server = median(runs.map((r) => r.server));
  return { client, server, total: median(runs.map((r) => r.client + r.server)) };
}

// A round's kinds, turned by one each round so that each kind runs first, last and in between.
function turned(kinds, round) {
  const k = round % kinds.length;
  return [...kinds.slice(k), ...kinds.slice(0, k)];
}

async function main() {
  const yardstick = (() => {
    const n = 20000;
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; ++i) Buffer.alloc(1280);
    return Number(process.hrtime.bigint() - start) / n / 1000;
  })();
  console.log(`node binding: yardstick: Buffer.alloc(1280) takes ${yardstick.toFixed(2)} us here (about 0.2 us on an idle machine)`);
  const haveFloor = fs.existsSync(eventfdWake);
  if (!haveFloor) console.log(`node binding: the eventfd floor skipped: ${eventfdWake} is not built (PELL_BUILD_BENCH)`);
  const server = startPulse();
  if (!server) console.log('node binding: CPU against parecord skipped: PulseAudio (pulseaudio, pactl, parecord) is not installed');
  const node = quote(process.execPath);
  const delayKinds = { pell: frameToHandler, loop: loopWakeUp, ...(haveFloor ? { eventfd: eventfdFloor } : {}) };
  const delays = Object.fromEntries(Object.keys(delayKinds).map((k) => [k, []]));
  const cpu = Object.fromEntries(Object.keys(cpuKinds).map((k) => [k, []]));
  try {
    for (let round = 1; round <= rounds; ++round) {
      const taken = Object.fromEntries(Object.keys(delayKinds).map((k) => [k, []]));
      for (let turn = 0; turn < TURNS; ++turn) {
        const count = Math.ceil(frames / TURNS);
        for (const kind of turned(Object.keys(delayKinds), round + turn)) taken[kind].push(...(await delayKinds[kind](count)));
      }
      for (const kind of Object.keys(delayKinds)) delays[kind].push(taken[kind].sort((a, b) => a - b));
      const last = (kind) => delays[kind].at(-1);
      console.log(`node binding: round ${round}: ${medianLine('frame to handler', last('pell'))}; ${medianLine("the loop's own wake-up", last('loop'))}` +
        (haveFloor ? `; ${medianLine('eventfd wake-up', last('eventfd'))}` : ''));
      if (server) {
        for (const kind of turned(Object.keys(cpuKinds), round)) {
          cpu[kind].push(cpuWithServer(server, `${node} -e ${quote(cpuKinds[kind].script)}`));
        }
        const line = Object.entries(cpu).map(([kind, runs]) => `${cpuKinds[kind].label} ${(runs.at(-1).client + runs.at(-1).server).toFixed(3)} s`);
        console.log(`node binding: round ${round}: CPU of ${seconds} s from the server, node + server: ${line.join(', ')}`);
      }
    }
  } finally {
    if (server) server.stop();
  }
  const all = (runs) => runs.flat().sort((a, b) => a - b);
  const d = all(delays.pell);
  const w = all(delays.loop);
  const median50 = percentile(d, 50);
  let line = `node binding: frame to handler over ${d.length} frames: median ${us(median50)} us (goal ${FRAME_GOAL_US} us or less: ` +
    `${(median50 / 1000 / FRAME_GOAL_US).toFixed(2)} times it), p99 ${us(percentile(d, 99))} us, max ${us(d.at(-1))} us`;
  if (haveFloor) {
    const f = all(delays.eventfd);
    line += `; against the bare eventfd wake-up (median ${us(percentile(f, 50))} us, p99 ${us(percentile(f, 99))} us): ` +
      `median ${(median50 / percentile(f, 50)).toFixed(2)} times, ${us(median50 - percentile(f, 50))} us above it`;
  }
  line += `; against the loop's own wake-up (median ${us(percentile(w, 50))} us, p99 ${us(percentile(w, 99))} us): ` +
    `median ${(median50 / percentile(w, 50)).toFixed(2)}, p99 ${(percentile(d, 99) / percentile(w, 99)).toFixed(2)}`;
  console.log(line);
  if (server) {
    const of = Object.fromEntries(Object.entries(cpu).map(([kind, runs]) => [kind, cpuOfRuns(runs)]));
    const figures = Object.entries(of).map(([kind, c]) => `${cpuKinds[kind].label} ${c.total.toFixed(3)} s (node ${c.client.toFixed(3)} + server ${c.server.toFixed(3)})`);
    console.log(`node binding: CPU of a ${seconds} s recording, node + server, start included, median of ${rounds}: ${figures.join('; ')}`);
    const total = (run) => run.client + run.server;
    for (const [mine, peer, what] of cpuRatios) {
      // Each round's pair ran minutes apart at most: the median of their ratios is the steadier figure.
      const paired = median(cpu[mine].map((run, i) => total(run) / total(cpu[peer][i])));
      console.log(`node binding: CPU ratio, ${what}: ${cpuKinds[mine].label} / ${cpuKinds[peer].label} = ` +
        `${paired.toFixed(2)} (median of the rounds' ratios; of the medians ${(of[mine].total / of[peer].total).toFixed(2)}; goal 1.00 or less)`);
    }
  }
}

main().catch((err) => {
  console.error(`node_binding bench: ${err.stack}`);
  process.exitCode = 1;
});
