"""Microphone capture for Python: ask for microphone permission, record, and get 16 kHz 16-bit
mono PCM frames, the format speech recognisers take.

    import pell_recording

    with pell_recording.record(duration=3) as rec:
        for frame in rec:          # bytes, with frame.position and frame.captured_at
            ...
"""
from __future__ import annotations

import atexit
import math
import numbers
from typing import Callable, Dict, List, NamedTuple, Optional

from . import _native
from ._errors import SOURCE_FAILED, PellRecordingError, RecordingBusyError, raise_host_error
from ._recording import Recording, stop_all_at_exit
from ._reports import (Cause, Device, DeviceReport, DropReport, EndReport, ErrorReport, Frame, GapReport, Report,
                       SpeechReport, StartReport)
from ._voice import NOISE_SUPPRESSION_LEVELS, voice_options

__all__ = [
    "pre_request_record_permission", "record", "devices", "Recording", "Frame", "StartReport", "Device", "DropReport",
    "GapReport", "DeviceReport", "ErrorReport", "EndReport", "SpeechReport", "VoiceOptions",
    "NOISE_SUPPRESSION_LEVELS", "HAS_VOICE", "Cause", "Report", "DeviceInfo", "PellRecordingError",
    "RecordingBusyError", "PERMISSION_DENIED", "CAPTURE_START_FAILED", "SOURCE_FAILED", "DEFAULT_QUEUE_FRAMES",
]

PERMISSION_DENIED = 9010002
CAPTURE_START_FAILED = 9010023

# Frames the queue holds for a consumer that does not keep up: about 10 s of a 48 kHz device's.
DEFAULT_QUEUE_FRAMES = 256
# Far more than any consumer needs; the queue's slots are allocated up front.
_MAX_QUEUE_FRAMES = 1 << 20
# pellrec's -d bound: a year of audio.
_MAX_SECONDS = 366 * 86400
# PELL_AUDIO_RECONNECT's bound: a day.
_MAX_RECONNECT_SECONDS = 86400

atexit.register(stop_all_at_exit)

# Whether this build has the voice stage (record's voice option).
HAS_VOICE: bool = _native.HAS_VOICE
# record's voice option: a dict of these keys, each optional.
VoiceOptions = Dict[str, object]


def _device_argument(device: object, name: str = "device") -> Optional[str]:
    if device is None:
        return None
    if not isinstance(device, str):
        raise TypeError(f"{name} must be a str or None, not {type(device).__name__}")
    if not device:
        raise ValueError(f"{name} must not be empty")
    if "\0" in device:
        raise ValueError(f"{name} must not contain NUL characters: {device!r}")
    return device


