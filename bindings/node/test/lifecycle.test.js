'use strict';
// A recording that is never stopped by its script: the process exits, a worker ends.
const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const pell = require('..');
const { PACKAGE, tone, runNode } = require('./helpers');

// The module's log line of a stop: seen on stderr with PELL_LOG=1 only if the capture was stopped.
const STOP_LINE = '停止音频采集';

test('the process exits normally while a recording runs, and the recording is stopped', async (t) => {
  const scripts = [
    ['process.exit() from onFrame', `
      const pell = require(process.env.PKG); let n = 0;
      pell.startAudioRecord({ device: process.env.DEVICE, onFrame: () => { if (++n === 5) process.exit(0); } });`],
    ['process.exit() from a timer while for await runs', `
      const pell = require(process.env.PKG);
      (async () => { let n = 0; for await (const f of pell.record({ device: process.env.DEVICE })) if (++n === 3) setTimeout(() => process.exit(0), 20); })();`],
    ['process.exit() before the start is answered', `
      const pell = require(process.env.PKG);
      pell.record({ device: process.env.DEVICE }); process.exit(0);`],
  ];
  for (const [name, script] of scripts) {
    await t.test(name, async () => {
      const r = await runNode(script, { env: { DEVICE: tone({ speed: 0 }), PELL_LOG: '1' } });
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      if (!name.includes('before')) assert.ok(r.stderr.includes(STOP_LINE), `no stop before exit:\n${r.stderr}`);
    });
  }
});

function startWorker(script) {
  const worker = new Worker(`const { parentPort } = require('node:worker_threads'); const pell = require(${JSON.stringify(PACKAGE)}); ${script}`,
    { eval: true });
  return worker;
}

async function moduleIsFree() {
  const rec = pell.record({ device: tone({ speed: 0 }) });
  for await (const frame of rec) {
    assert.equal(frame.length, 1280);
    break;
  }
}

test('a worker thread records on its own thread; when it ends, its recording is stopped', async (t) => {
  const recordInWorker = `
    const { threadId } = require('node:worker_threads'); let n = 0;
    const rec = pell.record({ device: ${JSON.stringify(tone({ speed: 4 }))} });
    rec.on('end', () => parentPort.postMessage('end'));
    (async () => { for await (const f of rec) if (++n === 3) parentPort.postMessage({ frames: n, threadId }); })();`;

  await t.test('terminate()', async () => {
    const worker = startWorker(recordInWorker);
    const [message] = await once(worker, 'message');
    assert.equal(message.frames, 3);
    assert.notEqual(message.threadId, 0, 'frames reach the worker\'s own thread');
    await worker.terminate();
    await moduleIsFree();
  });

  await t.test('process.exit() inside the worker', async () => {
    const worker = startWorker(`${recordInWorker}
      parentPort.on('message', () => process.exit(0));`);
    await once(worker, 'message');
    worker.postMessage('exit');
    const [code] = await once(worker, 'exit');
    assert.equal(code, 0);
    await moduleIsFree();
  });

  await t.test('a stop from the main thread ends the worker\'s recording there', async () => {
    const worker = startWorker(recordInWorker);
    await once(worker, 'message');
    pell.stopAudioRecord();
    const [message] = await once(worker, 'message');
    assert.equal(message, 'end');
    await moduleIsFree();
    await worker.terminate();
  });

  await t.test('terminate() while frames are being handed to a slow handler', async () => {
    // Many frames wait in the queue and each handler call takes a while, so the termination
    // lands in the middle of a delivery, when no more JavaScript values can be made.
    const worker = startWorker(`
      let n = 0;
      pell.startAudioRecord({ device: ${JSON.stringify(tone({ speed: 0 }))}, onFrame: () => {
        if (++n === 1) parentPort.postMessage('first');
        const until = Date.now() + 20; while (Date.now() < until) {}
      } });`);
    await once(worker, 'message');
    await new Promise((resolve) => setTimeout(resolve, 50));
    const code = await worker.terminate();
    assert.equal(code, 1, 'a terminated worker exits with 1, not by aborting the process');
    await moduleIsFree();
  });
});
