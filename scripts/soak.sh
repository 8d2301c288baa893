#!/usr/bin/env bash
# Long-running recordings that must not grow: scripts/soak.sh [DURATION] [BUILD DIR]
#
# Records from the tone in real time to a WAV file and from a looping file at four times real
# time to standard output, samples each recorder's resident memory, open files and threads, and
# fails when any of them grows past its level after the warm-up, or when a recorder does not
# end cleanly on SIGINT with a readable file. DURATION is hours (8, 0.5) or a number with a
# unit (90s, 10m, 8h); default 1h. Samples come every minute, or six times over a shorter run.
# CI runs it for one minute; the long run is done by hand before a release: scripts/soak.sh 8.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-1}
build=${2:-build/release}
pellrec=$build/bin/pellrec
[ -x "$pellrec" ] || { echo "soak: no $pellrec; build first" >&2; exit 2; }

case $duration in
  *s) seconds=${duration%s} ;;
  *m) seconds=$(( ${duration%m} * 60 )) ;;
  *h) seconds=$(awk "BEGIN { printf \"%d\", ${duration%h} * 3600 }") ;;
  *) seconds=$(awk "BEGIN { printf \"%d\", $duration * 3600 }") ;;
esac
[ "$seconds" -ge 30 ] || { echo "soak: run for at least 30 s" >&2; exit 2; }
interval=$(( seconds / 6 < 60 ? seconds / 6 : 60 ))

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One second of a 440 Hz sine at 44.1 kHz, made by the recorder itself.
PELL_AUDIO_DEVICE= "$pellrec" record -q -D 'tone:440?rate=44100&speed=0' -d 1 --rate 44100 -o "$work/loop.wav"

export PELL_MIC_PERMISSION=granted
# Not quiet: the summary at the end tells what was recorded and lost (stderr is no terminal, so
# there is no meter).
"$pellrec" record -D tone:1000 -o "$work/tone.wav" 2>"$work/tone.err" &
pids+=($!)
"$pellrec" record -D "file:$work/loop.wav?loop=1&speed=4" -o - 2>"$work/file.err" >/dev/null &
pids+=($!)
names=(tone file)

# resident KiB, open files, threads of a process
sample() {
  local pid=$1
  local rss threads files
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
  files=$(ls "/proc/$pid/fd" | wc -l)
  echo "$rss $files $threads"
}

declare -A base
failed=0
elapsed=0
echo "soak: ${seconds} s, a sample every ${interval} s"
while [ "$elapsed" -lt "$seconds" ]; do
  sleep "$interval"
  elapsed=$(( elapsed + interval ))
  for i in "${!pids[@]}"; do
    pid=${pids[$i]}
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "soak: the ${names[$i]} recorder ended by itself:"; cat "$work/${names[$i]}.err"; exit 1
    fi
    read -r rss files threads < <(sample "$pid")
    echo "soak: $(printf '%6d' "$elapsed") s ${names[$i]}: rss ${rss} KiB, files ${files}, threads ${threads}"
    # The first sample is the warm-up: the ring, the queue and the converter are made by then.
    if [ -z "${base[$i]:-}" ]; then
      base[$i]="$rss $files $threads"
      continue
    fi
    read -r rss0 files0 threads0 <<<"${base[$i]}"
    if [ "$rss" -gt $(( rss0 + rss0 / 10 + 8192 )) ]; then echo "soak: ${names[$i]}: memory grew from ${rss0} KiB"; failed=1; fi
    if [ "$files" -gt "$files0" ]; then echo "soak: ${names[$i]}: open files grew from ${files0}"; failed=1; fi
    if [ "$threads" -gt "$threads0" ]; then echo "soak: ${names[$i]}: threads grew from ${threads0}"; failed=1; fi
  done
done

for i in "${!pids[@]}"; do
  kill -INT "${pids[$i]}"
  if ! wait "${pids[$i]}"; then echo "soak: the ${names[$i]} recorder did not stop cleanly:"; cat "$work/${names[$i]}.err"; failed=1; fi
  grep -E 'saved|drop' "$work/${names[$i]}.err" | sed "s/^/soak: ${names[$i]}: /" || true
done
pids=()
# The WAV's header must describe the whole file.
python3 - "$work/tone.wav" <<'EOF' || failed=1
import struct, sys, os
data = open(sys.argv[1], "rb").read(80)
riff, size = data[:4], struct.unpack("<I", data[4:8])[0]
ok = riff == b"RIFF" and size == os.path.getsize(sys.argv[1]) - 8
print("soak: tone.wav header %s" % ("matches the file" if ok else "does not match the file"))
sys.exit(0 if ok else 1)
EOF
[ "$failed" -eq 0 ] && echo "soak: nothing grew" || { echo "soak: FAILED"; exit 1; }
