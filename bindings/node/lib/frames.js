'use strict';
// Frames come from the addon in batches, one call for the frames ready together (see
// src/FrameBatch.h): onFrames(slab, first, count, table). Frame i's bytes are the view
// table[i * FIELDS + OFFSET], BYTES long, on slab; its numbers follow in the table. Two slots
// after the last frame's: CURSOR, written here before each frame is handed out (after a handler
// throws, the addon hands out the rest from the one after it), and CLOSED, set by the addon once
// the recording has been closed (no further frame is handed out).
const FIELDS = 6;
const OFFSET = 0;
const BYTES = 1;
const INDEX = 2;
const POSITION = 3;
const CAPTURE_TIME = 4;
const ARRIVED_AT = 5;

/**
 * Hands out frames first..count-1 of a batch, one Buffer each, to take(frame, table, at) with at
 * the frame's row; stops early once the recording has been closed, or take returns false.
 */
function eachFrame(slab, first, count, table, take) {
  const cursor = table.length - 2;
  const closed = table.length - 1;
  for (let i = first, at = first * FIELDS; i < count; ++i, at += FIELDS) {
    if (table[closed] !== 0) return;
    table[cursor] = i;
    if (take(Buffer.from(slab, table[at + OFFSET], table[at + BYTES]), table, at) === false) return;
  }
}

// The addon's start, with onFrame(frame, arrivedAt, timing) called once a frame as the script
// API has it, on top of the addon's batches.
function startWithFrameHandler(start) {
  return function startRecording(options) {
    if (options === null || typeof options !== 'object' || options.onFrame === undefined || options.onFrame === null) return start(options);
    const { onFrame } = options;
    if (typeof onFrame !== 'function') throw new TypeError('options.onFrame must be a function');
    // One function a batch, the loop of eachFrame in it: a frame's way to its handler crosses no other call.
    const onFrames = (slab, first, count, table) => {
      const cursor = table.length - 2;
      const closed = table.length - 1;
      for (let i = first, at = first * FIELDS; i < count; ++i, at += FIELDS) {
        if (table[closed] !== 0) return;
        table[cursor] = i;
        onFrame(Buffer.from(slab, table[at + OFFSET], table[at + BYTES]), table[at + ARRIVED_AT],
          { index: table[at + INDEX], position: table[at + POSITION], captureTime: table[at + CAPTURE_TIME] });
      }
    };
    return start({ ...options, onFrame: undefined, onFrames });
  };
}

// Views on one memory, end to end, as one view: the frames of a batch lie so in their slab.
function joinAdjacent(frames, from, to) {
  const head = frames[from];
  const bytes = frames[to - 1].byteOffset + frames[to - 1].length - head.byteOffset;
  return Buffer.from(head.buffer, head.byteOffset, bytes);
}

// How many of frames[from..] follow frames[from] end to end in its memory (1 at least).
function adjacentRun(frames, from) {
  const head = frames[from];
  let end = head.byteOffset + head.length;
  let to = from + 1;
  while (to < frames.length && frames[to].buffer === head.buffer && frames[to].byteOffset === end) end += frames[to++].length;
  return to - from;
}

module.exports = { FIELDS, INDEX, POSITION, CAPTURE_TIME, ARRIVED_AT, eachFrame, startWithFrameHandler, joinAdjacent, adjacentRun };
