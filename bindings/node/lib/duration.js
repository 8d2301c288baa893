'use strict';
// record({ duration }): the recording ends after exactly round(duration x rate) samples, the
// last frame cut to the sample, as pellrec's -d does.

// pellrec's -d bound: a year of audio.
const MAX_SECONDS = 366 * 86400;

function durationError(Type, message, code) {
  const err = new Type(message);
  err.code = code;
  return err;
}

/**
 * What is left of a duration, in samples at rate. take(frame) gives the part of the frame before
 * the cut (the frame itself while it fits, empty once the cut is reached); reached says that no
 * further sample is wanted.
 */
function sampleCut(duration, rate) {
  if (typeof duration !== 'number') {
    throw durationError(TypeError, `options.duration must be a number of seconds, not a ${typeof duration}`, 'ERR_INVALID_ARG_TYPE');
  }
  if (!Number.isFinite(duration) || duration <= 0 || duration > MAX_SECONDS) {
    throw durationError(RangeError, `options.duration must be a positive number of seconds up to ${MAX_SECONDS}, not ${duration}`,
      'ERR_OUT_OF_RANGE');
  }
  const samples = Math.round(duration * rate);
  if (samples < 1) {
    throw durationError(RangeError, `options.duration ${duration} is less than one sample at ${rate} Hz`, 'ERR_OUT_OF_RANGE');
  }
  let left = samples;
  return {
    samples,
    get reached() { return left === 0; },
    take(frame) {
      const n = Math.min(frame.length >> 1, left);
      left -= n;
      return 2 * n === frame.length ? frame : frame.subarray(0, 2 * n);
    },
  };
}

module.exports = { sampleCut };
