"""Which libraries a wheel of pell-recording carries: everything the extension loads, through all
of its libraries' own, but what every Debian system has."""
import re
import shutil
import subprocess
from pathlib import Path

# What every Debian system has (the C and C++ runtimes): never bundled. Every other library is
# copied beside the bundled ones, with its rpath set to $ORIGIN (patchelf).
BASE_SYSTEM = ("linux-vdso.so", "ld-linux", "libc.so.", "libm.so.", "libdl.so.", "libpthread.so.", "librt.so.",
               "libstdc++.so.", "libgcc_s.so.")


def dynamic_section(library):
    return subprocess.run(["readelf", "-d", str(library)], check=True, capture_output=True, text=True).stdout


def soname_of(library):
    """The name the loader looks a library up by: its SONAME, else its file name."""
    found = re.search(r"\(SONAME\)\s+Library soname: \[(.+)\]", dynamic_section(library))
    return found.group(1) if found else library.name


def system_libraries_of(library):
    """The libraries outside library's own directory that it loads, as the loader here finds them."""
    listing = subprocess.run(["ldd", str(library)], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name, _, where = line.strip().partition(" => ")
        path = Path(where.split(" (")[0])
        if path.is_absolute() and not name.startswith(BASE_SYSTEM) and path.parent != library.parent:
            yield path


def bundle_system_libraries(libs):
    for library in sorted(libs.glob("*.so*")):
        for needed in system_libraries_of(library):
            target = libs / needed.name
            if not target.exists():
                shutil.copy2(needed, target)
                target.chmod(0o755)
                subprocess.run(["patchelf", "--set-rpath", "$ORIGIN", str(target)], check=True)


def needs_outside(package):
    """(library, needed) for each library of an installed package that needs one it does not carry."""
    libs = package / ".libs"
    missing = []
    for library in [*package.glob("*.so"), *libs.glob("*.so*")]:
        for needed in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic_section(library)):
            if not needed.startswith(BASE_SYSTEM) and not (libs / needed).exists():
                missing.append((library.name, needed))
    return missing
