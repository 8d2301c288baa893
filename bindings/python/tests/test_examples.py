"""The examples run as a user runs them, each on a source whose result is known."""
import os
import subprocess
import sys
import wave
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SPEECH = Path("/usr/share/pocketsphinx/test/data/goforward.raw")  # pocketsphinx-testdata


def run_example(name, *args, device):
    return subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], capture_output=True, text=True,
                          timeout=60, check=True, env={**os.environ, "PELL_AUDIO_DEVICE": device}).stdout


def test_record_wav_writes_the_seconds_asked_for(tmp_path):
    path = tmp_path / "tone.wav"
    run_example("record_wav.py", path, 0.5, device="tone:sine?speed=0")
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (1, 2, 16000, 8000)


def test_the_pipeline_hears_the_sound_where_it_starts(tmp_path, wav_file):
    # Half a second of ramp, loud from its first window.
    out = run_example("pipeline.py", 2, device=f"file:{wav_file('ramp.wav', frames=24000)}?speed=0")
    assert out.split() == ["0.00", "s", "sound"], out


def test_the_recogniser_hears_the_words_of_its_test_recording(tmp_path):
    pytest.importorskip("pocketsphinx")
    if not SPEECH.exists():
        pytest.skip("pocketsphinx-testdata is not installed")
    path = tmp_path / "speech.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(SPEECH.read_bytes())
    assert run_example("recognise.py", device=f"file:{path}?speed=0").split() == ["go", "forward", "ten", "meters"]
