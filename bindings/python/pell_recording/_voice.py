"""The voice option of record(): its Python names, checked, with the stage's defaults filled in."""
from __future__ import annotations

import numbers
from typing import Optional

from . import _native

# The suppression levels by name; True takes the level recommended for recognisers.
NOISE_SUPPRESSION_LEVELS = ("off", "low", "moderate", "high", "very-high")
# Options that are True, False or a dict of their settings, each setting a whole number of
# milliseconds with the stage's default (None: the stage estimates the echo's delay).
_FEATURES_WITH_SETTINGS = {
    "echo_cancellation": {"delay_ms": None},
    "activity": {"hangover_ms": 400, "min_speech_ms": 50},
}
_BOOLEAN_OPTIONS = ("auto_gain", "high_pass")
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
OPTIONS = ("noise_suppression",) + _BOOLEAN_OPTIONS + tuple(_FEATURES_WITH_SETTINGS)


def voice_options(voice: object) -> Optional[dict]:
    """The options as the extension takes them (flat, the stage's defaults filled in), or None
    when there is no voice stage to make."""
    if voice is None:
        return None
    if not isinstance(voice, dict):
        raise TypeError(f"voice must be a dict of options or None, not {type(voice).__name__}")
    _no_unknown(voice, OPTIONS, "voice")
    if not _native.HAS_VOICE:
        raise RuntimeError("this pell_recording was built without the voice stage "
                           "(the build did not find libwebrtc-audio-processing-dev)")
    options = {"noise_suppression": _level(voice.get("noise_suppression", "off"))}
    for name in _BOOLEAN_OPTIONS:
        options[name] = _flag(voice.get(name, False), name)
    for name, defaults in _FEATURES_WITH_SETTINGS.items():
        value = voice.get(name, False)
        settings = {}
        if isinstance(value, dict):
            _no_unknown(value, tuple(defaults), f"voice {name}")
            settings, value = value, True
        options[name] = _flag(value, name, "or a dict of its settings")
        for setting, default in defaults.items():
            options[f"{name}_{setting}"] = _milliseconds(settings.get(setting, default), f"{name} {setting}", default)
    return options


def _no_unknown(given: dict, known: tuple, what: str) -> None:
    unknown = sorted(set(map(str, given)) - set(known))
    if unknown:
        raise ValueError(f"{what} has no option {', '.join(unknown)}; its options are {', '.join(known)}")


def _flag(value: object, name: str, alternative: str = "") -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"voice {name} must be True or False{' ' + alternative if alternative else ''}, "
                        f"not {type(value).__name__}")
    return value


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
    # The stage refuses what is out of range (a delay outside 0..500 ms, a negative duration);
    # it takes 32-bit settings, so one that does not fit is refused here.
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError(f"voice {name} is out of range: {value} ms")
    return int(value)
