// The filing list after one folder override: 2,000 documents and 60 version
// groups, the effective folders and the folder cards recomputed as the view
// does on every override. Run with
//   npx vitest bench --run src/organize/folders.bench.ts
// It prints the median cost of one recomputation beside the floor measured in
// the same run (one pass over the items into a map). Target: at most 10 ms.
import { bench, describe } from "vitest";
import { effectiveFolders, folderCards, type VersionChoice } from "./logic";

const N = 2000;
const keys = ["00", "01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12", "13", "97"];
const folders = keys.map((key) => ({ key, display: `${key}_文件夹` }));
const items = Array.from({ length: N }, (_, i) => ({ doc_id: `doc_${i}`, doc_title: `文书${i}`, target_key: keys[i % 14] }));
const groups = Array.from({ length: 60 }, (_, g) => ({
  group_id: `v${g}`, docs: [`doc_${g * 30}`, `doc_${g * 30 + 1}`, `doc_${g * 30 + 2}`], suggested_target_key: "04", old_target_key: "12",
}));
const choices: Record<string, VersionChoice> = Object.fromEntries(groups.map((g) => [g.group_id, { choice: "latest" as const, latest_doc_id: g.docs[1] }]));
const overrides: Record<string, string> = {};
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;
const floorTimes: number[] = [];
const times: number[] = [];
let n = 0;

describe("filing list, 2,000 documents and 60 version groups, one override", () => {
  bench("floor: one pass over the items into a map", () => {
    const t0 = performance.now();
    const m = new Map<string, string>();
    for (const it of items) m.set(it.doc_id, overrides[it.doc_id] ?? it.target_key);
    floorTimes.push(performance.now() - t0);
  }, { iterations: 200 });
  bench("effective folders and folder cards", () => {
    overrides[`doc_${(n++ * 7) % N}`] = keys[n % 14];
    const t0 = performance.now();
    folderCards(folders, items, effectiveFolders(items, groups, choices, overrides));
    times.push(performance.now() - t0);
  }, {
    iterations: 200,
    teardown: () => {
      if (!times.length) return;
      const m = median(times);
      const floor = median(floorTimes);
      console.log(`filing list: median ${m.toFixed(3)} ms per override (target ≤ 10 ms); floor ${floor.toFixed(3)} ms, ratio ${(m / floor).toFixed(2)}`);
    },
  });
});
