'use strict';

/**
 * An error the recording module reported, as an `Error`. `errCode`, `errMsg` and `errSubject` are
 * the module's error record unchanged; `code` is the numeric code too, and `message` its text.
 */
class PellRecordingError extends Error {
  constructor(record) {
    super(record.errMsg || `pell-recording error ${record.errCode}`);
    this.name = 'PellRecordingError';
    this.code = record.errCode;
    this.errCode = record.errCode;
    this.errMsg = record.errMsg;
    this.errSubject = record.errSubject;
  }
}

/** The error codes the module reports. */
const codes = Object.freeze({
  PERMISSION_DENIED: 9010002,
  CAPTURE_START_FAILED: 9010023,
});

function alreadyRecording() {
  const err = new Error('pell-recording: a recording is already under way; stop it before starting another');
  err.code = 'ERR_PELL_ALREADY_RECORDING';
  return err;
}

function secondConsumer(reader) {
  const err = new Error(`pell-recording: this recording is already read through ${reader}; ` +
    'a second reader would take half of its frames. Read it in one place, and share the frames from there');
  err.code = 'ERR_PELL_SECOND_CONSUMER';
  return err;
}

module.exports = { PellRecordingError, codes, alreadyRecording, secondConsumer };
