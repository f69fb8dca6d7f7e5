// The import queue against one long generated stream of "import-progress"
// events, compared with what the queue answered for the same stream when the
// file __snapshots__/queue.stream.txt was written: every checkpoint's rows,
// counts, flags, listener calls and log lines (read at the checkpoint, or
// from a snapshot kept since), and the whole final state. The stream mixes
// what a batch sends (runs of one stage, page starts and ends, files that
// fail, batch alerts and ends, events of another job, ids no row has) with
// stages that differ from a known one only in one letter or their length, so
// a change to how the queue tells stages apart, keeps its counts or writes
// its log shows up as a changed line here.
import { describe, expect, it } from "vitest";
import { ImportProgressRec, type ImportProgress, type JsonObject } from "../shared/records";
import { decodeLenient } from "../shared/records/decode";
import { ImportQueue, type ImportQueueBackend, type ImportQueueSnapshot, type IncrementalCandidate } from "./queue";

/** A small seeded generator (mulberry32): the same stream on every run. */
function rng(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const pick = <T>(xs: readonly T[]): T => xs[int(xs.length)];
  /** One of `xs`, each as likely as its weight. */
  const weighted = <T>(xs: readonly (readonly [T, number])[]): T => {
    let r = next() * xs.reduce((s, [, w]) => s + w, 0);
    for (const [x, w] of xs) if ((r -= w) < 0) return x;
    return xs[xs.length - 1][0];
  };
  return { next, int, pick, weighted };
}

