// The redaction map's filter under typing: 20,000 rules, each keystroke
// filtering them by category and text as the table does on every render.
// Run with
//   npx vitest bench --run src/redaction/filter.bench.ts
// It prints the median cost of one keystroke beside the floor measured in the
// same run (a bare `Array.filter` over the three lower-cased fields).
// Target: at most 10 ms per keystroke.
import { bench, describe } from "vitest";
import type { RedactionEntry } from "../shared/records";
import { filterEntries, REDACTION_CATEGORIES } from "./logic";

const N = 20000;
const entries: RedactionEntry[] = Array.from({ length: N }, (_, i) => ({
  id: `red_${i}`, case_id: "case_1", category: REDACTION_CATEGORIES[i % REDACTION_CATEGORIES.length], original_text: `张${i}某某科技有限公司`,
  aliases: [`小张${i}`, `Zhang${i}`], token: `[人物_${i.toString(36).toUpperCase().padStart(4, "0")}]`, enabled: i % 3 !== 0, source: "auto", hit_count: i % 17,
}));
const typed = ["张", "张1", "张12", "张123", "zhang", "[人物_", "小张9", "科技", "zzz", ""];
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;
const floorTimes: number[] = [];
const times: number[] = [];

describe("redaction map, 20,000 rules, one keystroke", () => {
  bench("floor: Array.filter over the three lower-cased fields", () => {
    const t0 = performance.now();
    for (const f of typed) {
      const q = f.toLowerCase();
      entries.filter((e) => e.original_text.toLowerCase().includes(q) || e.token.toLowerCase().includes(q) || e.aliases.some((a) => a.toLowerCase().includes(q)));
    }
    floorTimes.push((performance.now() - t0) / typed.length);
  }, { iterations: 30 });
  bench("filterEntries with a category and the text", () => {
    const t0 = performance.now();
    for (const [i, f] of typed.entries()) filterEntries(entries, i % 2 ? "all" : "person", f);
    times.push((performance.now() - t0) / typed.length);
  }, {
    iterations: 30,
    teardown: () => {
      if (!times.length) return;
      const m = median(times);
      const floor = median(floorTimes);
      console.log(`redaction filter: median ${m.toFixed(2)} ms per keystroke (target ≤ 10 ms); floor ${floor.toFixed(2)} ms, ratio ${(m / floor).toFixed(2)}`);
    },
  });
});
