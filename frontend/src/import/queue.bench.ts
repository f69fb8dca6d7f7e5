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

// The events are built once and shared by every round: in the page each
// event is fresh and short-lived, whereas 10,000 of them built per round
// would sit live in the young heap and their copying would be timed as the
// queue's. Item ids come from a fixed clock and random source, so every
// round's queue issues the same ids the shared events name.
let sharedEvents: ImportProgress[] = [];

function batch(): { queue: ImportQueue; events: ImportProgress[]; frames: () => number } {
  const backend = {
    scanImportPaths: async () => [],
    scanIncrementalCaseFolder: async () => ({}),
    finalizeIncrementalSync: async () => ({}),
    startBatchImport: async () => ({ job_id: "job_b", case_id: "case_b", items: [] }),
    cancelImportJob: async () => true,
    onImportProgress: async () => () => undefined,
  } as ImportQueueBackend;
  let pending: (() => void) | null = null;
  let frames = 0;
  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const queue = new ImportQueue({ backend, dataMutated: () => undefined, schedule: (fn) => (pending = fn), now: () => 0, random });
  queue.connect();
  const candidates: IncrementalCandidate[] = [];
  for (let i = 0; i < ITEMS; i++) candidates.push({ path: `/case/f${i}.pdf`, file_name: `f${i}.pdf`, size_bytes: 1000 + i });
  queue.enqueueIncrementalCandidates("case_b", candidates, "incremental", true);
  // A listener that reads the snapshot, as a render would.
  queue.subscribe(() => {
    frames++;
    queue.getSnapshot();
  });
  const ids = queue.getSnapshot().items.map((i) => i.item_id);
  if (!sharedEvents.length) {
    const base = { job_id: "job_b", item_index: 0, item_total: ITEMS, case_id: "", file_name: "", page: null, elapsed_ms: null, message: "第 1 页" };
    for (let n = 0; n < EVENTS - 1; n++) {
      const item = ids[n % ITEMS];
      const phase = Math.floor(n / ITEMS);
      const stage = phase === 19 ? "completed" : "transcribing";
      sharedEvents.push({ ...base, item_id: item, stage, event: phase % 2 ? "page_done" : "page_start", total: 10, total_tokens: phase * 100 });
    }
    sharedEvents.push({ ...base, item_id: "", stage: "batch_completed", event: "", total: null, total_tokens: null, message: "完成" });
  }
  const events = sharedEvents;
  if (events[0].item_id !== ids[0]) throw new Error("the queue issued other ids than the shared events name");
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
    // The last row's final event is the batch end's place: 499 rows completed.
    if (queue.getSnapshot().completedCount !== ITEMS - 1) throw new Error("the events did not complete the rows");
  };
  return { queue, events, frames: () => (run(), frames) };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;

// The floor: an id → index map and one copied slot per event. `row` is the
// slot's other fields: none for the floor the target is set against, the
// queue row's seventeen others for the same copy at the row's real size.
function floorRun(row: Record<string, unknown>): number {
  const items = Array.from({ length: ITEMS }, (_, i) => ({ item_id: `qi_${i}`, ...row, status: "queued", done_pages: 0, total_pages: 0, tokens: 0, message: "" }));
  const index = new Map(items.map((it, i) => [it.item_id, i]));
  const t0 = performance.now();
  for (let n = 0; n < EVENTS; n++) {
    const at = index.get(`qi_${n % ITEMS}`)!;
    const old = items[at];
    items[at] = { ...old, status: "transcribing", done_pages: old.done_pages + 1, total_pages: 10, tokens: n, message: "第 1 页" };
  }
  return performance.now() - t0;
}

const QUEUE_ROW = {
  pdf_path: "/case/f.pdf", file_name: "f.pdf", size_bytes: 1000, sha256: null, zip_source: null, cloud_status: "local", cloud_stub_path: null,
  ext: "pdf", selected: true, pages: "", incremental: true, zone: null, folder_display: null, submitting_party: null, party_reason: null,
  material_role: null, pinned_folder_key: null,
};

describe("import queue, 10,000 progress events over 500 files", () => {
  // Product and floor interleaved, one pair per iteration, so load on the
  // machine weighs on both alike.
  const times: number[] = [];
  const floorTimes: number[] = [];
  const rowFloorTimes: number[] = [];
  let frames = 0;
  bench(
    "apply every event, one snapshot read per frame, beside the floor (an id → index map and one copied slot per event)",
    () => {
      const b = batch();
      floorTimes.push(floorRun({}));
      rowFloorTimes.push(floorRun(QUEUE_ROW));
      const t0 = performance.now();
      frames = b.frames();
      times.push(performance.now() - t0);
    },
    {
      iterations: 60,
      warmupIterations: 5,
      teardown: () => {
        if (!times.length) return;
        const m = median(times);
        const floor = median(floorTimes);
        const rowFloor = median(rowFloorTimes);
        const perFrame = (m / EVENTS) * 167;
        console.log(
          `queue: median ${m.toFixed(1)} ms for ${EVENTS} events = ${Math.round(EVENTS / (m / 1000)).toLocaleString("en")} events/s; ` +
            `${frames} listener calls; a frame's 167 events cost ${((perFrame / FRAME_MS) * 100).toFixed(1)} % of a ${FRAME_MS.toFixed(1)} ms frame (target ≤ 25 %)` +
            `; floor ${floor.toFixed(1)} ms, ratio ${(m / floor).toFixed(2)} (target ≤ 1.5)` +
            `; the same copy of a whole queue row ${rowFloor.toFixed(1)} ms, ratio ${(m / rowFloor).toFixed(2)}`,
        );
      },
    },
  );
});
