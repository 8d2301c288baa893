#!/usr/bin/env bash
# The main job on a fresh machine: install what building pellrec needs, build pellrec and the
# module only, and record a few seconds from the default source (the built-in tone where the
# machine has no microphone). Extra arguments go to pellrec. The tree and its options are the
# README's install's, so installing afterwards builds only what is left. CMAKE_BUILD_PARALLEL_LEVEL
# sets the build's jobs (default: one a core).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
scripts/setup.sh record
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELL_BUILD_TESTS=OFF -DPELL_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}" --target pellrec
recorder=$(pwd)/build/bin/pellrec
# The recording lands where the command was run from.
cd "$here"
exec "$recorder" record -d "${PELL_RECORD_SECONDS:-3}" "$@"
