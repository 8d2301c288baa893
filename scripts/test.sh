#!/usr/bin/env bash
# Sets up, builds and runs every test: the suite as built normally (warnings are errors), then
# under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer built with
# clang, whose -Wthread-safety proves the lock discipline of every guarded member; a short
# fuzzing run; a one-minute soak; and a short run of the benchmarks, the quality meter and the
# JavaScript and Python bindings' figures. Fails on any failure or sanitizer report. The bindings
# and their tests are built and run in the normal build only.
#
# --keep-going runs every suite whatever failed before it, and lists all failures at the end (the
# exit status is still a failure); without it the first failing suite ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."

keep_going=0
for arg in "$@"; do
  case $arg in
    --keep-going|-k) keep_going=1 ;;
    *) echo "usage: scripts/test.sh [--keep-going]" >&2; exit 2 ;;
  esac
done
failures=()

# Runs one step. A failure ends the run, or with --keep-going is noted (the step then returns
# non-zero for its caller to skip what depends on it) and the run goes on.
step() {
  local name=$1; shift
  if "$@"; then return 0; fi
  if [ "$keep_going" = 1 ]; then
    failures+=("$name")
    echo "== FAILED: $name (going on)"
    return 1
  fi
  echo "== FAILED: $name"
  exit 1
}

scripts/setup.sh

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

build_suite() {
  local dir=$1; shift
  echo "== build $dir"
  scripts/build.sh "$dir" -DPELL_WERROR=ON "$@"
}

test_suite() {
  local dir=$1
  echo "== test $dir"
  local log
  log=$(mktemp)
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$log" || status=$?
  # Each failed test by name, for the list at the end.
  if [ "$status" != 0 ] && [ "$keep_going" = 1 ]; then
    local before=${#failures[@]}
    while read -r test; do failures+=("$dir: $test"); done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|Not Run\).*/\1 (\2)/p' "$log")
    [ "${#failures[@]}" -gt "$before" ] || failures+=("$dir: ctest failed (see above)")
    status=0
  fi
  rm -f "$log"
  return "$status"
}

run_suite() {
  local dir=$1; shift
  step "build $dir" build_suite "$dir" "$@" || return 0
  test_suite "$dir" || exit 1
}

run_suite build/release
run_suite build/asan -DPELL_SANITIZE=address,undefined -DPELL_BUILD_BENCH=OFF
run_suite build/tsan-clang -DPELL_SANITIZE=thread -DPELL_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

if [ -f fuzz/CMakeLists.txt ] && command -v clang++ >/dev/null; then
  echo "== fuzz"
  cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPELL_WERROR=ON -DPELL_BUILD_FUZZ=ON -DPELL_BUILD_TESTS=OFF -DPELL_BUILD_BENCH=OFF >/dev/null
  step "fuzz build" cmake --build build/fuzz -j "$jobs" --target fuzz_config fuzz_file_source &&
    step "fuzz" scripts/fuzz.sh build/fuzz 20 fuzz_config fuzz_file_source
fi

echo "== soak (one minute; the long run is scripts/soak.sh 8)"
step "soak" scripts/soak.sh 1m build/release

if [ -x build/release/bin/bench_resample ]; then
  echo "== benchmarks (figures only; speed is not a pass/fail criterion)"
  build/release/bin/bench_resample --benchmark_min_time=0.05
  echo "== the converter by a plain clock loop (full run: resample_harness IN OUT 20)"
  for pair in "48000 16000" "44100 16000" "47999 16000"; do build/release/bin/resample_harness $pair 2; done
  echo "== quality"
  build/release/bin/quality_meter
fi
if [ -x build/release/bin/voice_quality ]; then
  echo "== voice stage (figures only; python3 bench/voice_quality.py for the full run with word errors)"
  python3 bench/voice_quality.py build/release --short || echo "the voice stage could not be measured"
fi
if [ -f build/release/lib/pell_recording.node ]; then
  echo "== JavaScript binding (figures only; full run: node bench/node_binding.js --frames 10000 --seconds 20 --rounds 3)"
  node bench/node_binding.js --frames 1500 --seconds 4 --rounds 1
fi
python_binding=$(sed -n 's/^Python_EXECUTABLE:FILEPATH=//p' build/release/CMakeCache.txt 2>/dev/null)
if [ -n "$python_binding" ] && [ -d build/release/python/pell_recording ]; then
  echo "== Python binding (figures only; full run: PYTHONPATH=build/release/python python3 bench/python_binding.py)"
  PYTHONPATH=build/release/python "$python_binding" bench/python_binding.py --frames 1000 --seconds 3 ||
    echo "the Python binding could not be measured"
fi
if [ -x build/release/bin/pellrec ]; then
  echo "== capture cost (figures only; bench/capture_cost.sh without --short for the full run)"
  bench/capture_cost.sh build/release --short || echo "capture cost could not be measured"
fi
if [ "${#failures[@]}" -gt 0 ]; then
  echo "== ${#failures[@]} failed:"
  printf '   %s\n' "${failures[@]}"
  exit 1
fi
echo "== all tests passed"
