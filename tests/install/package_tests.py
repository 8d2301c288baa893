"""The packages as a user gets them, checked without a new machine (scripts/fresh-machine-test.sh
makes one): the installed libraries' SONAMEs and exports, the JavaScript package's tarball and its
prebuild run from an unpacked copy, the Debian package's contents and computed Depends, and the
platform on a machine without PortAudio's library.

Usage: package_tests.py BUILD_DIR SOURCE_DIR CMAKE [unittest arguments]
"""
import fnmatch
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import wave
import tempfile
import unittest

BUILD = SOURCE = CMAKE = None
TIMEOUT = 240
# Prefixes the demangler puts before a class's or function's name in its special symbols.
SPECIAL = ("", "typeinfo for ", "typeinfo name for ", "vtable for ", "VTT for ", "guard variable for ",
           "non-virtual thunk to ", "virtual thunk to ")
# What every machine with Node already has; a prebuild never carries these.
BASE_SYSTEM = re.compile(r"^(ld-linux.*|libc|libm|libdl|libpthread|librt|libstdc\+\+|libgcc_s)\.so")


def run(args, cwd=None, env=None, check=True, stdin=None):
    result = subprocess.run(args, cwd=cwd, env=env, capture_output=True, timeout=TIMEOUT, stdin=stdin)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(args), result.returncode, result.stdout.decode(errors="replace"),
                                                         result.stderr.decode(errors="replace")))
    return result


def export_lists():
    """Library file name -> the entries of its export list, as the build indexed them."""
    lists = {}
    with open(os.path.join(BUILD, "export-lists.txt")) as f:
        for line in f.read().split():
            name, path = line.split("=", 1)
            entries = []
            with open(path) as listed:
                for entry in listed:
                    entry = entry.split("#", 1)[0].strip()
                    if entry:
                        entries.append(entry)
            lists[name] = entries
    return lists


def entry_matches(entry, symbol):
    """Whether a demangled dynamic symbol is one the export-list entry names, in the exact forms
    (the linker's patterns are looser)."""
    if entry.startswith("C "):
        return symbol == entry[2:]
    for prefix in SPECIAL:
        if not symbol.startswith(prefix):
            continue
        rest = symbol[len(prefix):]
        if entry.endswith("::*"):
            if rest.startswith(entry[:-1]):
                return True
        elif rest == entry or any(rest.startswith(entry + c) for c in ("(", "::", "<", "[")):
            return True
    return False


def dynamic_symbols(library):
    out = run(["nm", "-D", "--defined-only", "--demangle", library]).stdout.decode()
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


def soname(library):
    match = re.search(r"\(SONAME\)\s+Library soname: \[(.+)\]", run(["readelf", "-d", library]).stdout.decode())
    return match.group(1) if match else None


def can_hide_files():
    """Whether this process may bind-mount over files in a private mount namespace."""
    return shutil.which("unshare") and run(hiding_command({}, ["true"]), check=False).returncode == 0


def hiding_command(hidden, command):
    """command, run where each path in hidden is covered: a directory by an empty one, a file by
    /dev/null."""
    mounts = []
    for path, kind in hidden.items():
        mounts.append("mount -t tmpfs tmpfs '%s'" % path if kind == "dir" else "mount --bind /dev/null '%s'" % path)
    script = " && ".join(mounts + ['exec "$@"'])
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    return ["unshare", "--mount"] + user + ["sh", "-c", script, "sh"] + command


def system_library(soname_):
    for line in run(["ldconfig", "-p"]).stdout.decode().splitlines():
        parts = line.strip().split(" => ")
        if len(parts) == 2 and parts[0].split(" ")[0] == soname_:
            return os.path.realpath(parts[1])
    return None


