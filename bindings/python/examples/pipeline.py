"""Frames through a generator pipeline: 20 ms windows, their level, and a crude voice-activity
gate that prints when sound starts and stops.
    python3 pipeline.py [seconds]"""
import array
import math
import sys

import pell_recording


def windows(frames, samples):
    """Re-cuts frames of any length into windows of `samples`, each with its position."""
    pending = array.array("h")
    position = None
    for frame in frames:
        if position is None:
            position = frame.position
        pending.frombytes(frame)
        while len(pending) >= samples:
            yield position, pending[:samples]
            del pending[:samples]
            position += samples


def levels(windowed):
    for position, window in windowed:
        rms = math.sqrt(sum(s * s for s in window) / len(window)) / 32768
        yield position, 20 * math.log10(max(rms, 1e-9))


def gate(levelled, threshold_db=-40.0, hold=10):
    """(position, True) where sound starts, (position, False) once it has been quiet for hold windows."""
    active, quiet = False, 0
    for position, db in levelled:
        if db > threshold_db:
            quiet = 0
            if not active:
                active = True
                yield position, True
        elif active:
            quiet += 1
            if quiet >= hold:
                active = False
                yield position, False


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    with pell_recording.record(duration=seconds) as rec:
        rate = rec.target_sample_rate
        for position, speaking in gate(levels(windows(rec, rate // 50))):
            print(f"{position / rate:7.2f} s  {'sound' if speaking else 'quiet'}")


if __name__ == "__main__":
    main()
