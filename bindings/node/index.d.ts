// Type declarations for pell-recording.
/// <reference types="node" />
import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

/** The start report: what a recording that has just started tells. */
export interface AudioStartRes {
  /** The start time in ms, "_", and a random number below 10000. */
  recordId: string;
  /** The device's own sample rate in Hz (not the output rate); 0 when the device could not be opened. */
  sampleRate: number;
  /** When the recording started, in ms since the epoch. */
  startTime: number;
  /** The device that was opened; null when none could be. */
  device?: RecordingDevice | null;
}

/** A capture device as a recording opened it. */
export interface RecordingDevice {
  /** What was asked for ("default", "tone:440", ...). */
  requested: string;
  /** What was opened. */
  description: string;
  sampleRate: number;
  channels: number;
  /** A stand-in: the built-in tone for "default" on a machine without a capture device. */
  fallback: boolean;
}

/** Where a frame lies in its recording. */
export interface FrameTiming {
  /** Frames before it in this recording, dropped ones included. */
  index: number;
  /** Samples before it since the start, dropped frames included. */
  position: number;
  /**
   * When its first sample was captured, in nanoseconds of the clock of `process.hrtime.bigint()`:
   * from the device's timing where the backend has it, else its arrival less the buffered audio.
   */
  captureTime: number;
}

/** What lay below a module error: the platform's domain, code and English text. */
export interface ErrorCause {
  domain: string;
  code: number;
  text: string;
}

/** How a recording ended. */
export interface EndInfo {
  reason: 'stopped' | 'source-ended' | 'source-failed' | 'failed';
  /** The source's words for source-ended and source-failed, the error's for failed. */
  why: string;
}

/** Audio lost since the last drop event. */
export interface DropInfo {
  /** Frames lost because the native queue was full, and their total. */
  dropped: number;
  total: number;
  /** Device frames the capture lost before the module (ring overflows, gaps), and their total. */
  deviceFrames: number;
  totalDeviceFrames: number;
}

/** Device time that was not captured (a server away, a source being replaced); nothing is put in its place. */
export interface GapInfo {
  /** The frames lost, at `deviceRate` (the recording's device rate), each gap once. */
  deviceFrames: number;
  deviceRate: number;
  milliseconds: number;
  why: string;
}

/** The device under a recording was replaced; the frames keep their rate. */
export interface DeviceChange {
  /** The device it captures from now. */
  device: RecordingDevice;
  why: string;
}

/** A frame of record(): its PCM, with where it lies. */
export interface TimedFrame extends Buffer {
  position: number;
  captureTime: number;
}

/** The module's error record: its subject, a code of the catalogue and the catalogue's message. */
export interface AudioErrorRes {
  errSubject: string;
  errCode: number;
  errMsg: string;
  /** Not enumerable: what lay below the error, when the platform said. */
  readonly cause?: ErrorCause;
}

/** Counters of a recording's delivery to JavaScript. */
export interface RecordingStats {
  framesDelivered: number;
  bytesDelivered: number;
  /** Frames lost because the native queue was full while JavaScript did not take them. */
  framesDropped: number;
  queuedFrames: number;
  maxQueuedFrames: number;
  /** The native queue's size in frames. */
  queueCapacity: number;
  /** Device frames the engine's capture ring had no room for during this recording. */
  engineDroppedFrames: number;
  /** Device frames of blocks whose tap call failed during this recording. */
  failedTapFrames: number;
  /** With the voice stage: speech events lost because JavaScript did not take them in time. */
  speechEventsDropped?: number;
}

/**
 * The voice stage (README, "Voice processing"). Every feature is off when absent; with none that
 * changes audio on, frames are exactly what they are without it. It works at a `targetSampleRate`
 * of 8000, 16000, 32000 or 48000 Hz only.
 */
