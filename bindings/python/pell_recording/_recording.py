"""One recording: a context manager and an iterator (sync and async) of frames."""
from __future__ import annotations

import math
import numbers
import weakref
from typing import AsyncIterator, Callable, Iterator, Optional

from . import _native
from ._errors import SOURCE_FAILED, PellRecordingError
from ._reports import EndReport, ErrorReport, Frame, Report, StartReport, report_from

# Recordings not yet ended, stopped when the interpreter exits.
_live: "weakref.WeakSet[Recording]" = weakref.WeakSet()

# Set when the interpreter exits: a recording's reports then reach no on_report, whichever thread
# still takes them while the stop at exit runs.
_exiting = False

# Waits longer than this (about 31 years) have no deadline: steady_clock's nanoseconds end at 292 years.
_LONGEST_TIMEOUT_SECONDS = 1e9

_INT32_MAX = (1 << 31) - 1

# How long an async wait trusts the eventfd alone before it looks again.
_ASYNC_RECHECK_SECONDS = 0.5


class Recording:
    """A recording under way. See pell_recording.record."""

    def __init__(self, native: "_native.Recording", rate: int, samples: Optional[int],
                 on_report: Optional[Callable[[Report], None]]) -> None:
        self._native = native
        self.target_sample_rate = rate
        self._samples_left = samples
        self._on_report = on_report
        self._stopped = False
        self._error: Optional[PellRecordingError] = None
        self.start_report: Optional[StartReport] = None
        self.end_report: Optional[EndReport] = None
        _live.add(self)

    # --- the start report, once it came -------------------------------------------------------
    @property
    def record_id(self) -> Optional[str]:
        return self._start().record_id if self._start() else None

    @property
    def sample_rate(self) -> Optional[float]:
        """The device's rate, from the start report (frames are at target_sample_rate)."""
        return self._start().sample_rate if self._start() else None

    @property
    def start_time(self) -> Optional[float]:
        return self._start().start_time if self._start() else None

    @property
    def device(self):
        return self._start().device if self._start() else None

    def _start(self) -> Optional[StartReport]:
        if self.start_report is None:
            t = self._native.start_report()
            if t is not None:
                self.start_report = report_from(t)
        return self.start_report

    # --- control ---------------------------------------------------------------------------------
    @property
    def ended(self) -> bool:
        """The recording has ended (stopped, its source ended or failed, or its start failed)."""
        return self._stopped or self._native.ended()

    def stop(self) -> None:
        """Stops the recording; once this returns no frame of it is handed out, queued ones included.
        Any thread; idempotent."""
        self._stopped = True
        self._native.stop()
        _live.discard(self)

    def stats(self) -> dict:
        """Counters: frames_delivered, frames_dropped (queue full), device_frames_lost, queued..."""
        return self._native.stats()

    def feed_playback(self, samples: object, sample_rate: int, channels: int = 1) -> None:
        """Hands the echo canceller the audio this program plays (voice option echo_cancellation),
        as it goes to the output: 16-bit signed native-endian samples, interleaved, at any rate
        and channel count (a bytes-like object or an int16 array). Call it from one thread at a
        time; what runs more than a second ahead of the capture is dropped."""
        data = _playback_bytes(samples)
        rate = _positive_whole(sample_rate, "sample_rate")
        count = _positive_whole(channels, "channels")
        if len(data) % (2 * count):
            raise ValueError(f"samples hold {len(data)} bytes, not whole 16-bit frames of {count} channel(s)")
        if not self._native.feed_playback(data, rate, count):
            raise RuntimeError("feed_playback needs a recording made with voice=dict(echo_cancellation=True)")

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    async def __aenter__(self) -> "Recording":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.stop()

    # --- reports ---------------------------------------------------------------------------------
    def events(self, timeout: Optional[float] = None) -> Iterator[Report]:
        """Every report in order (start, frames, drops, gaps, devices, an error, the end), the
        EndReport last. timeout: seconds to wait for each (None or inf: as long as it takes);
        TimeoutError when none came in time."""
        return self._events(_timeout_argument(timeout))

    def _events(self, timeout: Optional[float]) -> Iterator[Report]:
        while not self._native.end_taken():
            t = self._native.next(timeout)
            if t is None:
                if self._native.end_taken():
                    return
                raise TimeoutError(f"no report of the recording within {timeout} s")
            report = report_from(t)
            # A frame as the iterator hands it out: cut at the duration, which stops the recording.
            report = self._as_frame(report) if isinstance(report, Frame) else self._took(report, keep_frames=True)
            if report is not None:
                yield report

    def __iter__(self) -> Iterator[Frame]:
        """The frames. Leaving the loop early (break, return, an exception, Ctrl-C) stops the
        recording, as does dropping the iterator; the recording's end ends the loop."""
        return self._frames(lambda: self._native.next(None))

    async def __aiter__(self) -> AsyncIterator[Frame]:
        """The frames, for async for; leaving the loop early stops the recording."""
        frames = self._frames(lambda: self._native.try_next(True))
        try:
            for frame in frames:
                if frame is None:
                    await self._readable()
                else:
                    yield frame
        finally:
            frames.close()

    def _frames(self, take: Callable[[], Optional[tuple]]) -> Iterator[Optional[Frame]]:
        """The frames of the reports take() gives, and None where it had none ready; raises the
        error the recording ended with. Stops the recording when left before its end."""
        reading = True
        try:
            while not self._native.end_taken():
                try:
                    t = take()
                except _native.SecondReaderError:
                    reading = False  # the other reader's recording goes on
                    raise
                if t is None:
                    yield None
                    continue
                frame = self._as_frame(report_from(t))
                if frame is not None:
                    yield frame
            self._finish()
        finally:
            if reading and not self._native.end_taken():
                self.stop()

    async def _readable(self) -> None:
        import asyncio  # here, not at import: it costs a plain for loop's program a third of its start-up

        loop = asyncio.get_running_loop()
        ready = loop.create_future()
        fd = self._native.fileno()
        loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
        try:
            await asyncio.wait_for(ready, _ASYNC_RECHECK_SECONDS)
        except asyncio.TimeoutError:
            pass
        finally:
            loop.remove_reader(fd)

    def _as_frame(self, report: Report) -> Optional[Frame]:
        """The frame to hand out for a report taken, or None when it was no frame (or is dropped)."""
        report = self._took(report, keep_frames=not self._stopped)
        if not isinstance(report, Frame):
            return None
        if self._samples_left is not None:
            if report.samples >= self._samples_left:
                report = report.cut(self._samples_left)
                # The duration is in: capture stops, and this last part is still handed out.
                self._samples_left = 0
                self.stop()
                return report if report.samples else None
            self._samples_left -= report.samples
        return report

    def _took(self, report: Report, keep_frames: bool) -> Optional[Report]:
        if isinstance(report, Frame):
            return report if keep_frames else None
        if isinstance(report, StartReport):
            self.start_report = report
        elif isinstance(report, ErrorReport):
            c = report.cause
            self._error = PellRecordingError(report.code, report.message, c.text, subject=report.subject, domain=c.domain,
                                             cause_code=c.code)
        elif isinstance(report, EndReport):
            self.end_report = report
            _live.discard(self)
            if report.reason == "source-failed" and self._error is None:
                self._error = PellRecordingError(SOURCE_FAILED, "the source failed", report.why)
        if self._on_report is not None and not _exiting:
            self._on_report(report)
        return report

    def _finish(self) -> None:
        """The end was taken: raises the error the recording ended with, once."""
        error, self._error = self._error, None
        if error is not None:
            raise error


def _timeout_argument(timeout: object) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout):
        raise ValueError("timeout must be a number of seconds or None, not nan")
    # A deadline further off than the clock reaches is no deadline.
    return None if timeout > _LONGEST_TIMEOUT_SECONDS else float(timeout)


def _playback_bytes(samples: object) -> bytes:
    if isinstance(samples, str):
        raise TypeError("samples must be 16-bit PCM (bytes-like or an int16 array), not str")
    try:
        view = memoryview(samples)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"samples must be 16-bit PCM (bytes-like or an int16 array), not {type(samples).__name__}") from None
    if view.itemsize not in (1, 2) or view.format not in ("B", "b", "c", "h", "<h", "=h"):
        raise TypeError(f"samples must be bytes or 16-bit integers, not items of format {view.format!r}")
    return view.tobytes()


def _positive_whole(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be positive, not {value!r}")
    # The stage takes 32-bit counts; far fewer are of use (it refuses what it cannot convert).
    if value > _INT32_MAX:
        raise ValueError(f"{name} is out of range: {value!r}")
    return int(value)


def stop_all_at_exit() -> None:
    global _exiting
    _exiting = True
    for recording in list(_live):
        recording._native.stop()
    _live.clear()

