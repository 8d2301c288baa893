'use strict';
// Argument checks made at the call, so that a wrong type is a TypeError where the mistake is.

function typeError(message) {
  const err = new TypeError(message);
  err.code = 'ERR_INVALID_ARG_TYPE';
  return err;
}

function optionsObject(options, what, known) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw typeError(`${what} takes an options object, not ${describe(options)}`);
  }
  unknownKeys(options, 'options', known);
  return options;
}

function requiredOptions(options, what, known) {
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw typeError(`${what} takes an options object, not ${options === undefined ? 'nothing' : describe(options)}`);
  }
  unknownKeys(options, 'options', known);
  return options;
}

function optionalFunction(value, name) {
  if (value !== undefined && value !== null && typeof value !== 'function') {
    throw typeError(`${name} must be a function, not ${describe(value)}`);
  }
}

function optionalString(value, name) {
  if (value === undefined || value === null) return;
  if (typeof value !== 'string') throw typeError(`${name} must be a string, not ${describe(value)}`);
  if (value === '') throw typeError(`${name} must not be empty`);
  // The native side reads C strings: a NUL would cut the rest off unseen.
  if (value.includes('\0')) {
    const err = new TypeError(`${name} must not contain NUL characters, not ${JSON.stringify(value)}`);
    err.code = 'ERR_INVALID_ARG_VALUE';
    throw err;
  }
}

function optionalRate(value, name) {
  if (value === undefined || value === null) return;
  if (typeof value !== 'number') throw typeError(`${name} must be a number, not ${describe(value)}`);
  if (!Number.isInteger(value) || value < 1000 || value > 384000) {
    const err = new RangeError(`${name} must be a whole number of Hz from 1000 to 384000, not ${value}`);
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
}

function optionalCount(value, name) {
  if (value === undefined || value === null) return;
  if (typeof value !== 'number') throw typeError(`${name} must be a number, not ${describe(value)}`);
  if (!Number.isInteger(value) || value < 1) {
    const err = new RangeError(`${name} must be a whole number from 1, not ${value}`);
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
}

// PELL_AUDIO_RECONNECT's bound: a day.
const MAX_RECONNECT_SECONDS = 86400;

/** Seconds as the platform takes them (whole milliseconds), or undefined when absent. */
function optionalReconnect(value, name) {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'number') throw typeError(`${name} must be a number of seconds, not ${describe(value)}`);
  if (!Number.isFinite(value) || value < 0 || value > MAX_RECONNECT_SECONDS) {
    const err = new RangeError(`${name} must be a number of seconds from 0 to ${MAX_RECONNECT_SECONDS}, not ${value}`);
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
  return value;
}

// How soon frames must come: as the host library's RecordingOptions::latency and pellrec's --latency.
const LATENCIES = ['interactive', 'relaxed'];

/** 'interactive' or 'relaxed', or undefined when absent (the platform's setting then decides). */
function optionalLatency(value, name) {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw typeError(`${name} must be 'interactive' or 'relaxed', not ${describe(value)}`);
  if (!LATENCIES.includes(value)) {
    const err = new RangeError(`${name} must be 'interactive' or 'relaxed', not ${JSON.stringify(value)}`);
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
  return value;
}

const VOICE_OPTIONS = ['noiseSuppression', 'autoGain', 'highPass', 'echoCancellation', 'activity'];
const SUPPRESSION_LEVELS = ['off', 'low', 'moderate', 'high', 'very-high'];

function optionalBoolean(value, name) {
  if (value !== undefined && value !== null && typeof value !== 'boolean') {
    throw typeError(`${name} must be a boolean, not ${describe(value)}`);
  }
  return value === true;
}

const INT32_MIN = -(2 ** 31);
const INT32_MAX = 2 ** 31 - 1;

function optionalMs(value, name) {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'number') throw typeError(`${name} must be a number of milliseconds, not ${describe(value)}`);
  if (!Number.isInteger(value)) {
    const err = new RangeError(`${name} must be a whole number of milliseconds, not ${value}`);
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
  // The addon hands the stage 32-bit settings: a larger one would wrap to another value.
  if (value < INT32_MIN || value > INT32_MAX) {
    const err = new RangeError(`${name} is out of range: ${value} ms`);
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
  return value;
}

// A feature that is on or off, or on with settings: `true`, `false` or `{ ...settings }`.
function featureWith(value, name, settings) {
  if (value === undefined || value === null || typeof value === 'boolean') return { on: value === true };
  if (typeof value !== 'object' || Array.isArray(value)) {
    throw typeError(`${name} must be a boolean or an object of ${settings.join(', ')}, not ${describe(value)}`);
  }
  unknownKeys(value, name, settings);
  const out = { on: true };
  for (const key of settings) out[key] = optionalMs(value[key], `${name}.${key}`);
  return out;
}

// A misspelt option would otherwise be ignored and its feature silently left off.
function unknownKeys(object, name, known) {
  for (const key of Object.keys(object)) {
    if (!known.includes(key)) {
      const err = new TypeError(`${name}.${key} is not an option; the options are ${known.join(', ')}`);
      err.code = 'ERR_INVALID_ARG_VALUE';
      throw err;
    }
  }
}

function suppressionLevel(value, name) {
  if (value === undefined || value === null || value === false) return 'off';
  if (value === true) return 'moderate';
  if (typeof value !== 'string') throw typeError(`${name} must be a boolean or a level name, not ${describe(value)}`);
  if (!SUPPRESSION_LEVELS.includes(value)) {
    const err = new RangeError(`${name} must be true, false or one of ${SUPPRESSION_LEVELS.join(', ')}, not ${JSON.stringify(value)}`);
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
  return value;
}

/**
 * The voice options as the addon takes them, or null when no feature is on (the recording then
 * has no voice stage at all). Ranges the stage judges (durations, rates) are left to it.
 */
function optionalVoice(value, name) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'object' || Array.isArray(value)) throw typeError(`${name} must be an object, not ${describe(value)}`);
  unknownKeys(value, name, VOICE_OPTIONS);
  const echo = featureWith(value.echoCancellation, `${name}.echoCancellation`, ['delayMs']);
  const activity = featureWith(value.activity, `${name}.activity`, ['hangoverMs', 'minSpeechMs']);
  const voice = {
    noiseSuppression: suppressionLevel(value.noiseSuppression, `${name}.noiseSuppression`),
    autoGain: optionalBoolean(value.autoGain, `${name}.autoGain`),
    highPass: optionalBoolean(value.highPass, `${name}.highPass`),
    echoCancellation: echo.on,
    echoDelayMs: echo.delayMs,
    activity: activity.on,
    activityHangoverMs: activity.hangoverMs,
    activityMinSpeechMs: activity.minSpeechMs,
  };
  const any = voice.noiseSuppression !== 'off' || voice.autoGain || voice.highPass || voice.echoCancellation || voice.activity;
  return any ? voice : null;
}

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return `a ${typeof value}`;
}

module.exports = {
  optionsObject, requiredOptions, optionalFunction, optionalString, optionalRate, optionalCount, optionalReconnect, optionalLatency,
  optionalVoice,
};