class InstalledLibraries(unittest.TestCase):
    """readelf -d and nm -D of every library cmake --install puts down."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="pell-abi-")
        run([CMAKE, "--install", BUILD, "--prefix", cls._dir.name])
        cls.libraries = sorted(p for p in glob.glob(os.path.join(cls._dir.name, "**", "*.so*"), recursive=True)
                               if not os.path.islink(p))
        cls.addons = glob.glob(os.path.join(cls._dir.name, "**", "*.node"), recursive=True)
        cls.lists = export_lists()

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def test_every_library_has_a_soname_and_the_linked_ones_a_versioned_one(self):
        self.assertGreaterEqual(len(self.libraries), 5, self.libraries)
        for library in self.libraries:
            with self.subTest(library=os.path.basename(library)):
                name = soname(library)
                self.assertIsNotNone(name, "no SONAME")
                if re.match(r"lib(kest|avaudio)\.so", os.path.basename(library)):
                    self.assertRegex(name, r"^lib(kest|avaudio)\.so\.\d+\.\d+$")
                    self.assertTrue(os.path.islink(os.path.join(os.path.dirname(library), name)), "no link by the SONAME")

    def test_each_exports_exactly_its_list(self):
        for binary in self.libraries + self.addons:
            file_name = os.path.basename(binary)
            with self.subTest(binary=file_name):
                self.assertIn(file_name, self.lists, "installed with no export list (see cmake/ExportedSymbols.cmake)")
                entries = self.lists[file_name]
                symbols = dynamic_symbols(binary)
                unlisted = [s for s in symbols if not any(entry_matches(e, s) for e in entries)]
                self.assertEqual(unlisted, [], "exported but not in its list")
                unused = [e for e in entries if not any(entry_matches(e, s) for s in symbols)]
                self.assertEqual(unused, [], "listed but not exported")

    def test_internals_stay_inside(self):
        rows = {
            "libavaudio.so": ["av::CaptureEngine", "av::openDevice(", "av::CaptureBackends", "av::ToneDevice", "av::resample::",
                              "av::loadBackendPlugin", "av::PacedDevice", "std::"],
            "libkest.so": ["std::", "kest::JsonReader"],
            "libzelmodulePellRecording.so": ["pell::", "kest::", "std::"],
            "libavaudio-pulse.so": ["av::PulseDevice", "pa_"],
        }
        for library, internals in rows.items():
            path = next(p for p in self.libraries if os.path.basename(p).startswith(library))
            symbols = dynamic_symbols(path)
            for internal in internals:
                with self.subTest(library=library, internal=internal):
                    self.assertEqual([s for s in symbols if any(s.startswith(p + internal) for p in SPECIAL)], [])


# One second of the tone through the package's API; then the libraries the process holds.
JS_RECORDING = """
const fs = require('node:fs');
const { record } = require('pell-recording');
(async () => {
  const rec = record({ device: process.argv[2] });
  let bytes = 0;
  for await (const frame of rec) { bytes += frame.length; if (bytes >= 32000) break; }
  const maps = fs.readFileSync('/proc/self/maps', 'utf8').split('\\n').map((l) => l.split(/\\s+/)[5]);
  const loaded = [...new Set(maps.filter((p) => p && /\\.so|\\.node/.test(p)))];
  console.log(JSON.stringify({ bytes, rate: rec.sampleRate, loaded }));
})().catch((e) => { console.log(JSON.stringify({ error: e.message, code: e.code })); });
"""


class NodeTarball(unittest.TestCase):
    """npm pack in bindings/node, and the package unpacked and run where nothing else is found."""

    @classmethod
    def setUpClass(cls):
        if not shutil.which("npm") or not os.path.exists(os.path.join(BUILD, "lib", "pell_recording.node")):
            raise unittest.SkipTest("the JavaScript binding is not built in this tree")
        cls._dir = tempfile.TemporaryDirectory(prefix="pell-npm-")
        env = dict(os.environ, PELL_BUILD_DIR=BUILD)
        out = run(["npm", "pack", "--json", "--pack-destination", cls._dir.name], cwd=os.path.join(SOURCE, "bindings", "node"), env=env)
        cls.packed = json.loads(out.stdout.decode())[0]
        cls.tarball = os.path.join(cls._dir.name, cls.packed["filename"])
        # Unpacked as npm would put it in a project's node_modules.
        cls.modules = os.path.join(cls._dir.name, "app", "node_modules")
        with tarfile.open(cls.tarball) as tar:
            tar.extractall(cls._dir.name)
        os.makedirs(cls.modules)
        os.rename(os.path.join(cls._dir.name, "package"), os.path.join(cls.modules, "pell-recording"))
        cls.package = os.path.join(cls.modules, "pell-recording")
        cls.prebuild = os.path.join(cls.package, "prebuilds", "linux-x64")
        cls.script = os.path.join(cls._dir.name, "app", "record.js")
        with open(cls.script, "w") as f:
            f.write(JS_RECORDING)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def files(self):
        return {f["path"] for f in self.packed["files"]}

    def test_tarball_carries_the_prebuild_the_sources_and_the_install_step(self):
        files = self.files()
        for path in ("prebuilds/linux-x64/pell_recording.node", "prebuilds/linux-x64/libzelmodulePellRecording.so",
                     "prebuilds/linux-x64/zelmodulePellRecording.resources/config.json", "prebuilds/linux-x64/libavaudio-pulse.so",
                     "prebuilds/linux-x64/libavaudio-portaudio.so", "scripts/install.js", "native/CMakeLists.txt",
                     "node_modules/node-addon-api/napi.h", "node_modules/node-api-headers/include/node_api.h", "lib/addon.js"):
            with self.subTest(path=path):
                self.assertIn(path, files)
        self.assertFalse([f for f in files if f.startswith(("native/tests/", "native/bench/", "native/build"))])
        with open(os.path.join(self.package, "package.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["scripts"]["install"], "node scripts/install.js")
        self.assertEqual(manifest["binary"]["napi_versions"], [8])
        self.assertIn("node", manifest["engines"])

    def test_prebuild_holds_every_library_the_addon_and_module_need_found_by_origin(self):
        binaries = [p for p in glob.glob(os.path.join(self.prebuild, "*")) if os.path.isfile(p)]
        names = {os.path.basename(p) for p in binaries}
        self.assertTrue({"pell_recording.node", "libzelmodulePellRecording.so"} <= names, names)
        # What each binary asks for, read from the binaries themselves: a library added to the
        # build must reach the prebuild without anyone listing it. Only the backend plug-ins may
        # ask for the system's libraries, which they open on use.
        for binary in binaries:
            if os.path.basename(binary).startswith("libavaudio-"):
                continue
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", binary]).stdout.decode())
            for library in needed:
                with self.subTest(binary=os.path.basename(binary), needs=library):
                    self.assertTrue(BASE_SYSTEM.match(library) or library in names, "missing from the prebuild")
        for binary in binaries:
            with self.subTest(binary=os.path.basename(binary)):
                dynamic = run(["readelf", "-d", binary]).stdout.decode()
                self.assertRegex(dynamic, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]")
                self.assertNotIn(os.path.realpath(BUILD), dynamic)

    def test_source_build_without_a_compiler_names_the_debian_packages(self):
        # A PATH that holds node and nothing else, as on a machine without build tools.
        bare = os.path.join(self._dir.name, "bare-bin")
        os.makedirs(bare, exist_ok=True)
        if not os.path.exists(os.path.join(bare, "node")):
            os.symlink(shutil.which("node"), os.path.join(bare, "node"))
        result = run([os.path.join(bare, "node"), os.path.join(self.package, "scripts", "install.js")], cwd=self.package,
                     env={"PATH": bare, "npm_config_build_from_source": "true"}, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        for package in (b"build-essential", b"cmake", b"pkg-config", b"libsndfile1-dev", b"libpulse-dev", b"portaudio19-dev"):
            self.assertIn(package, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.prebuild, "pell_recording.node")), "a failed build removed the prebuild")

    def node(self, device, hidden=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        command = [shutil.which("node"), self.script, device]
        if hidden is not None:
            command = hiding_command(hidden, command)
        out = run(command, cwd=os.path.dirname(self.script), env=env).stdout.decode().strip().splitlines()
        return json.loads(out[-1])

    def check_recording(self, result):
        self.assertEqual((result.get("bytes"), result.get("rate")), (32000, 48000), result)
        for library in result["loaded"]:
            inside = os.path.realpath(library).startswith(os.path.realpath(self.prebuild) + os.sep)
            self.assertTrue(inside or BASE_SYSTEM.match(os.path.basename(library)) or os.path.basename(library) == "node",
                            "%s loaded from outside the prebuild" % library)
        self.assertFalse([p for p in result["loaded"] if re.search(r"libportaudio|libasound|libjack|libpulse", p)],
                         "a backend's system library was loaded for the tone")

    def test_unpacked_package_records_with_no_environment(self):
        self.check_recording(self.node("tone?speed=0"))

    def test_unpacked_package_records_with_the_build_tree_hidden_and_portaudio_missing(self):
        if not can_hide_files():
            self.skipTest("no private mount namespace here")
        hidden = {os.path.join(BUILD, "lib"): "dir"}
        portaudio = system_library("libportaudio.so.2")
        if portaudio:
            hidden[portaudio] = "file"
        self.check_recording(self.node("tone?speed=0", hidden))
        failed = self.node("portaudio:default", hidden)
        self.assertEqual(failed.get("code"), 9010023, failed)


class WithoutPortAudio(unittest.TestCase):
    """pellrec from the build on a machine whose libportaudio.so.2 is gone."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pell-nopa-")
        self.addCleanup(self._dir.cleanup)
        # Half a second of a 48 kHz mono file to record from.
        self.wav = os.path.join(self._dir.name, "source.wav")
        with wave.open(self.wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(bytes(48000))

    def pellrec(self, *args):
        portaudio = system_library("libportaudio.so.2")
        if not portaudio or not can_hide_files():
            self.skipTest("PortAudio's library cannot be hidden here")
        out = os.path.join(self._dir.name, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        command = hiding_command({portaudio: "file"}, [os.path.join(BUILD, "bin", "pellrec")] + list(args))
        result = run(command, cwd=out, env={"PATH": "/usr/bin:/bin"}, check=False)
        return result, {f: os.path.getsize(os.path.join(out, f)) for f in os.listdir(out)}

    def test_file_and_tone_record_and_a_portaudio_device_names_the_package(self):
        rows = [("tone", ["-D", "tone?speed=0"]), ("file", ["-D", "file:%s?speed=0" % self.wav])]
        for what, device in rows:
            with self.subTest(source=what):
                result, sizes = self.pellrec("record", "-q", "-d", "0.5", *device, "take.wav")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertGreater(sizes.get("take.wav", 0), 44)
        result, sizes = self.pellrec("record", "-q", "-d", "0.5", "-D", "portaudio:default", "take.wav")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"apt install libportaudio2", result.stderr)
        self.assertNotIn("take.wav", sizes)
        listed, _ = self.pellrec("devices")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(b"tone", listed.stdout)


class DebianPackage(unittest.TestCase):
    """cpack's .deb: what it holds and what it depends on."""

    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
            raise unittest.SkipTest("dpkg's tools are not installed")
        cls._dir = tempfile.TemporaryDirectory(prefix="pell-deb-")
        run(["cpack", "-B", cls._dir.name], cwd=BUILD)
        cls.deb = glob.glob(os.path.join(cls._dir.name, "pell-recording_*.deb"))[0]

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def test_contents(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode()
        for path in ("./usr/bin/pellrec", "./usr/lib/libzelmodulePellRecording.so", "./usr/lib/zelmodulePellRecording.resources/config.json",
                     "./usr/lib/libavaudio-pulse.so", "./usr/lib/libavaudio-portaudio.so", "./usr/include/pell-recording/av/AVAudioEngine.h",
                     "./usr/lib/pkgconfig/pell-recording.pc", "./usr/lib/cmake/PellRecording/PellRecordingConfig.cmake",
                     "./usr/share/man/man1/pellrec.1"):
            with self.subTest(path=path):
                self.assertIn(path, listing)
        self.assertRegex(listing, r"\./usr/lib/libkest\.so\.\d+\.\d+\.\d+")
        self.assertNotIn("node_modules", listing)
        self.assertNotIn("_internals", listing)

    def test_depends_are_computed_from_the_binaries(self):
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout.decode()
        # libsndfile from the platform, libpulse0 and libportaudio2 from the plug-ins.
        for package in ("libc6", "libstdc++6", "libsndfile1", "libpulse0", "libportaudio2"):
            with self.subTest(package=package):
                self.assertRegex(depends, r"(^|, )%s( \(>= [^)]+\))?(,|$)" % re.escape(package))


if __name__ == "__main__":
    BUILD, SOURCE, CMAKE = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