export interface VoiceOptions {
  /** Suppresses steady noise; `true` is 'moderate'. Higher levels remove more and distort speech more. */
  noiseSuppression?: boolean | 'off' | 'low' | 'moderate' | 'high' | 'very-high';
  /** Adaptive digital gain towards about -3 dBFS peaks, with a limiter. */
  autoGain?: boolean;
  /** A second-order high-pass near 80 Hz: DC, rumble and the 50/60 Hz of mains hum. */
  highPass?: boolean;
  /**
   * Cancels the echo of the audio handed to `feedPlayback`. `delayMs` (0..500) is the echo's own
   * delay when known (output latency + acoustic path + input latency); estimated when absent.
   */
  echoCancellation?: boolean | { delayMs?: number };
  /**
   * Voice activity as `speech` events; never changes the audio. `hangoverMs` (default 400): the
   * non-speech that ends a segment; `minSpeechMs` (default 50): the speech that starts one.
   */
  activity?: boolean | { hangoverMs?: number; minSpeechMs?: number };
}

/** A speech start or end of the voice stage. */
export interface SpeechEvent {
  type: 'speech-start' | 'speech-end';
  /** Where the speech began or ended, in samples of the frames since the start. */
  position: number;
  /** The same, in seconds at the target rate. */
  seconds: number;
}

/** The audio handed to `feedPlayback`: its rate, and its interleaved channels (1 when absent). */
export interface PlaybackFormat {
  sampleRate: number;
  channels?: number;
}

/**
 * How soon frames must come. 'interactive' hands each block over as it is captured; 'relaxed'
 * lets the sound server gather about half a second of blocks before it wakes the process, which
 * costs the machine less: the frames are the same, they come in bursts. When absent,
 * PELL_CAPTURE_LATENCY decides, else 'interactive'.
 */
export type CaptureLatency = 'interactive' | 'relaxed';

export interface StartAudioRecordOptions {
  onStart?: (report: AudioStartRes) => void;
  /**
   * One block of 16-bit signed little-endian mono PCM at the target rate. `capturedAt` is when the
   * module handed it over, in nanoseconds of the clock of `process.hrtime.bigint()`.
   */
  onFrame?: (frame: Buffer, capturedAt: number, timing: FrameTiming) => void;
  onError?: (error: AudioErrorRes) => void;
  /** Output rate in Hz, a whole number from 1000 to 384000; 16000 when absent. */
  targetSampleRate?: number;
  /** A device string as `devices()` lists them; PELL_AUDIO_DEVICE's, else "default", when absent. */
  device?: string;
  /** A TypeError for a value that is not a string, a RangeError for another string. */
  latency?: CaptureLatency;
  /** The voice stage; refused at the call (a RangeError) at a rate or with a setting it cannot take. */
  voice?: VoiceOptions;
  /** With `voice.activity`: a speech start or end, at `position` samples of the frames. */
  onSpeech?: (type: 'speech-start' | 'speech-end', position: number) => void;
}

/** A started recording of the module's API. */
export interface RecordingHandle {
  stats(): RecordingStats;
  /**
   * The audio being played, 16-bit PCM, for `voice.echoCancellation`; false once the recording
   * has ended. A TypeError or RangeError for a bad argument.
   */
  feedPlayback(pcm: Buffer | Int16Array, format: PlaybackFormat): boolean;
}

/** Asks for microphone permission; resolves true when granted. */
export function preRequestRecordPermission(callback?: (granted: boolean) => void): Promise<boolean>;
/** Starts a recording; undefined when one is under way, which the module then ignores. */
export function startAudioRecord(options: StartAudioRecordOptions): RecordingHandle | undefined;
/** Stops the recording; no onFrame or onStart of it runs once this returns. */
export function stopAudioRecord(): void;

export interface RecordOptions {
  device?: string;
  targetSampleRate?: number;
  /** Frames buffered in JavaScript before delivery pauses; 16 when absent. */
  highWaterMark?: number;
  /**
   * Seconds a device that goes away may take to return before the recording ends with an error
   * (source-failed), from 0 (it ends at once) to 86400; `device` and `gap` events tell of its
   * return. When absent, PELL_AUDIO_RECONNECT, else 10 s for the default device and none for a
   * named one. A TypeError for a value that is not a number, a RangeError out of range.
   */
  reconnect?: number;
  /** A TypeError for a value that is not a string, a RangeError for another string. */
  latency?: CaptureLatency;
  /**
   * The voice stage. A rate or a setting it cannot take is a RangeError with code
   * 'ERR_PELL_VOICE_REFUSED'; an addon built without it throws 'ERR_PELL_VOICE_UNAVAILABLE'.
   */
  voice?: VoiceOptions;
}

