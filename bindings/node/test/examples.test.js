'use strict';
// The examples run as a user runs them, from the package's directory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { WebSocketServer } = require('ws');
const { PACKAGE, tone, samplesOf, frequencyOf, runNode } = require('./helpers');

// Ten times real time: the 5 s example takes half a second.
const FAST_TONE = { PELL_AUDIO_DEVICE: tone({ speed: 10 }) };

test('record-wav.js writes 5 s of 16 kHz mono PCM to a WAV file', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-wav-'));
  try {
    const file = path.join(dir, 'out.wav');
    const r = await runNode(`process.argv = [process.argv[0], 'record-wav.js', ${JSON.stringify(file)}];
      require(${JSON.stringify(path.join(PACKAGE, 'examples', 'record-wav.js'))});`, { env: FAST_TONE, cwd: PACKAGE });
    assert.equal(r.code, 0, r.stderr);
    const wav = fs.readFileSync(file);
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
    assert.equal(wav.toString('latin1', 8, 16), 'WAVEfmt ');
    assert.equal(wav.readUInt16LE(22), 1);
    assert.equal(wav.readUInt32LE(24), 16000);
    assert.equal(wav.readUInt16LE(34), 16);
    assert.equal(wav.readUInt32LE(40), 5 * 16000 * 2);
    assert.equal(wav.length, 44 + 5 * 16000 * 2);
    const samples = samplesOf(wav.subarray(44 + 3200));
    assert.ok(Math.abs(frequencyOf(samples, 16000) - 1000) < 0.5);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('stream-websocket.js streams the frames to a WebSocket server', async () => {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.once('listening', resolve));
  const received = { text: [], bytes: 0, closed: false };
  const closed = new Promise((resolve) => {
    server.on('connection', (socket) => {
      socket.on('message', (data, isBinary) => {
        if (isBinary) received.bytes += data.length;
        else received.text.push(JSON.parse(data.toString()));
      });
      socket.on('close', resolve);
    });
  });
  try {
    const url = `ws://127.0.0.1:${server.address().port}/asr`;
    const r = await runNode(`process.argv = [process.argv[0], 'stream-websocket.js', ${JSON.stringify(url)}, '2'];
      require(${JSON.stringify(path.join(PACKAGE, 'examples', 'stream-websocket.js'))});`, { env: FAST_TONE, cwd: PACKAGE });
    assert.equal(r.code, 0, r.stderr);
    await closed;
    assert.deepEqual(received.text, [{ sampleRate: 16000, format: 's16le', channels: 1 }, { eof: true }]);
    assert.equal(received.bytes, 2 * 16000 * 2);
  } finally {
    server.close();
  }
});

test('each example runs with what npm install pell-recording brings, or says first what else to install', () => {
  const { builtinModules } = require('node:module');
  const dependencies = Object.keys(require('../package.json').dependencies || {});
  const dir = path.join(PACKAGE, 'examples');
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.js'))) {
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    const firstComment = text.split('\n').find((line) => line.startsWith('//')) || '';
    const required = [...text.matchAll(/require\('([^']+)'\)/g)].map((m) => m[1]);
    for (const module of required) {
      if (module.startsWith('.') || module.startsWith('node:') || builtinModules.includes(module) || dependencies.includes(module)) continue;
      assert.match(firstComment, new RegExp(`npm install ${module}\\b`), `${name} needs ${module} and does not say so first`);
    }
  }
});
