'use strict';
const { EventEmitter } = require('node:events');
const native = require('./addon');
const { PellRecordingError, alreadyRecording, secondConsumer } = require('./errors');
const v = require('./validate');
const { sampleCut } = require('./duration');
const { writeWav } = require('./wav');
const frames = require('./frames');

const DEFAULT_HIGH_WATER_MARK = 16;
const DEFAULT_TARGET_RATE = 16000;
const RECORD_OPTIONS = ['device', 'targetSampleRate', 'highWaterMark', 'duration', 'reconnect', 'latency', 'voice'];

/**
 * One recording: an async iterable of PCM frames (16-bit little-endian mono `Buffer`s, each with
 * `position`, the samples before it since the start, and `captureTime`, when its first sample was
 * captured in nanoseconds of process.hrtime's clock), or a byte stream through
 * {@link Recording#stream}. Emits `start` (the start report, with the `device` it opened), `error`
 * (a {@link PellRecordingError}), `drop` (`{ dropped, total, deviceFrames, totalDeviceFrames }`:
 * frames lost to a full queue, and device frames the capture lost before the module), `device`
 * (`{ device, why }`: the device was replaced under the recording, a server that came back or a
 * new default source; the frames keep their rate), `gap` (`{ deviceFrames, deviceRate,
 * milliseconds, why }`: device time that was not captured, each gap once; nothing is put in its
 * place) and `end` (`{ reason, why }`: `stopped`, `source-ended`, `source-failed` or `failed`). Every recording
 * ends: a source that runs out ends the iterator, one that fails makes it throw. With
 * `voice.activity` on it also emits `speech` (`{ type: 'speech-start' | 'speech-end', position,
 * seconds }`, where the speech began or ended in the frames' samples).
 *
 * Frames wait in this object's buffer (up to `highWaterMark` frames) and then in the native
 * queue; a slow consumer pauses delivery into the native queue, never the capture thread, and
 * frames beyond the native queue are dropped and counted.
 */
class Recording extends EventEmitter {
  constructor(options) {
    super();
    const o = v.optionsObject(options, 'record', RECORD_OPTIONS);
    v.optionalString(o.device, 'options.device');
    v.optionalRate(o.targetSampleRate, 'options.targetSampleRate');
    v.optionalCount(o.highWaterMark, 'options.highWaterMark');
    const reconnect = v.optionalReconnect(o.reconnect, 'options.reconnect');
    const latency = v.optionalLatency(o.latency, 'options.latency');
    const voice = v.optionalVoice(o.voice, 'options.voice');
    /** The output rate in Hz: what each frame's samples are at. */
    this.targetSampleRate = o.targetSampleRate ?? DEFAULT_TARGET_RATE;
    this._cut = o.duration === undefined || o.duration === null ? null : sampleCut(o.duration, this.targetSampleRate);
    this.recordId = undefined;
    this.sampleRate = undefined;
    this.startTime = undefined;
    this._highWaterMark = o.highWaterMark ?? DEFAULT_HIGH_WATER_MARK;
    this._frames = [];
    this._waiters = [];
    this._error = null;
    this._errorSeen = false;
    this._ended = false;
    this._paused = false;
    this._stream = null;
    this._reader = null;
    this._streamWants = false;
    this._finalStats = null;
    /** How the recording ended (`{ reason, why }`), once it has. */
    this.endReason = undefined;
    this._handle = native.start({
      device: o.device,
      targetSampleRate: o.targetSampleRate,
      reconnect,
      latency,
      onStart: (report) => this._started(report),
      onFrames: this._received,
      onError: (record) => this._failed(record),
      onDrop: (dropped, total, device) => this.emit('drop', { dropped, total, ...device }),
      onGap: (gap) => this.emit('gap', gap),
      onDevice: (change) => this.emit('device', change),
      onEnd: (info) => this._endedWith(info),
      voice,
      onSpeech: (type, position) => this.emit('speech', { type, position, seconds: position / this.targetSampleRate }),
    });
    if (!this._handle) throw alreadyRecording();
  }