export declare class Recording extends EventEmitter implements AsyncIterable<Buffer> {
  /** Set once `start` has been emitted. */
  readonly recordId: string | undefined;
  readonly sampleRate: number | undefined;
  readonly startTime: number | undefined;
  readonly ended: boolean;
  /** How it ended, once it has. */
  readonly endReason: EndInfo | undefined;
  stats(): RecordingStats;
  /**
   * The audio being played, 16-bit PCM interleaved, for `voice.echoCancellation`, fed as it goes
   * to the output; false once the recording has ended. A TypeError or RangeError for a bad
   * argument; an Error with code 'ERR_PELL_NO_ECHO_CANCELLATION' without echo cancellation.
   */
  feedPlayback(pcm: Buffer | Int16Array, format: PlaybackFormat): boolean;
  /** Stops the recording; settles once capture has ended. */
  stop(): Promise<void>;
  /** The frames as one byte stream; destroying it stops the recording. */
  stream(): Readable;
  [Symbol.asyncIterator](): AsyncIterator<TimedFrame>;

  on(event: 'start', listener: (report: AudioStartRes) => void): this;
  on(event: 'error', listener: (error: PellRecordingError) => void): this;
  on(event: 'drop', listener: (info: DropInfo) => void): this;
  on(event: 'gap', listener: (info: GapInfo) => void): this;
  on(event: 'device', listener: (change: DeviceChange) => void): this;
  on(event: 'end', listener: (info: EndInfo) => void): this;
  on(event: 'speech', listener: (event: SpeechEvent) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'start', listener: (report: AudioStartRes) => void): this;
  once(event: 'error', listener: (error: PellRecordingError) => void): this;
  once(event: 'drop', listener: (info: DropInfo) => void): this;
  once(event: 'gap', listener: (info: GapInfo) => void): this;
  once(event: 'device', listener: (change: DeviceChange) => void): this;
  once(event: 'end', listener: (info: EndInfo) => void): this;
  once(event: 'speech', listener: (event: SpeechEvent) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/** Starts a recording. Throws an Error with code 'ERR_PELL_ALREADY_RECORDING' when one is under way. */
export function record(options?: RecordOptions): Recording;

export interface CaptureDeviceInfo {
  /** The string `device` takes to select it. */
  device: string;
  name: string;
  hostApi: string;
  defaultSampleRate: number;
  channels: number;
  isDefault: boolean;
  builtIn: boolean;
}

export function devices(): Promise<CaptureDeviceInfo[]>;

export declare class PellRecordingError extends Error {
  readonly code: number;
  readonly errCode: number;
  readonly errMsg: string;
  readonly errSubject: string;
  /** The cause in English, when the platform gave one (`unknown capture device "tnoe" ...; did you mean tone?`). */
  readonly reason?: string;
  readonly cause?: ErrorCause;
}

export declare const codes: { readonly PERMISSION_DENIED: 9010002; readonly CAPTURE_START_FAILED: 9010023 };
/** How many frames the native queue holds while JavaScript is busy. */
export declare const queueCapacity: number;
/** Whether this addon was built with the voice stage. */
export declare const voiceAvailable: boolean;

export interface RecordOptions {
  /**
   * Seconds of audio: the recording ends after exactly `Math.round(duration * targetSampleRate)`
   * samples, its last frame cut to the sample; frames received are still handed out after the end.
   */
  duration?: number;
}

/** What `toWav` wrote: the files (one, unless past 4 GiB of audio) and the samples in them. */
export interface WavWritten {
  files: string[];
  samples: number;
}

export interface Recording {
  /** The output rate in Hz, at which each frame's samples are. */
  readonly targetSampleRate: number;
  /**
   * Writes the recording to a 16-bit mono WAV with the canonical 44-byte header until it ends,
   * the header true after every write; past 4 GiB of audio it goes on in `NAME-part2.wav`...
   * `partBytes` (a smaller file limit) is for tests.
   */
  toWav(file: string, options?: { partBytes?: number }): Promise<WavWritten>;
}

/** The 44-byte header of a 16-bit mono PCM WAV of `dataBytes` bytes at `sampleRate` (16000 Hz and 0 when absent). */
export function wavHeader(options?: { sampleRate?: number; dataBytes?: number }): Buffer;
