#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, and record a few seconds from the default
# source (the built-in tone where the machine has no microphone). Extra arguments go to pellrec.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs" --target pellrec zelmodulePellRecording
recorder=$(pwd)/build/release/bin/pellrec
# The recording lands where the command was run from.
cd "$here"
exec "$recorder" record -d "${PELL_RECORD_SECONDS:-3}" "$@"
