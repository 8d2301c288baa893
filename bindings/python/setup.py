"""The wheel of pell-recording, from a CMake build of the repository (PELL_BUILD_DIR, else
build/release at the repository's top): the extension and the libraries it loads, bundled in
pell_recording/.libs/ with the system libraries they load (wheel_libraries.py), found there
through $ORIGIN rpaths.

    cmake --build build/release && cd bindings/python && python3 -m build --wheel --no-isolation
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

# setuptools' PEP 517 backend runs this file without its directory on the path.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from wheel_libraries import bundle_system_libraries, soname_of  # noqa: E402

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("PELL_BUILD_DIR", HERE.parent.parent / "build" / "release")).resolve()


class BuildWithNativeParts(build_py):
    def run(self):
        super().run()
        if not (BUILD_DIR / "CMakeCache.txt").exists():
            raise SystemExit(f"no CMake build at {BUILD_DIR}: build the repository first, or set PELL_BUILD_DIR")
        package = Path(self.build_lib) / "pell_recording"
        with tempfile.TemporaryDirectory() as stage:
            # The install step gives every library its $ORIGIN rpath, and strips it.
            for component in ([], ["--component", "python"]):
                subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", stage, "--strip", *component], check=True,
                               stdout=subprocess.DEVNULL)
            staged = Path(stage)
            for extension in (staged / "python" / "pell_recording").glob("_native*.so"):
                shutil.copy2(extension, package / extension.name)
            libs = package / ".libs"
            libs.mkdir(exist_ok=True)
            libdir = next(p for p in (staged / "lib", staged / "lib64") if (p / "libpellhost.so").exists())
            # Our libraries, the module and the capture backends' plug-ins, each under the name
            # the loader asks for (a library's SONAME; a wheel holds no links).
            for library in sorted(libdir.glob("lib*.so*")):
                if not library.is_symlink():
                    shutil.copy2(library, libs / soname_of(library))
            bundle_system_libraries(libs)
            shutil.copytree(libdir / "zelmodulePellRecording.resources", libs / "zelmodulePellRecording.resources",
                            dirs_exist_ok=True)


class BinaryDistribution(Distribution):
    """A wheel for this platform and Python, not a pure one."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithNativeParts}, distclass=BinaryDistribution)
