// Benchmark: the import queue under a flood of progress events, the Vitest
// bench frontend/src/import/queue.bench.ts run once, its medians put in the
// closing table beside the floor it measures in the same rounds (each event
// read, its slot found through an id → index map and a new slot put there),
// beside that floor with one copy of the list per frame, and beside the same
// work copying a whole queue row.
//   node import_queue.mjs [<path to kestrelmound>]   (the program is not used)
import { execFileSync } from "node:child_process";
import { join } from "node:path";

import { repoRoot as root } from "../../tests/test_support/serve_host.mjs";
import { reportFigure } from "./figures.mjs";

const frontend = join(root, "frontend");
const out = execFileSync(join(frontend, "node_modules", ".bin", "vitest"), ["bench", "--run", "src/import/queue.bench.ts"], {
  cwd: frontend,
  encoding: "utf8",
  stdio: ["ignore", "pipe", "inherit"],
  env: { ...process.env, NO_COLOR: "1", FORCE_COLOR: "0" },
});
// The bench prints its figures once, after the timed rounds; should a run
// print more, the last line is the one of the timed rounds.
const line = out.split("\n").filter((l) => l.includes("queue: median")).at(-1);
const number = (re) => {
  const m = line?.match(re);
  if (!m) throw new Error(`the queue bench printed no ${re}: ${line ?? out.slice(-2000)}`);
  return Number(m[1].replace(/,/g, ""));
};
const median = number(/median ([\d.]+) ms/);
const share = number(/cost ([\d.]+) % of a/);
const floor = number(/floor ([\d.]+) ms/);
const logOpen = number(/log unfolded ([\d.]+) ms/);
const listFloor = number(/list copy per frame ([\d.]+) ms/);
const rowFloor = number(/whole queue row ([\d.]+) ms/);
console.log(line.trim());
reportFigure({ figure: "import_queue: 10,000 progress events beside reading each, an id map and one new slot per event", unit: "ms", product: median, floor, targetRatio: 1.5 });
reportFigure({ figure: "import_queue: the same events, the review dialog's log unfolded (its lines read every frame), beside the floor", unit: "ms", product: logOpen, floor });
reportFigure({ figure: "import_queue: the same events beside that floor with one copy of the list per frame", unit: "ms", product: median, floor: listFloor });
reportFigure({ figure: "import_queue: the same events beside the same copy of a whole queue row", unit: "ms", product: median, floor: rowFloor });
reportFigure({ figure: "import_queue: a frame's 167 events, share of a 16.7 ms frame", unit: "%", product: share, targetValue: 25 });
