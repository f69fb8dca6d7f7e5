#!/usr/bin/python3
"""Prints every figure of a `make bench` run as one table.

Reads the figures file the benchmarks append to (bench/figures.h, one
tab-separated line per figure: figure, unit, product, floor, ratio, target,
met; "failed" in met for a figure that could not be measured), the Browser
benchmarks' lines in the same form, and the Google Benchmark JSON files of
the run for the benchmarks that report no figure of their own (their times,
without a floor).
Usage: bench_table.py FIGURES_FILE GBENCH_JSON_DIR
"""
import json
import os
import sys


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}"


def main():
    figures_path, json_dir = sys.argv[1], sys.argv[2]
    rows = []
    reported = set()
    if os.path.exists(figures_path):
        with open(figures_path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) != 7:
                    continue
                name, unit, product, floor, ratio, target, met = parts
                rows.append((name, "-" if product == "-" else f"{fmt(number(product))} {unit}",
                             "-" if floor == "-" else f"{fmt(number(floor))} {unit}",
                             "-" if ratio == "-" else f"{fmt(number(ratio))}x", target, met))
                reported.add(name.split(":", 1)[0])
    for file in sorted(os.listdir(json_dir)) if os.path.isdir(json_dir) else []:
        if not file.endswith(".json"):
            continue
        program = file[:-5]
        if program in reported:
            continue
        try:
            with open(os.path.join(json_dir, file), encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or "real_time" not in b:
                continue
            rows.append((f"{program}: {b['name']}", f"{fmt(b['real_time'])} {b.get('time_unit', '')}",
                         "-", "-", "-", "-"))
    head = ("figure", "product", "floor", "ratio", "target", "met")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    print("\n== all figures")
    for r in [head] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    missed = sum(1 for r in rows if r[5] == "NO")
    failed = sum(1 for r in rows if r[5] == "failed")
    print(f"\n{len(rows)} figures, {missed} outside their target, {failed} not measured (failed)")


if __name__ == "__main__":
    main()
