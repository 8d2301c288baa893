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
}

/** The module's error record: its subject, a code of the catalogue and the catalogue's message. */
export interface AudioErrorRes {
  errSubject: string;
  errCode: number;
  errMsg: string;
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
}

export interface StartAudioRecordOptions {
  onStart?: (report: AudioStartRes) => void;
  /**
   * One block of 16-bit signed little-endian mono PCM at the target rate. `capturedAt` is when the
   * module handed it over, in nanoseconds of the clock of `process.hrtime.bigint()`.
   */
  onFrame?: (frame: Buffer, capturedAt: number) => void;
  onError?: (error: AudioErrorRes) => void;
  /** Output rate in Hz, a whole number from 1000 to 384000; 16000 when absent. */
  targetSampleRate?: number;
  /** A device string as `devices()` lists them; PELL_AUDIO_DEVICE's, else "default", when absent. */
  device?: string;
}

/** A started recording of the module's API. */
export interface RecordingHandle {
  stats(): RecordingStats;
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
}

export declare class Recording extends EventEmitter implements AsyncIterable<Buffer> {
  /** Set once `start` has been emitted. */
  readonly recordId: string | undefined;
  readonly sampleRate: number | undefined;
  readonly startTime: number | undefined;
  readonly ended: boolean;
  stats(): RecordingStats;
  /** Stops the recording; settles once capture has ended. */
  stop(): Promise<void>;
  /** The frames as one byte stream; destroying it stops the recording. */
  stream(): Readable;
  [Symbol.asyncIterator](): AsyncIterator<Buffer>;

  on(event: 'start', listener: (report: AudioStartRes) => void): this;
  on(event: 'error', listener: (error: PellRecordingError) => void): this;
  on(event: 'drop', listener: (info: { dropped: number; total: number }) => void): this;
  on(event: 'end', listener: () => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'start', listener: (report: AudioStartRes) => void): this;
  once(event: 'error', listener: (error: PellRecordingError) => void): this;
  once(event: 'drop', listener: (info: { dropped: number; total: number }) => void): this;
  once(event: 'end', listener: () => void): this;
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
}

export declare const codes: { readonly PERMISSION_DENIED: 9010002; readonly CAPTURE_START_FAILED: 9010023 };
/** How many frames the native queue holds while JavaScript is busy. */
export declare const queueCapacity: number;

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
