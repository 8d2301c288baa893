"""The voice option: the voice stage on a recording's frames, its speech reports and the playback
reference, through record(voice=...). The sound comes from small WAVs made here and played as
the device (file:PATH)."""
import array
import math
import struct

import pytest

import pell_recording
from pell_recording import SpeechReport

RATE = 16000
needs_voice = pytest.mark.skipif(not pell_recording.HAS_VOICE,
                                 reason="this build has no voice stage (libwebrtc-audio-processing-dev not found)")


def write_wav(path, samples, rate=RATE):
    pcm = array.array("h", samples).tobytes()
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
                     struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" + struct.pack("<I", len(pcm)) + pcm)
    return path


def silence(seconds):
    return [0] * round(seconds * RATE)


def sine(seconds, hz, amplitude):
    return [round(amplitude * 32767 * math.sin(2 * math.pi * hz * n / RATE)) for n in range(round(seconds * RATE))]


def voiced(seconds, peak=0.3):
    """A speech-like sound: syllables of a falling pulse train through three vowel formants,
    50 ms apart, which the voice-activity detector takes for speech (a plain tone it may not)."""
    vowels = [((730, 1090, 2440), (90, 110, 170)), ((270, 2290, 3010), (60, 100, 120)), ((300, 870, 2240), (60, 90, 120))]
    count = round(seconds * RATE)
    out = [0.0] * count
    at, k = 0, 0
    while at < count:
        length = min(round((0.18 + 0.04 * (k % 3)) * RATE), count - at)
        syllable = [0.0] * length
        pitch = 125 + 25 * math.sin(0.9 * k)
        t = 0.0
        while t < length:
            syllable[int(t)] = 1.0
            t += RATE / (pitch * (1 - 0.15 * t / length))
        formants, bandwidths = vowels[k % 3]
        for f, b in zip(formants, bandwidths):
            r = math.exp(-math.pi * b / RATE)
            c = 2 * r * math.cos(2 * math.pi * f / RATE)
            y1 = y2 = 0.0
            for n, v in enumerate(syllable):
                y = v + c * y1 - r * r * y2
                y2, y1 = y1, y
                syllable[n] = y
        for n in range(length):
            out[at + n] = syllable[n] * math.sqrt(math.sin(math.pi * n / length))
        at += length + round(0.05 * RATE)
        k += 1
    scale = peak * 32767 / max(abs(v) for v in out)
    return [round(v * scale) for v in out]


def played(path, voice, rate=RATE):
    """Every report of a recording of the file, as fast as it goes."""
    with pell_recording.record(device=f"file:{path}?speed=0", rate=rate, voice=voice) as rec:
        return list(rec.events(timeout=20))


def pcm(reports):
    return b"".join(r for r in reports if isinstance(r, pell_recording.Frame))


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples))


# Speech segments (start, end in seconds) with a second of silence around each.
SEGMENTS = [(1.0, 2.2), (3.2, 4.4)]


@pytest.fixture(scope="module")
def speech_wav(tmp_path_factory):
    samples = []
    for start, end in SEGMENTS:
        samples += silence(start - len(samples) / RATE) + voiced(end - start)
    return write_wav(tmp_path_factory.mktemp("voice") / "speech.wav", samples + silence(1.0))


@needs_voice
@pytest.mark.parametrize("voice", [{}, dict(activity=True), dict(activity=dict(hangover_ms=100)),
                                   dict(noise_suppression="off", auto_gain=False, high_pass=False)],
                         ids=["nothing-on", "activity-only", "activity-with-settings", "all-off"])
def test_a_voice_stage_that_changes_no_audio_gives_frames_bit_for_bit_as_without_it(speech_wav, voice):
    plain = pcm(played(speech_wav, None))
    assert len(plain) == 2 * 5.4 * RATE
    assert pcm(played(speech_wav, voice)) == plain


