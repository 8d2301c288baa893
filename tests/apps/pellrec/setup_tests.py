"""scripts/setup.sh on machines it cannot change by itself: run with stand-ins for id, dpkg-query,
apt-get and sudo on a PATH that holds nothing else, so each case is the machine it names.

Usage: setup_tests.py SETUP_SH
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SETUP = None
RECORD_PACKAGES = "build-essential cmake pkg-config portaudio19-dev libpulse-dev libsndfile1-dev libasound2-plugins"


class SetupScript(unittest.TestCase):
    def machine(self, uid, sudo, installed=False):
        """A PATH of stand-ins: id answers uid; dpkg-query finds every package (installed) or none;
        apt-get and sudo (when the machine has it) log how they were called."""
        bin_dir = tempfile.mkdtemp(prefix="pell-setup-")
        self.addCleanup(shutil.rmtree, bin_dir)
        log = os.path.join(bin_dir, "log")
        for tool in ("grep", "dirname"):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        stubs = {
            "id": 'echo %d' % uid,
            "dpkg-query": 'echo "install ok installed"' if installed else "exit 1",
            "apt-get": 'echo "apt-get $*" >>"%s"' % log,
        }
        if sudo:
            stubs["sudo"] = 'echo "sudo $1" >>"%s"; "$@"' % log
        for name, body in stubs.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!%s\n%s\n" % (shutil.which("bash"), body))
            os.chmod(path, 0o755)
        return bin_dir, log

    def run_setup(self, bin_dir, *args):
        result = subprocess.run([shutil.which("bash"), SETUP] + list(args), env={"PATH": bin_dir}, capture_output=True, timeout=60)
        log = os.path.join(bin_dir, "log")
        calls = open(log).read().splitlines() if os.path.exists(log) else []
        return result.returncode, result.stderr.decode(), calls

    def test_each_kind_of_machine(self):
        install = "apt-get install -y -q --no-install-recommends " + RECORD_PACKAGES
        # (uid, has sudo, exit status, apt-get's calls as logged, what stderr must say)
        rows = [
            (0, False, 0, ["apt-get update -q", install], ""),
            (0, True, 0, ["apt-get update -q", install], ""),
            (1000, True, 0, ["sudo apt-get", "apt-get update -q", "sudo apt-get", install], ""),
            (1000, False, 1, [], "these Debian packages are missing: " + RECORD_PACKAGES),
        ]
        for uid, sudo, code, calls, says in rows:
            with self.subTest(uid=uid, sudo=sudo):
                bin_dir, _ = self.machine(uid, sudo)
                got_code, stderr, got_calls = self.run_setup(bin_dir, "record")
                self.assertEqual(got_code, code, stderr)
                self.assertEqual(got_calls, calls)
                self.assertIn(says, stderr)
                if code:
                    self.assertIn("run this script as root", stderr)
                    self.assertIn("apt-get install --no-install-recommends " + RECORD_PACKAGES, stderr)

    def test_nothing_missing_needs_no_root(self):
        bin_dir, _ = self.machine(1000, False, installed=True)
        self.assertEqual(self.run_setup(bin_dir, "record"), (0, "", []))

    def test_an_unknown_profile_is_refused(self):
        bin_dir, _ = self.machine(0, False)
        code, stderr, calls = self.run_setup(bin_dir, "recrod")
        self.assertEqual((code, calls), (2, []))
        self.assertIn('unknown profile "recrod"', stderr)


if __name__ == "__main__":
    SETUP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