  /** Whether the recording has ended (stopped, or failed to start). */
  get ended() { return this._ended; }

  /**
   * Counters of the binding's queue: frames delivered to JavaScript, frames dropped because the
   * queue was full, and how full it has been.
   */
  stats() {
    return this._finalStats ?? this._handle.stats();
  }

  /**
   * Hands the voice stage's echo canceller the audio being played (16-bit PCM, interleaved), as it
   * goes to the output; a recording started without `voice.echoCancellation` refuses it.
   * @param {Buffer | Int16Array} pcm
   * @param {{sampleRate: number, channels?: number}} format the played audio's rate and channel count (1 when absent)
   * @returns {boolean} false once the recording has ended: the audio then goes nowhere
   */
  feedPlayback(pcm, format) {
    return this._handle.feedPlayback(pcm, format);
  }

  /**
   * Stops the recording. Once called, no further frame or start report of it is delivered, also
   * of frames already queued. The promise settles once capture has ended.
   * @returns {Promise<void>}
   */
  stop() {
    if (!this._ended) {
      // Only a recording still open is the module's current one: an ended one must not stop
      // a recording started since, perhaps by another thread.
      if (this._handle.isOpen()) native.stop();
      this._finish();
    }
    return Promise.resolve();
  }

  /**
   * The recording as a byte stream of concatenated PCM frames. When its reader falls behind,
   * delivery pauses; destroying the stream stops the recording.
   * @returns {import('node:stream').Readable}
   */
  stream() {
    if (this._stream) return this._stream;
    this._claim('its stream()');
    // Loaded here: node:stream costs a start-up that an iterator's reader need not pay.
    const { Readable } = require('node:stream');
    this._stream = new Readable({
      read: () => {
        this._streamWants = true;
        this._flush();
      },
      destroy: (err, callback) => {
        this.stop().then(() => callback(err), callback);
      },
    });
    if (this._ended) this._flush();
    return this._stream;
  }

  /**
   * Writes the recording to a WAV file (see lib/wav.js) until it ends.
   * @returns {Promise<{files: string[], samples: number}>}
   */
  toWav(file, options) {
    return writeWav(this, file, options);
  }

