// The import queue under a flood of progress events: 10,000 "import-progress"
// events over a 500-file batch (page starts, page ends, stage changes and a
// batch end), applied to one queue whose listener runs once per scheduled
// frame and reads what the review dialog's render reads. Run with
//   npx vitest bench --run src/import/queue.bench.ts
// It prints events per second, the share of one 16.7 ms frame that a
// frame's worth of events (at 10,000 per second, 167 events) costs, and the
// ratio to the floor measured beside it in the same run: the bare work of
// reading each event, finding its slot through an id → index map and putting
// a new 6-field slot there, with no queue around it. Beside it: the queue
// read with the dialog's log unfolded (every line read each frame), and the
// floor with the one copy of the list per frame a React reader needs, or with
// a copy of a whole 23-field row per event.
// Targets: a frame's worth of events costs at most a quarter of the frame
// (the rest is the dialog's render), one listener call per frame, and within
// 1.5 × the floor.
import { bench, describe } from "vitest";
import { ImportProgressRec, type ImportProgress } from "../shared/records";
import { decodeLenient } from "../shared/records/decode";
import { ImportQueue, type ImportQueueBackend, type IncrementalCandidate } from "./queue";

const ITEMS = 500;
const EVENTS = 10_000;
const FRAME_MS = 1000 / 60;

// The events are built once and shared by every round: in the page each
// event is fresh and short-lived, whereas 10,000 of them built per round
// would sit live in the young heap and their copying would be timed as the
// queue's. Each is decoded from its JSON text as the page's client decodes
// the host's events: objects made by spreading a shared base instead cost V8
// about half a microsecond an event to read, which measured the benchmark's
// own events rather than the queue. Item ids come from a fixed clock and random
// source, so every round's queue issues the same ids the shared events name.
let sharedEvents: ImportProgress[] = [];
const asReceived = (e: object): ImportProgress => decodeLenient(ImportProgressRec, JSON.parse(JSON.stringify(e)));

