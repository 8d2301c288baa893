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


def sine_fit(samples, frequency, rate, skip=200):
    """Least-squares fit of a sine at frequency: (amplitude, correlation of the fit with the signal)."""
    y = samples[skip:]
    w = 2 * math.pi * frequency / rate
    c = [math.cos(w * (i + skip)) for i in range(len(y))]
    s = [math.sin(w * (i + skip)) for i in range(len(y))]
    cc, ss, cs = sum(v * v for v in c), sum(v * v for v in s), sum(a * b for a, b in zip(c, s))
    yc, ys = sum(a * b for a, b in zip(y, c)), sum(a * b for a, b in zip(y, s))
    det = cc * ss - cs * cs
    a, b = (yc * ss - ys * cs) / det, (ys * cc - yc * cs) / det
    residual = sum((v - a * ci - b * si) ** 2 for v, ci, si in zip(y, c, s))
    energy = sum(v * v for v in y)
    return math.hypot(a, b), math.sqrt(max(0.0, 1 - residual / energy)) if energy else 0.0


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


class CommandTests(TempDirTest):
    """The commands besides record."""

    def test_help_and_version(self):
        short = run(["--help"], self.dir)
        self.assertSucceeded(short)
        long = run(["help", "record"], self.dir)
        self.assertSucceeded(long)
        # The short help names every option of record; the long one tells each in full.
        for option in ("--duration", "--device", "--output", "--rate", "--events", "--permission", "--quiet", "--verbose", "--help"):
            self.assertIn(option.encode(), short.stdout)
            self.assertIn(option.encode(), long.stdout)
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
