"""What a recording reports, as Python values made from the extension's tuples."""
from __future__ import annotations

from typing import Any, NamedTuple, Optional, Union


class Frame(bytes):
    """One frame: 16-bit signed little-endian mono PCM at ``sample_rate``, as ``bytes``.

    ``position`` is the samples before its first since the start (dropped frames included),
    ``captured_at`` when its first sample was captured, in seconds of ``time.monotonic()`` (None
    where the platform gave no timing), ``captured_at_ns`` the same in ``time.monotonic_ns()``.
    """

    position: int
    captured_at_ns: Optional[int]
    arrived_at_ns: int
    index: int
    sample_rate: float

    @property
    def captured_at(self) -> Optional[float]:
        return None if self.captured_at_ns is None else self.captured_at_ns / 1e9

    @property
    def samples(self) -> int:
        return len(self) // 2

    def as_array(self) -> Any:
        """The samples as a read-only numpy int16 array over this frame's bytes (numpy needed)."""
        try:
            import numpy
        except ImportError as missing:
            raise ImportError("Frame.as_array() needs numpy, which is not installed; "
                              "read the bytes with array.array('h', frame) instead") from missing
        return numpy.frombuffer(self, dtype="<i2")

    def cut(self, samples: int) -> "Frame":
        """The first ``samples`` samples of this frame, with its position and times."""
        return _frame(bytes(self)[: 2 * samples], self.position, self.captured_at_ns, self.arrived_at_ns, self.index,
                      self.sample_rate)

    def __repr__(self) -> str:
        return f"<Frame {self.samples} samples at position {self.position}>"


def _frame(data: bytes, position: int, captured_ns: int, arrived_ns: int, index: int, rate: float) -> Frame:
    frame = Frame(data)
    frame.position = position
    frame.captured_at_ns = captured_ns or None
    frame.arrived_at_ns = arrived_ns
    frame.index = index
    frame.sample_rate = rate
    return frame


class Device(NamedTuple):
    """The device a recording captures from."""
    requested: str    # what was asked for ("default", "tone", "pulse:NAME")
    description: str  # what was opened ("tone: 1000 Hz sine")
    sample_rate: float
    channels: int
    fallback: bool    # a stand-in for "default" on a machine without a capture device


class StartReport(NamedTuple):
    """The module's start report: ``sample_rate`` is the device's rate, not the frames'."""
    record_id: str
    sample_rate: float
    start_time: Optional[float]  # milliseconds since the epoch
    target_sample_rate: float
    device: Optional[Device]


class DropReport(NamedTuple):
    """Audio lost since the last drop report, and since the start."""
    frames: int          # frames that found the queue full
    samples: int
    device_frames: int   # device frames lost before the module (a ring overflow, a gap)
    total_frames: int
    total_samples: int
    total_device_frames: int


class GapReport(NamedTuple):
    """Device time that was not captured; also counted in the drop reports."""
    device_frames: int
    device_rate: float
    milliseconds: float
    why: str


class DeviceReport(NamedTuple):
    """The device under the recording was replaced; the frames keep their format."""
    device: Device
    why: str


class Cause(NamedTuple):
    """The reason below the module's error: the layer's domain, its code and English text."""
    domain: str
    code: int
    text: str


class ErrorReport(NamedTuple):
    """The module's error record as it came, and the cause below it."""
    code: int
    message: str
    subject: str
    cause: Cause


class EndReport(NamedTuple):
    """The last report: ``reason`` is "stopped", "source-ended", "source-failed" or "failed"."""
    reason: str
    why: str


class SpeechReport(NamedTuple):
    """Speech began or ended (the voice option's activity): ``kind`` is "start" or "end", and
    ``position`` the sample where it did, counted in the processed frames from the first. It comes
    just before the frame whose processing detected it; an end comes a hang-over after its position."""
    kind: str
    position: int


Report = Union[StartReport, Frame, ErrorReport, DropReport, GapReport, DeviceReport, SpeechReport, EndReport]


def _device(t: Optional[tuple]) -> Optional[Device]:
    return None if t is None else Device(*t)


def report_from(t: tuple) -> Report:
    kind = t[0]
    if kind == "frame":
        return _frame(*t[1:])
    if kind == "start":
        return StartReport(t[1], t[2], t[3], t[4], _device(t[5]))
    if kind == "drop":
        return DropReport(*t[1:])
    if kind == "error":
        return ErrorReport(t[1], t[2], t[3], Cause(*t[4]))
    if kind == "gap":
        return GapReport(*t[1:])
    if kind == "device":
        return DeviceReport(Device(*t[1]), t[2])
    if kind == "end":
        return EndReport(t[1], t[2])
    if kind == "speech":
        return SpeechReport(t[1], t[2])
    raise AssertionError(f"unknown report {kind!r}")
