#!/usr/bin/env bash
# Runs every benchmark binary the build produced, then prints every figure of
# the run as one table (figure, product, floor, ratio, target, met).
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# The benchmarks append their figures here (bench/figures.h).
export KM_BENCH_FIGURES="$out/figures.tsv"
: > "$KM_BENCH_FIGURES"
# Each benchmark runs in the tests' throw-away world (its own HOME, XDG
# folders, D-Bus session and keyring): the programs it starts never touch the
# user's files or keyring. The benchmarks that show a window start their own
# display.
world=(bash "$root/tests/test_support/isolated_session.sh")
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  echo "== $name"
  # A benchmark that fails still leaves the others and the table to run.
  # Its line in the table says so too.
  status=0
  "${world[@]}" "$b" --benchmark_min_time=0.2 --benchmark_out="$out/$name.json" --benchmark_out_format=json ||
    status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name failed ($status)"
    printf '%s: the program failed (exit %d)\t-\t-\t-\t-\t-\tfailed\n' "$name" "$status" >> "$KM_BENCH_FIGURES"
  fi
done
# Browser measurements: each bench/frontend/*.mjs drives the built program in
# Debian's Chromium and prints its figures beside its target.
for s in "$root"/bench/frontend/*.mjs; do
  [ -x "$build/kestrelmound" ] || break
  echo "== $(basename "$s" .mjs)"
  "${world[@]}" node "$s" "$build/kestrelmound" || echo "$(basename "$s") failed ($?)"
done
# The run's figures stay beside the build for a later look at a row.
cp "$KM_BENCH_FIGURES" "$build/bench-figures.tsv"
/usr/bin/python3 "$root/scripts/bench_table.py" "$KM_BENCH_FIGURES" "$out"
