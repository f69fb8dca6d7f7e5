// The import queue against scripted back-end answers and "import-progress"
// sequences: scan generations, batch sets, the job filter, progress maths,
// batch ends with and without the incremental filing, and the log cap.
import { describe, expect, it } from "vitest";
import type { BatchImportRequest, ImportProgress, JsonObject, ScannedImportFile } from "../shared/records";
import { ImportQueue, itemExt, itemProgressPercent, LOG_CAP, type ImportQueueBackend, type IncrementalCandidate } from "./queue";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const file = (path: string, extra: Partial<ScannedImportFile> = {}): ScannedImportFile => ({
  path,
  file_name: path.split("/").pop()!,
  ext: "",
  size_bytes: 10,
  sha256: "h_" + path,
  zip_source: null,
  cloud_status: "local",
  cloud_stub_path: null,
  ...extra,
});
const cand = (path: string, extra: IncrementalCandidate = {}): IncrementalCandidate => ({ path, file_name: path.split("/").pop(), zone: "unsorted", folder_display: "根目录", ...extra });

function setup(over: Partial<ImportQueueBackend> = {}) {
  const mutated: string[] = [];
  const requests: BatchImportRequest[] = [];
  let handler: ((p: ImportProgress) => void) | null = null;
  let jobs = 0;
  const backend: ImportQueueBackend = {
    scanImportPaths: async (paths) => paths.map((p) => file(p)),
    scanIncrementalCaseFolder: async () => ({ candidates: [] }),
    finalizeIncrementalSync: async () => ({ filing_dir: "" }),
    startBatchImport: async (req) => {
      requests.push(req);
      return { job_id: `job_${++jobs}`, case_id: req.case_id, items: [] };
    },
    cancelImportJob: async () => true,
    onImportProgress: async (h) => {
      handler = h;
      return () => {
        handler = null;
      };
    },
    ...over,
  };
  let clock = 1_700_000_000_000;
  const queue = new ImportQueue({ backend, dataMutated: (c) => mutated.push(c), now: () => clock++ });
  queue.connect();
  const emit = (p: Partial<ImportProgress>) =>
    handler!({ job_id: "job_1", item_id: "", item_index: 0, item_total: 0, case_id: "case_1", file_name: "", stage: "", event: "", page: null, total: null, elapsed_ms: null, total_tokens: null, message: null, ...p });
  return { queue, mutated, requests, emit, s: () => queue.getSnapshot(), hasHandler: () => handler !== null };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("ImportQueue: listing files", () => {
  it("keeps one row per path whether a file comes by file, folder or scan", async () => {
    const { queue, s, mutated } = setup();
    expect(await queue.addPaths(["/a/x.pdf", "/a/y.docx"], "case_1")).toBe(2);
    expect(await queue.addPaths(["/a/x.pdf", "/a/x.pdf", "/a/z.txt"], "case_1")).toBe(1);
    expect(queue.enqueueIncrementalCandidates("case_1", [cand("/a/y.docx"), cand("/a/w.pdf")], "incremental", false)).toBe(1);
    expect(s().items.map((i) => i.file.pdf_path)).toEqual(["/a/x.pdf", "/a/y.docx", "/a/z.txt", "/a/w.pdf"]);
    expect(mutated).toEqual(["case_1", "case_1"]);
    const ids = s().items.map((i) => i.item_id);
    expect(new Set(ids).size).toBe(4);
    for (const id of ids) expect(id).toMatch(/^qi_[0-9a-z]+_[0-9a-z]{5}$/);
  });

  it("reads the extension as the back end gave it, else from the name, else 'file'", () => {
    const cases: [unknown, string, string][] = [
      [" .PDF ", "a.docx", "pdf"],
      ["", "证据.DOCX", "docx"],
      ["", ".bashrc", "file"],
      ["", "name.", "file"],
      ["", "noext", "file"],
      [null, "a.b.Tar", "tar"],
    ];
    for (const [ext, name, want] of cases) expect(itemExt(ext, name), `${ext} ${name}`).toBe(want);
  });

  it("lists cloud-only files unticked and folder-scan rows with their placement messages", () => {
    const { queue, s } = setup();
    queue.enqueueIncrementalCandidates("case_1", [
      cand("/p/a.pdf", { cloud_status: "cloud_only" }),
      cand("/p/b.pdf", { zip_source: "证据.zip" }),
      cand("/p/c.pdf", { zone: "subfolder", folder_display: "01 起诉", inferred_party: "原告", detected_folder_key: "k1" }),
      cand("/p/d.pdf"),
      cand("/p/e.pdf", { zone: "other" }),
    ]);
    const items = s().items;
    expect(items.map((i) => i.file.selected)).toEqual([false, true, true, true, true]);
    expect(items.map((i) => i.message)).toEqual([
      "云盘文件尚未下载到本机（勾选后将在转录时按需拉取）",
      "压缩包解包 (证据.zip)",
      "目录锁定: 01 起诉",
      "待归位 (根目录)",
      "来自项目文件夹",
    ]);
    expect(items[2].file).toMatchObject({ incremental: true, submitting_party: "原告", pinned_folder_key: "k1" });
  });

  it("replaces the list for a replacing scan, but only appends while a batch runs", async () => {
    const { queue, s } = setup();
    await queue.addPaths(["/a/x.pdf"], null);
    expect(queue.enqueueIncrementalCandidates("case_1", [cand("/p/1.pdf"), cand("/p/2.pdf")])).toBe(2);
    expect(s().items.map((i) => i.file.pdf_path)).toEqual(["/p/1.pdf", "/p/2.pdf"]);
    await queue.startBatch("case_1");
    expect(s().running).toBe(true);
    expect(queue.enqueueIncrementalCandidates("case_1", [cand("/p/2.pdf"), cand("/p/3.pdf")])).toBe(1);
    expect(s().items.map((i) => i.file.pdf_path)).toEqual(["/p/1.pdf", "/p/2.pdf", "/p/3.pdf"]);
    expect(queue.enqueueIncrementalCandidates("case_1", [])).toBe(0);
  });
});

describe("ImportQueue: background scan generations", () => {
  it("drops a slow scan's answer after the list was cleared, and an older scan's after a newer one", async () => {
    const answers = [deferred<JsonObject>(), deferred<JsonObject>(), deferred<JsonObject>()];
    let n = 0;
    const { queue, s } = setup({ scanIncrementalCaseFolder: () => answers[n++].promise });
    const first = queue.scanCaseFolderInBackground("case_1");
    expect(s().scanningFolder).toBe(true);
    queue.clearQueue();
    expect(s().scanningFolder).toBe(false);
    answers[0].resolve({ candidates: [cand("/p/old.pdf")] } as unknown as JsonObject);
    await first;
    expect(s().items).toEqual([]);

    const older = queue.scanCaseFolderInBackground("case_1");
    const newer = queue.scanCaseFolderInBackground("case_1", "incremental");
    answers[2].resolve({ candidates: [cand("/p/new.pdf")] } as unknown as JsonObject);
    await newer;
    expect(s().scanningFolder).toBe(false);
    answers[1].reject("扫描超时");
    await older;
    expect(s().items.map((i) => i.file.pdf_path)).toEqual(["/p/new.pdf"]);
    expect(s().reviewContext).toBe("incremental");
    expect(s().errorMsg).toBeNull();
  });

  it("shows the current scan's failure", async () => {
    const { queue, s } = setup({ scanIncrementalCaseFolder: () => Promise.reject("增量扫描失败: 无项目文件夹") });
    await queue.scanCaseFolderInBackground("case_1");
    expect(s().errorMsg).toBe("扫描项目文件夹失败：增量扫描失败: 无项目文件夹");
    expect(s().scanningFolder).toBe(false);
  });
});

describe("ImportQueue: batches", () => {
  it("sends the ticked pending rows and drops unticked ones from the list", async () => {
    const { queue, s, requests } = setup();
    await queue.addPaths(["/a/x.pdf", "/a/y.pdf", "/a/z.docx"], "case_1");
    queue.enqueueIncrementalCandidates("case_1", [cand("/p/i.pdf", { inferred_party: "被告" })], "incremental", false);
    const [x, y] = s().items;
    queue.toggleItemSelected(y.item_id);
    queue.updateItemPages(x.item_id, " 1-5 ");
    queue.setResume(false);
    await queue.startBatch("case_1");
    expect(requests).toHaveLength(1);
    expect(requests[0].resume).toBe(false);
    expect(requests[0].items.map((i) => [i.pdf_path, i.pages, i.replace, i.submitting_party])).toEqual([
      ["/a/x.pdf", "1-5", true, undefined],
      ["/a/z.docx", undefined, true, undefined],
      ["/p/i.pdf", undefined, false, "被告"],
    ]);
    expect("pages" in requests[0].items[1]).toBe(false);
    expect(s().items.map((i) => i.file.pdf_path)).toEqual(["/a/x.pdf", "/a/z.docx", "/p/i.pdf"]);
    expect(s().items.every((i) => i.status === "queued" && i.message === "排队中…")).toBe(true);
    expect(s().activeJobId).toBe("job_1");
  });

  it("re-parses every row when all are done, folder-scan rows as replacements too", async () => {
    const { queue, s, requests, emit } = setup();
    queue.enqueueIncrementalCandidates("case_1", [cand("/p/a.pdf"), cand("/p/b.pdf")]);
    await queue.startBatch("case_1");
    for (const i of s().items) emit({ item_id: i.item_id, stage: "completed" });
    emit({ stage: "batch_completed", message: "完成 2/2" });
    await flush();
    await queue.startBatch("case_1");
    expect(requests).toHaveLength(2);
    expect(requests[0].items.map((i) => i.replace)).toEqual([false, false]);
    // A second import of the same file replaces its document instead of adding one beside it.
    expect(requests[1].items.map((i) => [i.pdf_path, i.replace])).toEqual([["/p/a.pdf", true], ["/p/b.pdf", true]]);
  });

  it("does nothing for pending rows none of which is ticked, or for an empty list", async () => {
    const { queue, requests } = setup();
    await queue.startBatch("case_1");
    await queue.addPaths(["/a/x.pdf"], null);
    queue.setAllSelected(false);
    await queue.startBatch("case_1");
    expect(requests).toHaveLength(0);
  });

  it("retries only failed and cancelled rows", async () => {
    const { queue, s, requests, emit } = setup();
    await queue.addPaths(["/a/1.pdf", "/a/2.pdf", "/a/3.pdf"], null);
    await queue.startBatch("case_1");
    const [a, b, c] = s().items;
    emit({ item_id: a.item_id, stage: "completed" });
    emit({ item_id: b.item_id, stage: "failed", message: "RUNNER_EXIT_3" });
    emit({ item_id: c.item_id, stage: "cancelled" });
    emit({ stage: "batch_cancelled", message: "已中止" });
    expect(s()).toMatchObject({ failedCount: 2, completedCount: 1, running: false });
    expect(s().items[1].message).toBe("RUNNER_EXIT_3");
    await queue.retryFailed("case_1");
    expect(requests[1].items.map((i) => i.pdf_path)).toEqual(["/a/2.pdf", "/a/3.pdf"]);
    expect(s().activeJobId).toBe("job_2");
  });

  it("a refused start ends the run with the back end's text", async () => {
    const { queue, s } = setup({ startBatchImport: () => Promise.reject("没有可导入的文件") });
    await queue.addPaths(["/a/x.pdf"], null);
    await queue.startBatch("case_1");
    expect(s()).toMatchObject({ running: false, errorMsg: "没有可导入的文件", activeJobId: null });
  });

  it("a reloaded page takes up the batch the back end still runs and follows it to its end", async () => {
    const running = [{ job_id: "job_9", case_id: "case_1", items: [
      { item_id: "qi_a", pdf_path: "/a/1.pdf", file_name: "1.pdf", status: "completed", done_pages: 2, total_pages: 2, tokens: 10, message: "ok" },
      { item_id: "qi_b", pdf_path: "/a/2.pdf", file_name: "2.pdf", status: "transcribing", done_pages: 1, total_pages: 4, tokens: 0, message: "p1" },
      { item_id: "qi_c", pdf_path: "/a/3.pdf", file_name: "3.pdf", status: "queued", done_pages: 0, total_pages: 0, tokens: 0, message: "" },
    ] }];
    const { queue, s, emit } = setup({ runningImports: async () => running });
    queue.connect();
    await new Promise((r) => setTimeout(r, 0));
    expect(s()).toMatchObject({ running: true, activeJobId: "job_9", completedCount: 1 });
    expect(s().items.map((i) => [i.file.file_name, i.status, i.done_pages])).toEqual([["1.pdf", "completed", 2], ["2.pdf", "transcribing", 1], ["3.pdf", "queued", 0]]);
    expect(s().items[2].message).toBe("排队中…");
    emit({ job_id: "job_other", item_id: "qi_c", stage: "completed" });
    expect(s().items[2].status).toBe("queued");
    emit({ job_id: "job_9", item_id: "qi_b", stage: "transcribing", event: "page_done", total: 4 });
    expect(s().items[1].done_pages).toBe(2);
    emit({ job_id: "job_9", item_id: "qi_c", stage: "completed", total: 1 });
    emit({ job_id: "job_9", stage: "batch_completed", message: "完成" });
    expect(s()).toMatchObject({ running: false, summaryMessage: "完成" });
    // A batch this page runs is never replaced by an adopted one.
    await queue.addPaths(["/b/x.pdf"], null);
    await queue.startBatch("case_1");
    expect(queue.adoptRunning(running[0])).toBe(false);
  });

  it("a refused start keeps every row, unticked ones too, and the rows it held say why instead of queued", async () => {
    const { queue, s } = setup({ startBatchImport: () => Promise.reject("请先登录账号") });
    await queue.addPaths(["/a/x.pdf", "/a/y.pdf"], null);
    queue.toggleItemSelected(s().items[1].item_id);
    await queue.startBatch("case_1");
    expect(s().items.map((i) => [i.file.pdf_path, i.status, i.file.selected])).toEqual([["/a/x.pdf", "queued", true], ["/a/y.pdf", "queued", false]]);
    expect(s().items[0].message).toBe("未开始：请先登录账号");
    expect(s().items[1].message).not.toContain("排队中");
  });

  it("a failed stop request leaves the batch running and the stop button usable", async () => {
    const { queue, s } = setup({ cancelImportJob: () => Promise.reject("作业不存在") });
    await queue.addPaths(["/a/x.pdf"], null);
    await queue.startBatch("case_1");
    const stopping = queue.cancelActive();
    expect(s().cancelling).toBe(true);
    await stopping;
    expect(s()).toMatchObject({ cancelling: false, running: true });
  });

  it("clearQueue and preloadSingleFile leave a running batch alone", async () => {
    const { queue, s } = setup();
    await queue.addPaths(["/a/x.pdf"], null);
    await queue.startBatch("case_1");
    queue.clearQueue();
    await queue.preloadSingleFile("/a/other.pdf");
    expect(s().items.map((i) => i.file.pdf_path)).toEqual(["/a/x.pdf"]);
  });

  it("preloadSingleFile replaces the list by the found file, or says none was found", async () => {
    let found = true;
    const { queue, s } = setup({ scanImportPaths: async (p) => (found ? p.map((x) => file(x, { cloud_status: "cloud_only" })) : []) });
    await queue.addPaths(["/a/x.pdf"], null);
    await queue.preloadSingleFile("/v/doc.pdf", true);
    expect(s().items.map((i) => [i.file.pdf_path, i.file.selected, i.message])).toEqual([["/v/doc.pdf", true, "等待续传确认"]]);
    expect(s().resume).toBe(true);
    found = false;
    await queue.preloadSingleFile("/v/gone.pdf");
    expect(s().errorMsg).toBe("未找到可解析文件：/v/gone.pdf");
  });
});

describe("ImportQueue: progress events", () => {
  it("follows the current job only, taking events that come before its id is known", async () => {
    const start = deferred<{ job_id: string; case_id: string; items: [] }>();
    const { queue, s, emit } = setup({ startBatchImport: () => start.promise });
    await queue.addPaths(["/a/x.pdf"], null);
    const id = s().items[0].item_id;
    const starting = queue.startBatch("case_1");
    emit({ job_id: "job_9", item_id: id, stage: "starting" });
    expect(s().items[0].status).toBe("starting");
    start.resolve({ job_id: "job_9", case_id: "case_1", items: [] });
    await starting;
    emit({ job_id: "job_old", item_id: id, stage: "failed" });
    emit({ job_id: "job_old", stage: "batch_completed", message: "旧批次" });
    expect(s()).toMatchObject({ running: true, summaryMessage: null });
    expect(s().items[0].status).toBe("starting");
    expect(s().logs).toEqual(["[starting]"]);
  });

  it("keeps the batch's counts right through events, a retry, a removal and a new list", async () => {
    const { queue, s, emit } = setup();
    await queue.addPaths(["/a/1.pdf", "/a/2.pdf", "/a/3.pdf", "/a/4.pdf"], null);
    await queue.startBatch("case_1");
    const [a, b, c, d] = s().items.map((i) => i.item_id);
    const counts = () => [s().completedCount, s().failedCount, s().totalTokens, s().batchPercent];
    const steps: [string, () => unknown, number[]][] = [
      ["a starts", () => emit({ item_id: a, stage: "starting" }), [0, 0, 0, 1]],
      ["a has 4 pages", () => emit({ item_id: a, stage: "transcribing", event: "page_start", total: 4 }), [0, 0, 0, 2]],
      ["a reads one", () => emit({ item_id: a, stage: "transcribing", event: "page_done", total_tokens: 500 }), [0, 0, 500, 6]],
      ["b is done", () => emit({ item_id: b, stage: "completed", total_tokens: 300 }), [1, 0, 800, 31]],
      ["c fails", () => emit({ item_id: c, stage: "failed", message: "坏文件" }), [1, 1, 800, 31]],
      ["d is cancelled", () => emit({ item_id: d, stage: "cancelled" }), [1, 2, 800, 31]],
      ["a is written", () => emit({ item_id: a, stage: "ingesting" }), [1, 2, 800, 49]],
      ["a is done", () => emit({ item_id: a, stage: "completed" }), [2, 2, 800, 50]],
      ["the batch ends", () => emit({ stage: "batch_cancelled", message: "已中止" }), [2, 2, 800, 50]],
      ["c and d again", () => queue.retryFailed("case_1"), [2, 0, 800, 50]],
      ["c runs on job 2", () => emit({ job_id: "job_2", item_id: c, stage: "extracting", total_tokens: 100 }), [2, 0, 900, 75]],
      ["b leaves the list", () => queue.removeItem(b), [1, 0, 600, 66]],
      ["a new list", () => (emit({ job_id: "job_2", stage: "batch_completed" }), queue.clearQueue()), [0, 0, 0, 0]],
    ];
    for (const [what, step, want] of steps) {
      await step();
      expect(counts(), what).toEqual(want);
    }
  });

  it("counts pages and tokens and computes the percentages", async () => {
    const { queue, s, emit, mutated } = setup();
    await queue.addPaths(["/a/x.pdf", "/a/y.pdf"], null);
    await queue.startBatch("case_1");
    const [x, y] = s().items.map((i) => i.item_id);
    emit({ item_id: x, stage: "transcribing", event: "page_start", total: 10, file_name: "x.pdf", message: "第 1 页" });
    for (let i = 0; i < 3; i++) emit({ item_id: x, stage: "transcribing", event: "page_done", total_tokens: 1000 * (i + 1) });
    expect(s().items[0]).toMatchObject({ done_pages: 3, total_pages: 10, tokens: 3000 });
    expect(itemProgressPercent(s().items[0])).toBe(27);
    emit({ item_id: y, stage: "completed", total: 12 });
    expect(s().items[1]).toMatchObject({ done_pages: 12, total_pages: 12 });
    expect(s().batchPercent).toBe(Math.round((27 + 100) / 2));
    expect(s().totalTokens).toBe(3000);
    expect(s().logs[0]).toBe("[transcribing] (x.pdf) 第 1 页");
    expect(mutated).toEqual(["case_1"]);
  });

  it("maps each stage to its share of the bar", () => {
    const rows: [string, number, number, number][] = [
      ["completed", 0, 0, 100],
      ["ingesting", 0, 0, 94],
      ["extracting", 0, 0, 98],
      ["transcribing", 0, 0, 12],
      ["transcribing", 0, 50, 8],
      ["transcribing", 50, 50, 90],
      ["transcribing", 60, 50, 92],
      ["starting", 0, 0, 5],
      ["queued", 0, 0, 0],
      ["failed", 3, 10, 0],
    ];
    for (const [status, done, total, want] of rows) expect(itemProgressPercent({ status, done_pages: done, total_pages: total }), `${status} ${done}/${total}`).toBe(want);
  });

  it("shows a batch-level alert while the batch goes on, and a batch end with a failure marker in red", async () => {
    const { queue, s, emit } = setup();
    await queue.addPaths(["/a/x.pdf"], null);
    await queue.startBatch("case_1");
    emit({ stage: "error_alert", message: "网络连接中断，正在重试" });
    expect(s()).toMatchObject({ running: true, errorMsg: "网络连接中断，正在重试" });
    emit({ stage: "batch_completed", message: "完成 0/1：额度已耗尽" });
    expect(s()).toMatchObject({ running: false, errorMsg: "完成 0/1：额度已耗尽", summaryMessage: null });
  });

  it("changes only a row's progress fields, every other field of the row kept as it was", () => {
    const { queue, s, emit } = setup();
    queue.enqueueIncrementalCandidates("case_1", [
      cand("/c/借款合同.pdf", { ext: "PDF", size_bytes: 2048, sha256: "h1", zip_source: "卷.zip", cloud_stub_path: "/c/.借款合同.pdf.icloud", zone: "subfolder", folder_display: "05_我方证据", inferred_party: "原告", party_reason: "文件夹名", inferred_role: "evidence", detected_folder_key: "05" }),
    ]);
    queue.updateItemPages(s().items[0].item_id, "1-3");
    const before = s().items[0];
    const id = before.item_id;
    const steps: [Partial<ImportProgress>, Partial<typeof before>][] = [
      [{ stage: "transcribing", event: "page_start", total: 3, message: "第 1 页" }, { status: "transcribing", done_pages: 0, total_pages: 3, tokens: 0, message: "第 1 页" }],
      [{ stage: "transcribing", event: "page_done", total_tokens: 700, message: "第 1 页完成" }, { status: "transcribing", done_pages: 1, total_pages: 3, tokens: 700, message: "第 1 页完成" }],
      [{ stage: "completed", message: null }, { status: "completed", done_pages: 3, total_pages: 3, tokens: 700, message: "" }],
    ];
    let prev = before;
    for (const [event, progress] of steps) {
      emit({ item_id: id, ...event });
      const row = s().items[0];
      expect(row).toEqual({ ...before, ...progress });
      // A changed row is a new object; what the file holds is shared, not copied.
      expect(row).not.toBe(prev);
      expect(row.file).toBe(before.file);
      prev = row;
    }
  });

  it("writes each log line from the stage, the file name and the message it has", () => {
    const { s, emit } = setup();
    const rows: [Partial<ImportProgress>, string][] = [
      [{ stage: "transcribing", file_name: "x.pdf", message: "第 2 页" }, "[transcribing] (x.pdf) 第 2 页"],
      [{ stage: "transcribing", message: "第 2 页" }, "[transcribing] 第 2 页"],
      [{ stage: "starting", file_name: "y.pdf" }, "[starting] (y.pdf)"],
      [{ stage: "ingesting", message: "" }, "[ingesting]"],
      // a stage seen before, after another
      [{ stage: "transcribing", message: "第 3 页" }, "[transcribing] 第 3 页"],
      [{ stage: "", message: "无阶段" }, "[] 无阶段"],
      [{ stage: "ingesting", file_name: "z.pdf", message: "入库" }, "[ingesting] (z.pdf) 入库"],
    ];
    for (const [event] of rows) emit(event);
    expect(s().logs).toEqual(rows.map(([, line]) => line));
  });

  it("gives each snapshot the lines of its own moment, however the log moved on", () => {
    const { s, emit } = setup();
    for (let i = 0; i < 200; i++) emit({ stage: "log", message: `line ${i}` });
    const early = s();
    for (let i = 200; i < 400; i++) emit({ stage: i % 2 ? "ingesting" : "log", message: `line ${i}` });
    const late = s();
    expect([late.logCount, late.logs.length, late.logs[0], late.logs[LOG_CAP - 1]]).toEqual([LOG_CAP, LOG_CAP, "[ingesting] line 249", "[ingesting] line 399"]);
    // Read after the log was cut back past it: still its own newest 151.
    expect([early.logCount, early.logs.length, early.logs[0], early.logs[LOG_CAP - 1]]).toEqual([LOG_CAP, LOG_CAP, "[log] line 49", "[log] line 199"]);
    emit({ stage: "log", message: "line 400" });
    expect(s().logs.slice(-3)).toEqual(["[log] line 398", "[ingesting] line 399", "[log] line 400"]);
  });

  it("keeps at most 151 log lines, the newest last", async () => {
    const { queue, s, emit } = setup();
    for (let i = 0; i < 400; i++) emit({ stage: "log", message: `line ${i}` });
    void queue;
    expect(s().logs).toHaveLength(LOG_CAP);
    expect(s().logs[0]).toBe("[log] line 249");
    expect(s().logs[LOG_CAP - 1]).toBe("[log] line 399");
  });
});

describe("ImportQueue: the end of a batch with folder-scan rows", () => {
  const finals: [string, JsonObject | string, string | null, string][] = [
    [
      "a filing folder and bundles to split",
      { filing_dir: "/f", moved_files: 3, exported_docs: 2, needs_split_bundles: [{}, {}] },
      "完成 2/2 · 增量归位完成：自动移动归位 3 份，补齐转录 2 份；另有 2 份合订卷已留底 01 待预览拆包",
      "[incremental_sync] 增量归位完成：自动移动归位 3 份，补齐转录 2 份；另有 2 份合订卷已留底 01 待预览拆包",
    ],
    ["a filing folder, nothing to split", { filing_dir: "/f", moved_files: 1, exported_docs: 0, needs_split_bundles: [] }, "完成 2/2 · 增量归位完成：自动移动归位 1 份，补齐转录 0 份", "[incremental_sync] 增量归位完成：自动移动归位 1 份，补齐转录 0 份"],
    ["no filing folder", { filing_dir: "" }, "完成 2/2", "[batch_completed] 完成 2/2"],
    ["a failed finalize", "增量归位同步失败: 锁定", "完成 2/2", "[incremental_sync] 增量归位警告: 增量归位同步失败: 锁定"],
  ];
  for (const [name, answer, summary, lastLog] of finals) {
    it(`finalizes the filing: ${name}`, async () => {
      const calls: string[] = [];
      const { queue, s, emit, mutated } = setup({
        finalizeIncrementalSync: async (c) => {
          calls.push(c);
          if (typeof answer === "string") throw answer;
          return answer;
        },
      });
      queue.enqueueIncrementalCandidates("case_1", [cand("/p/a.pdf"), cand("/p/b.pdf")]);
      await queue.startBatch("case_1");
      emit({ stage: "batch_completed", message: "完成 2/2" });
      expect(s().finalizingSync).toBe(true);
      await flush();
      expect(calls).toEqual(["case_1"]);
      expect(s().finalizingSync).toBe(false);
      expect(s().summaryMessage).toBe(summary);
      expect(s().logs.at(-1)).toBe(lastLog);
      expect(s().lastIncrementalResult).toEqual(typeof answer === "string" ? null : answer);
      expect(mutated).toEqual(typeof answer === "string" ? ["case_1"] : ["case_1", "case_1"]);
    });
  }

  it("does not finalize a cancelled batch or one without folder-scan rows", async () => {
    const calls: string[] = [];
    const { queue, emit } = setup({ finalizeIncrementalSync: async (c) => (calls.push(c), {}) });
    queue.enqueueIncrementalCandidates("case_1", [cand("/p/a.pdf")]);
    await queue.startBatch("case_1");
    emit({ stage: "batch_cancelled", message: "已中止" });
    queue.clearQueue();
    await queue.addPaths(["/a/x.pdf"], null);
    await queue.startBatch("case_1");
    emit({ job_id: "job_2", stage: "batch_completed", message: "完成" });
    await flush();
    expect(calls).toEqual([]);
  });
});

describe("ImportQueue: store", () => {
  it("notifies once per scheduled tick however many events arrive, and stops following events when disconnected", async () => {
    const ticks: (() => void)[] = [];
    let handler: ((p: ImportProgress) => void) | null = null;
    const queue = new ImportQueue({
      backend: { ...setup().queue["o"].backend, onImportProgress: async (h) => ((handler = h), () => (handler = null)) },
      dataMutated: () => undefined,
      schedule: (fn) => ticks.push(fn),
    });
    const off = queue.connect();
    await flush();
    let heard = 0;
    queue.subscribe(() => heard++);
    for (let i = 0; i < 50; i++) handler!({ job_id: "j", item_id: "", item_index: 0, item_total: 0, case_id: "", file_name: "", stage: "log", event: "", page: null, total: null, elapsed_ms: null, total_tokens: null, message: String(i) });
    expect(ticks).toHaveLength(1);
    ticks.shift()!();
    expect(heard).toBe(1);
    expect(queue.getSnapshot().logs).toHaveLength(50);
    expect(queue.getSnapshot()).toBe(queue.getSnapshot());
    off();
    expect(handler).toBeNull();
  });
});