function batch(logOpen: boolean): { queue: ImportQueue; ids: string[]; frames: () => number } {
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
  // A listener that reads the snapshot as the review dialog's render does:
  // the rows, the counts and how many log lines there are, and with its log
  // unfolded (`logOpen`) the lines themselves.
  let read = 0;
  queue.subscribe(() => {
    frames++;
    const s = queue.getSnapshot();
    read += s.items.length + s.completedCount + s.failedCount + s.batchPercent + (logOpen ? s.logs.length : s.logCount);
  });
  const ids = queue.getSnapshot().items.map((i) => i.item_id);
  if (!sharedEvents.length) {
    const base = { job_id: "job_b", item_index: 0, item_total: ITEMS, case_id: "", file_name: "", page: null, elapsed_ms: null, message: "第 1 页" };
    for (let n = 0; n < EVENTS - 1; n++) {
      const item = ids[n % ITEMS];
      const phase = Math.floor(n / ITEMS);
      const stage = phase === 19 ? "completed" : "transcribing";
      sharedEvents.push(asReceived({ ...base, item_id: item, stage, event: phase % 2 ? "page_done" : "page_start", total: 10, total_tokens: phase * 100 }));
    }
    sharedEvents.push(asReceived({ ...base, item_id: "", stage: "batch_completed", event: "", total: null, total_tokens: null, message: "完成" }));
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
  return { queue, ids, frames: () => (run(), read > 0 ? frames : 0) };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;

// The floor: each event read, its slot found through an id → index map and a
// new slot with the event's values put there, written as a literal (a spread
// that overrides fields takes V8's slow path, ~1 µs a copy). `kind` adds what
// the queue's readers need beside it: "list" one copy of the list per frame
// (a React reader sees a changed list only as a new array), "row" a copy of a
// whole 23-field queue row per event instead of the 6-field slot.
type FloorKind = "bare" | "list" | "row";
type Slot = { item_id: string; status: string; done_pages: number; total_pages: number; tokens: number; message: string };
type Row = Slot & typeof QUEUE_ROW;

const QUEUE_ROW = {
  pdf_path: "/case/f.pdf", file_name: "f.pdf", size_bytes: 1000, sha256: null as string | null, zip_source: null as string | null, cloud_status: "local",
  cloud_stub_path: null as string | null, ext: "pdf", selected: true, pages: "", incremental: true, zone: null as string | null,
  folder_display: null as string | null, submitting_party: null as string | null, party_reason: null as string | null,
  material_role: null as string | null, pinned_folder_key: null as string | null,
};

function wholeRow(o: Row, status: string, done_pages: number, total_pages: number, tokens: number, message: string): Row {
  return {
    item_id: o.item_id, pdf_path: o.pdf_path, file_name: o.file_name, size_bytes: o.size_bytes, sha256: o.sha256, zip_source: o.zip_source,
    cloud_status: o.cloud_status, cloud_stub_path: o.cloud_stub_path, ext: o.ext, selected: o.selected, pages: o.pages,
    status, done_pages, total_pages, tokens, message,
    incremental: o.incremental, zone: o.zone, folder_display: o.folder_display, submitting_party: o.submitting_party,
    party_reason: o.party_reason, material_role: o.material_role, pinned_folder_key: o.pinned_folder_key,
  };
}

// `ids` are the ids a queue issued: like the queue's, the floor's keys are
// other strings than the ones an event brings.
function floorRun(kind: FloorKind, ids: string[]): number {
  const events = sharedEvents;
  const items = ids.map((id) => wholeRow({ item_id: id, ...QUEUE_ROW } as Row, "queued", 0, 0, 0, ""));
  const slots: Slot[] = items.map((r) => ({ item_id: r.item_id, status: r.status, done_pages: 0, total_pages: 0, tokens: 0, message: "" }));
  const index = new Map(items.map((it, i) => [it.item_id, i]));
  let lists = 0;
  const t0 = performance.now();
  for (let n = 0; n < events.length; n++) {
    const p = events[n];
    const at = index.get(p.item_id);
    if (at === undefined) continue;
    if (kind === "row") {
      const old = items[at];
      items[at] = wholeRow(old, p.stage, p.event === "page_done" ? old.done_pages + 1 : old.done_pages, p.total ?? old.total_pages, p.total_tokens ?? old.tokens, p.message ?? "");
      continue;
    }
    const old = slots[at];
    slots[at] = { item_id: old.item_id, status: p.stage, done_pages: p.event === "page_done" ? old.done_pages + 1 : old.done_pages, total_pages: p.total ?? old.total_pages, tokens: p.total_tokens ?? old.tokens, message: p.message ?? "" };
    if (kind === "list" && n % 167 === 166) lists += slots.slice().length;
  }
  const ms = performance.now() - t0;
  if (kind === "list" && lists === 0) throw new Error("the floor copied no list");
  return ms;
}

describe("import queue, 10,000 progress events over 500 files", () => {
  // Product and floor interleaved, one pair per iteration, so load on the
  // machine weighs on both alike.
  const times: number[] = [];
  const logOpenTimes: number[] = [];
  const floorTimes: number[] = [];
  const listFloorTimes: number[] = [];
  const rowFloorTimes: number[] = [];
  let frames = 0;
  bench(
    "apply every event, one snapshot read per frame, beside the floor (an id → index map and one copied slot per event)",
    () => {
      const b = batch(false);
      const open = batch(true);
      floorTimes.push(floorRun("bare", b.ids));
      listFloorTimes.push(floorRun("list", b.ids));
      rowFloorTimes.push(floorRun("row", b.ids));
      const t0 = performance.now();
      frames = b.frames();
      times.push(performance.now() - t0);
      const t1 = performance.now();
      open.frames();
      logOpenTimes.push(performance.now() - t1);
    },
    {
      // Many short rounds: one round is about a millisecond, so a median of
      // 60 still moved with the machine's other work. The warm-up rounds are
      // dropped before the timed ones and the figures are printed once, after
      // them: the warm-up's own print, read first, had stood for the whole
      // run, and its rounds are the ones where V8 still compiles, deoptimises
      // and compiles again (the floor too: its "bare", "list" and "row" calls
      // share one function), so a tier change fell into the median of either
      // side by chance. 50 warm-up rounds let both settle.
      iterations: 200,
      warmupIterations: 50,
      setup: (_task, mode) => {
        if (mode !== "run") return;
        for (const xs of [times, logOpenTimes, floorTimes, listFloorTimes, rowFloorTimes]) xs.length = 0;
      },
      teardown: (_task, mode) => {
        if (mode !== "run" || !times.length) return;
        const m = median(times);
        const logOpen = median(logOpenTimes);
        const floor = median(floorTimes);
        const listFloor = median(listFloorTimes);
        const rowFloor = median(rowFloorTimes);
        const perFrame = (m / EVENTS) * 167;
        console.log(
          `queue: median ${m.toFixed(3)} ms for ${EVENTS} events = ${Math.round(EVENTS / (m / 1000)).toLocaleString("en")} events/s; ` +
            `${frames} listener calls; a frame's 167 events cost ${((perFrame / FRAME_MS) * 100).toFixed(1)} % of a ${FRAME_MS.toFixed(1)} ms frame (target ≤ 25 %)` +
            `; floor ${floor.toFixed(3)} ms, ratio ${(m / floor).toFixed(2)} (target ≤ 1.5)` +
            `; with the log unfolded ${logOpen.toFixed(3)} ms, ratio ${(logOpen / floor).toFixed(2)}` +
            `; with a list copy per frame ${listFloor.toFixed(3)} ms, ratio ${(m / listFloor).toFixed(2)}` +
            `; the same copy of a whole queue row ${rowFloor.toFixed(3)} ms, ratio ${(m / rowFloor).toFixed(2)}`,
        );
      },
    },
  );
});
