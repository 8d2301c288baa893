#!/usr/bin/env bash
# Installs the Debian packages a build needs. Idempotent: it updates the package lists and
# installs only when something is missing.
#   scripts/setup.sh          everything: the build, the tests, the benchmarks and the JavaScript
#                             binding's npm dependencies
#   scripts/setup.sh record   only what building pellrec and the module needs (scripts/record.sh)
# As root it runs apt-get itself; otherwise through sudo where there is one, and where there is
# none it names the missing packages and how to install them, and changes nothing.
set -euo pipefail

profile=${1:-all}
case "$profile" in
  all | record) ;;
  *) echo "setup.sh: unknown profile \"$profile\" (expected record, or nothing for everything)" >&2; exit 2 ;;
esac

packages=(build-essential cmake pkg-config portaudio19-dev libpulse-dev libsndfile1-dev libasound2-plugins)
if [ "$profile" = all ]; then
  packages+=(
    clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
    libsoxr-dev libsamplerate0-dev libspeexdsp-dev libwebrtc-audio-processing-dev
    pulseaudio pulseaudio-utils alsa-utils pipewire pipewire-pulse wireplumber
    python3 sox time man-db groff-base
    # The Python binding: its build (pybind11, a wheel that carries its libraries), its tests,
    # and the peers of its benchmark and examples (numpy's views, PyAudio, PocketSphinx with its
    # US English model, which the voice stage's tests use too).
    python3-dev python3-pybind11 python3-pytest python3-build python3-setuptools python3-wheel python3-venv python3-pip
    python3-numpy python3-pyaudio python3-pocketsphinx pocketsphinx pocketsphinx-en-us pocketsphinx-testdata
    patchelf debootstrap
  )
  # Node.js for the JavaScript binding: Debian's, unless a node and npm are installed already.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup.sh: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup.sh: run this script as root (su -c '$0${1:+ $1}'), or install them as root:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The binding's build and test dependencies (Node-API headers, node-addon-api, ws), exactly as
# the lockfile pins them; only where the binding is built.
[ "$profile" = all ] || exit 0
binding=$(dirname "$0")/../bindings/node
if [ ! -f "$binding/node_modules/.package-lock.json" ] || [ "$binding/package-lock.json" -nt "$binding/node_modules/.package-lock.json" ]; then
  (cd "$binding" && npm ci --no-audit --no-fund --loglevel=error)
fi
