#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent: it
# updates the package lists and installs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  portaudio19-dev libpulse-dev libsndfile1-dev
  libsoxr-dev libsamplerate0-dev libspeexdsp-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  pipewire pipewire-pulse wireplumber
  python3 man-db groff-base
)

# Node.js for the JavaScript binding: Debian's, unless a node and npm are installed already.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The binding's build and test dependencies (Node-API headers, node-addon-api, ws), exactly as
# the lockfile pins them.
binding=$(dirname "$0")/../bindings/node
if [ ! -f "$binding/node_modules/.package-lock.json" ] || [ "$binding/package-lock.json" -nt "$binding/node_modules/.package-lock.json" ]; then
  (cd "$binding" && npm ci --no-audit --no-fund --loglevel=error)
fi
