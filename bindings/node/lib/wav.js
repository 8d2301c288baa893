'use strict';
// WAV files of the recording's PCM: the canonical 44-byte header (RIFF, fmt, data, nothing
// between), which every reader opens, as pellrec writes them.
const fs = require('node:fs');
const path = require('node:path');

const HEADER_BYTES = 44;
// Whole samples whose RIFF size (36 + data) still fits the header's 32 bits: 4 GiB, 37 h at 16 kHz.
const MAX_DATA_BYTES = 0xFFFFFFFF - (HEADER_BYTES - 8) - 1;

function argError(Type, code, message) {
  const err = new Type(message);
  err.code = code;
  return err;
}

function wholeNumber(value, name, min, max) {
  if (typeof value !== 'number') throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', `${name} must be a number, not a ${typeof value}`);
  if (!Number.isInteger(value) || value < min || value > max) {
    throw argError(RangeError, 'ERR_OUT_OF_RANGE', `${name} must be a whole number from ${min} to ${max}, not ${value}`);
  }
}

/**
 * The 44-byte header of a 16-bit mono PCM WAV holding dataBytes of audio at sampleRate.
 * @param {{sampleRate?: number, dataBytes?: number}} [options] defaults 16000 Hz and 0 bytes
 * @returns {Buffer}
 */
function wavHeader(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'wavHeader takes an options object');
  }
  const { sampleRate = 16000, dataBytes = 0 } = options;
  wholeNumber(sampleRate, 'sampleRate', 1, 384000);
  wholeNumber(dataBytes, 'dataBytes', 0, MAX_DATA_BYTES);
  const h = Buffer.alloc(HEADER_BYTES);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(HEADER_BYTES - 8 + dataBytes, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // integer PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(sampleRate, 24);
  h.writeUInt32LE(sampleRate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

/** take.wav's next files: take-part2.wav, take-part3.wav..., as pellrec names them. */
function partPath(first, part) {
  const { dir, name, ext } = path.parse(first);
  return path.join(dir, ext ? `${name}-part${part}${ext}` : `${name}${ext}-part${part}`);
}

/**
 * Writes the recording's frames to a WAV file until the recording ends, the header true after
 * every write, so that a process that dies leaves a file that says what it holds. Past 4 GiB
 * of audio the recording goes on in file-part2.wav and so on, each a whole WAV.
 * @returns {Promise<{files: string[], samples: number}>}
 */
async function writeWav(recording, file, options = {}) {
  const sampleRate = recording.targetSampleRate;
  // Smaller only for tests of the step to the next file.
  const partBytes = options.partBytes === undefined ? MAX_DATA_BYTES : options.partBytes;
  wholeNumber(partBytes, 'options.partBytes', 2, MAX_DATA_BYTES);
  const limit = partBytes - (partBytes % 2);
  const files = [];
  let handle = null;
  let inFile = 0;
  let samples = 0;
  const open = async () => {
    if (handle) await handle.close();
    files.push(files.length === 0 ? file : partPath(file, files.length + 1));
    handle = await fs.promises.open(files[files.length - 1], 'w');
    inFile = 0;
    await handle.write(wavHeader({ sampleRate }), 0, HEADER_BYTES, 0);
  };
  // A write may take less than it was given (a disk that fills up takes what fits, and the next
  // write fails): the header counts the whole samples that reached the file, also after a failure,
  // and a half sample is cut off.
  const append = async (frame, at, n) => {
    let written = 0;
    try {
      while (written < n) {
        const { bytesWritten } = await handle.write(frame, at + written, n - written, HEADER_BYTES + inFile + written);
        written += bytesWritten;
      }
    } finally {
      const whole = written - (written % 2);
      if (whole !== written) await handle.truncate(HEADER_BYTES + inFile + whole);
      inFile += whole;
      samples += whole / 2;
      await handle.write(wavHeader({ sampleRate, dataBytes: inFile }), 0, HEADER_BYTES, 0);
    }
  };
  // Claimed first: a recording that has a reader already is left to it.
  const frames = recording[Symbol.asyncIterator]();
  try {
    try {
      // A URL or a Buffer would open, and fail only at the next part's name, 4 GiB later.
      if (typeof file !== 'string' || file === '') {
        throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', `toWav takes the WAV file's path as a string, not ${file === '' ? 'an empty one' : typeof file}`);
      }
      await open();
    } catch (err) {
      // Nobody else reads the recording: it would hold the device and keep the process alive.
      await frames.return();
      throw err;
    }
    for await (const frame of frames) {
      for (let at = 0; at < frame.length;) {
        if (inFile === limit) await open();
        const n = Math.min(frame.length - at, limit - inFile);
        await append(frame, at, n);
        at += n;
      }
    }
  } finally {
    if (handle) await handle.close();
  }
  return { files, samples };
}

module.exports = { wavHeader, writeWav, partPath, MAX_DATA_BYTES };