  [Symbol.asyncIterator]() {
    this._claim('an async iterator');
    return {
      next: () => this._next(),
      return: async () => {
        await this.stop();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() { return this; },
    };
  }

  // Frames go to one reader: two would each get some of them, and neither would know.
  _claim(reader) {
    // Once ended, a second reader is refused while frames are still kept for the first.
    if (this._reader && (!this._ended || this._frames.length > 0)) throw secondConsumer(this._reader);
    this._reader = reader;
  }

  _next() {
    if (this._frames.length) {
      const value = this._frames.shift();
      this._resumeIfDrained();
      return Promise.resolve({ value, done: false });
    }
    if (this._error && !this._errorSeen) {
      this._errorSeen = true;
      return Promise.reject(this._error);
    }
    if (this._ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => this._waiters.push({ resolve, reject }));
  }

  _started(report) {
    this.recordId = report.recordId;
    this.sampleRate = report.sampleRate;
    this.startTime = report.startTime;
    this.emit('start', report);
  }

  // A batch of frames from the addon (see lib/frames.js). It holds no more than the room the
  // last batch's answer left, so the buffer stays within highWaterMark. A class field, handed to
  // the addon as it is: a frame's way to its reader crosses as few calls as it can.
  _received = (slab, first, count, table) => {
    if (this._cut) frames.eachFrame(slab, first, count, table, this._keepCut);
    else frames.eachFrame(slab, first, count, table, this._keep);
    if (this._frames.length >= this._highWaterMark && !this._paused) {
      this._paused = true;
      this._handle.pause(true);
    }
    this._flush();
    if (this._cut && this._cut.reached) this._endCapture();
    return this._highWaterMark - this._frames.length;
  };

  _keep = (frame, table, at) => {
    frame.position = table[at + frames.POSITION];
    frame.captureTime = table[at + frames.CAPTURE_TIME];
    // A reader waiting for a frame takes it at once, ahead of the buffer, which is empty then.
    if (this._waiters.length) this._waiters.shift().resolve({ value: frame, done: false });
    else this._frames.push(frame);
  };

  _keepCut = (frame, table, at) => {
    if (this._cut.reached) return false;
    const kept = this._cut.take(frame);
    if (kept.length > 0) this._keep(kept, table, at);
    return true;
  };

  // The duration is in: capture stops, and the frames received are still handed out.
  _endCapture() {
    if (this._ended) return;
    // The stop reports the end before it returns: the frames are kept through it.
    this._durationReached = true;
    if (this._handle.isOpen()) native.stop();
    this._finish(true);
  }

  _failed(record) {
    const err = new PellRecordingError(record);
    if (record.cause && record.cause.text) {
      err.reason = record.cause.text;
      err.cause = record.cause;
    }
    this._raise(err);
  }

  _endedWith(info) {
    this.endReason = info;
    if (info && info.reason === 'source-failed') {
      // No record of the module's says it: the platform's words are the message.
      const err = new PellRecordingError({ errSubject: 'pell-recording', errCode: native.sourceFailedCode, errMsg: '' });
      err.message = `the source failed: ${info.why}`;
      err.reason = info.why;
      err.cause = { domain: 'pell.host', code: 0, text: info.why };
      this._raise(err);
    }
    this._finish();
  }

  _raise(err) {
    this._error = err;
    // A reader not waiting at this moment (its loop body is busy, toWav is writing) still gets
    // the error from its next read.
    const consumed = this._waiters.length > 0 || this._stream !== null || this._reader !== null;
    if (this._waiters.length) {
      this._errorSeen = true;
      for (const w of this._waiters.splice(0)) w.reject(err);
    }
    if (this._stream) {
      this._errorSeen = true;
      this._stream.destroy(err);
    }
    // An 'error' with no listener throws, as EventEmitter's does; a consumer that gets the error
    // through the iterator or the stream does not need it twice.
    if (this.listenerCount('error') > 0 || !consumed) this.emit('error', err);
  }

  _flush() {
    while (this._waiters.length && this._frames.length) {
      this._waiters.shift().resolve({ value: this._frames.shift(), done: false });
    }
    if (this._stream && this._streamWants) {
      // A reader that fell behind gets the frames waiting for it in one chunk where they lie end to end.
      while (this._frames.length && this._streamWants) {
        const run = frames.adjacentRun(this._frames, 0);
        let chunk;
        if (run === 1) {
          chunk = this._frames.shift();
        } else {
          chunk = frames.joinAdjacent(this._frames, 0, run);
          this._frames.splice(0, run);
        }
        this._streamWants = this._stream.push(chunk);
      }
    }
    this._resumeIfDrained();
    if (this._ended && !this._frames.length) {
      for (const w of this._waiters.splice(0)) w.resolve({ value: undefined, done: true });
      if (this._stream && !this._stream.destroyed) this._stream.push(null);
    }
  }

  _resumeIfDrained() {
    if (this._paused && !this._ended && this._frames.length < this._highWaterMark / 2) {
      this._paused = false;
      this._handle.pause(false);
    }
  }

  _finish(keepFrames = false) {
    if (this._ended) return;
    this._finalStats = this._handle.stats();
    this._ended = true;
    // Frames not yet consumed belong to a recording that has been stopped: none is handed out.
    // A source that ended or failed on its own keeps them, and so does a recording whose
    // duration is in: they are its last audio.
    const reason = this.endReason && this.endReason.reason;
    const keep = keepFrames || this._durationReached || reason === 'source-ended' || reason === 'source-failed';
    if (!keep) this._frames.length = 0;
    this._flush();
    this.emit('end', this.endReason ?? { reason: 'stopped', why: '' });
  }
}

module.exports = { Recording };
