#!/usr/bin/env bash
# Runs every benchmark binary the build produced.
set -euo pipefail
build="${1:-build}"
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
# Browser measurements: each bench/frontend/*.mjs drives the built program in
# Debian's Chromium and prints its figures beside its target.
root="$(cd "$(dirname "$0")/.." && pwd)"
for s in "$root"/bench/frontend/*.mjs; do
  [ -x "$build/kestrelmound" ] || break
  echo "== $(basename "$s" .mjs)"
  node "$s" "$build/kestrelmound"
done
