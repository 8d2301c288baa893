#!/usr/bin/env bash
# What capturing costs pellrec next to parecord and sox, side by side in one run, on a private
# PulseAudio server it starts and ends itself; prints a table of figures and ratios.
#   bench/capture_cost.sh [BUILD_DIR] [--short] [--runs=N] [--seconds=S]
# BUILD_DIR defaults to build/release. The full form takes about ten minutes (medians of five
# 20 s recordings by each of four recorders, 300 s conversions; --runs and --seconds change the
# first two); --short, which the test command runs, takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/release
args=()
for a in "$@"; do
  case "$a" in
    --short) args+=(--short) ;;
    --runs=*|--seconds=*) args+=("$a") ;;
    *) dir=$a ;;
  esac
done
exec python3 bench/capture_cost.py "$dir/bin/pellrec" "${args[@]}"
