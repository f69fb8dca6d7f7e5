// The import queue under a flood of progress events: 10,000 "import-progress"
// events over a 500-file batch (page starts, page ends, stage changes and a
// batch end), applied to one queue whose listener runs once per scheduled
// frame, as the review dialog does. Run with
//   npx vitest bench --run src/import/queue.bench.ts
// It prints events per second, the share of one 16.7 ms frame that a
// frame's worth of events (at 10,000 per second, 167 events) costs, and the
// ratio to the floor measured beside it in the same run: the bare work of an
// id → index map and one copied slot per event, with no queue around it.
// Targets: a frame's worth of events costs at most a quarter of the frame
// (the rest is the dialog's render), one listener call per frame, and within
// 1.5 × the floor.
import { bench, describe } from "vitest";
import type { ImportProgress } from "../shared/records";
import { ImportQueue, type ImportQueueBackend, type IncrementalCandidate } from "./queue";

const ITEMS = 500;
const EVENTS = 10_000;
const FRAME_MS = 1000 / 60;

function batch(): { queue: ImportQueue; events: ImportProgress[]; frames: () => number } {
  let handler: ((p: ImportProgress) => void) | null = null;
  const backend = {
    scanImportPaths: async () => [],
    scanIncrementalCaseFolder: async () => ({}),
    finalizeIncrementalSync: async () => ({}),
    startBatchImport: async () => ({ job_id: "job_b", case_id: "case_b", items: [] }),
    cancelImportJob: async () => true,
    onImportProgress: async (h: (p: ImportProgress) => void) => ((handler = h), () => undefined),
  } as ImportQueueBackend;
  let pending: (() => void) | null = null;
  let frames = 0;
  const queue = new ImportQueue({ backend, dataMutated: () => undefined, schedule: (fn) => (pending = fn) });
  queue.connect();
  void handler;
  const candidates: IncrementalCandidate[] = [];
  for (let i = 0; i < ITEMS; i++) candidates.push({ path: `/case/f${i}.pdf`, file_name: `f${i}.pdf`, size_bytes: 1000 + i });
  queue.enqueueIncrementalCandidates("case_b", candidates, "incremental", true);
  // A listener that reads the snapshot, as a render would.
  queue.subscribe(() => {
    frames++;
    queue.getSnapshot();
  });
  const ids = queue.getSnapshot().items.map((i) => i.item_id);
  const events: ImportProgress[] = [];
  const base = { job_id: "job_b", item_index: 0, item_total: ITEMS, case_id: "", file_name: "", page: null, elapsed_ms: null, message: "第 1 页" };
  for (let n = 0; n < EVENTS - 1; n++) {
    const item = ids[n % ITEMS];
    const phase = Math.floor(n / ITEMS);
    const stage = phase === 19 ? "completed" : "transcribing";
    events.push({ ...base, item_id: item, stage, event: phase % 2 ? "page_done" : "page_start", total: 10, total_tokens: phase * 100 });
  }
  events.push({ ...base, item_id: "", stage: "batch_completed", event: "", total: null, total_tokens: null, message: "完成" });
  // Frames pass every 167 events (10,000 events a second at 60 frames a second).
  const run = () => {
    for (let n = 0; n < events.length; n++) {
      queue.handleProgress(events[n]);
      if (n % 167 === 166 && pending) {
        const f = pending;
        pending = null;
        f();
      }
    }
    if (pending) {
      const f = pending;
      pending = null;
      f();
    }
  };
  return { queue, events, frames: () => (run(), frames) };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;
const floorTimes: number[] = [];

function floorRun(): void {
  const items = Array.from({ length: ITEMS }, (_, i) => ({ item_id: `qi_${i}`, status: "queued", done_pages: 0, total_pages: 0, tokens: 0, message: "" }));
  const index = new Map(items.map((it, i) => [it.item_id, i]));
  const t0 = performance.now();
  for (let n = 0; n < EVENTS; n++) {
    const at = index.get(`qi_${n % ITEMS}`)!;
    const old = items[at];
    items[at] = { ...old, status: "transcribing", done_pages: old.done_pages + 1, total_pages: 10, tokens: n, message: "第 1 页" };
  }
  floorTimes.push(performance.now() - t0);
}

describe("import queue, 10,000 progress events over 500 files", () => {
  bench("floor: id → index map and one copied slot per event", floorRun, { iterations: 20 });
  const times: number[] = [];
  let frames = 0;
  bench(
    "apply every event, one snapshot read per frame",
    () => {
      const b = batch();
      const t0 = performance.now();
      frames = b.frames();
      times.push(performance.now() - t0);
    },
    {
      iterations: 20,
      teardown: () => {
        if (!times.length) return;
        const m = median(times);
        const floor = median(floorTimes);
        const perFrame = (m / EVENTS) * 167;
        console.log(
          `queue: median ${m.toFixed(1)} ms for ${EVENTS} events = ${Math.round(EVENTS / (m / 1000)).toLocaleString("en")} events/s; ` +
            `${frames} listener calls; a frame's 167 events cost ${((perFrame / FRAME_MS) * 100).toFixed(1)} % of a ${FRAME_MS.toFixed(1)} ms frame (target ≤ 25 %)` +
            `; floor ${floor.toFixed(1)} ms, ratio ${(m / floor).toFixed(2)} (target ≤ 1.5)`,
        );
      },
    },
  );
});
