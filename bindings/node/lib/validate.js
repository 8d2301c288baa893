'use strict';
// Argument checks made at the call, so that a wrong type is a TypeError where the mistake is.

function typeError(message) {
  const err = new TypeError(message);
  err.code = 'ERR_INVALID_ARG_TYPE';
  return err;
}

function optionsObject(options, what) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw typeError(`${what} takes an options object, not ${describe(options)}`);
  }
  return options;
}

function requiredOptions(options, what) {
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw typeError(`${what} takes an options object, not ${options === undefined ? 'nothing' : describe(options)}`);
  }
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

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return `a ${typeof value}`;
}

module.exports = { optionsObject, requiredOptions, optionalFunction, optionalString, optionalRate, optionalCount };
