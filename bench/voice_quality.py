#!/usr/bin/env python3
"""The voice stage on read speech: bench/voice_quality's tables, and the word errors of an
offline recogniser (pocketsphinx with Debian's en-us model) on every processed clip.

    python3 bench/voice_quality.py [BUILD_DIR] [--short] [--clips DIR] [--jobs N]

BUILD_DIR defaults to build/release; the clips are pocketsphinx-testdata's LibriVox readings.
The full form takes about four minutes on four cores, most of it the recogniser; --short (the
test command's) prints the stage's own figures for a few conditions, without the recogniser,
in a few seconds.
"""
import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

DEFAULT_CLIPS = "/usr/share/pocketsphinx/test/data/librivox"


def words(text):
    return re.sub(r"\(.*?\)|</?s>", " ", text.lower()).split()


def edits(ref, hyp):
    """Word-level Levenshtein distance."""
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[len(hyp)]


def transcripts(clips):
    refs = {}
    with open(os.path.join(clips, "transcription"), encoding="utf-8") as f:
        for line in f:
            m = re.search(r"\(([^)]+)\)\s*$", line)
            if m:
                refs[m.group(1)] = words(line)
    return refs


def recognise(path):
    out = subprocess.run(["pocketsphinx_continuous", "-infile", path, "-logfn", os.devnull],
                         capture_output=True, text=True, check=False)
    return words(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build/release")
    ap.add_argument("--short", action="store_true")
    ap.add_argument("--clips", default=DEFAULT_CLIPS)
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = ap.parse_args()
    program = os.path.join(args.build, "bin", "voice_quality")
    if not os.access(program, os.X_OK):
        sys.exit(f"voice_quality: {program} is not built (needs webrtc-audio-processing and the benchmarks)")
    if not os.path.isdir(args.clips):
        sys.exit(f"voice_quality: no clips at {args.clips} (Debian: pocketsphinx-testdata)")
    if args.short:
        sys.exit(subprocess.run([program, "--clips", args.clips, "--short"], check=False).returncode)
    if not shutil.which("pocketsphinx_continuous"):
        sys.exit("voice_quality: pocketsphinx_continuous is missing (Debian: pocketsphinx, pocketsphinx-en-us)")

    refs = transcripts(args.clips)
    with tempfile.TemporaryDirectory(prefix="voice-quality-") as out:
        subprocess.run([program, "--clips", args.clips, "--out", out], check=True)
        rows = []
        with open(os.path.join(out, "manifest.tsv"), encoding="utf-8") as f:
            for line in f:
                condition, clip, path = line.rstrip("\n").split("\t")
                noise, setting = condition.split("|")
                rows.append((noise, setting, clip, path))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            hyps = list(pool.map(recognise, [r[3] for r in rows]))

    errors = collections.defaultdict(int)
    total = collections.defaultdict(int)
    for (noise, setting, clip, _), hyp in zip(rows, hyps):
        errors[noise, setting] += edits(refs[clip], hyp)
        total[noise, setting] += len(refs[clip])
    noises = list(dict.fromkeys(r[0] for r in rows))
    settings = list(dict.fromkeys(r[1] for r in rows))
    print("\n### Word error rate (%), pocketsphinx en-us, "
          f"{len(refs)} clips, {sum(len(r) for r in refs.values())} words\n")
    print("| noise@SNR | " + " | ".join(settings) + " |")
    print("|---|" + "---|" * len(settings))
    for noise in noises:
        cells = [f"{100.0 * errors[noise, s] / total[noise, s]:.1f}" for s in settings]
        print(f"| {noise} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
