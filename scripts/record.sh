#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, and record a few seconds from the default
# source (the built-in tone where the machine has no microphone). Extra arguments go to pellrec.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DPELL_BUILD_TESTS=OFF -DPELL_BUILD_BENCH=OFF -DPELL_BUILD_FUZZ=OFF
exec build/release/bin/pellrec record -d "${PELL_RECORD_SECONDS:-3}" "$@"
