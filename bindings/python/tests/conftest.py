"""What the binding's tests share: sound files, child interpreters and a private sound server."""
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

import pell_recording
from pulse_server import PulseServer

os.environ.setdefault("PELL_MIC_PERMISSION", "granted")


def wav_bytes(rate, frames, claimed_frames=0):
    """A 16-bit mono WAV of a ramp; claimed_frames, when larger, is what the header promises."""
    pcm = b"".join(struct.pack("<h", (i * 37) % 20000) for i in range(frames))
    data_bytes = 2 * max(frames, claimed_frames)
    return (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" + struct.pack("<I", data_bytes) + pcm)


@pytest.fixture
def wav_file(tmp_path):
    def make(name, rate=48000, frames=48000, claimed_frames=0):
        path = tmp_path / name
        path.write_bytes(wav_bytes(rate, frames, claimed_frames))
        return path
    return make


def run_child(code, timeout=20, env=None, interrupt_after_line=None, interrupt_delay=0.0):
    """Runs code in a child interpreter; with interrupt_after_line, sends SIGINT interrupt_delay
    seconds after the child printed that line. Returns (returncode, stdout, stderr)."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, **(env or {})})
    out = []
    if interrupt_after_line is not None:
        for line in child.stdout:
            out.append(line)
            if line.strip() == interrupt_after_line:
                time.sleep(interrupt_delay)
                child.send_signal(signal.SIGINT)
                break
    try:
        rest, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        rest, err = child.communicate()
        pytest.fail(f"the child interpreter did not end within {timeout} s; stdout {''.join(out) + rest!r}, stderr {err!r}")
    return child.returncode, "".join(out) + rest, err


@pytest.fixture
def pulse_server(tmp_path, monkeypatch):
    if shutil.which("pulseaudio") is None:
        pytest.skip("PulseAudio is not installed")
    server = PulseServer(tmp_path)
    for name, value in server.env.items():
        monkeypatch.setenv(name, value)
    yield server
    if server.process.poll() is None:
        server.kill()


@pytest.fixture(autouse=True)
def module_is_free():
    """Every test leaves the module free for the next: no recording of it under way."""
    yield
    with pell_recording.record(device="tone") as rec:
        assert rec is not None
