#!/usr/bin/env bash
# Runs the fuzzers for a while each: scripts/fuzz.sh <build dir> [seconds] [target...]. The targets
# are fuzz_config (config.json, seeded from the registration fixtures) and fuzz_file_source (sound
# files through the file source, the engine and the capture tap, seeded from
# fuzz/corpus/file_source); by default both. Each corpus grows in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=${2:-20}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_config fuzz_file_source)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for target in "${targets[@]}"; do
  corpus=$work/$target
  mkdir -p "$corpus"
  options=()
  case $target in
    fuzz_config)
      for f in tests/fixtures/registration/*/config.json zelmodulePellRecording/resources/config.json; do
        [ -f "$f" ] && cp "$f" "$corpus/$(echo "$f" | tr '/' '_')"
      done
      options=(-dict=fuzz/json.dict) ;;
    fuzz_file_source)
      cp fuzz/corpus/file_source/* "$corpus/"
      options=(-max_len=16384) ;;
    *) echo "fuzz.sh: unknown target $target" >&2; exit 2 ;;
  esac
  echo "== fuzz $target for $seconds s"
  "$dir/bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 "${options[@]}" -print_final_stats=1 "$corpus"
done
