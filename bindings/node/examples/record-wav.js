#!/usr/bin/env node
'use strict';
// Records a few seconds from the microphone into a WAV file:
//   node examples/record-wav.js [out.wav] [seconds]
// The device is PELL_AUDIO_DEVICE's (the default input, else the built-in tone).
const fs = require('node:fs');
const { record } = require('..');

const file = process.argv[2] || 'recording.wav';
const seconds = Number(process.argv[3] || 5);
const RATE = 16000;

function wavHeader(dataBytes) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

async function main() {
  const wanted = Math.round(seconds * RATE) * 2;
  const chunks = [];
  let bytes = 0;
  const rec = record({ targetSampleRate: RATE });
  rec.on('start', ({ sampleRate }) => console.error(`recording from a ${sampleRate} Hz device into ${file}`));
  for await (const frame of rec) {
    const part = frame.subarray(0, Math.min(frame.length, wanted - bytes));
    chunks.push(part);
    bytes += part.length;
    if (bytes >= wanted) break; // leaving the loop stops the recording
  }
  fs.writeFileSync(file, Buffer.concat([wavHeader(bytes), ...chunks]));
  console.error(`${(bytes / 2 / RATE).toFixed(2)} s written to ${file}`);
}

main().catch((err) => {
  console.error(`record-wav: ${err.message}${err.errCode ? ` (${err.errCode})` : ''}`);
  process.exitCode = 1;
});
