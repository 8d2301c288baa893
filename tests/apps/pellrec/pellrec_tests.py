"""End-to-end tests of pellrec, run as a user runs it.

Usage: pellrec_tests.py PELLREC [unittest arguments, e.g. a test class name]
"""
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import wav_readers  # noqa: E402

PELLREC = None
TARGET_RATE = 16000
# Generous: a sanitizer build is slow, and no assertion depends on time.
RUN_TIMEOUT = 120


def run(args, cwd, env=None, timeout=RUN_TIMEOUT):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
    full_env["PELL_MIC_PERMISSION_FILE"] = os.path.join(cwd, "permission-state")
    full_env.update(env or {})
    return subprocess.run([PELLREC] + args, cwd=cwd, env=full_env, capture_output=True, timeout=timeout)


def write_sine_wav(path, frequency, rate, seconds, amplitude):
    n = int(rate * seconds)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", round(amplitude * 32767 * math.sin(2 * math.pi * frequency * i / rate))) for i in range(n)))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def count_frame_lines(path):
    with open(path, encoding="utf-8") as f:
        return sum('"frame"' in line for line in f)


def samples_of(pcm):
    return list(struct.unpack("<%dh" % (len(pcm) // 2), pcm[: len(pcm) // 2 * 2]))


def sine_residual(samples, frequency, rate, skip):
    """Least-squares fit of a sine at frequency to samples[skip:]: (amplitude, the samples fitted,
    what the fit leaves of each)."""
    y = samples[skip:]
    w = 2 * math.pi * frequency / rate
    c = [math.cos(w * (i + skip)) for i in range(len(y))]
    s = [math.sin(w * (i + skip)) for i in range(len(y))]
    cc, ss, cs = sum(v * v for v in c), sum(v * v for v in s), sum(a * b for a, b in zip(c, s))
    yc, ys = sum(a * b for a, b in zip(y, c)), sum(a * b for a, b in zip(y, s))
    det = cc * ss - cs * cs
    a, b = (yc * ss - ys * cs) / det, (ys * cc - yc * cs) / det
    return math.hypot(a, b), y, [v - a * ci - b * si for v, ci, si in zip(y, c, s)]


def sine_fit(samples, frequency, rate, skip=200):
    """Least-squares fit of a sine at frequency: (amplitude, correlation of the fit with the signal)."""
    amplitude, y, residual = sine_residual(samples, frequency, rate, skip)
    left = sum(r * r for r in residual)
    energy = sum(v * v for v in y)
    return amplitude, math.sqrt(max(0.0, 1 - left / energy)) if energy else 0.0


def read_wav(test, path):
    """The samples of a WAV, after checking that its header describes the file exactly."""
    data = read_bytes(path)
    test.assertEqual(data[:4], b"RIFF")
    test.assertEqual(data[8:12], b"WAVE")
    test.assertEqual(struct.unpack("<I", data[4:8])[0], len(data) - 8, "RIFF size is not the file's")
    pos, fmt, pcm = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos : pos + 4], struct.unpack("<I", data[pos + 4 : pos + 8])[0]
        body = data[pos + 8 : pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        if cid == b"data":
            test.assertEqual(pos + 8 + size, len(data), "data chunk does not end at the end of the file")
            pcm = body
        pos += 8 + size + (size & 1)
    test.assertIsNotNone(fmt, "no fmt chunk")
    test.assertIsNotNone(pcm, "no data chunk")
    audio_format, channels, rate, _, block_align, bits = fmt
    test.assertEqual((audio_format, channels, bits, block_align), (1, 1, 16, 2))
    return rate, samples_of(pcm)


def read_events(test, path):
    with open(path, encoding="utf-8") as f:
        events = [json.loads(line) for line in f]
    test.assertTrue(events, "no events written")
    return events


def stderr_lines(result):
    return result.stderr.decode("utf-8").splitlines()


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pellrec-test-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def record(self, *args, env=None):
        # Not quiet: stderr is no terminal, so there is no meter, and the tests read the summary.
        return run(["record"] + list(args), self.dir, env)

    def assertSucceeded(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))


class RecordingTests(TempDirTest):
    """What a recording writes: rate, length, header and content, from each kind of source."""

    def test_the_voice_stage_is_loaded_only_for_a_run_that_asks_for_it(self):
        write_sine_wav(self.path("in.wav"), 1000, 48000, 3.0, 0.5)
        write_sine_wav(self.path("ref.wav"), 440, 48000, 3.0, 0.5)
        # What a running recording has mapped: the audio-processing library, or not.
        for extra, mapped in (([], False), (["--high-pass"], True)):
            with self.subTest(extra=extra):
                env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
                env["PELL_MIC_PERMISSION_FILE"] = self.path("permission-state")
                process = subprocess.Popen([PELLREC, "record", "-D", "file:in.wav?speed=1", "-o", "out.wav"] + extra, cwd=self.dir,
                                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                time.sleep(1.0)
                with open("/proc/%d/maps" % process.pid) as f:
                    maps = f.read()
                process.send_signal(signal.SIGINT)
                _, err = process.communicate(timeout=RUN_TIMEOUT)
                if b"built without the voice stage" in err:
                    self.skipTest("this pellrec has no voice stage")
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual("webrtc" in maps, mapped)
        # Each of the stage's features as pellrec asks for them, the echo reference read as it plays.
        rows = [
            (["--high-pass"], 0, "voice:          high-pass"),
            (["--echo-reference", "ref.wav"], 0, "voice:          echo cancellation"),
            (["--echo-reference", "missing.wav"], 1, 'cannot read the echo reference "missing.wav"'),
        ]
        for extra, code, told in rows:
            with self.subTest(extra=extra):
                result = self.record("-D", "file:in.wav?speed=0", "-o", "voiced.wav", *extra)
                self.assertEqual(result.returncode, code, result.stderr.decode())
                self.assertIn(told, result.stderr.decode())

    def test_file_source_gives_the_signal_at_the_target_rate(self):
        write_sine_wav(self.path("in.wav"), 1000, 48000, 2.0, 0.5)
        result = self.record("-D", "file:in.wav?speed=0", "-d", "1", "-o", "out.wav", "--events", "ev.jsonl")
        self.assertSucceeded(result)
        rate, samples = read_wav(self, self.path("out.wav"))
        self.assertEqual(rate, TARGET_RATE)
        self.assertEqual(len(samples), TARGET_RATE)
        amplitude, correlation = sine_fit(samples, 1000, rate)
        self.assertGreater(correlation, 0.999)
        self.assertAlmostEqual(amplitude, 0.5 * 32767, delta=0.02 * 0.5 * 32767)
        frames = [e for e in read_events(self, self.path("ev.jsonl")) if e["event"] == "frame"]
        # 40 ms frames at 16 kHz: 25 whole frames make the second exactly.
        self.assertEqual(len(frames), 25)
        self.assertTrue(all(f["bytes"] == 1280 for f in frames))

    def test_generated_sources(self):
        # (device, frequency, hardware rate, amplitude)
        rows = [
            ("tone:440?speed=0", 440, 48000, 0.1 * 32768),
            ("tone:sine?freq=2000&level=-6&rate=44100&speed=0", 2000, 44100, 10 ** (-6 / 20) * 32768),
            ("tone:300?rate=8000&speed=0", 300, 8000, 0.1 * 32768),
        ]
        for device, frequency, hardware_rate, amplitude in rows:
            with self.subTest(device=device):
                out = self.path("tone-%d.wav" % hardware_rate)
                result = self.record("-D", device, "-d", "0.5", "-o", out, "--events", out + ".jsonl")
                self.assertSucceeded(result)
                start = read_events(self, out + ".jsonl")[0]
                self.assertEqual(start["event"], "start")
                self.assertEqual(start["sampleRate"], hardware_rate)
                rate, samples = read_wav(self, out)
                self.assertEqual((rate, len(samples)), (TARGET_RATE, TARGET_RATE // 2))
                got_amplitude, correlation = sine_fit(samples, frequency, rate)
                self.assertGreater(correlation, 0.999)
                self.assertAlmostEqual(got_amplitude, amplitude, delta=0.02 * amplitude)

    def test_rate_option_sets_the_output_rate(self):
        for target in (8000, 22050, 48000):
            with self.subTest(rate=target):
                out = self.path("r%d.wav" % target)
                self.assertSucceeded(self.record("-D", "tone:440?speed=0", "-d", "0.5", "--rate", str(target), "-o", out))
                rate, samples = read_wav(self, out)
                self.assertEqual((rate, len(samples)), (target, target // 2))
                self.assertGreater(sine_fit(samples, 440, rate)[1], 0.999)

    def test_raw_to_a_pipe_is_only_pcm(self):
        result = self.record("-D", "tone:440?speed=0", "-d", "0.5", "-o", "-")
        self.assertSucceeded(result)
        self.assertEqual(len(result.stdout), 2 * TARGET_RATE // 2)
        self.assertGreater(sine_fit(samples_of(result.stdout), 440, TARGET_RATE)[1], 0.999)
        self.assertTrue(any("recording started" in l for l in stderr_lines(result)))
        self.assertEqual(os.listdir(self.dir), [])

    def test_raw_file_matches_the_wav_of_the_same_source(self):
        write_sine_wav(self.path("in.wav"), 1000, 48000, 1.0, 0.5)
        self.assertSucceeded(self.record("-D", "file:in.wav?speed=0", "-d", "0.5", "-o", "out.raw"))
        self.assertSucceeded(self.record("-D", "file:in.wav?speed=0", "-d", "0.5", "-o", "out.wav"))
        raw = samples_of(read_bytes(self.path("out.raw")))
        self.assertEqual(raw, read_wav(self, self.path("out.wav"))[1])

    def test_events_are_json_lines_in_order(self):
        self.assertSucceeded(self.record("-D", "tone:440?speed=0", "-d", "0.3", "-o", "out.wav", "--events", "ev.jsonl"))
        events = read_events(self, self.path("ev.jsonl"))
        start, frames = events[0], events[1:]
        self.assertEqual(start["event"], "start")
        self.assertRegex(start["recordId"], r"^\d+_\d+$")
        self.assertIsInstance(start["startTime"], int)
        self.assertTrue(frames and all(f["event"] == "frame" for f in frames))
        self.assertEqual([f["index"] for f in frames], list(range(len(frames))))
        offset = 0
        for f in frames:
            self.assertEqual(f["offset"], offset)
            offset += f["bytes"] // 2
        self.assertEqual([f["time"] for f in frames], sorted(f["time"] for f in frames))
        written = len(read_wav(self, self.path("out.wav"))[1])
        # The last frame is cut to the duration: only its tail is not in the file.
        self.assertEqual(written, int(0.3 * TARGET_RATE))
        self.assertLess(frames[-1]["offset"], written)
        self.assertGreaterEqual(offset, written)

    def test_frames_of_a_real_time_file_carry_their_position_and_capture_time(self):
        # A file paced in real time keeps its schedule: each frame was captured one frame's length
        # after the one before, and before it arrived.
        write_sine_wav(self.path("in.wav"), 1000, 48000, 1.0, 0.5)
        self.assertSucceeded(self.record("-D", "file:in.wav?speed=1", "-o", "out.wav", "--events", "ev.jsonl"))
        frames = [e for e in read_events(self, self.path("ev.jsonl")) if e["event"] == "frame"]
        self.assertEqual(len(frames), 25)
        position = 0
        for before, frame in zip([None] + frames, frames):
            self.assertEqual(frame["position"], position, frame)
            self.assertLessEqual(frame["captured"], frame["time"], frame)
            if before:
                spacing_ms = 1000 * (frame["captured"] - before["captured"])
                self.assertAlmostEqual(spacing_ms, 1000 * (before["bytes"] // 2) / TARGET_RATE, delta=2, msg=frame)
            # The times are the source's schedule, not when its audio happened to arrive: exact to
            # the events' microseconds.
            self.assertAlmostEqual(frame["captured"] - frames[0]["captured"], position / TARGET_RATE, delta=5e-6, msg=frame)
            position += frame["bytes"] // 2
        self.assertEqual(position, TARGET_RATE)

    def test_default_output_is_named_after_the_start_time(self):
        result = run(["record", "-D", "tone?speed=0", "-d", "0.2"], self.dir)
        self.assertSucceeded(result)
        names = os.listdir(self.dir)
        self.assertEqual(len(names), 1)
        self.assertRegex(names[0], r"^pellrec-\d{8}-\d{6}\.wav$")
        self.assertIn(names[0], result.stderr.decode())
        self.assertEqual(len(read_wav(self, self.path(names[0]))[1]), int(0.2 * TARGET_RATE))

    def test_summary_reports_device_rate_frames_and_bytes(self):
        result = self.record("-D", "tone:440?speed=0", "-d", "0.5", "-o", "out.wav")
        self.assertSucceeded(result)
        text = result.stderr.decode()
        self.assertRegex(text, r"device:\s+tone: 440 Hz sine")
        self.assertRegex(text, r"hardware rate:\s+48000 Hz")
        self.assertRegex(text, r"frames:\s+13 \(8000 samples at 16000 Hz\)")
        self.assertRegex(text, r"duration:\s+0\.500 s")
        self.assertRegex(text, r"bytes written:\s+%d\b" % os.path.getsize(self.path("out.wav")))
        self.assertRegex(text, r"dropped frames:\s+0\b")
        self.assertRegex(text, r"capture drops:\s+0 device frames")


class EndingTests(TempDirTest):
    """Every way a recording ends leaves a finished file holding what was recorded."""

    def start_live(self, out, events):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
        env["PELL_MIC_PERMISSION_FILE"] = self.path("permission-state")
        return subprocess.Popen([PELLREC, "record", "-D", "tone:440", "-o", out, "--events", events], cwd=self.dir, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_for_frames(self, process, events, count):
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline and process.poll() is None:
            if os.path.exists(events) and count_frame_lines(events) >= count:
                return
            time.sleep(0.05)
        self.fail("no %d frames arrived" % count)

    def test_stop_signal_finalises_the_wav_and_keeps_the_frames(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                out, events = self.path(sig.name + ".wav"), self.path(sig.name + ".jsonl")
                process = self.start_live(out, events)
                self.wait_for_frames(process, events, 5)
                process.send_signal(sig)
                _, err = process.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(process.returncode, 0, err.decode())
                self.assertIn("stopped by " + sig.name, err.decode())
                rate, samples = read_wav(self, out)
                received = sum(e["bytes"] // 2 for e in read_events(self, events) if e["event"] == "frame")
                self.assertGreaterEqual(len(samples), 5 * 640)
                self.assertEqual(len(samples), received)
                self.assertGreater(sine_fit(samples, 440, rate)[1], 0.999)

    def test_file_played_once_ends_the_recording_with_all_its_blocks(self):
        # 2 s at 48 kHz is exactly 50 blocks of 40 ms, so nothing is left over at the end.
        write_sine_wav(self.path("in.wav"), 1000, 48000, 2.0, 0.5)
        result = self.record("-D", "file:in.wav?speed=0", "-o", "out.wav")
        self.assertSucceeded(result)
        self.assertIn("source ended", result.stderr.decode())
        self.assertEqual(len(read_wav(self, self.path("out.wav"))[1]), 2 * TARGET_RATE)


    def test_each_ending_is_told_with_its_reason_at_once(self):
        """The endings a file or an unopened device make: the exit status, the reason on stderr and,
        for an error, its cause in the events; the end told within a second of the source's (half
        a second of audio here), an error soon after the launch, and the process gone soon after
        that (soon: the bound of SignalTests, room for a sanitizer build's slow start and exit)."""
        write_sine_wav(self.path("once.wav"), 1000, 48000, 0.5, 0.5)
        with open(self.path("cut.wav"), "wb") as f:
            f.write(wav_bytes(48000, 1, 24000, data_size=3 * 96000))
        # (what, device, exit status, on stderr, the samples recorded, the error's cause says,
        # seconds from the start line, or from the launch when none comes, to the last line)
        soon = SignalTests.BOUND
        rows = [
            ("a file played once", "file:once.wav?speed=1", 0, "(the source ended (", 8000, None, 0.5 + 1.0),
            ("a truncated WAV", "file:cut.wav?speed=1", 1, "pellrec: the source failed: the file is cut short", 8000, None, 0.5 + 1.0),
            ("a file that is not there", "file:missing.wav", 1, "error 9010023", 0, "missing.wav", soon),
            ("a device string that names no device", "tnoe", 1, "error 9010023", 0, "did you mean tone?", soon),
        ]
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
        env["PELL_MIC_PERMISSION_FILE"] = self.path("permission-state")
        for what, device, code, says, samples, cause, within in rows:
            with self.subTest(what):
                events = self.path("ev.jsonl")
                lines = []
                launched = began = time.monotonic()
                with subprocess.Popen([PELLREC, "record", "-D", device, "-o", "out.wav", "--events", events], cwd=self.dir, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as process:
                    for line in process.stderr:
                        lines.append(line.decode())
                        told = time.monotonic()
                        if began == launched and "recording started" in lines[-1]:
                            began = told
                    process.wait(timeout=RUN_TIMEOUT)
                gone = time.monotonic()
                print("[ measured ] %s: told %.0f ms after its start (or launch), gone %.0f ms later" % (what, (told - began) * 1000,
                                                                                                      (gone - told) * 1000))
                err = "".join(lines)
                self.assertEqual(process.returncode, code, err)
                self.assertIn(says, err)
                self.assertLess(told - began, within, err)
                self.assertLess(gone - told, soon, err)
                reported = read_events(self, events)
                self.assertEqual(sum(e["bytes"] // 2 for e in reported if e["event"] == "frame"), samples)
                errors = [e for e in reported if e["event"] == "error"]
                if cause is None:
                    self.assertEqual(errors, [])
                    continue
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0]["cause"]["domain"], errors)
                self.assertIsInstance(errors[0]["cause"]["code"], int)
                self.assertIn(cause, errors[0]["cause"]["text"])
                self.assertIn(errors[0]["cause"]["text"], err, "stderr does not give the cause the events give")


class RateTests(TempDirTest):
    """Files at rates whose blocks fit no whole number of output frames, recorded through the
    real engine: whole, in time and clean at every block edge and at a loop's joint."""

    RATES = (11025, 22050, 44056, 47999)

    def assertCleanTone(self, samples, frequency, skip):
        """The samples are the tone and 16-bit rounding: a time slip anywhere (a block edge, a
        loop's joint) would leave a residual of thousands of steps."""
        _, y, residual = sine_residual(samples, frequency, TARGET_RATE, skip)
        worst = max(range(len(residual)), key=lambda i: abs(residual[i]))
        snr = 10 * math.log10(sum(v * v for v in y) / sum(r * r for r in residual))
        self.assertLess(abs(residual[worst]), 8, "a jump at output frame %d" % (worst + skip))
        self.assertGreater(snr, 85)

    def test_file_played_once_comes_back_whole_and_clean(self):
        # Lengths that fill no whole number of blocks at any of the rates.
        for speed, seconds in (("0", 1.03), ("1", 0.43)):
            for rate in self.RATES:
                with self.subTest(rate=rate, speed=speed):
                    frames = int(rate * seconds)
                    write_sine_wav(self.path("in.wav"), 997, rate, seconds, 0.5)
                    result = self.record("-D", "file:in.wav?speed=" + speed, "-o", "out.wav")
                    self.assertSucceeded(result)
                    self.assertIn("source ended", result.stderr.decode())
                    out_rate, samples = read_wav(self, self.path("out.wav"))
                    self.assertEqual(out_rate, TARGET_RATE)
                    # Every input frame counts: the last, shorter block too. The last frames hold
                    # the converter's delay (about 24 frames) of the tone fading out.
                    self.assertEqual(len(samples), frames * TARGET_RATE // rate)
                    self.assertCleanTone(samples[: len(samples) - 64], 997, 200)

    def test_looping_file_joins_without_a_click(self):
        for rate in self.RATES:
            with self.subTest(rate=rate):
                # A quarter second holding whole cycles of the tone, so that its end meets its start.
                frames = rate // 4
                frequency = round(997 * frames / rate) * rate / frames
                write_sine_wav(self.path("loop.wav"), frequency, rate, frames / rate, 0.5)
                result = self.record("-D", "file:loop.wav?speed=0&loop=1", "-d", "1", "-o", "out.wav")
                self.assertSucceeded(result)
                _, samples = read_wav(self, self.path("out.wav"))
                self.assertEqual(len(samples), TARGET_RATE)
                self.assertCleanTone(samples, frequency, 200)


class FailureTests(TempDirTest):
    """Bad input and refused recordings: one clear line, a non-zero exit, nothing left behind."""

    def assertOneLineFailure(self, result, code, *fragments):
        lines = stderr_lines(result)
        self.assertEqual(result.returncode, code, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("pellrec: "), lines)
        for fragment in fragments:
            self.assertIn(fragment, lines[0])
        self.assertEqual(result.stdout, b"")

    def test_permission_denied(self):
        result = self.record("-D", "tone?speed=0", "-d", "1", "--permission", "denied", "-o", "out.wav", "--events", "ev.jsonl")
        # pellrec's own words in English, the module's message quoted as it is.
        self.assertOneLineFailure(result, 1, "error 9010002: microphone permission permanently denied", '("麦克风权限被永久拒绝，请前往设置开启")')
        self.assertFalse(os.path.exists(self.path("out.wav")))
        errors = [e for e in read_events(self, self.path("ev.jsonl")) if e["event"] == "error"]
        self.assertEqual([(e["errCode"], e["errMsg"]) for e in errors], [(9010002, "麦克风权限被永久拒绝，请前往设置开启")])

    def test_permission_denied_from_the_environment(self):
        result = self.record("-D", "tone?speed=0", "-d", "1", "-o", "out.wav", env={"PELL_MIC_PERMISSION": "denied"})
        self.assertOneLineFailure(result, 1, "9010002")

    def test_missing_or_unusable_device(self):
        rows = [
            ("file:missing.wav", "missing.wav"),
            ("portaudio:no-such-device-anywhere", "no-such-device-anywhere"),
            ("tone:sine?freq=abc", "freq"),
            ("nosuchbackend:x", "nosuchbackend"),
            # A name pellrec does not know comes with the nearest names it does.
            ("tnoe", "did you mean tone?"),
            ("Defualt", "did you mean default?"),
        ]
        for device, named in rows:
            with self.subTest(device=device):
                result = self.record("-D", device, "-d", "1", "-o", "out.wav")
                self.assertOneLineFailure(result, 1, 'error 9010023: capture failed to start ("启动音频采集失败")', named)
                self.assertEqual(os.listdir(self.dir), [])

    def test_bad_command_lines(self):
        rows = [
            ["record", "--bogus"],
            ["record", "-d"],
            ["record", "-d", "abc"],
            ["record", "-d", "-1"],
            ["record", "-d", "0"],
            ["record", "--permission", "maybe"],
            ["record", "--rate", "0"],
            ["record", "--rate", "16000.5"],
            ["record", "-o", "out.mp3"],
            ["record", "-o", "noextension"],
            ["record", "-D", ""],
            ["devices", "extra"],
            ["frobnicate"],
            [],
        ]
        for args in rows:
            with self.subTest(args=args):
                self.assertOneLineFailure(run(args, self.dir), 2)
                self.assertEqual(os.listdir(self.dir), [])

    def test_unwritable_outputs(self):
        rows = [
            ["-o", "no/such/dir/out.wav"],
            ["-o", "no/such/dir/out.raw"],
            ["-o", "out.wav", "--events", "no/such/dir/ev.jsonl"],
        ]
        for args in rows:
            with self.subTest(args=args):
                result = self.record("-D", "tone?speed=0", "-d", "1", *args)
                self.assertOneLineFailure(result, 1, "no/such/dir")
                self.assertEqual(os.listdir(self.dir), [])

    def test_module_that_cannot_be_found(self):
        result = self.record("-D", "tone?speed=0", "-d", "1", "-o", "out.wav", env={"PELL_MODULE_PATH": self.path("nowhere.so")})
        self.assertOneLineFailure(result, 1, "nowhere.so")
        self.assertEqual(os.listdir(self.dir), [])


def device_names(listing):
    """The first column of pellrec devices: the rows between the heading and the first line after the table."""
    names = []
    for line in listing.decode().splitlines()[1:]:
        if line.startswith("Record from one with"):
            break
        # Names may hold spaces; the columns after them are right-aligned numbers or "-".
        names.append(re.match(r"^(.*?)\s+(\d+|-)\s+(\d+|-)\s", line).group(1))
    return names


class TerminalRun:
    def __init__(self, returncode, output, terminal):
        self.returncode = returncode
        self.output = output      # stdout and stderr, the terminal's included
        self.terminal = terminal  # what reached the terminal


def run_on_terminal(args, cwd, which):
    """pellrec with stdout or stderr (which: "stdout", "stderr" or "" for neither) on a pseudo-terminal."""
    if not which:
        result = run(args, cwd)
        return TerminalRun(result.returncode, result.stdout + result.stderr, b"")
    import pty
    import threading
    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
    env["PELL_MIC_PERMISSION_FILE"] = os.path.join(cwd, "permission-state")
    streams = {"stdout": slave, "stderr": subprocess.PIPE} if which == "stdout" else {"stdout": subprocess.PIPE, "stderr": slave}
    process = subprocess.Popen([PELLREC] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, **streams)
    os.close(slave)
    seen = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            seen.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    piped = process.communicate(timeout=RUN_TIMEOUT)[0 if which == "stderr" else 1]
    reader.join(timeout=RUN_TIMEOUT)
    os.close(master)
    terminal = b"".join(seen)
    return TerminalRun(process.returncode, piped + terminal, terminal)


class CommandLineHabits(TempDirTest):
    """The habits of getopt that arecord and rec users bring, as one table of argument vectors."""

    TONE = "tone?speed=0"

    def test_argument_vectors(self):
        t = self.TONE
        # (arguments after "record", file written or None, exit status, stderr empty)
        rows = [
            (["-q", "-d", "0.2", "-D", t, "-o", "take.wav"], "take.wav", 0, True),
            (["-qd0.2", "-D" + t, "take.wav"], "take.wav", 0, True),
            (["take.wav", "-qd", "0.2", "-D", t], "take.wav", 0, True),
            (["--quiet", "--duration=0.2", "--device=" + t, "--output=take.wav"], "take.wav", 0, True),
            (["--qui", "--dur", "0.2", "--dev", t, "take.raw"], "take.raw", 0, True),
            (["-q", "-d0.2", "-D", t, "--", "-take.wav"], "-take.wav", 0, True),
            (["-q", "-d0.2", "-D", t, "-o-"], None, 0, True),
            (["-qv", "-d0.2", "-D", t, "take.wav"], "take.wav", 0, False),
            (["-d0.2", "-D", t, "take.wav"], "take.wav", 0, False),
            (["-qd0.2", "-D", t, "--permission=denied", "take.wav"], None, 1, False),
            (["-qd0.2", "-D", t, "a.wav", "b.wav"], None, 2, False),
            (["-qd0.2", "-D", t, "-o", "a.wav", "b.wav"], None, 2, False),
            (["-qd0.2", "-D", t, "--", "--quiet"], None, 2, False),
            (["-qx", "take.wav"], None, 2, False),
            (["-qd"], None, 2, False),
            (["--d", "1", "take.wav"], None, 2, False),
            (["--quiet=yes", "take.wav"], None, 2, False),
            (["--no-such-option", "take.wav"], None, 2, False),
            (["-q", "--events", "-", "-o", "-"], None, 2, False),
            (["-q", "--events=-", "-"], None, 2, False),
        ]
        for args, written, code, quiet in rows:
            with self.subTest(args=args):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                result = run(["record"] + args, self.dir)
                self.assertEqual(result.returncode, code, result.stderr.decode("utf-8", "replace"))
                self.assertEqual(result.stderr == b"", quiet, result.stderr.decode("utf-8", "replace"))
                files = [n for n in os.listdir(self.dir) if n != "permission-state"]
                self.assertEqual(files, [written] if written else [])
                if written and written.endswith(".wav"):
                    self.assertEqual(len(read_wav(self, self.path(written))[1]), int(0.2 * TARGET_RATE))
                if written and written.endswith(".raw"):
                    self.assertEqual(len(read_bytes(self.path(written))), 2 * int(0.2 * TARGET_RATE))
                if "-o-" in args:
                    self.assertEqual(len(result.stdout), 2 * int(0.2 * TARGET_RATE))

    def test_habits_users_bring(self):
        """Each habit as one row: what the user types, the exit status, and what must and must
        not appear (on stdout, stderr, or the terminal when a stream is one)."""
        t = self.TONE
        # (arguments, which streams are a terminal, exit, must appear, must not appear, file and its rate)
        rows = [
            (["record", "-q", "-r", "8000", "-d", "0.25", "-D", t, "r.wav"], "", 0, [], [], ("r.wav", 8000)),
            (["record", "-qr8000", "-d0.25", "-D", t, "r.wav"], "", 0, [], [], ("r.wav", 8000)),
            (["record", "--rate=48000", "-qd0.25", "-D", t, "r.wav"], "", 0, [], [], ("r.wav", 48000)),
            (["record", "-r", "8000.5", "-D", t, "r.wav"], "", 2, [b"-r/--rate takes a whole number"], [], None),
            (["recrod", "-d", "1"], "", 2, [b'unknown command "recrod"; did you mean record?'], [], None),
            (["devcies"], "", 2, [b"did you mean devices?"], [], None),
            (["premission"], "", 2, [b"did you mean permission?"], [], None),
            (["frobnicate"], "", 2, [b"expected record, devices or permission"], [b"did you mean"], None),
            (["--help"], "", 0, [b"-V, --version", b"-r, --rate"], [], None),
            (["-V"], "", 0, [b"pellrec "], [], None),
            (["devices"], "", 0, [b"DEVICE", b"HZ", b"CHANNELS", b"DEFAULT", b"DESCRIPTION"], [b" NAME"], None),
            # Raw audio is not written to a terminal unless asked for.
            (["record", "-q", "-d", "0.2", "-D", t, "-o", "-"], "stdout", 1, [b"will not write audio to standard output: it is a terminal"],
             [], None),
            (["record", "-q", "-d", "0.2", "-D", t, "-o", "-", "--to-terminal"], "stdout", 0, [], [], None),
            # On a terminal, nothing of the module's or the platform's logging without -v.
            (["record", "-d", "0.2", "-D", t, "l.wav"], "stderr", 0, [b"pellrec: saved"], [b"pell: ", b"module: "], ("l.wav", 16000)),
            (["record", "-v", "-d", "0.2", "-D", t, "l.wav"], "stderr", 0, [b"pell: Success register component", b"module: "], [],
             ("l.wav", 16000)),
            # The start line names the device's rate and the output's.
            (["record", "-r", "8000", "-d", "0.2", "-D", t, "s.wav"], "", 0, [b"device 48000 Hz, output 8000 Hz 16-bit mono ("],
             [], ("s.wav", 8000)),
        ]
        for args, terminal, code, present, absent, written in rows:
            with self.subTest(args=args, terminal=terminal):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                result = run_on_terminal(args, self.dir, terminal)
                self.assertEqual(result.returncode, code, result.output)
                for text in present:
                    self.assertIn(text, result.output)
                for text in absent:
                    self.assertNotIn(text, result.output)
                if terminal == "stdout" and "--to-terminal" in args:
                    # A terminal turns each newline byte into CR LF; the audio is there all the same.
                    self.assertGreaterEqual(len(result.terminal), 2 * int(0.2 * TARGET_RATE))
                elif terminal == "stdout":
                    self.assertEqual(result.terminal, b"", "audio reached the terminal")
                if written:
                    rate, samples = read_wav(self, self.path(written[0]))
                    self.assertEqual(rate, written[1])

    def test_option_errors_say_what_is_wrong(self):
        """Each way an option can be wrong, as the one line pellrec says: the option as typed
        when it is unknown or ambiguous (with every option it could be), as named in full once
        found (a prefix included), and the command whose help lists them."""
        rows = [
            (["record", "--bogus", "take.wav"], 'record: unknown option "--bogus" (see pellrec help record)'),
            (["record", "-qx", "take.wav"], 'record: unknown option "-x" in "-qx" (see pellrec help record)'),
            (["devices", "--bogus"], 'devices: unknown option "--bogus" (see pellrec help devices)'),
            # A misspelling is unknown: no nearest name is offered for options.
            (["record", "--qiuet", "take.wav"], 'record: unknown option "--qiuet" (see pellrec help record)'),
            (["record", "--d", "1", "take.wav"], 'record: option "--d" is ambiguous: --duration, --device (see pellrec help record)'),
            (["record", "--e=x", "take.wav"],
             'record: option "--e" is ambiguous: --events, --echo-reference, --echo-delay (see pellrec help record)'),
            (["record", "take.wav", "-d"], "record: -d needs a value (see pellrec help record)"),
            (["record", "take.wav", "--dur"], "record: --duration needs a value (see pellrec help record)"),
            (["permission", "--perm"], "permission: --permission needs a value (see pellrec help permission)"),
            (["record", "--quiet=yes", "take.wav"], 'record: --quiet takes no value, not "yes" (see pellrec help record)'),
            (["record", "--no-f=", "take.wav"], 'record: --no-fallback takes no value, not "" (see pellrec help record)'),
        ]
        for args, said in rows:
            with self.subTest(args=args):
                result = run(args, self.dir)
                self.assertEqual((result.returncode, stderr_lines(result), result.stdout), (2, ["pellrec: " + said], b""))
                self.assertEqual([n for n in os.listdir(self.dir) if n != "permission-state"], [])

    def test_events_on_standard_output_beside_a_file(self):
        result = run(["record", "-q", "--events", "-", "-d", "0.3", "-D", self.TONE, "take.wav"], self.dir)
        self.assertSucceeded(result)
        self.assertEqual(result.stderr, b"")
        events = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(events[0]["event"], "start")
        frames = [e for e in events[1:] if e["event"] == "frame"]
        self.assertEqual(len(frames), len(events) - 1)
        self.assertGreaterEqual(sum(f["bytes"] // 2 for f in frames), int(0.3 * TARGET_RATE))
        self.assertEqual(len(read_wav(self, self.path("take.wav"))[1]), int(0.3 * TARGET_RATE))

    def test_quiet_permission_tells_only_by_its_exit_status(self):
        for policy, code in (("granted", 0), ("denied", 1)):
            with self.subTest(policy=policy):
                result = run(["permission", "-q", "--permission=" + policy], self.dir)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (code, b"", b""))


def wav_bytes(rate, channels, frames, data_size=None):
    """A 16-bit PCM WAV of a ramp; data_size, when given, is what the header claims."""
    pcm = b"".join(struct.pack("<h", (i * 37) % 20000 - 10000) * channels for i in range(frames))
    size = len(pcm) if data_size is None else data_size
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * 2, channels * 2, 16)
    return b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", size) + pcm


def sox_available():
    return subprocess.run(["sh", "-c", "command -v sox"], capture_output=True).returncode == 0


class HostileInputTests(TempDirTest):
    """What a hostile or careless user can reach: every row ends with the exit status a shell
    expects, one clear line when it fails, and the user's files as they were (bytes compared)."""

    def setUp(self):
        super().setUp()
        self.take = wav_bytes(48000, 1, 48000)
        with open(self.path("take1.wav"), "wb") as f:
            f.write(self.take)
        os.mkdir(self.path("sub"))
        os.symlink("take1.wav", self.path("link.wav"))

    def assertTakeIntact(self):
        self.assertEqual(read_bytes(self.path("take1.wav")), self.take, "the input was changed")

    def assertOnlyFiles(self, *names):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(("take1.wav", "sub", "link.wav") + names))

    def test_outputs_that_would_destroy_a_file_are_refused_before_anything_is_opened(self):
        rows = [
            (["-D", "file:take1.wav", "-o", "take1.wav"], "is the input file"),
            (["-D", "file:take1.wav", "-o", "./take1.wav"], "is the input file"),
            (["-D", "file:take1.wav", "-o", "sub/../take1.wav"], "is the input file"),
            (["-D", "file:take1.wav", "-o", "link.wav"], "is the input file"),
            (["-D", "file:link.wav?speed=0", "-o", "take1.wav"], "is the input file"),
            (["-D", "file:take1.wav", "-o", "out.wav", "--events", "take1.wav"], "events file take1.wav is the input"),
            (["-D", "tone?speed=0", "-o", "out.wav", "--events", "./out.wav"], "events file ./out.wav is the output"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                result = self.record("-d", "1", *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = stderr_lines(result)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(message, lines[0])
                self.assertTakeIntact()
                self.assertOnlyFiles()
        # The same through the environment's device.
        result = self.record("-d", "1", "-o", "take1.wav", env={"PELL_AUDIO_DEVICE": "file:take1.wav"})
        self.assertEqual(result.returncode, 2)
        self.assertTakeIntact()

    def test_wrong_values_are_usage_errors(self):
        rows = [["-d", v] for v in ("nan", "NaN", "inf", "-inf", "-1", "0", "-0", "1e999", "1e-9", "abc", "", "5s", "0x10", " 1")]
        rows += [["--rate", v] for v in ("nan", "inf", "-16000", "0", "999", "384001", "1e9", "16000.5", "abc", "")]
        rows += [["--reconnect", v] for v in ("nan", "inf", "-1", "86401", "abc", "")]
        rows += [["--latency", v] for v in ("", "fast", "Relaxed", "0.5")]
        rows += [["--permission", ""], ["-D", ""], ["--events", ""], ["-o", ""], ["-o", "sub"]]
        for args in rows:
            with self.subTest(args=args):
                result = self.record("-D", "tone?speed=0", *args)
                self.assertEqual(result.returncode, 2, stderr_lines(result))
                self.assertEqual(len(stderr_lines(result)), 1, stderr_lines(result))
                self.assertOnlyFiles()

    def test_inputs_that_cannot_be_recorded_are_one_line_errors(self):
        with open(self.path("empty.wav"), "wb"):
            pass
        with open(self.path("noise.wav"), "wb") as f:
            f.write(bytes(range(256)) * 64)
        with open(self.path("header-only.wav"), "wb") as f:
            f.write(wav_bytes(48000, 1, 0))
        with open(self.path("rate1.wav"), "wb") as f:
            f.write(wav_bytes(1, 1, 100))
        rows = [
            ("file:missing.wav", "no such file"),
            ("file:empty.wav", "cannot be read as audio"),
            ("file:noise.wav", "cannot be read as audio"),
            ("file:header-only.wav", "no audio frames"),
            ("file:sub", "is a directory"),
            ("file:/dev/zero", "cannot be read as audio"),
            ("file:rate1.wav", "sample rate 1 Hz"),
        ]
        for device, message in rows:
            with self.subTest(device=device):
                result = self.record("-D", device, "-d", "1", "-o", "out.wav")
                lines = stderr_lines(result)
                self.assertEqual(result.returncode, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(self.path("out.wav")))

    def test_unusual_but_valid_inputs_record(self):
        rows = [(384000, 1), (8000, 8), (1000, 2), (44100, 2)]
        for rate, channels in rows:
            with self.subTest(rate=rate, channels=channels):
                name = "in-%d-%d.wav" % (rate, channels)
                with open(self.path(name), "wb") as f:
                    f.write(wav_bytes(rate, channels, 3 * rate))  # more than one of the engine's blocks
                out = self.path("out-%d.wav" % rate)
                result = self.record("-D", "file:%s?speed=0" % name, "-d", "0.5", "-o", out)
                self.assertSucceeded(result)
                self.assertEqual(len(read_wav(self, out)[1]), TARGET_RATE // 2)

    def test_a_source_that_breaks_part_way_keeps_what_was_decoded_and_fails(self):
        # The header promises three seconds; one is there.
        with open(self.path("cut.wav"), "wb") as f:
            f.write(wav_bytes(48000, 1, 48000, data_size=3 * 96000))
        rows = [("cut.wav", "cut short", TARGET_RATE * 24 // 25)]
        if sox_available():
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", self.path("whole.flac"), "synth", "3", "sine", "440"], check=True)
            flac = read_bytes(self.path("whole.flac"))
            with open(self.path("half.flac"), "wb") as f:
                f.write(flac[: len(flac) // 2])
            rows.append(("half.flac", "read error", TARGET_RATE))
        for name, message, at_least in rows:
            with self.subTest(file=name):
                out = self.path(name + ".out.wav")
                result = self.record("-D", "file:%s?speed=0" % name, "-o", out)
                lines = stderr_lines(result)
                self.assertEqual(result.returncode, 1, lines)
                self.assertTrue(any(l.startswith("pellrec: the source failed: ") and message in l for l in lines), lines)
                self.assertGreaterEqual(len(read_wav(self, out)[1]), at_least)

    def test_an_existing_output_is_left_alone_by_a_run_that_fails_before_audio(self):
        with open(self.path("old.wav"), "wb") as f:
            f.write(b"the user's earlier take")
        result = self.record("-D", "file:missing.wav", "-o", "old.wav")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(read_bytes(self.path("old.wav")), b"the user's earlier take")

    def test_outputs_that_fail_keep_whole_samples_under_a_true_header(self):
        # A full disk at standard output.
        with open("/dev/full", "wb") as full:
            result = subprocess.run([PELLREC, "record", "-q", "-D", "tone?speed=0", "-d", "1", "-o", "-"], cwd=self.dir, stdout=full,
                                    stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("No space left on device", result.stderr.decode())
        # A file-size limit part way through the recording.
        import resource
        limit = 44 + 20001  # an odd byte count: the last sample is cut in half
        result = subprocess.run([PELLREC, "record", "-D", "tone:440?speed=0", "-d", "2", "-o", "limited.wav"], cwd=self.dir,
                                capture_output=True, timeout=RUN_TIMEOUT,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("File too large", result.stderr.decode())
        rate, samples = read_wav(self, self.path("limited.wav"))
        self.assertEqual(len(samples), 10000)
        # The summary counts what the file holds, the part of the frame that fitted included.
        self.assertIn("(10000 samples at 16000 Hz)", result.stderr.decode())
        self.assertGreater(sine_fit(samples, 440, rate)[1], 0.999)

    def test_a_reader_that_closes_the_pipe_ends_the_recording_cleanly(self):
        result = subprocess.run("'%s' record -D tone?speed=0 -o - | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}" % PELLREC,
                                shell=True, executable="/bin/bash", cwd=self.dir, capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the reader closed the output", result.stderr.decode())

    def test_recorders_started_together_each_get_their_own_file(self):
        processes = [subprocess.Popen([PELLREC, "record", "-q", "-D", "tone?speed=0", "-d", "0.2"], cwd=self.dir, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL) for _ in range(20)]
        self.assertEqual([p.wait(timeout=RUN_TIMEOUT) for p in processes], [0] * 20)
        names = [n for n in os.listdir(self.dir) if n.startswith("pellrec-")]
        self.assertEqual(len(names), 20)
        for name in names:
            self.assertEqual(len(read_wav(self, self.path(name))[1]), int(0.2 * TARGET_RATE))


class WavFileTests(TempDirTest):
    """Our WAV as other programs read it: libsndfile, sox, Python's wave and a reader that takes
    the first 44 bytes as the header agree on rate, channels and every sample, for a finished
    file, one whose writer was killed, one cut by a full disk, and one that outgrew a file."""

    def agreed(self, *names):
        try:
            return wav_readers.agreed([self.path(n) for n in names])
        except ValueError as error:
            self.fail(str(error))

    def assertHeaderIsTheFile(self, name):
        data = read_bytes(self.path(name))
        self.assertEqual(len(data), 44 + struct.unpack("<I", data[40:44])[0], "the header does not say what the file holds")

    def test_finished_recordings_at_each_rate(self):
        for rate in (8000, 16000, 48000, 44100):
            with self.subTest(rate=rate):
                name = "r%d.wav" % rate
                self.assertSucceeded(self.record("-q", "-r", str(rate), "-d", "0.3", "-D", "tone:440?speed=0", name))
                got_rate, channels, samples = self.agreed(name)
                self.assertEqual((got_rate, channels, len(samples)), (rate, 1, round(0.3 * rate)))
                self.assertGreater(sine_fit(samples, 440, rate)[1], 0.999)

    def test_a_writer_killed_mid_run_leaves_a_file_every_reader_agrees_on(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
        env["PELL_MIC_PERMISSION_FILE"] = self.path("permission-state")
        process = subprocess.Popen([PELLREC, "record", "-q", "-D", "tone:440", "-o", "killed.wav"], cwd=self.dir, env=env)
        try:
            deadline = time.monotonic() + RUN_TIMEOUT
            while time.monotonic() < deadline and (not os.path.exists(self.path("killed.wav")) or os.path.getsize(self.path("killed.wav")) < 44 + 16000):
                time.sleep(0.05)
            time.sleep(0.1)
        finally:
            process.kill()
            process.wait()
        self.assertHeaderIsTheFile("killed.wav")
        rate, _, samples = self.agreed("killed.wav")
        self.assertGreaterEqual(len(samples), 8000)
        self.assertGreater(sine_fit(samples, 440, rate)[1], 0.999)

    def test_a_recording_cut_by_a_full_disk_keeps_whole_samples_every_reader_agrees_on(self):
        # A 64 KiB file system of its own, mounted in a private mount namespace.
        script = ('mount -t tmpfs -o size=64k tmpfs "$1" && cd "$1" && { "$2" record -q -D "tone:440?speed=0" -d 5 -o full.wav 2>"$3/err"; '
                  'echo $? >"$3/code"; cp full.wav "$3"; }')
        os.mkdir(self.path("small"))
        result = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c", script, "sh", self.path("small"), PELLREC, self.dir],
                                capture_output=True, timeout=RUN_TIMEOUT)
        if result.returncode != 0:
            self.skipTest("no private mount namespace here: " + result.stderr.decode())
        self.assertEqual(read_bytes(self.path("code")).strip(), b"1")
        self.assertIn(b"No space left on device", read_bytes(self.path("err")))
        self.assertHeaderIsTheFile("full.wav")
        rate, _, samples = self.agreed("full.wav")
        self.assertGreater(len(samples), 16000)
        self.assertGreater(sine_fit(samples, 440, rate)[1], 0.999)

    def test_a_recording_past_the_file_limit_goes_on_in_whole_files_that_join_into_it(self):
        # The RIFF sizes' 4 GiB, made small; 2 s at 16 kHz is 64000 bytes of audio.
        limit = 20000
        result = self.record("-d", "2", "-D", "tone:440?speed=0", "take.wav", env={"PELLREC_TEST_WAV_PART_BYTES": str(limit)})
        self.assertSucceeded(result)
        parts = ["take.wav", "take-part2.wav", "take-part3.wav", "take-part4.wav"]
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.endswith(".wav")), sorted(parts))
        self.assertEqual([os.path.getsize(self.path(n)) - 44 for n in parts], [limit, limit, limit, 4000])
        self.assertIn("saved 2.000 s to %s to take-part4.wav (4 files)" % self.path("take.wav"), result.stderr.decode())
        _, _, joined = self.agreed(*parts)
        # The same source in one raw file: nothing lost or doubled at the joins.
        self.assertSucceeded(self.record("-q", "-d", "2", "-D", "tone:440?speed=0", "whole.raw"))
        self.assertEqual(joined, samples_of(read_bytes(self.path("whole.raw"))))
        # sox joins the files as a user would.
        if sox_available():
            sox = subprocess.run(["sox"] + [self.path(n) for n in parts] + ["-t", "raw", "-"], capture_output=True, check=True)
            self.assertEqual(samples_of(sox.stdout), joined)


def pending_signals(pid):
    """The signals sent to the process pid and not yet taken by any of its threads."""
    try:
        with open("/proc/%d/status" % pid) as status:
            mask = next(int(line.split()[1], 16) for line in status if line.startswith("ShdPnd:"))
    except (OSError, StopIteration):
        return set()
    return {number + 1 for number in range(64) if mask >> number & 1}


class SignalTests(TempDirTest):
    """A stop signal ends every recording promptly, whatever the source is blocked in."""

    # Before, a blocked source kept a signal from ending the run at all. The stop's own bound is
    # half a second; the rest is room for a sanitizer build's slow exit, not a speed figure.
    BOUND = 3.0

    def start(self, device, *extra, env=None):
        env = {**{k: v for k, v in os.environ.items() if not k.startswith("PELL_")}, **(env or {})}
        env["PELL_MIC_PERMISSION_FILE"] = self.path("permission-state")
        # The way out past a stuck source leaves its threads behind on purpose.
        if "TSAN_OPTIONS" in env:
            env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
        return subprocess.Popen([PELLREC, "record", "-D", device, "-o", "out.wav"] + list(extra), cwd=self.dir, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def send_in_turn(self, process, signals):
        """Sends each signal once pellrec has taken the one before. The kernel hands a process its
        pending signals lowest number first, so signals that come faster than pellrec's signal
        thread is scheduled (a loaded machine) reach it in no order that any process could see."""
        for sig in signals:
            process.send_signal(sig)
            deadline = time.monotonic() + RUN_TIMEOUT
            while process.poll() is None and sig in pending_signals(process.pid) and time.monotonic() < deadline:
                time.sleep(0.001)

    def stop(self, process, sig, times=1):
        sent = time.monotonic()
        for _ in range(times):
            process.send_signal(sig)
        _, err = process.communicate(timeout=RUN_TIMEOUT)
        return time.monotonic() - sent, err.decode()

    def test_each_source_ends_within_the_bound(self):
        with open(self.path("in.wav"), "wb") as f:
            f.write(wav_bytes(48000, 1, 48000 * 30))
        os.mkfifo(self.path("silent.fifo"))
        os.mkfifo(self.path("stalled.fifo"))
        rows = [
            # (device, a writer that feeds the source, whether audio arrives before the signal, signal)
            ("tone:440", None, True, signal.SIGINT),
            ("file:in.wav", None, True, signal.SIGTERM),
            ("file:silent.fifo", None, False, signal.SIGINT),  # nobody writes: the source is still opening
            ("file:silent.fifo", None, False, signal.SIGTERM),
            ("file:stalled.fifo", "stalled.fifo", True, signal.SIGINT),  # a header and a little audio, then nothing
        ]
        for device, fifo, records, sig in rows:
            before_start = 128 + sig
            with self.subTest(device=device, signal=sig.name):
                if os.path.exists(self.path("out.wav")):
                    os.unlink(self.path("out.wav"))
                process = self.start(device)
                writer = None
                if fifo:
                    writer = subprocess.Popen("exec 3>'%s'; head -c 40000 in.wav >&3; sleep 30" % fifo, shell=True, cwd=self.dir)
                time.sleep(1.0)
                took, err = self.stop(process, sig)
                if writer:
                    writer.kill()
                    writer.wait()
                self.assertLess(took, self.BOUND, err)
                if records:
                    self.assertEqual(process.returncode, 0, err)
                    self.assertGreater(len(read_wav(self, self.path("out.wav"))[1]), 0)
                else:
                    self.assertEqual(process.returncode, before_start, err)
                    self.assertIn("interrupted by " + sig.name, err)
                    self.assertFalse(os.path.exists(self.path("out.wav")))

    def test_a_stalled_output_is_left_behind_within_the_bound(self):
        # A reader that never reads: the pipe fills and the writer blocks in its write; with a
        # source that waits, the frame handler then waits for the writer too.
        rows = [
            ("tone:440", signal.SIGINT),
            ("tone:440", signal.SIGTERM),
            ("tone?speed=0", signal.SIGINT),
        ]
        for device, sig in rows:
            with self.subTest(device=device, signal=sig.name):
                env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
                read_end, write_end = os.pipe()
                process = subprocess.Popen([PELLREC, "record", "-q", "-D", device, "-o", "-"], cwd=self.dir, env=env, stdout=write_end,
                                           stderr=subprocess.PIPE)
                os.close(write_end)
                time.sleep(3.0)  # longer than the pipe's 64 kB take at 16 kHz
                took, err = self.stop(process, sig)
                os.close(read_end)
                print("[ measured ] %s to a stalled pipe, %s to exit: %.0f ms" % (device, sig.name, took * 1000))
                self.assertLess(took, self.BOUND, err)
                self.assertEqual(process.returncode, 128 + sig, err)
                self.assertRegex(err, r"standard output did not take the last \d+ frames within 400 ms of %s" % sig.name)

    def test_frames_lost_behind_a_stalled_output_are_in_the_summary(self):
        # A live source behind a pipe nobody reads: the writer blocks, the recording's queue fills
        # and drops frames that no report the writer takes tells of, yet the summary counts them.
        with open(self.path("in.wav"), "wb") as f:
            f.write(wav_bytes(48000, 1, 48000 * 200))
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
        read_end, write_end = os.pipe()
        process = subprocess.Popen([PELLREC, "record", "-q", "-D", "file:in.wav?speed=200&live=1", "-o", "-"], cwd=self.dir, env=env,
                                   stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        time.sleep(2.0)  # the queue's 51 s of frames fill in a quarter of a second at this speed
        _, err = self.stop(process, signal.SIGINT)
        os.close(read_end)
        self.assertEqual(process.returncode, 128 + signal.SIGINT, err)
        self.assertRegex(err, r"standard output did not take the last \d+ frames")
        self.assertRegex(err, r"pellrec: audio was lost: \d+ ms the output could not keep up with", err)

    def test_signals_at_other_moments(self):
        # Three in a row while recording: one clean stop, named after the first.
        process = self.start("tone:440")
        time.sleep(1.0)
        sent = time.monotonic()
        self.send_in_turn(process, (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        _, err = process.communicate(timeout=RUN_TIMEOUT)
        err = err.decode()
        self.assertEqual(process.returncode, 0, err)
        self.assertLess(time.monotonic() - sent, self.BOUND)
        self.assertEqual(err.count("pellrec: saved"), 1)
        self.assertIn("(stopped by SIGINT)", err)
        read_wav(self, self.path("out.wav"))
        # A host stuck in its frame handler holds the module's stop: the run ends without it and
        # keeps what was written.
        os.unlink(self.path("out.wav"))
        process = self.start("tone:440", env={"PELLREC_TEST_STALL": "3:30000"})
        time.sleep(1.0)
        took, err = self.stop(process, signal.SIGINT)
        self.assertEqual(process.returncode, 0, err)
        self.assertLess(took, self.BOUND)
        self.assertIn("did not stop within 400 ms", err)
        self.assertGreaterEqual(len(read_wav(self, self.path("out.wav"))[1]), 4 * 640)
        # While the module loads: nothing is recorded and nothing is left.
        os.unlink(self.path("out.wav"))
        process = self.start("tone:440")
        time.sleep(0.02)
        took, err = self.stop(process, signal.SIGTERM)
        self.assertIn(process.returncode, (0, 143, -signal.SIGTERM), err)
        if process.returncode == 143:
            self.assertFalse(os.path.exists(self.path("out.wav")))
        # The same while pellrec is still busy starting, so that all three have come before its
        # main loop looks: named after the first it took, not the lowest number (SIGHUP).
        if os.path.exists(self.path("out.wav")):
            os.unlink(self.path("out.wav"))
        process = self.start("tone:440")
        blocked = 1 << (signal.SIGINT - 1)
        while process.poll() is None:
            with open("/proc/%d/status" % process.pid) as status:
                mask = next(int(l.split()[1], 16) for l in status if l.startswith("SigBlk:"))
            if mask & blocked:
                break
        self.send_in_turn(process, (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        _, err = process.communicate(timeout=RUN_TIMEOUT)
        err = err.decode()
        self.assertIn(process.returncode, (0, 130), err)
        self.assertRegex(err, r"(interrupted|stopped) by SIGINT", err)


def silent_wav_bytes(rate, seconds):
    """A 16-bit mono WAV of silence, quick to make at any length."""
    pcm = bytes(2 * rate * seconds)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    return b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(pcm)) + pcm


class DropTests(TempDirTest):
    """Audio is lost only where the source cannot wait, and then it is told wherever the user
    looks: the summary, the events, stderr also under -q, and the exit status."""

    FRAMES = 160000  # ten seconds at 16 kHz

    def setUp(self):
        super().setUp()
        with open(self.path("in.wav"), "wb") as f:
            f.write(wav_bytes(16000, 1, self.FRAMES))

    def test_a_stalled_host_of_a_live_source_loses_audio_and_every_report_says_so(self):
        # Played twice as fast as a microphone would deliver it; the host stalls twice for 1.5 s
        # (at its third and its 31st frame), longer than the ring's two seconds of audio last at
        # that pace. Two stalls make two drop events, so each must count its own gap, not the total.
        result = self.record("-D", "file:in.wav?speed=2&live=1", "-o", "out.wav", "--events", "ev.jsonl",
                             env={"PELLREC_TEST_STALL": "2:1500,30:1500"})
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 3, err)
        summary = re.search(r"capture drops:\s+(\d+) device frames \(\d+ ms of audio the capture ring had no room for", err)
        self.assertIsNotNone(summary, err)
        dropped = int(summary.group(1))
        self.assertGreater(dropped, 16000)
        drops = [e for e in read_events(self, self.path("ev.jsonl")) if e["event"] == "drop"]
        self.assertGreaterEqual(len([e for e in drops if e["where"] == "capture"]), 2, drops)
        self.assertEqual(sum(e["frames"] for e in drops if e["where"] == "capture"), dropped)
        self.assertEqual(drops[-1]["total"], dropped)
        # What was not dropped is in the file, to the last frame: what fills no whole block at the
        # end comes as a shorter block.
        self.assertEqual(len(read_wav(self, self.path("out.wav"))[1]), self.FRAMES - dropped)
        # Quiet silences the summary, not the loss.
        quiet = self.record("-q", "-D", "file:in.wav?speed=2&live=1", "-o", "quiet.wav", env={"PELLREC_TEST_STALL": "2:1500,30:1500"})
        self.assertEqual(quiet.returncode, 3, quiet.stderr)
        lines = stderr_lines(quiet)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^pellrec: audio was lost: \d+ ms the capture ring had no room for \(exit status 3\)$")

    def test_a_source_that_can_wait_is_held_back_instead(self):
        # The same stall with the file as a file: it waits for the host, and all of it arrives.
        result = self.record("-D", "file:in.wav?speed=2", "-o", "out.wav", "--events", "ev.jsonl", env={"PELLREC_TEST_STALL": "2:2000"})
        self.assertSucceeded(result)
        self.assertIn("capture drops:  0 device frames", result.stderr.decode())
        self.assertEqual([e for e in read_events(self, self.path("ev.jsonl")) if e["event"] == "drop"], [])
        self.assertEqual(len(read_wav(self, self.path("out.wav"))[1]), self.FRAMES)

    def test_a_slow_reader_of_a_pipe_gets_every_byte(self):
        # More than the writer's queue (about 40 s) and the pipe hold together, as fast as the
        # engine takes it, to a reader that is away for a moment and then reads in small bites.
        seconds = 60
        with open(self.path("long.wav"), "wb") as f:
            f.write(silent_wav_bytes(16000, seconds))
        reader = "import sys, time\ntime.sleep(1.5)\nn = 0\nwhile True:\n    b = sys.stdin.buffer.read(20000)\n    if not b: break\n" \
                 "    n += len(b)\n    time.sleep(0.002)\nprint(n)\n"
        command = "'%s' record -q -D 'file:long.wav?speed=0' -o - | '%s' -c '%s'; exit ${PIPESTATUS[0]}" % (PELLREC, sys.executable, reader)
        result = subprocess.run(command, shell=True, executable="/bin/bash", cwd=self.dir, capture_output=True, timeout=RUN_TIMEOUT,
                                env={k: v for k, v in os.environ.items() if not k.startswith("PELL_")})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(int(result.stdout), seconds * TARGET_RATE * 2)


class SilenceTests(TempDirTest):
    """What used to be silent: a fallback to the tone, a permission file that cannot be read, and
    messages that said something else than what happened."""

    NO_SERVER = {"PULSE_SERVER": "unix:/nonexistent/pulse/native"}

    def test_the_tone_fallback_is_told_in_every_mode_and_can_be_refused(self):
        listing = run(["devices"], self.dir, env=self.NO_SERVER).stdout.decode()
        if not any(re.match(r"^tone\s.*\s\*\s", l) for l in listing.splitlines()):
            self.skipTest("this machine has a capture device: default opens it, not the tone")
        told = "pellrec: no capture device on this machine; recording the built-in tone: 1000 Hz sine"
        for args in (["-q"], [], ["-v"]):
            with self.subTest(args=args):
                result = self.record(*args, "-d", "0.2", "-o", "out.wav", "--events", "ev.jsonl", env=self.NO_SERVER)
                self.assertSucceeded(result)
                self.assertIn(told, result.stderr.decode())
                fallbacks = [e for e in read_events(self, self.path("ev.jsonl")) if e["event"] == "fallback"]
                self.assertEqual([(e["requested"], e["device"].split(":")[0]) for e in fallbacks], [("default", "tone")])
        refused = "no capture device (PortAudio finds no capture device on this machine), and the fallback to the built-in tone is turned off"
        for args, env in ((["--no-fallback"], {}), ([], {"PELL_NO_TONE_FALLBACK": "1"})):
            with self.subTest(args=args, env=env):
                result = self.record("-q", *args, "-d", "0.2", "-o", "out2.wav", env={**self.NO_SERVER, **env})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(refused, result.stderr.decode())
                self.assertFalse(os.path.exists(self.path("out2.wav")))

    def test_a_permission_file_that_is_no_small_regular_file_is_a_clear_refusal(self):
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("dir"))
        with open(self.path("big"), "wb") as f:
            f.write(b"granted\n" + b" " * 8000)
        rows = [
            ("/dev/zero", "is a character device, not a regular file"),
            (self.path("fifo"), "is a FIFO, not a regular file"),
            (self.path("dir"), "is a directory, not a regular file"),
            (self.path("big"), "holds 8008 bytes, more than the 4096 it may"),
        ]
        for state, says in rows:
            with self.subTest(state=state):
                started = time.monotonic()
                result = self.record("-q", "-D", "tone?speed=0", "-d", "0.2", "--permission", "ask", "-o", "out.wav",
                                     env={"PELL_MIC_PERMISSION_FILE": state})
                self.assertLess(time.monotonic() - started, 5, "it waited on the file")
                lines = stderr_lines(result)
                self.assertEqual(result.returncode, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("error 9010002", lines[0])
                self.assertIn("the remembered microphone permission %s %s" % (state, says), lines[0])
        # A small regular file is read as before.
        with open(self.path("small"), "w") as f:
            f.write("granted\n")
        self.assertSucceeded(self.record("-q", "-D", "tone?speed=0", "-d", "0.2", "--permission", "ask", "-o", "out.wav",
                                         env={"PELL_MIC_PERMISSION_FILE": self.path("small")}))

    def test_messages_say_what_happened(self):
        # Stopped after the start but before any audio: a file that was there is left as it was,
        # and the summary says so instead of "saved 0.000 s".
        with open(self.path("old.wav"), "wb") as f:
            f.write(b"the user's earlier take")
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELL_")}
        # A tone paced so slowly that its first block is minutes away.
        process = subprocess.Popen([PELLREC, "record", "-D", "tone?speed=0.001", "-o", "old.wav"], cwd=self.dir, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.set_blocking(process.stderr.fileno(), False)
        told = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline and b"recording started" not in told:
            time.sleep(0.05)
            told += process.stderr.read() or b""
        process.send_signal(signal.SIGINT)
        process.wait(timeout=RUN_TIMEOUT)
        os.set_blocking(process.stderr.fileno(), True)
        err = (told + process.stderr.read()).decode()
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("pellrec: nothing recorded; %s was left as it was (stopped by SIGINT)" % self.path("old.wav"), err)
        self.assertNotIn("saved", err)
        self.assertEqual(read_bytes(self.path("old.wav")), b"the user's earlier take")
        # Numbers in full, not 4.29497e+09.
        result = self.record("-D", "tone:noise?seed=0", "-d", "1", "-o", "out.wav")
        self.assertEqual(result.returncode, 1)
        self.assertIn("must be a whole number from 1 to 4294967295", result.stderr.decode())


class CommandTests(TempDirTest):
    """The commands besides record."""

    def test_help_and_version(self):
        short = run(["--help"], self.dir)
        self.assertSucceeded(short)
        long = run(["help", "record"], self.dir)
        self.assertSucceeded(long)
        # The short help names every option of record; the long one tells each in full.
        for option in ("--duration", "--device", "--output", "--rate", "--events", "--reconnect", "--permission", "--quiet", "--verbose", "--help"):
            self.assertIn(option.encode(), short.stdout)
            self.assertIn(option.encode(), long.stdout)
        self.assertIn(b"--latency", long.stdout)
        self.assertLess(len(short.stdout.splitlines()), 25)
        self.assertGreater(len(long.stdout.splitlines()), len(short.stdout.splitlines()))
        for args in (["-h"], ["help"]):
            with self.subTest(args=args):
                self.assertEqual(run(args, self.dir).stdout, short.stdout)
        # Asked for anywhere before "--", help wins over mistakes in the rest.
        for args in (["record", "--help"], ["record", "-h"], ["record", "-d", "abc", "--bogus", "--help"], ["record", "-qh"]):
            with self.subTest(args=args):
                result = run(args, self.dir)
                self.assertSucceeded(result)
                self.assertEqual(result.stdout, long.stdout)
        for args in (["help", "devices"], ["devices", "--help"]):
            self.assertIn(b"Usage: pellrec devices", run(args, self.dir).stdout)
        self.assertEqual(run(["help", "nosuch"], self.dir).returncode, 2)
        result = run(["--version"], self.dir)
        self.assertSucceeded(result)
        self.assertRegex(result.stdout.decode(), r"^pellrec \d+\.\d+\.\d+\n$")

    def test_devices_lists_names_that_record_takes(self):
        result = run(["devices"], self.dir)
        self.assertSucceeded(result)
        lines = result.stdout.decode().splitlines()
        self.assertTrue(any(l.startswith("tone ") and "48000" in l for l in lines), lines)
        self.assertTrue(any("-D file:PATH" in l for l in lines), lines)
        # Exactly one source is what "default" opens.
        self.assertEqual(sum(1 for l in lines[1:] if re.search(r"\s\*\s", l)), 1, lines)
        for name in device_names(result.stdout):
            with self.subTest(device=name):
                self.assertSucceeded(run(["record", "-q", "-d", "0.1", "-D", name, "out.wav"], self.dir))

    def test_permission_prints_the_answer(self):
        for policy, answer, code in (("granted", "granted", 0), ("denied", "denied", 1)):
            with self.subTest(policy=policy):
                result = run(["permission", "--permission", policy], self.dir)
                self.assertEqual((result.returncode, result.stdout.decode()), (code, answer + "\n"))

    def test_ask_without_a_terminal_is_denied(self):
        result = subprocess.run([PELLREC, "permission", "--permission", "ask"], cwd=self.dir, capture_output=True, timeout=RUN_TIMEOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True,
                                env={**os.environ, "PELL_MIC_PERMISSION_FILE": self.path("state")})
        self.assertEqual((result.returncode, result.stdout), (1, b"denied\n"))


if __name__ == "__main__":
    PELLREC = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
