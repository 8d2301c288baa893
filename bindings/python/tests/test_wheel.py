"""The wheel: built from this tree's build, installed into a fresh virtual environment, it
records with nothing of the build tree in reach."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PACKAGE_DIR))
from wheel_libraries import needs_outside  # noqa: E402


@pytest.mark.skipif("PELL_BUILD_DIR" not in os.environ, reason="run by ctest, which names the build")
def test_the_wheel_installed_in_a_fresh_venv_records_a_second_of_tone(tmp_path):
    work = tmp_path / "wheel"
    # setuptools directly, its scratch directories in tmp_path so that the source tree stays clean.
    subprocess.run([sys.executable, "setup.py", "-q", "egg_info", "--egg-base", str(tmp_path), "build", "--build-base",
                    str(work / "build"), "bdist_wheel", "--bdist-dir", str(work / "bdist"), "--dist-dir", str(work)],
                   cwd=PACKAGE_DIR, check=True, capture_output=True)
    wheel, = work.glob("pell_recording-*.whl")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    subprocess.run([venv / "bin" / "pip", "install", "--no-index", "--quiet", str(wheel)], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PELL_MODULE_PATH", "LD_LIBRARY_PATH")}
    out = subprocess.run([venv / "bin" / "python", "-c", """
import pell_recording
with pell_recording.record(device="tone", duration=1) as rec:
    print(pell_recording.__file__, sum(f.samples for f in rec), rec.end_report.reason)
"""], cwd=tmp_path, env={**env, "PELL_MIC_PERMISSION": "granted"}, check=True, capture_output=True, text=True).stdout
    where, samples, reason = out.split()
    assert Path(where).is_relative_to(venv) and samples == "16000" and reason == "stopped", out
    # Where only python3 and pip are installed, the wheel finds all it loads in itself.
    assert needs_outside(Path(where).parent) == []
