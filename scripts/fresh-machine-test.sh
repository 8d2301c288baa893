#!/usr/bin/env bash
# The packages on a machine that has never seen this project: a minimal Debian 12 made with
# debootstrap, holding only nodejs and npm (no compiler, no -dev package; checked). In it:
#   - npm installs the JavaScript package's tarball, offline; require() records 1 s of the tone,
#     and a PortAudio device, whose library that machine lacks, fails to start;
#   - apt installs the Debian package; pellrec records 3 s; with libportaudio2 hidden it still
#     records a file, and a PortAudio device fails naming the package; apt remove then leaves the
#     file system as it was before the install (the package's dependencies, installed first, stay);
#   - in a copy of that root with only python3 and python3-pip added (their recommendations, a
#     compiler and python3-dev, left out; checked), pip installs the Python wheel, offline;
#     `import pell_recording` records 1 s of the tone.
# Needs root (debootstrap, chroot, mounts) and Debian's mirror. The first run makes the root
# (a few minutes) and keeps it, and the one with Python, under BUILD_DIR/fresh-machine/; later
# runs copy them.
#   scripts/fresh-machine-test.sh [BUILD_DIR]      BUILD_DIR defaults to build/release
# The quick checks of the same packages, without a new machine, run in ctest
# (tests/install/package_tests.py).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cache=$build/fresh-machine
base=$cache/bookworm
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# npm as the npm registry ships it (Debian's npm package would bring node-gyp and -dev packages).
npm_version=9.2.0

