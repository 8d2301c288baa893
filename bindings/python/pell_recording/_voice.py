"""The voice option of record(): its Python names, checked, with the stage's defaults filled in."""
from __future__ import annotations

import numbers
from typing import Optional

from . import _native

# The suppression levels by name; True takes the level recommended for recognisers.
NOISE_SUPPRESSION_LEVELS = ("off", "low", "moderate", "high", "very-high")
_BOOLEAN_OPTIONS = ("auto_gain", "high_pass", "echo_cancellation", "activity")
# Milliseconds, each with the stage's default (None: the stage estimates the echo's delay).
_DURATION_OPTIONS = {"echo_delay_ms": None, "activity_hangover_ms": 400, "activity_min_speech_ms": 50}
OPTIONS = ("noise_suppression",) + _BOOLEAN_OPTIONS + tuple(_DURATION_OPTIONS)


def voice_options(voice: object) -> Optional[dict]:
    """The options as the extension takes them, or None when there is no voice stage to make."""
    if voice is None:
        return None
    if not isinstance(voice, dict):
        raise TypeError(f"voice must be a dict of options or None, not {type(voice).__name__}")
    unknown = sorted(set(map(str, voice)) - set(OPTIONS))
    if unknown:
        raise ValueError(f"voice has no option {', '.join(unknown)}; its options are {', '.join(OPTIONS)}")
    if not _native.HAS_VOICE:
        raise RuntimeError("this pell_recording was built without the voice stage "
                           "(the build did not find libwebrtc-audio-processing-dev)")
    options = {"noise_suppression": _level(voice.get("noise_suppression", "off"))}
    for name in _BOOLEAN_OPTIONS:
        value = voice.get(name, False)
        if not isinstance(value, bool):
            raise TypeError(f"voice {name} must be True or False, not {type(value).__name__}")
        options[name] = value
    for name, default in _DURATION_OPTIONS.items():
        options[name] = _milliseconds(voice.get(name, default), name, default)
    return options


def _level(value: object) -> str:
    if isinstance(value, bool):
        return "moderate" if value else "off"
    if value is None:
        return "off"
    if not isinstance(value, str):
        raise TypeError(f"voice noise_suppression must be a level name or a bool, not {type(value).__name__}")
    if value not in NOISE_SUPPRESSION_LEVELS:
        raise ValueError(f"voice noise_suppression must be one of {', '.join(NOISE_SUPPRESSION_LEVELS)}, not {value!r}")
    return value


def _milliseconds(value: object, name: str, default: Optional[int]) -> Optional[int]:
    if value is None and default is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"voice {name} must be a whole number of milliseconds, not {type(value).__name__}")
    # The stage refuses what is out of range (a delay outside 0..500 ms, a negative duration).
    return int(value)
