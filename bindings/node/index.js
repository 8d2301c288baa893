'use strict';
/**
 * pell-recording: microphone capture for Node.js.
 *
 * The module's own script API (`preRequestRecordPermission`, `startAudioRecord`,
 * `stopAudioRecord`) and, on top of it, `record()`, which gives a recording as an async iterable
 * of frames, a Readable stream and events. Every callback and event runs on the JavaScript thread
 * that started the call.
 * @module pell-recording
 */
const native = require('./lib/addon');
const { Recording } = require('./lib/Recording');
const { PellRecordingError, codes } = require('./lib/errors');
const v = require('./lib/validate');
const { wavHeader } = require('./lib/wav');

/**
 * Asks for microphone permission.
 * @param {(granted: boolean) => void} [callback] also called with the answer
 * @returns {Promise<boolean>} true when granted; false when refused or the audio session could not be prepared
 */
function preRequestRecordPermission(callback) {
  v.optionalFunction(callback, 'callback');
  return new Promise((resolve) => {
    native.requestPermission((granted) => {
      resolve(granted);
      if (callback) callback(granted);
    });
  });
}

const START_OPTIONS = ['onStart', 'onFrame', 'onError', 'targetSampleRate', 'device', 'latency', 'voice', 'onSpeech'];

/**
 * Starts a recording, as the module's start message does: a second start while one is under way
 * is ignored and nothing of it is called.
 * @param {object} options
 * @param {(report: {recordId: string, sampleRate: number, startTime: number}) => void} [options.onStart]
 * @param {(frame: Buffer, capturedAt: number, timing: {index: number, position: number, captureTime: number}) => void} [options.onFrame]
 *   16-bit little-endian mono PCM; capturedAt is when the module handed the frame over, in
 *   nanoseconds of process.hrtime's clock; timing.position counts the samples before it and
 *   timing.captureTime is when its first sample was captured, on the same clock
 * @param {(error: {errSubject: string, errCode: number, errMsg: string}) => void} [options.onError]
 * @param {number} [options.targetSampleRate] output rate in Hz (default 16000)
 * @param {string} [options.device] a device string as listed by devices() (default: PELL_AUDIO_DEVICE, else "default")
 * @param {'interactive' | 'relaxed'} [options.latency] as record()'s latency option
 * @param {object} [options.voice] the voice stage, as record()'s voice option
 * @param {(type: 'speech-start' | 'speech-end', position: number) => void} [options.onSpeech] with voice.activity on
 * @returns {{stats(): object, feedPlayback(pcm: Buffer, format: object): boolean} | undefined} the
 *   recording's counters and its playback reference, or undefined when the start was ignored
 */
function startAudioRecord(options) {
  v.requiredOptions(options, 'startAudioRecord', START_OPTIONS);
  v.optionalFunction(options.onStart, 'options.onStart');
  v.optionalFunction(options.onFrame, 'options.onFrame');
  v.optionalFunction(options.onError, 'options.onError');
  v.optionalString(options.device, 'options.device');
  v.optionalRate(options.targetSampleRate, 'options.targetSampleRate');
  const latency = v.optionalLatency(options.latency, 'options.latency');
  v.optionalFunction(options.onSpeech, 'options.onSpeech');
  const voice = v.optionalVoice(options.voice, 'options.voice');
  return native.start({
    onStart: options.onStart,
    onFrame: options.onFrame,
    onError: options.onError,
    device: options.device,
    targetSampleRate: options.targetSampleRate,
    latency,
    voice,
    onSpeech: options.onSpeech,
  });
}

/**
 * Stops the recording and releases the microphone. Once it returns, no onFrame or onStart of the
 * stopped recording runs, also for frames already queued. Nothing is reported.
 */
function stopAudioRecord() {
  native.stop();
}

/**
 * Starts a recording and returns it.
 * @param {object} [options]
 * @param {string} [options.device]
 * @param {number} [options.targetSampleRate]
 * @param {number} [options.highWaterMark] frames buffered in JavaScript before delivery pauses (default 16)
 * @param {number} [options.reconnect] seconds a device that goes away (a server restarted, a named
 *   source removed) may take to return before the recording ends with an error, from 0 (it ends at
 *   once) to 86400; `device` and `gap` events tell of its return. Absent: PELL_AUDIO_RECONNECT,
 *   else 10 s for the default device and none for a named one
 * @param {'interactive' | 'relaxed'} [options.latency] how soon frames must come: 'interactive'
 *   hands each block over as it is captured; 'relaxed' lets the sound server gather about half a
 *   second of blocks before it wakes the process, which costs the machine less; the frames are the
 *   same either way, they come in bursts. Absent: PELL_CAPTURE_LATENCY, else interactive
 * @param {number} [options.duration] seconds of audio: the recording ends after exactly that many
 *   samples at the output rate, its last frame cut to the sample
 * @param {object} [options.voice] the voice stage (README, "Voice processing"): noiseSuppression
 *   (true or 'low' | 'moderate' | 'high' | 'very-high'), autoGain, highPass, echoCancellation
 *   (true or { delayMs }), activity (true or { hangoverMs, minSpeechMs }); all off when absent
 * @throws {RangeError} code ERR_PELL_VOICE_REFUSED, with the stage's reason, for a target rate or
 *   a setting the voice stage cannot take
 * @throws {Error} code ERR_PELL_VOICE_UNAVAILABLE when the addon was built without the voice stage
 * @returns {Recording}
 * @throws {Error} code ERR_PELL_ALREADY_RECORDING when a recording is under way
 */
function record(options) {
  return new Recording(options);
}

/**
 * The capture devices of this machine that open as they are listed, with the strings that
 * `device` accepts; the file form (`file:PATH`) is a form to fill in and is not listed.
 * @returns {Promise<Array<{device: string, name: string, hostApi: string, defaultSampleRate: number,
 *   channels: number, isDefault: boolean, builtIn: boolean}>>}
 */
function devices() {
  return native.devices().then((list) => list.filter((d) => !d.placeholder).map(({ placeholder, ...d }) => d));
}

module.exports = {
  preRequestRecordPermission,
  startAudioRecord,
  stopAudioRecord,
  record,
  devices,
  Recording,
  PellRecordingError,
  codes,
  wavHeader,
  /** Whether this addon was built with the voice stage (record()'s voice option). */
  voiceAvailable: native.voiceAvailable,
  /** How many frames the native queue holds for a JavaScript thread that is busy. */
  queueCapacity: native.queueCapacity,
};
