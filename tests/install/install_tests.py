"""The installed tree, used the way a newcomer uses it.

Usage: install_tests.py BUILD_DIR SOURCE_DIR CMAKE CXX [unittest arguments]
"""
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = CMAKE = CXX = None
TIMEOUT = 240


def run(args, cwd=None, env=None, check=True):
    result = subprocess.run(args, cwd=cwd, env=env, capture_output=True, timeout=TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(args), result.returncode, result.stdout.decode(errors="replace"),
                                                         result.stderr.decode(errors="replace")))
    return result


def write_wav(path, samples, rate):
    with open(path, "wb") as f:
        data = struct.pack("<%dh" % len(samples), *samples)
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def wav_data(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"data") + 8
    body = data[at : at + struct.unpack("<I", data[at - 4 : at])[0]]
    return struct.unpack("<%dh" % (len(body) // 2), body)


def power_dbfs(samples):
    mean = sum(v * v for v in samples) / max(1, len(samples))
    return 10 * math.log10(max(mean, 1e-12) / (32768.0 * 32768.0))


def multi_tone(count, rate, amplitude):
    """24 tones from 300 Hz to about 3.4 kHz, each at its own phase, scaled to a peak of amplitude."""
    freqs = [300.0 + k * (3100.0 / 23) + 7.0 * k * k / 24 for k in range(24)]
    steps = [2 * math.pi * f / rate for f in freqs]
    out = [sum(math.sin(step * n + k * k) for k, step in enumerate(steps)) for n in range(count)]
    peak = max(abs(v) for v in out)
    return [round(amplitude * 32767 * v / peak) for v in out]


def wav_samples(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not a WAV file"
    pos = 12
    while pos + 8 <= len(data):
        chunk, size = data[pos : pos + 4], struct.unpack("<I", data[pos + 4 : pos + 8])[0]
        if chunk == b"data":
            return size // 2
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="pell-install-")
        cls.prefix = os.path.join(cls._dir.name, "prefix")
        run([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        # Somewhere that has nothing to do with the build or the prefix.
        cls.elsewhere = os.path.join(cls._dir.name, "elsewhere")
        os.mkdir(cls.elsewhere)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout(self):
        for path in ("bin/pellrec", "lib/libzelmodulePellRecording.so", "lib/libkest.so", "lib/libavaudio.so",
                     "lib/zelmodulePellRecording.resources/config.json", "share/man/man1/pellrec.1",
                     "include/pell-recording/kest/ObjectRuntime.h", "include/pell-recording/av/config/AudioPlatform.h",
                     "include/pell-recording/pell/host/Module.h", "lib/libpellhost.so",
                     "lib/pkgconfig/pell-recording.pc", "lib/cmake/PellRecording/PellRecordingConfig.cmake"):
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(self.installed(path)), path)
        self.assertFalse(os.path.exists(self.installed("include/pell-recording/av/testing")), "the test device's header is installed")
        # Nothing installed may look into the build tree for its libraries.
        for binary in ("bin/pellrec", "lib/libzelmodulePellRecording.so", "lib/libavaudio.so", "lib/libkest.so"):
            with self.subTest(binary=binary):
                dynamic = run(["readelf", "-d", self.installed(binary)]).stdout.decode()
                self.assertNotIn(os.path.realpath(BUILD), dynamic)
                self.assertIn("$ORIGIN", dynamic)

    def test_installed_pellrec_records_from_anywhere_with_no_environment(self):
        result = run([self.installed("bin/pellrec"), "record", "-q", "-d", "1", "-D", "tone", "take.wav"], cwd=self.elsewhere, env={})
        self.assertEqual(result.stderr, b"")
        self.assertEqual(wav_samples(os.path.join(self.elsewhere, "take.wav")), 16000)
        # The module and the libraries it was loaded with are the installed ones.
        verbose = run([self.installed("bin/pellrec"), "record", "-v", "-d", "0.1", "-D", "tone?speed=0", "-"], cwd=self.elsewhere, env={})
        self.assertIn(("pellrec: module loaded from " + self.installed("lib/libzelmodulePellRecording.so")).encode(), verbose.stderr)
        for line in run(["ldd", self.installed("bin/pellrec")], env={}).stdout.decode().splitlines():
            if "libkest" in line or "libavaudio" in line:
                self.assertIn(os.path.realpath(self.prefix), os.path.realpath(line.split("=>")[1].split("(")[0].strip()))

    def test_installed_voice_stage_honours_the_options_it_gives_the_library(self):
        # The echo canceller's extended filter and its delay-agnostic mode are options that reach
        # the library through its configuration's tags, which the installed plug-in must share
        # with it: without them what is left of an echo this late stays some 8 dB above the room's
        # noise. The far end plays, its echo comes back 6 dB down under quiet room noise; what is
        # left of the echo must sink to within a few dB of the noise alone.
        if not os.path.isfile(self.installed("lib/libpellvoice-webrtc.so")):
            self.skipTest("the voice stage is not built in this tree")
        rate, seconds = 16000, 6
        played = multi_tone(seconds * rate, rate, 0.25)
        reference = os.path.join(self.elsewhere, "played.wav")
        write_wav(reference, played, rate)
        noise = random.Random(1).choices(range(-52, 53), k=seconds * rate)
        for echo_ms, given_ms in ((250, None), (400, 400)):
            with self.subTest(echo_ms=echo_ms, given_ms=given_ms):
                lag = echo_ms * rate // 1000
                heard = [0] * lag + [v // 2 for v in played[: len(played) - lag]]
                mic = os.path.join(self.elsewhere, "heard.wav")
                write_wav(mic, [h + n for h, n in zip(heard, noise)], rate)
                given = [] if given_ms is None else ["--echo-delay=%d" % given_ms]
                run([self.installed("bin/pellrec"), "record", "-q", "-D", "file:" + mic + "?speed=0", "--echo-reference=" + reference]
                    + given + ["cancelled.wav"], cwd=self.elsewhere, env={})
                left = wav_data(os.path.join(self.elsewhere, "cancelled.wav"))
                self.assertEqual(len(left), seconds * rate)
                residual, floor = power_dbfs(left[-2 * rate :]), power_dbfs(noise[-2 * rate :])
                print("measured: an echo %d ms late%s left at %.1f dBFS, the room noise at %.1f dBFS"
                      % (echo_ms, "" if given_ms is None else " (given)", residual, floor))
                self.assertLess(residual, floor + 4.0)

    def test_man_page_renders(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        # In a UTF-8 locale and in none at all: the page must render cleanly in both.
        for env in ({"MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "80", "LANG": "C.UTF-8"}, {"MANPAGER": "cat", "MANWIDTH": "80"}):
            page = run(["man", "-l", self.installed("share/man/man1/pellrec.1")], env=env)
            self.assertEqual(page.stderr, b"", env)
        text = page.stdout.decode()
        for heading in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "pellrec record", "--events"):
            self.assertIn(heading, text)
        version = run([self.installed("bin/pellrec"), "--version"], env={}).stdout.decode().split()[1]
        self.assertIn("pell-recording " + version, text)
        if shutil.which("groff"):
            lint = run(["groff", "-man", "-Tutf8", "-ww", "-z", self.installed("share/man/man1/pellrec.1")])
            self.assertEqual(lint.stderr, b"")

    def run_host(self, program, *args):
        result = run([program] + list(args), cwd=self.elsewhere, env={})
        self.assertRegex(result.stdout.decode(), r"permission granted, hardware rate 48000 Hz, \d+ bytes of PCM, error 0")

    def record_wav(self, program):
        wav = os.path.join(self.elsewhere, os.path.basename(program) + ".wav")
        result = run([program, wav, "tone"], cwd=self.elsewhere, env={})
        self.assertEqual(result.stdout.decode().strip(), "32000 samples at 16000 Hz")
        self.assertEqual(wav_samples(wav), 32000)

    def test_example_host_builds_with_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=self.installed("lib/pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "pell-recording"], env=env).stdout.decode().split()
        module = run(["pkg-config", "--variable=module", "pell-recording"], env=env).stdout.decode().strip()
        self.assertEqual(os.path.realpath(module), os.path.realpath(self.installed("lib/libzelmodulePellRecording.so")))
        program = os.path.join(self._dir.name, "minimal-host-pc")
        run([CXX, "-std=c++20", os.path.join(SOURCE, "examples/minimal-host.cpp")] + flags + ["-o", program])
        self.run_host(program, module)
        library_host = os.path.join(self._dir.name, "record-wav-pc")
        run([CXX, "-std=c++20", os.path.join(SOURCE, "examples/record-wav.cpp")] + flags + ["-o", library_host])
        self.record_wav(library_host)

    def test_example_host_builds_with_the_cmake_package(self):
        build = os.path.join(self._dir.name, "example-build")
        run([CMAKE, "-S", os.path.join(SOURCE, "examples"), "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix,
             "-DCMAKE_CXX_COMPILER=" + CXX, "-DCMAKE_BUILD_TYPE=Release"])
        run([CMAKE, "--build", build])
        self.run_host(os.path.join(build, "minimal-host"))
        self.record_wav(os.path.join(build, "record-wav"))

    def test_javascript_package_records_where_node_finds_it(self):
        package = self.installed("lib/node_modules/pell-recording")
        node = shutil.which("node")
        if not os.path.isdir(package) or not node:
            self.skipTest("the JavaScript binding is not built in this tree")
        script = os.path.join(self.elsewhere, "record.js")
        with open(script, "w") as f:
            f.write(JS_RECORDING)
        result = run([node, script], cwd=self.elsewhere, env={"NODE_PATH": self.installed("lib/node_modules")})
        self.assertEqual(result.stdout.decode().strip(), "32000 bytes from a 48000 Hz source")


# One second of tone through the package's own API, from an unrelated directory.
JS_RECORDING = """
const { record } = require('pell-recording');
(async () => {
  const rec = record({ device: 'tone?speed=0' });
  let bytes = 0;
  for await (const frame of rec) {
    bytes += frame.length;
    if (bytes >= 32000) break;
  }
  console.log(`${bytes} bytes from a ${rec.sampleRate} Hz source`);
})().catch((e) => { console.error(e); process.exit(1); });
"""


if __name__ == "__main__":
    BUILD, SOURCE, CMAKE, CXX = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
