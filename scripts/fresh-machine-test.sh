#!/usr/bin/env bash
# The packages on a machine that has never seen this project: a minimal Debian 12 made with
# debootstrap, holding only nodejs and npm (no compiler, no -dev package; checked). In it:
#   - npm installs the JavaScript package's tarball, offline; require() records 1 s of the tone,
#     and a PortAudio device, whose library that machine lacks, fails to start;
#   - apt installs the Debian package; pellrec records 3 s; with libportaudio2 hidden it still
#     records a file, and a PortAudio device fails naming the package; apt remove then leaves the
#     file system as it was before the install (the package's dependencies, installed first, stay).
# Needs root (debootstrap, chroot, mounts) and Debian's mirror. The first run makes the root
# (a few minutes) and keeps it under BUILD_DIR/fresh-machine/; later runs copy it.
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

step "packing the JavaScript package and the Debian package from $build"
packages=$build/packages
mkdir -p "$packages"
(cd bindings/node && PELL_BUILD_DIR=$build npm pack --silent --pack-destination "$packages" >/dev/null 2>"$packages/npm-pack.log") ||
  { cat "$packages/npm-pack.log"; exit 1; }
(cd "$build" && cpack -B "$packages" >"$packages/cpack.log" 2>&1) || { cat "$packages/cpack.log"; exit 1; }
tgz=$(ls "$packages"/pell-recording-*.tgz)
deb=$(ls "$packages"/pell-recording_*.deb)
echo "$(basename "$tgz"): $(du -k "$tgz" | cut -f1) KiB; $(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"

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
for compiler in cc gcc g++ c++ clang clang++ cmake make; do
  ! command -v \$compiler >/dev/null || fail "\$compiler is installed"
done
dev=\$(dpkg-query -W -f '\${Package}\n' | grep -- '-dev\$' || true)
[ -z "\$dev" ] || fail "-dev packages are installed: \$dev"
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
unshare --mount --fork sh -c "
  mount -t proc proc '$machine/proc'
  mount --rbind /dev '$machine/dev'
  mount -t tmpfs tmpfs '$machine/run'
  exec chroot '$machine' /bin/bash /tmp/inside.sh"
rm -rf "$machine"
