#!/usr/bin/env node
'use strict';
// The JavaScript binding's figures (not pass/fail):
// - delivery delay: from the module's onFrame call on the capture thread to the JavaScript
//   handler, on an idle event loop, median and 99th percentile over --frames frames of a tone
//   paced at 20 times real time (one frame every 2 ms);
// - CPU: a --seconds recording of the real-time tone in Node next to pellrec's, same run, same
//   measure (the children's user + system time as the shell counts it, start-up included).
//   node bench/node_binding.js [--frames 10000] [--seconds 60] [--pellrec build/release/bin/pellrec]
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) => {
  if (a.startsWith('--')) pairs.push([a.slice(2), all[i + 1]]);
  return pairs;
}, []));
const root = path.join(__dirname, '..');
const frames = Number(args.frames ?? 10000);
const seconds = Number(args.seconds ?? 60);
const pellrec = path.resolve(args.pellrec ?? path.join(root, 'build', 'release', 'bin', 'pellrec'));
const pkg = path.join(root, 'bindings', 'node');
const pell = require(pkg);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function deliveryDelay() {
  return new Promise((resolve) => {
    const delays = [];
    pell.startAudioRecord({
      device: 'tone:sine?speed=20',
      onFrame: (frame, capturedAt) => {
        delays.push(Number(process.hrtime.bigint()) - capturedAt);
        if (delays.length === frames) {
          pell.stopAudioRecord();
          resolve(delays.sort((a, b) => a - b));
        }
      },
    });
  });
}

// CPU seconds (user + system) of one command run to its end, as bash's `times` counts children.
function cpuOf(command) {
  const out = execFileSync('bash', ['-c', `${command} >/dev/null 2>&1 || exit 1; times`], { encoding: 'utf8' });
  const children = out.trim().split('\n')[1].match(/(\d+)m([\d.]+)s/g);
  return children.map((t) => { const [, m, s] = t.match(/(\d+)m([\d.]+)s/); return 60 * Number(m) + Number(s); })
    .reduce((a, b) => a + b, 0);
}

function quote(s) { return `'${s.replace(/'/g, `'\\''`)}'`; }

// What one small allocation costs this machine's JavaScript right now, to read the delays by:
// about 0.2 us on an idle machine.
function yardstick() {
  const n = 20000;
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; ++i) Buffer.alloc(1280);
  return Number(process.hrtime.bigint() - start) / n / 1000;
}

async function main() {
  console.log(`node binding: yardstick: Buffer.alloc(1280) takes ${yardstick().toFixed(2)} us here`);
  const delays = await deliveryDelay();
  console.log(`node binding: delivery delay over ${delays.length} frames: median ${(percentile(delays, 50) / 1000).toFixed(1)} us, ` +
    `p99 ${(percentile(delays, 99) / 1000).toFixed(1)} us, max ${(delays.at(-1) / 1000).toFixed(1)} us`);

  const env = 'PELL_AUDIO_DEVICE=tone PELL_MIC_PERMISSION=granted';
  const recordInNode = `let b = 0; const r = require(${JSON.stringify(pkg)}).record();` +
    ` (async () => { for await (const f of r) { b += f.length; if (b >= ${seconds} * 32000) break; } })();`;
  const nodeCpu = cpuOf(`${env} ${quote(process.execPath)} -e ${quote(recordInNode)}`);
  const pellrecCpu = cpuOf(`${env} ${quote(pellrec)} record -q -d ${seconds} -o -`);
  console.log(`node binding: CPU of a ${seconds} s tone recording: node ${nodeCpu.toFixed(2)} s ` +
    `(${((100 * nodeCpu) / seconds).toFixed(2)} %), pellrec ${pellrecCpu.toFixed(2)} s ` +
    `(${((100 * pellrecCpu) / seconds).toFixed(2)} %), ratio ${(nodeCpu / pellrecCpu).toFixed(2)}`);
}

main().catch((err) => {
  console.error(`node_binding bench: ${err.stack}`);
  process.exitCode = 1;
});
