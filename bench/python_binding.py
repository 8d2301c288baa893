#!/usr/bin/env python3
"""The Python binding's figures (not pass/fail):
- delivery delay: from the module's hand-over of a frame on the capture thread to the Python
  loop that gets it, median and 99th percentile over --frames frames of a tone paced at 20 times
  real time (one frame every 2 ms);
- CPU: a --seconds recording of the real-time tone in Python next to pellrec's, same run, same
  measure (the children's user + system time, start-up included);
- CPU against a recorder Python users run today, PyAudio (python3-pyaudio, PortAudio through
  ALSA's PulseAudio plug-in), all three recording the same PulseAudio source at 16 kHz: a
  private server's sine, started here.
    PYTHONPATH=build/release/python python3 bench/python_binding.py [--frames 10000] [--seconds 60]
        [--pellrec build/release/bin/pellrec]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bindings" / "python" / "tests"))

import pell_recording  # noqa: E402
from pulse_server import PulseServer  # noqa: E402

RECORD_IN_PYTHON = """
import sys, pell_recording
wanted = int(sys.argv[1]) * 16000
got = 0
with pell_recording.record(device=sys.argv[2]) as rec:
    for frame in rec:
        got += frame.samples
        if got >= wanted:
            break
"""

RECORD_WITH_PYAUDIO = """
import sys, pyaudio
pa = pyaudio.PyAudio()
stream = pa.open(format=pyaudio.paInt16, channels=1, rate=16000, input=True, frames_per_buffer=640)
for _ in range(int(sys.argv[1]) * 16000 // 640):
    stream.read(640)
stream.close()
pa.terminate()
"""


def percentile(ordered, p):
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def delivery_delays(frames):
    delays = []
    with pell_recording.record(device="tone:sine?speed=20") as rec:
        for frame in rec:
            delays.append(time.monotonic_ns() - frame.arrived_at_ns)
            if len(delays) == frames:
                break
    return sorted(delays)


def cpu_of(command, env=None):
    """CPU seconds (user + system) of one command run to its end."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={**os.environ, "PELL_MIC_PERMISSION": "granted", **(env or {})})
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def cpu_line(seconds, figures):
    parts = ", ".join(f"{name} {cpu:.2f} s ({100 * cpu / seconds:.2f} %)" for name, cpu in figures)
    ratios = ", ".join(f"python/{name} {figures[0][1] / cpu:.2f}" for name, cpu in figures[1:])
    return f"CPU of a {seconds} s recording: {parts}; ratio {ratios}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=10000)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--pellrec", default=str(ROOT / "build" / "release" / "bin" / "pellrec"))
    args = parser.parse_args()

    delays = delivery_delays(args.frames)
    print(f"python binding: delivery delay over {len(delays)} frames: median {percentile(delays, 50) / 1000:.1f} us, "
          f"p99 {percentile(delays, 99) / 1000:.1f} us, max {delays[-1] / 1000:.1f} us")

    python = [sys.executable, "-c", RECORD_IN_PYTHON, str(args.seconds)]
    pellrec = [args.pellrec, "record", "-q", "-d", str(args.seconds), "-o", "-"]
    print("python binding: tone: " + cpu_line(args.seconds, [
        ("python", cpu_of(python + ["tone"])), ("pellrec", cpu_of(pellrec + ["--device", "tone"]))]), flush=True)

    if shutil.which("pulseaudio") is None:
        print("python binding: PulseAudio is not installed: no figures against PyAudio")
        return
    with tempfile.TemporaryDirectory() as directory:
        server = PulseServer(Path(directory), sine_hz=1000)
        try:
            figures = [("python", cpu_of(python + ["pulse"], server.env)),
                       ("pellrec", cpu_of(pellrec + ["--device", "pulse"], server.env))]
            try:
                import pyaudio  # noqa: F401
                figures.append(("pyaudio", cpu_of([sys.executable, "-c", RECORD_WITH_PYAUDIO, str(args.seconds)], server.env)))
            except ImportError:
                print("python binding: python3-pyaudio is not installed: no figure for it")
            print("python binding: PulseAudio source: " + cpu_line(args.seconds, figures))
        finally:
            server.kill()


if __name__ == "__main__":
    main()