/** A 53-bit digest of a text (cyrb53), enough to tell two states apart. */
function digest(text: string): string {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return (4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(16).padStart(14, "0");
}

// The stages a batch sends, and near misses of them: same length with one
// letter changed, a letter more or less, another case.
const ROW_STAGES = [
  ["transcribing", 40],
  ["starting", 5],
  ["ingesting", 5],
  ["extracting", 5],
  ["completed", 8],
  ["failed", 3],
  ["cancelled", 2],
  ["queued", 1],
  ["verifying", 1],
  ["done", 1],
] as const;
const NEAR_MISSES = [
  "transcribinG", "transcribinx", "Transcribing", "transcribin", "transcribings", "completeD", "complete", "completed ", "Completed",
  "faile", "failed_", "failedx", "cancelleD", "canceled", "ingestinG", "extractinG", "startinG", "starting_", "log", "",
  "error_alerT", "batch_complete", "batch_cancelleD", "batch_completed_",
];
const EVENTS = ["page_start", "page_done", "page_done", "", "render_done", "local_ocr_done", "extract_start", "page_donE"];
const MESSAGES = ["第 1 页", "转录中", "写入案件", "坏文件", "RUNNER_EXIT_3", "完成 3/4：额度已耗尽", "网络连接中断，正在重试", "已中止", "跳过：已存在"];

function fileCandidates(n: number): IncrementalCandidate[] {
  const out: IncrementalCandidate[] = [];
  for (let i = 0; i < n; i++) {
    out.push({
      path: `/case/卷${i % 3}/f${i}.pdf`,
      file_name: `f${i}.pdf`,
      size_bytes: 1000 + i,
      zone: i % 4 === 0 ? "subfolder" : "unsorted",
      folder_display: `卷${i % 3}`,
      cloud_status: i % 11 === 5 ? "cloud_only" : "local",
    });
  }
  return out;
}

/** The part of a snapshot that events and batch calls change, in one fixed order. */
function stateOf(s: ImportQueueSnapshot) {
  return {
    items: s.items.map((i) => [i.item_id, i.status, i.done_pages, i.total_pages, i.tokens, i.message, i.file.pdf_path, i.file.selected, i.file.pages]),
    running: s.running,
    cancelling: s.cancelling,
    finalizingSync: s.finalizingSync,
    activeJobId: s.activeJobId,
    summaryMessage: s.summaryMessage,
    errorMsg: s.errorMsg,
    lastIncrementalResult: s.lastIncrementalResult,
    logCount: s.logCount,
    completedCount: s.completedCount,
    failedCount: s.failedCount,
    totalTokens: s.totalTokens,
    batchPercent: s.batchPercent,
  };
}

/** Runs the whole stream and answers its record: one line per checkpoint, then the final state in full. */
async function record(): Promise<string> {
  const r = rng(20261218);
  let handler: ((p: ImportProgress) => void) | null = null;
  let jobs = 0;
  let finals = 0;
  const backend: ImportQueueBackend = {
    scanImportPaths: async () => [],
    scanIncrementalCaseFolder: async () => ({ candidates: [] }),
    finalizeIncrementalSync: async (): Promise<JsonObject> => {
      if (++finals % 3 === 0) throw "归位目录被锁定";
      return { filing_dir: "/case/归档", moved_files: finals, exported_docs: 1, needs_split_bundles: finals % 2 ? [{}] : [] };
    },
    startBatchImport: async (req) => ({ job_id: `job_${++jobs}`, case_id: req.case_id, items: [] }),
    cancelImportJob: async () => true,
    onImportProgress: async (h) => {
      handler = h;
      return () => undefined;
    },
  };
  const mutated: string[] = [];
  let pending: (() => void)[] = [];
  let clock = 1_765_000_000_000;
  let seed = 99;
  const queue = new ImportQueue({
    backend,
    dataMutated: (c) => mutated.push(c),
    schedule: (fn) => pending.push(fn),
    now: () => clock++,
    random: () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648,
  });
  queue.connect();
  await Promise.resolve();
  let heard = 0;
  queue.subscribe(() => heard++);
  const frame = () => {
    const due = pending;
    pending = [];
    for (const f of due) f();
  };
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((res) => setTimeout(res, 0));
  };

  queue.enqueueIncrementalCandidates("case_1", fileCandidates(44), "incremental", true);
  await settle();
  const lines: string[] = [];
  let sent = 0;
  let kept: { snap: ImportQueueSnapshot; at: number } | null = null;
  const checkpoint = (why: string) => {
    frame();
    const s = queue.getSnapshot();
    const state = JSON.stringify(stateOf(s));
    // Most readers only count the log's lines; some read them, now or later from a snapshot kept since.
    const how = r.int(4);
    let logs = "-";
    if (how === 0 || how === 1) logs = digest(JSON.stringify(s.logs));
    if (kept && how !== 3) {
      lines.push(`  kept snapshot of event ${kept.at}: logs ${digest(JSON.stringify(kept.snap.logs))}`);
      kept = null;
    } else if (!kept && how === 3) kept = { snap: s, at: sent };
    lines.push(
      `${why} after ${sent} events: completed ${s.completedCount} failed ${s.failedCount} tokens ${s.totalTokens} percent ${s.batchPercent} ` +
        `logCount ${s.logCount} running ${s.running} heard ${heard} mutated ${mutated.length} state ${digest(state)} logs ${logs}`,
    );
  };

  const ids = () => queue.getSnapshot().items.map((i) => i.item_id);
  // Every event is decoded from its own JSON text, as the page's client does.
  const emit = (e: Partial<ImportProgress>) => {
    const full = { job_id: "", item_id: "", item_index: 0, item_total: 44, case_id: "", file_name: "", stage: "", event: "", page: null, total: null, elapsed_ms: null, total_tokens: null, message: null, ...e };
    handler!(decodeLenient(ImportProgressRec, JSON.parse(JSON.stringify(full))));
    sent++;
  };
  let job = "";
  /** One run of events of one stage, as a batch sends them. */
  const run = () => {
    const kind = r.weighted([["row", 90], ["near", 6], ["alert", 2], ["end", 1], ["other job", 1]] as const);
    const stage =
      kind === "row" ? r.weighted(ROW_STAGES) : kind === "near" ? r.pick(NEAR_MISSES) : kind === "alert" ? "error_alert" : kind === "end" ? r.pick(["batch_completed", "batch_cancelled"]) : r.weighted(ROW_STAGES);
    const length = kind === "end" || kind === "alert" ? 1 : 1 + r.int(kind === "row" ? 30 : 4);
    const rows = ids();
    for (let n = 0; n < length; n++) {
      const which = r.next();
      emit({
        job_id: kind === "other job" ? "job_old" : job,
        item_id: which < 0.85 && rows.length ? r.pick(rows) : which < 0.9 ? "qi_x_zzzzz" : "",
        stage,
        event: r.pick(EVENTS),
        total: r.next() < 0.4 ? null : r.int(21),
        total_tokens: r.next() < 0.5 ? null : r.int(5000),
        message: r.next() < 0.2 ? null : r.next() < 0.12 ? "" : r.pick(MESSAGES),
        file_name: r.next() < 0.5 ? "" : `f${r.int(44)}.pdf`,
        case_id: r.next() < 0.3 ? "" : "case_1",
      });
    }
  };
  const stream = async (events: number) => {
    const end = sent + events;
    let next = sent + 1 + r.int(150);
    while (sent < end) {
      run();
      if (sent >= next) {
        checkpoint("frame");
        await settle();
        next = sent + 1 + r.int(150);
      }
    }
    checkpoint("phase end");
  };

  // Events before the batch's job id is known are taken whatever their job.
  await stream(60);
  const started = queue.startBatch("case_1");
  await started;
  job = "job_1";
  checkpoint("batch 1 started");
  await stream(1400);
  queue.updateItemPages(ids()[3], "1-2");
  queue.removeItem(ids()[7]);
  checkpoint("a row changed and one removed");
  await stream(900);
  emit({ job_id: job, stage: "batch_completed", message: "完成 30/43", case_id: "case_1" });
  await settle();
  checkpoint("batch 1 ended");
  await queue.retryFailed("case_1");
  job = `job_${jobs}`;
  checkpoint("retry started");
  await stream(1500);
  emit({ job_id: job, stage: "batch_completed", message: "完成 3/4：额度已耗尽", case_id: "case_1" });
  await settle();
  checkpoint("retry ended");
  // A new list starts a new log, and so does clearing the list.
  queue.enqueueIncrementalCandidates("case_1", fileCandidates(12), "incremental", true);
  checkpoint("a new list");
  await stream(400);
  queue.clearQueue();
  checkpoint("the list cleared");
  await stream(30);

  const s = queue.getSnapshot();
  const final = { ...stateOf(s), logs: s.logs, mutated: mutated.length, heard };
  return `${lines.join("\n")}\n\nfinal state:\n${JSON.stringify(final, null, 1)}\n`;
}

describe("ImportQueue: a long generated event stream", () => {
  it("ends every checkpoint and the stream in the recorded state", async () => {
    const text = await record();
    // The stream reaches what it is meant to: rows of each kind, batch ends, a full log.
    expect(text).toMatch(/completed [1-9]\d* failed [1-9]/);
    expect(text).toContain("logCount 151");
    await expect(text).toMatchFileSnapshot("__snapshots__/queue.stream.txt");
  });

  it("records the same stream the same way twice", async () => {
    expect(await record()).toBe(await record());
  });
});