def _whole_number(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not math.isfinite(value) or value != int(value):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    return int(value)


def _rate_argument(rate: object) -> int:
    r = _whole_number(rate, "rate")
    if not 1000 <= r <= 384000:
        raise ValueError(f"rate must be from 1000 to 384000 Hz, not {rate!r}")
    return r


def _queue_argument(queue: object) -> int:
    q = _whole_number(queue, "queue")
    if not 1 <= q <= _MAX_QUEUE_FRAMES:
        raise ValueError(f"queue must hold from 1 to {_MAX_QUEUE_FRAMES} frames, not {queue!r}")
    return q


def _duration_samples(duration: object, rate: int) -> Optional[int]:
    if duration is None:
        return None
    if isinstance(duration, bool) or not isinstance(duration, numbers.Real):
        raise TypeError(f"duration must be a number of seconds or None, not {type(duration).__name__}")
    if not math.isfinite(duration) or not 0 < duration <= _MAX_SECONDS:
        raise ValueError(f"duration must be a positive number of seconds up to {_MAX_SECONDS}, not {duration!r}")
    samples = round(duration * rate)
    if samples < 1:
        raise ValueError(f"duration {duration!r} is less than one sample at {rate} Hz")
    return samples


def _reconnect_argument(reconnect: object) -> Optional[float]:
    if reconnect is None:
        return None
    if isinstance(reconnect, bool) or not isinstance(reconnect, numbers.Real):
        raise TypeError(f"reconnect must be a number of seconds or None, not {type(reconnect).__name__}")
    if not math.isfinite(reconnect) or not 0 <= reconnect <= _MAX_RECONNECT_SECONDS:
        raise ValueError(f"reconnect must be a number of seconds from 0 to {_MAX_RECONNECT_SECONDS}, not {reconnect!r}")
    return float(reconnect)


# How soon frames must come: as the host library's RecordingOptions::latency and pellrec's --latency.
_LATENCIES = ("interactive", "relaxed")


def _latency_argument(latency: object) -> Optional[str]:
    if latency is None:
        return None
    if not isinstance(latency, str):
        raise TypeError(f"latency must be 'interactive', 'relaxed' or None, not {type(latency).__name__}")
    if latency not in _LATENCIES:
        raise ValueError(f"latency must be 'interactive', 'relaxed' or None, not {latency!r}")
    return latency


def pre_request_record_permission(device: Optional[str] = None) -> bool:
    """Prepares the audio session and asks for microphone permission: True when granted, False
    when refused or when the session could not be prepared. Waits for the answer (Ctrl-C ends
    the wait). PELL_MIC_PERMISSION (granted, denied, ask) is the answer on Linux."""
    d = _device_argument(device)
    try:
        return _native.request_permission(d)
    except _native.HostError as error:
        raise_host_error(error)


def record(device: Optional[str] = None, rate: int = 16000, duration: Optional[float] = None,
           queue: int = DEFAULT_QUEUE_FRAMES, on_report: Optional[Callable[[Report], None]] = None,
           voice: Optional[VoiceOptions] = None, reconnect: Optional[float] = None,
           latency: Optional[str] = None) -> Recording:
    """Starts a recording and returns it: a context manager, and an iterator (also ``async for``)
    of Frames, 16-bit mono PCM at ``rate`` Hz.

    device: a device string ("default", "tone", "pulse:NAME", "file:PATH?speed=1", see
      devices()); None takes PELL_AUDIO_DEVICE, else "default".
    duration: seconds; the recording ends after exactly round(duration * rate) samples.
    queue: frames held for a consumer that falls behind; beyond it frames are dropped and counted
      (stats()["frames_dropped"], DropReports).
    on_report: called on the iterating thread with each report that is not a frame (start,
      drop, gap, device, speech, error, end).
    voice: the voice stage on the frames, a dict of noise_suppression ("off", "low", "moderate",
      "high", "very-high"; True is "moderate"), auto_gain, high_pass, echo_cancellation (True or
      dict(delay_ms=...), estimated when absent; with feed_playback), activity (True or
      dict(hangover_ms=..., min_speech_ms=...); SpeechReports in events()). Off by default; rate
      must then be 8000, 16000, 32000 or 48000 (ValueError otherwise). RuntimeError when this
      build has no voice stage.
    reconnect: seconds a device that goes away (its sound server restarted, a named source
      removed) may take to come back, from 0 (the recording ends at once) to 86400; meanwhile
      it is reopened, and DeviceReport and GapReport tell of its return; past it the iterator
      raises PellRecordingError (SOURCE_FAILED). None takes PELL_AUDIO_RECONNECT, else 10 s for
      "default" and none for a named device. For this recording only.
    latency: how soon frames must come. "interactive" hands each block over as it is captured;
      "relaxed" lets the sound server gather about half a second of blocks before it wakes the
      process, which costs the machine less: the same frames, in bursts. None takes
      PELL_CAPTURE_LATENCY, else "interactive"; a file or the tone takes no notice.

    The iterator ends when the recording does: stopped, or its source ran out; it raises
    PellRecordingError when the start or the source failed. RecordingBusyError when a recording
    of the module is under way; TypeError or ValueError for a bad argument, before anything starts.
    """
    d = _device_argument(device)
    r = _rate_argument(rate)
    samples = _duration_samples(duration, r)
    q = _queue_argument(queue)
    if on_report is not None and not callable(on_report):
        raise TypeError(f"on_report must be callable or None, not {type(on_report).__name__}")
    v = voice_options(voice)
    c = _reconnect_argument(reconnect)
    lat = _latency_argument(latency)
    try:
        native = _native.record(d, r, q, v, c, lat)
    except _native.HostError as error:
        raise_host_error(error)
    return Recording(native, r, samples, on_report)


class DeviceInfo(NamedTuple):
    """A capture device this machine lists, with the ``device`` string that selects it."""
    device: str
    name: str
    host_api: str
    default_sample_rate: float
    channels: int
    is_default: bool
    built_in: bool
    placeholder: bool  # a form to fill in ("file:PATH"), not a string that opens as it is


def devices() -> List[DeviceInfo]:
    """The capture devices of this machine. PellRecordingError when the listing failed (a sound
    server that does not answer), with the platform's cause."""
    try:
        return [DeviceInfo(*d) for d in _native.devices()]
    except _native.HostError as error:
        raise_host_error(error)
