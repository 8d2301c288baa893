#!/usr/bin/env bash
# Runs the config.json fuzzer for a while: scripts/fuzz.sh <build dir> [seconds]. The corpus starts
# from the registration fixtures and lives in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=${2:-20}
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for f in tests/fixtures/registration/*/config.json zelmodulePellRecording/resources/config.json; do
  [ -f "$f" ] && cp "$f" "$corpus/$(echo "$f" | tr '/' '_')"
done
"$dir/bin/fuzz_config" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -dict=fuzz/json.dict \
  -print_final_stats=1 "$corpus"