@needs_voice
def test_high_pass_lowers_a_50_hz_hum(tmp_path):
    hum = write_wav(tmp_path / "hum.wav", sine(2.0, 50, 0.3))
    settled = slice(2 * RATE // 2, None)  # the second half, after the filter's start
    before = rms(array.array("h", pcm(played(hum, None)))[settled])
    after = rms(array.array("h", pcm(played(hum, dict(high_pass=True))))[settled])
    assert before > 6500  # 0.3 of full scale, as played
    assert after < before / 3, (before, after)  # about 12 dB down at 50 Hz


@needs_voice
def test_speech_reports_start_and_end_once_per_segment_in_order_before_the_frame_that_found_them(speech_wav):
    reports = played(speech_wav, dict(activity=True))
    speech = [r for r in reports if isinstance(r, SpeechReport)]
    assert [r.kind for r in speech] == ["start", "end"] * len(SEGMENTS), speech
    for (start, end), (began, ended) in zip(SEGMENTS, zip(speech[::2], speech[1::2])):
        assert start * RATE - 0.1 * RATE <= began.position <= start * RATE + 0.3 * RATE, (start, began)
        assert end * RATE - 0.3 * RATE <= ended.position <= end * RATE + 0.1 * RATE, (end, ended)
    # Each report comes before the frame whose processing found it, at most one frame late.
    for i, report in enumerate(reports):
        if isinstance(report, SpeechReport):
            following = next(r for r in reports[i:] if isinstance(r, pell_recording.Frame))
            earlier = [r for r in reports[:i] if isinstance(r, pell_recording.Frame)]
            assert report.position <= following.position + following.samples
            assert report.kind == "end" or not earlier or report.position >= earlier[-1].position - RATE // 2
    assert isinstance(reports[-1], pell_recording.EndReport) and reports[-1].reason == "source-ended"


@needs_voice
@pytest.mark.parametrize("rate", [44100, 22050, 24000])
def test_a_rate_the_stage_cannot_process_is_refused_before_anything_starts(rate):
    with pytest.raises(ValueError, match="8000, 16000, 32000 or 48000"):
        pell_recording.record(device="tone", rate=rate, voice=dict(high_pass=True))
    with pell_recording.record(device="tone", rate=rate, duration=0.1) as rec:  # nothing was left running
        assert sum(f.samples for f in rec) == round(0.1 * rate)


@needs_voice
@pytest.mark.parametrize("rate", [8000, 32000, 48000])
def test_the_rates_the_stage_processes_record(rate):
    with pell_recording.record(device="tone", rate=rate, duration=0.1, voice=dict(high_pass=True)) as rec:
        assert sum(f.samples for f in rec) == round(0.1 * rate)


BAD_OPTIONS = [
    ("on", TypeError, "voice must be a dict"),
    (dict(noise_supression="low"), ValueError, "no option noise_supression"),
    (dict(noise_suppression="loud"), ValueError, "must be one of off, low"),
    (dict(noise_suppression=2), TypeError, "level name or a bool"),
    (dict(high_pass=1), TypeError, "high_pass must be True or False"),
    (dict(activity="yes"), TypeError, "activity must be True or False or a dict"),
    (dict(activity=dict(hangover=400)), ValueError, "activity has no option hangover"),
    (dict(activity=dict(hangover_ms=-1)), ValueError, "hang-over -1 ms"),
    (dict(activity=dict(min_speech_ms=1.5)), TypeError, "whole number of milliseconds"),
    (dict(echo_cancellation=dict(delay_ms=900)), ValueError, "echo delay 900 ms"),
    (dict(activity=dict(hangover_ms=1 << 40)), ValueError, "hangover_ms is out of range: 1099511627776 ms"),
    (dict(echo_cancellation=dict(delay_ms=10**12)), ValueError, "delay_ms is out of range: 1000000000000 ms"),
    (dict(activity=dict(min_speech_ms=-(1 << 63))), ValueError, "min_speech_ms is out of range"),
]


@needs_voice
@pytest.mark.parametrize("voice,error,message", BAD_OPTIONS, ids=[repr(v) for v, _, _ in BAD_OPTIONS])
def test_a_bad_voice_option_raises_before_anything_starts(voice, error, message):
    with pytest.raises(error, match=message):
        pell_recording.record(device="tone", voice=voice)
    with pell_recording.record(device="tone", duration=0.05) as rec:
        assert sum(f.samples for f in rec) == 800


def test_without_the_voice_stage_the_option_says_the_build_lacks_it(monkeypatch):
    monkeypatch.setattr(pell_recording._voice._native, "HAS_VOICE", False)
    with pytest.raises(RuntimeError, match="built without the voice stage"):
        pell_recording.record(device="tone", voice=dict(high_pass=True))
    assert pell_recording.record(device="tone", duration=0.05, voice=None) is not None


@pytest.fixture
def echo_recording():
    rec = pell_recording.record(device="tone", voice=dict(echo_cancellation=dict(delay_ms=40)))
    yield rec
    rec.stop()


BAD_PLAYBACK = [
    (("abcd", 48000, 1), TypeError),
    ((3.5, 48000, 1), TypeError),
    ((None, 48000, 1), TypeError),
    ((array.array("f", [0.0] * 4), 48000, 1), TypeError),
    ((array.array("i", [0] * 4), 48000, 1), TypeError),
    ((b"\0" * 8, "48000", 1), TypeError),
    ((b"\0" * 8, 48000, 1.0), TypeError),
    ((b"\0" * 7, 48000, 1), ValueError),
    ((b"\0" * 6, 48000, 2), ValueError),
    ((b"\0" * 8, 0, 1), ValueError),
    ((b"\0" * 8, 48000, 0), ValueError),
    ((b"\0" * 8, 1 << 31, 1), ValueError),
]


@needs_voice
@pytest.mark.parametrize("args,error", BAD_PLAYBACK, ids=[f"{a[0]!r:.12}-{a[1]!r}-{a[2]!r}" for a, _ in BAD_PLAYBACK])
def test_a_bad_playback_argument_raises_and_the_recording_goes_on(echo_recording, args, error):
    with pytest.raises(error):
        echo_recording.feed_playback(*args)
    echo_recording.feed_playback(array.array("h", [0] * 960), 48000, 2)
    assert next(iter(echo_recording)).samples > 0


@needs_voice
@pytest.mark.parametrize("samples", [b"\0" * 1920, bytearray(1920), array.array("h", [0] * 960), memoryview(b"\0" * 1920)],
                         ids=["bytes", "bytearray", "array", "memoryview"])
def test_playback_is_taken_as_any_16_bit_buffer(echo_recording, samples):
    echo_recording.feed_playback(samples, 44100, 2)


@needs_voice
@pytest.mark.parametrize("voice", [None, dict(high_pass=True)], ids=["no-voice", "no-echo-cancellation"])
def test_playback_without_echo_cancellation_is_refused(voice):
    with pell_recording.record(device="tone", voice=voice) as rec:
        with pytest.raises(RuntimeError, match="echo_cancellation=True"):
            rec.feed_playback(b"\0" * 4, 48000, 1)
