#!/usr/bin/env node
// Needs the ws package besides pell-recording: npm install ws
'use strict';
// Streams the microphone to a speech recogniser's WebSocket:
//   node examples/stream-websocket.js ws://localhost:2700/asr [seconds]
// It sends one JSON text message with the format, then every frame as a binary message, then
// {"eof":true} and closes. Without seconds it runs until interrupted (Ctrl-C).
const { record } = require('..');

let WebSocket;
try {
  WebSocket = require('ws');
} catch {
  console.error('stream-websocket: this example needs the ws package: npm install ws');
  process.exit(2);
}

const url = process.argv[2];
const seconds = process.argv[3] ? Number(process.argv[3]) : Infinity;
const RATE = 16000;
// Past this much unsent audio (about 30 s) the socket cannot keep up: wait for it.
const MAX_BUFFERED = 30 * RATE * 2;

if (!url) {
  console.error('usage: stream-websocket.js ws://HOST:PORT/PATH [seconds]');
  process.exit(2);
}

async function main() {
  const socket = new WebSocket(url);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  socket.send(JSON.stringify({ sampleRate: RATE, format: 's16le', channels: 1 }));

  const rec = record({ targetSampleRate: RATE });
  process.once('SIGINT', () => rec.stop());
  socket.once('close', () => rec.stop());
  let sent = 0;
  for await (const frame of rec) {
    socket.send(frame);
    sent += frame.length;
    while (socket.bufferedAmount > MAX_BUFFERED) await new Promise((r) => setTimeout(r, 10));
    if (sent >= seconds * RATE * 2) break;
  }
  if (socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify({ eof: true }));
    socket.close();
  }
  console.error(`${sent} bytes sent to ${url}`);
}

main().catch((err) => {
  console.error(`stream-websocket: ${err.message}${err.errCode ? ` (${err.errCode})` : ''}`);
  process.exitCode = 1;
});