[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-test: run as root (debootstrap, chroot)" >&2; exit 2; }
for tool in debootstrap chroot unshare cpack npm; do
  command -v $tool >/dev/null || { echo "fresh-machine-test: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

step() { echo "== $*"; }
# Runs a script of a machine's /tmp inside it, with its own /proc, /dev and /run.
run_inside() {
  unshare --mount --fork sh -c "
    mount -t proc proc '$1/proc'
    mount --rbind /dev '$1/dev'
    mount -t tmpfs tmpfs '$1/run'
    exec chroot '$1' /bin/bash /tmp/$2"
}

# The lines of a machine's script that fail when it has a compiler or a -dev package.
no_toolchain_checks() {
  cat <<'EOF'
for compiler in cc gcc g++ c++ clang clang++ cmake make; do
  ! command -v $compiler >/dev/null || fail "$compiler is installed"
done
dev=$(dpkg-query -W -f '${Package}\n' | grep -- '-dev$' || true)
[ -z "$dev" ] || fail "-dev packages are installed: $dev"
EOF
}

if [ ! -x "$base/usr/local/bin/npm" ]; then
  step "making the Debian 12 root in $base (once)"
  rm -rf "$base.tmp"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=nodejs,ca-certificates bookworm "$base.tmp" "$mirror"
  tarball=$(cd "$cache" && npm pack --silent "npm@$npm_version")
  mkdir -p "$base.tmp/usr/local/lib/node_modules/npm"
  tar -xzf "$cache/$tarball" -C "$base.tmp/usr/local/lib/node_modules/npm" --strip-components=1
  ln -sf ../lib/node_modules/npm/bin/npm-cli.js "$base.tmp/usr/local/bin/npm"
  rm -f "$cache/$tarball"
  mv "$base.tmp" "$base"
fi

with_python=$cache/bookworm-python
if [ ! -x "$with_python/usr/bin/pip3" ]; then
  step "adding python3 and python3-pip to a copy of the root, in $with_python (once)"
  rm -rf "$with_python.tmp"
  cp -a "$base" "$with_python.tmp"
  cp /etc/resolv.conf "$with_python.tmp/etc/resolv.conf"
  cat > "$with_python.tmp/tmp/add-python.sh" <<'EOF'
set -eu
export PATH=/usr/bin:/bin:/usr/sbin:/sbin DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# pip recommends build-essential and python3-dev: a machine with only python3 and pip lacks them.
apt-get install -y -qq --no-install-recommends python3 python3-pip >/dev/null
apt-get clean
rm -rf /var/lib/apt/lists/* /tmp/add-python.sh
EOF
  run_inside "$with_python.tmp" add-python.sh
  mv "$with_python.tmp" "$with_python"
fi

step "packing the JavaScript package and the Debian package from $build"
packages=$build/packages
mkdir -p "$packages"
(cd bindings/node && PELL_BUILD_DIR=$build npm pack --silent --pack-destination "$packages" >/dev/null 2>"$packages/npm-pack.log") ||
  { cat "$packages/npm-pack.log"; exit 1; }
(cd "$build" && cpack -B "$packages" >"$packages/cpack.log" 2>&1) || { cat "$packages/cpack.log"; exit 1; }
tgz=$(ls "$packages"/pell-recording-*.tgz)
deb=$(ls "$packages"/pell-recording_*.deb)
wheel_work=$packages/wheel
rm -rf "$wheel_work" && mkdir -p "$wheel_work"
# With the Python the extension was built for; setuptools directly (what `python3 -m build
# --wheel --no-isolation` runs), its scratch directories under the build so that the source
# tree stays clean.
python=$(sed -n 's/^Python_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
[ -x "$python" ] || { echo "fresh-machine-test: $build has no Python binding" >&2; exit 2; }
(cd bindings/python && PELL_BUILD_DIR=$build "$python" setup.py -q egg_info --egg-base "$wheel_work" \
  build --build-base "$wheel_work/build" bdist_wheel --bdist-dir "$wheel_work/bdist" --dist-dir "$wheel_work" \
  >"$packages/wheel.log" 2>&1) || { cat "$packages/wheel.log"; exit 1; }
whl=$(ls "$wheel_work"/pell_recording-*.whl)
echo "$(basename "$tgz"): $(du -k "$tgz" | cut -f1) KiB; $(basename "$deb"): $(du -k "$deb" | cut -f1) KiB;" \
  "$(basename "$whl"): $(du -k "$whl" | cut -f1) KiB"

machine=$cache/machine
rm -rf "$machine"
cp -a "$base" "$machine"
cp "$tgz" "$deb" "$machine/tmp/"
cp /etc/resolv.conf "$machine/etc/resolv.conf"
mkdir -p "$machine/tmp/app"
cat > "$machine/tmp/app/record.js" <<'EOF'
// One second of the tone through the package's API, and a PortAudio device, whose library this
// machine lacks.
const fs = require('node:fs');
const { record } = require('pell-recording');
(async () => {
  const rec = record({ device: 'tone?speed=0' });
  const frames = [];
  let bytes = 0;
  for await (const frame of rec) {
    frames.push(frame);
    bytes += frame.length;
    if (bytes >= 32000) break;
  }
  fs.writeFileSync('tone.raw', Buffer.concat(frames).subarray(0, 32000));
  console.log(`recorded ${bytes} bytes from a ${rec.sampleRate} Hz source`);
  try {
    const pa = record({ device: 'portaudio:default' });
    for await (const frame of pa) { void frame; break; }
    console.log('portaudio: opened');
  } catch (e) {
    console.log(`portaudio: ${e.message} (${e.errCode})`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
EOF
cat > "$machine/tmp/inside.sh" <<EOF
set -eu
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive
fail() { echo "FAIL: \$*"; exit 1; }
# Every path apt could own: not the kernel's, the temporary ones, apt's and dpkg's own records
# and logs, or the user's home (where libpulse and pellrec keep a user's state).
snapshot() {
  find / -xdev \\( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run -o -path /var/lib/apt -o -path /var/cache \\
    -o -path /var/log -o -path /var/lib/dpkg -o -path /etc/ld.so.cache -o -path /root \\) -prune -o -print | sort
}

echo "== the machine: Debian \$(cat /etc/debian_version), node \$(node --version), npm \$(npm --version)"
$(no_toolchain_checks)
! dpkg-query -W -f '\${Status}' libportaudio2 2>/dev/null | grep -q installed || fail "libportaudio2 is installed"
echo "no compiler, no -dev package, no libportaudio2"

echo "== npm install of $(basename "$tgz"), offline"
mkdir -p /tmp/app && cd /tmp/app
echo '{"name":"app","version":"1.0.0","private":true}' > package.json
npm install --offline --no-audit --no-fund --loglevel=error /tmp/$(basename "$tgz")
out=\$(env -i PATH=/usr/bin:/bin HOME=/root node record.js)
echo "\$out"
echo "\$out" | grep -q "recorded 32000 bytes from a 48000 Hz source" || fail "the tone was not recorded"
[ "\$(stat -c %s tone.raw)" -eq 32000 ] || fail "tone.raw is not 1 s of 16 kHz 16-bit audio"
# The JavaScript error carries the module's record (a failed start); pellrec, below, shows the cause.
echo "\$out" | grep -q "portaudio: .*(9010023)" || fail "a PortAudio device did not fail to start"

echo "== apt install ./$(basename "$deb")"
cd /tmp
apt-get update -qq
# Its dependencies first, so that what the package itself adds and removes is all that changes.
depends=\$(dpkg-deb -f ./$(basename "$deb") Depends | sed 's/([^)]*)//g; s/,/ /g')
apt-get install -y -qq \$depends >/dev/null
before=\$(snapshot)
apt-get install -y -qq ./$(basename "$deb") >/dev/null
owned=\$(dpkg -L pell-recording)
cd /tmp && pellrec record -d 3 x.wav
size=\$(stat -c %s x.wav)
[ "\$size" -ge 96000 ] || fail "x.wav holds \$size bytes, not 3 s"
echo "pellrec recorded x.wav: \$size bytes"
pellrec devices | tail -3

echo "== with libportaudio2 hidden"
portaudio=\$(readlink -f /usr/lib/x86_64-linux-gnu/libportaudio.so.2)
mount --bind /dev/null "\$portaudio"
pellrec record -q -d 1 -D file:x.wav again.wav || fail "pellrec did not record a file without libportaudio2"
echo "pellrec recorded a file: \$(stat -c %s again.wav) bytes"
why=\$(pellrec record -q -d 1 -D portaudio:default pa.wav 2>&1) && fail "portaudio:default opened without its library"
echo "\$why"
echo "\$why" | grep -q "apt install libportaudio2" || fail "the error does not name libportaudio2"
umount "\$portaudio"

echo "== apt remove pell-recording"
apt-get remove -y -qq pell-recording >/dev/null
left=\$(for f in \$owned; do [ -f "\$f" ] && echo "\$f"; done || true)
[ -z "\$left" ] || fail "left behind: \$left"
after=\$(snapshot)
changed=\$(diff <(echo "\$before") <(echo "\$after") || true)
[ -z "\$changed" ] || fail "the file system differs after removal: \$changed"
echo "every file of the package removed; the file system is as it was before the install"
echo "== fresh machine: all checks passed"
EOF

step "in the fresh machine"
run_inside "$machine" inside.sh
rm -rf "$machine"

machine=$cache/machine-python
rm -rf "$machine"
cp -a "$with_python" "$machine"
cp "$whl" "$machine/tmp/"
cat > "$machine/tmp/record.py" <<'EOF'
# One second of the tone through the package's API, its frames counted and written out.
import pell_recording

with pell_recording.record(device="tone?speed=0", duration=1) as rec, open("tone.raw", "wb") as out:
    samples = 0
    for frame in rec:
        samples += frame.samples
        out.write(frame)
print(f"recorded {samples} samples from a {rec.sample_rate:g} Hz source, ended {rec.end_report.reason}")
EOF
cat > "$machine/tmp/inside-python.sh" <<EOF
set -eu
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8
fail() { echo "FAIL: \$*"; exit 1; }
echo "== the machine with Python: Debian \$(cat /etc/debian_version), \$(python3 --version), pip \$(pip3 --version | cut -d' ' -f2)"
$(no_toolchain_checks)
echo "no compiler, no -dev package"

echo "== pip install of $(basename "$whl"), offline"
pip3 install --no-index --break-system-packages --root-user-action=ignore --quiet /tmp/$(basename "$whl")
cd /tmp
out=\$(env -i PATH=/usr/bin:/bin HOME=/root python3 record.py)
echo "\$out"
echo "\$out" | grep -q "recorded 16000 samples from a 48000 Hz source, ended stopped" || fail "the tone was not recorded"
[ "\$(stat -c %s tone.raw)" -eq 32000 ] || fail "tone.raw is not 1 s of 16 kHz 16-bit audio"
echo "== fresh machine with Python: all checks passed"
EOF
step "in the fresh machine with Python"
run_inside "$machine" inside-python.sh
rm -rf "$machine"
