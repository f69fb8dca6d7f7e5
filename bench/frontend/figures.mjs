// The browser benchmarks' side of bench/figures.h: one figure appended to
// the file `make bench` names in KM_BENCH_FIGURES, in the same tab-separated
// form, so scripts/bench_table.py prints it with every other figure.
import { appendFileSync } from "node:fs";

export function reportFigure({ figure, unit, product, floor = null, targetRatio = null, targetValue = null }) {
  const path = process.env.KM_BENCH_FIGURES;
  if (!path) return;
  const ratio = floor !== null && floor > 0 ? product / floor : null;
  let target = "-";
  let met = "-";
  if (targetRatio !== null && ratio !== null) {
    target = `<= ${targetRatio}x`;
    met = ratio <= targetRatio ? "yes" : "NO";
  } else if (targetValue !== null) {
    target = `<= ${targetValue} ${unit}`;
    met = product <= targetValue ? "yes" : "NO";
  }
  const clean = figure.replace(/[\t\n]/g, " ");
  const cells = [clean, unit, product.toPrecision(4), floor === null ? "-" : String(floor), ratio === null ? "-" : String(ratio), target, met];
  appendFileSync(path, cells.join("\t") + "\n");
}
