#!/usr/bin/env node
'use strict';
// Records a few seconds from the microphone into a WAV file:
//   node examples/record-wav.js [out.wav] [seconds]
// The device is PELL_AUDIO_DEVICE's (the default input, else the built-in tone).
const { record } = require('..');

const file = process.argv[2] || 'recording.wav';
const seconds = Number(process.argv[3] || 5);

async function main() {
  // duration ends the recording after exactly that much audio; toWav writes it as it comes.
  const rec = record({ duration: seconds });
  rec.on('start', ({ sampleRate }) => console.error(`recording from a ${sampleRate} Hz device into ${file}`));
  const { samples } = await rec.toWav(file);
  console.error(`${(samples / rec.targetSampleRate).toFixed(2)} s written to ${file}`);
}

main().catch((err) => {
  console.error(`record-wav: ${err.message}${err.errCode ? ` (${err.errCode})` : ''}`);
  process.exitCode = 1;
});
