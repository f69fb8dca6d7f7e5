// The case switcher under typing: 500 cases in 40 groups, each keystroke of a
// filter recomputing the known groups and the sections, as the drop-down
// does on every render. Run with
//   npx vitest bench --run src/cases/switcher.bench.ts
// It prints the median cost of one keystroke beside the floor measured in the
// same run (a bare lower-cased `includes` over name, number and group of the
// 500 cases, no grouping). Target: at most 1 ms per keystroke.
import { bench, describe } from "vitest";
import { knownGroups, switcherLayout } from "./switcher";

const CASES = 500;
const GROUPS = 40;
const groups = Array.from({ length: GROUPS }, (_, g) => `分组${g} 常年顾问`);
const cases = Array.from({ length: CASES }, (_, i) => ({
  id: `case_${i}`,
  name: `张${i}诉某某科技有限公司建设工程施工合同纠纷`,
  case_number: i % 3 ? `（2026）沪01民初${1000 + i}号` : null,
  group_name: i % 7 === 0 ? "" : groups[i % GROUPS],
}));
// What a lawyer types, one keystroke at a time, then clears.
const typed = ["沪", "沪0", "沪01", "沪01民", "沪01民初", "沪01民初12", "分组3", "科技", "zzz", ""];
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;

const floorTimes: number[] = [];
const times: number[] = [];

describe("case switcher, 500 cases in 40 groups, one keystroke", () => {
  bench(
    "floor: lower-cased includes over name, number and group",
    () => {
      const t0 = performance.now();
      for (const f of typed) {
        const needle = f.trim().toLowerCase();
        cases.filter((c) => [c.name, c.case_number ?? "", c.group_name].some((v) => v.toLowerCase().includes(needle)));
      }
      floorTimes.push((performance.now() - t0) / typed.length);
    },
    { iterations: 200 },
  );
  bench(
    "known groups and sections per keystroke",
    () => {
      const t0 = performance.now();
      for (const f of typed) switcherLayout(cases, knownGroups(groups, cases), f, { [groups[3]]: true });
      times.push((performance.now() - t0) / typed.length);
    },
    {
      iterations: 200,
      teardown: () => {
        if (!times.length) return;
        const m = median(times);
        const floor = median(floorTimes);
        console.log(`switcher: median ${(m * 1000).toFixed(0)} µs per keystroke (target ≤ 1000 µs); floor ${(floor * 1000).toFixed(0)} µs, ratio ${(m / floor).toFixed(2)}`);
      },
    },
  );
});
