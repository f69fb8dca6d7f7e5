// The application's one import queue: the files a lawyer reviews before a
// batch import, the batch that runs them and its progress. It is a small
// external store (subscribe / getSnapshot, read through useSyncExternalStore)
// so the top bar, the review dialog and the other views read one state.
// Progress events can arrive by the thousand: each one touches one slot of
// the list through an id → index map, copying only the row's progress (what
// was fixed when the file was listed is shared between a row's versions), the
// batch's counts are kept up to date per event rather than summed per
// snapshot, and listeners hear of changes at most once per scheduled tick (an
// animation frame in the page), so a flood of events costs one render per
// frame.
import { pickText, getCurrentLang } from "../shared/currentLang";
import type { BatchImportItemInput, BatchImportRequest, BatchImportStarted, ImportProgress, JsonObject, ScannedImportFile } from "../shared/records";

export type ReviewContext = "new_case" | "incremental" | "drop" | "manual";

/**
 * A listed file as the scan found it and as the lawyer set it up (ticked,
 * pages): progress events never change it, so every version of a row a batch
 * makes shares one.
 */
export interface ImportQueueFile {
  pdf_path: string;
  file_name: string;
  size_bytes: number;
  sha256: string | null;
  zip_source: string | null;
  cloud_status: "cloud_only" | "local";
  cloud_stub_path: string | null;
  ext: string;
  selected: boolean;
  pages: string;
  incremental: boolean;
  zone: string | null;
  folder_display: string | null;
  submitting_party: string | null;
  party_reason: string | null;
  material_role: string | null;
  pinned_folder_key: string | null;
}

/** One row of the queue: its file and its progress. A changed row is a new object. */
export interface ImportQueueItem {
  item_id: string;
  file: ImportQueueFile;
  status: string;
  done_pages: number;
  total_pages: number;
  tokens: number;
  message: string;
}

/** One candidate of an incremental folder scan, as the scan answers it (free JSON, read leniently). */
export interface IncrementalCandidate {
  path?: unknown;
  file_name?: unknown;
  ext?: unknown;
  size_bytes?: unknown;
  sha256?: unknown;
  zip_source?: unknown;
  cloud_status?: unknown;
  cloud_stub_path?: unknown;
  zone?: unknown;
  folder_display?: unknown;
  inferred_party?: unknown;
  party_reason?: unknown;
  inferred_role?: unknown;
  detected_folder_key?: unknown;
}

export interface ImportQueueState {
  items: ImportQueueItem[];
  running: boolean;
  scanningFolder: boolean;
  finalizingSync: boolean;
  cancelling: boolean;
  activeJobId: string | null;
  resume: boolean;
  reviewContext: ReviewContext;
  logs: string[];
  summaryMessage: string | null;
  errorMsg: string | null;
  lastIncrementalResult: JsonObject | null;
}

export interface ImportQueueSnapshot extends ImportQueueState {
  /** How many lines `logs` holds; reading `logs` itself writes the lines of events not yet written. */
  logCount: number;
  completedCount: number;
  failedCount: number;
  totalTokens: number;
  batchPercent: number;
}

/** The back-end calls the queue makes (the shared client satisfies it). */
export interface ImportQueueBackend {
  scanImportPaths(paths: string[], caseId?: string | null): Promise<ScannedImportFile[]>;
  scanIncrementalCaseFolder(caseId: string, targetDir?: string | null): Promise<JsonObject>;
  finalizeIncrementalSync(caseId: string, targetDir?: string | null): Promise<JsonObject>;
  startBatchImport(req: BatchImportRequest): Promise<BatchImportStarted>;
  cancelImportJob(jobId: string): Promise<boolean>;
  onImportProgress(h: (p: ImportProgress) => void): Promise<() => void>;
  /** The batches that run in the back end now, as it last saw them (a reloaded page takes them up); none: never asked. */
  runningImports?(): Promise<RunningBatch[]>;
}

/** One running batch as the host's work journal answers it. */
export interface RunningBatch {
  job_id: string;
  case_id: string;
  items: { item_id: string; pdf_path: string; file_name: string; pages?: string; status: string; done_pages: number; total_pages: number; tokens: number; message: string }[];
}

export interface ImportQueueOptions {
  backend: ImportQueueBackend;
  /** Tells the case's views that its data changed (the page bus's data-mutated event). */
  dataMutated: (caseId: string) => void;
  /** Runs the listener notification later; the page passes requestAnimationFrame. */
  schedule?: (fn: () => void) => void;
  now?: () => number;
  random?: () => number;
}

export const LOG_CAP = 151;
/** Messages of a batch end that mean the batch as a whole failed (shown in red). */
export const FAILURE_MARKERS = ["额度已耗尽", "网络连接中断", "API Key 无效", "不支持图像视觉"];
const RUNNING_STAGES = new Set(["starting", "transcribing", "ingesting", "extracting"]);

const t = (zh: string, en: string, ja: string) => pickText(getCurrentLang(), zh, en, ja);

/** An extension as the queue keeps it: trimmed, lower case, without a leading dot. */
export function normaliseExt(ext: unknown): string {
  return typeof ext === "string" ? ext.trim().toLowerCase().replace(/^\./, "") : "";
}

/** The item's extension: the reported one, else the file name's after its last inner dot, else "file". */
export function itemExt(reported: unknown, fileName: string): string {
  const e = normaliseExt(reported);
  if (e) return e;
  const dot = fileName.lastIndexOf(".");
  if (dot > 0 && dot < fileName.length - 1) return fileName.slice(dot + 1).toLowerCase();
  return "file";
}

/** A row's percentage in each stage but transcribing (there it comes from its pages); other stages 0. */
const STAGE_PERCENT = new Map([
  ["completed", 100],
  ["ingesting", 94],
  ["extracting", 98],
  ["starting", 5],
]);

function pagesPercent(done: number, total: number): number {
  return total > 0 ? Math.min(92, Math.max(8, Math.round((done / total) * 90))) : 12;
}

export function itemProgressPercent(item: Pick<ImportQueueItem, "status" | "done_pages" | "total_pages">): number {
  return item.status === "transcribing" ? pagesPercent(item.done_pages, item.total_pages) : (STAGE_PERCENT.get(item.status) ?? 0);
}

export function isRunningStage(status: string): boolean {
  return RUNNING_STAGES.has(status);
}

const OTHER = 0;
const COMPLETED = 1;
const FAILED = 2;
/** Where a row of this status counts: completed, failed (or cancelled) or neither. */
function statusKind(status: string): number {
  return status === "completed" ? COMPLETED : status === "failed" || status === "cancelled" ? FAILED : OTHER;
}

/**
 * What an event's stage means to the queue. Events come in runs of one
 * stage, and each decoded stage is a fresh string that every comparison
 * reads character by character: this is worked out once per run, and the
 * run's first string is the status of every row the run touches.
 */
interface StageRun {
  stage: string;
  /** An event of the whole batch (an alert or its end), not of one row. */
  batch: boolean;
  kind: number;
  /** A row's percentage in this stage; -1 while transcribing: from its pages. */
  percent: number;
  /** The log's "[stage]" tag, and the tag with a space after it. */
  tag: string;
  tagThen: string;
}
const BATCH_STAGES = new Set(["error_alert", "batch_completed", "batch_cancelled"]);

function stageRun(stage: string): StageRun {
  const tag = `[${stage}]`;
  return {
    stage,
    batch: BATCH_STAGES.has(stage),
    kind: statusKind(stage),
    percent: stage === "transcribing" ? -1 : (STAGE_PERCENT.get(stage) ?? 0),
    tag,
    tagThen: `${tag} `,
  };
}

/**
 * One entry of the log: its line, or the event whose line is written only
 * when a reader asks for the log (most renders read only its length).
 */
type LogEntry = string | ImportProgress;

/** The queue's own state: the public one but the log, which the queue keeps in a ring of its own. */
type QueueState = Omit<ImportQueueState, "logs">;

/**
 * `old` with new progress: the one copy made per progress event. The file
 * is shared, and a literal of known shape costs V8 a fraction of `{ ...old }`.
 */
function withProgress(old: ImportQueueItem, status: string, done_pages: number, total_pages: number, tokens: number, message: string): ImportQueueItem {
  return { item_id: old.item_id, file: old.file, status, done_pages, total_pages, tokens, message };
}

/** `old` with some of its file's fields changed (the lawyer's ticks and pages). */
function withFile(old: ImportQueueItem, patch: Partial<ImportQueueFile>): ImportQueueItem {
  return { ...old, file: { ...old.file, ...patch } };
}
const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/**
 * One snapshot of the queue. Its `logs` is a getter on the class, so that a
 * snapshot per frame is a plain construction: an object literal with a
 * getter is built by the runtime, which cost more than the frame's events.
 */
class Snapshot implements ImportQueueSnapshot {
  readonly running: boolean;
  readonly scanningFolder: boolean;
  readonly finalizingSync: boolean;
  readonly cancelling: boolean;
  readonly activeJobId: string | null;
  readonly resume: boolean;
  readonly reviewContext: ReviewContext;
  readonly logCount: number;
  readonly summaryMessage: string | null;
  readonly errorMsg: string | null;
  readonly lastIncrementalResult: JsonObject | null;
  private lines: string[] | null = null;

  constructor(
    private readonly queue: ImportQueue,
    s: QueueState,
    readonly items: ImportQueueItem[],
    private readonly tail: LogEntry[],
    private readonly first: number,
    readonly completedCount: number,
    readonly failedCount: number,
    readonly totalTokens: number,
    readonly batchPercent: number,
  ) {
    this.running = s.running;
    this.scanningFolder = s.scanningFolder;
    this.finalizingSync = s.finalizingSync;
    this.cancelling = s.cancelling;
    this.activeJobId = s.activeJobId;
    this.resume = s.resume;
    this.reviewContext = s.reviewContext;
    this.logCount = tail.length;
    this.summaryMessage = s.summaryMessage;
    this.errorMsg = s.errorMsg;
    this.lastIncrementalResult = s.lastIncrementalResult;
  }

  get logs(): string[] {
    return (this.lines ??= this.queue.writeLines(this.tail, this.first));
  }
}

export class ImportQueue {
  private state: QueueState = {
    items: [],
    running: false,
    scanningFolder: false,
    finalizingSync: false,
    cancelling: false,
    activeJobId: null,
    resume: true,
    reviewContext: "manual",
    summaryMessage: null,
    errorMsg: null,
    lastIncrementalResult: null,
  };
  private snap: ImportQueueSnapshot | null = null;
  private index = new Map<string, number>();
  // The batch's counts over the current list, kept by reindex and per event;
  // each slot's kind and percentage are kept beside it, so an event works out
  // only its new row's.
  private completed = 0;
  private failed = 0;
  private tokens = 0;
  private percent = 0;
  // (Kinds are 0–2 and percentages whole numbers 0–100: a byte each.)
  private slotKind = new Uint8Array(0);
  private slotPercent = new Uint8Array(0);
  private listeners = new Set<() => void>();
  private notifyPending = false;
  private generation = 0;
  private batchHasIncremental = false;
  private unsubscribe: (() => void) | null = null;
  private connected = false;
  private connection = 0;
  private seq = 0;
  private issued = new Set<string>();
  /** The stage of the last event, and the one of the last log line written. */
  private run = stageRun("");
  private logRun = this.run;
  /**
   * The log: its newest LOG_CAP entries in a ring, entry number n (counted
   * from the last clearing) at n % LOG_CAP. An entry is one store, with no
   * array to grow or cut back while events flood in.
   */
  private ring: LogEntry[] = new Array<LogEntry>(LOG_CAP).fill("");
  /** How many entries were written since the log was last cleared. */
  private logWritten = 0;
  private readonly o: Required<ImportQueueOptions>;

  constructor(options: ImportQueueOptions) {
    this.o = {
      schedule: (fn) => fn(),
      now: () => Date.now(),
      random: Math.random,
      ...options,
    };
  }

  /**
   * Starts following "import-progress" (once; a second call is a no-op) and
   * answers the function that stops it. The root calls it when it mounts.
   */
  connect(): () => void {
    if (this.connected) return this.disconnect;
    this.connected = true;
    const token = ++this.connection;
    this.o.backend
      .onImportProgress((p) => this.handleProgress(p))
      .then((off) => {
        if (token !== this.connection) off();
        else this.unsubscribe = off;
      })
      // Asked once the events are followed, so none is missed between the two.
      .then(() => (token === this.connection && this.o.backend.runningImports ? this.o.backend.runningImports() : []))
      .then((batches) => {
        if (token === this.connection && batches.length) this.adoptRunning(batches[batches.length - 1]);
      })
      .catch(() => undefined);
    return this.disconnect;
  }

  /**
   * Takes up a batch that runs in the back end although this page did not
   * start it (the page was reloaded, or it is a second page): its rows as
   * last reported, followed by its events to its end. Ignored while this
   * page's own batch runs. Whether the batch held folder-scan rows is not
   * known here, so its end does not finish the incremental filing.
   */
  adoptRunning(batch: RunningBatch): boolean {
    if (this.state.running || !batch.job_id || batch.items.length === 0) return false;
    const items = batch.items.map((r): ImportQueueItem => {
      const base = withFile(this.baseItem({ path: r.pdf_path, file_name: r.file_name }, r.item_id, ""), { selected: true, pages: r.pages ?? "" });
      return withProgress(base, r.status || "queued", r.done_pages, r.total_pages, r.tokens, r.message || t("排队中…", "Queued…", "待機中…"));
    });
    for (const i of items) this.issued.add(i.item_id);
    this.batchHasIncremental = false;
    this.set({ items, running: true, cancelling: false, activeJobId: batch.job_id, errorMsg: null, summaryMessage: null, reviewContext: "manual" });
    return true;
  }

  private disconnect = (): void => {
    this.connected = false;
    this.connection++;
    this.unsubscribe?.();
    this.unsubscribe = null;
  };

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): ImportQueueSnapshot => {
    if (!this.snap) {
      const s = this.state;
      const n = s.items.length;
      // The queue changes its own arrays in place between snapshots (one
      // slot per progress event); each snapshot gets copies of its own.
      const first = Math.max(0, this.logWritten - LOG_CAP);
      this.snap = new Snapshot(this, s, s.items.slice(), this.logTail(first), first, this.completed, this.failed, this.tokens, n ? Math.round(this.percent / n) : 0);
    }
    return this.snap;
  };

  private set(patch: Partial<QueueState>): void {
    this.state = { ...this.state, ...patch };
    if (patch.items) this.reindex();
    this.changed();
  }

  private changed(): void {
    this.snap = null;
    if (this.notifyPending) return;
    this.notifyPending = true;
    this.o.schedule(this.notify);
  }

  /** Tells the listeners of the changes since the last tick (made once: a closure per change would cost an allocation per event). */
  private notify = (): void => {
    this.notifyPending = false;
    this.listeners.forEach((l) => l());
  };

  /** A new list: its index and its counts from scratch. */
  private reindex(): void {
    this.index.clear();
    this.completed = this.failed = this.tokens = this.percent = 0;
    const items = this.state.items;
    this.slotKind = new Uint8Array(items.length);
    this.slotPercent = new Uint8Array(items.length);
    for (let at = 0; at < items.length; at++) {
      const row = items[at];
      this.index.set(row.item_id, at);
      this.tally(at, row, statusKind(row.status), itemProgressPercent(row));
    }
  }

  /** Counts `row`, of `kind` and `percent`, into the batch's counts as slot `at` of a new list. */
  private tally(at: number, row: ImportQueueItem, kind: number, percent: number): void {
    if (kind === COMPLETED) this.completed++;
    else if (kind === FAILED) this.failed++;
    this.tokens += row.tokens;
    this.percent += percent;
    this.slotKind[at] = kind;
    this.slotPercent[at] = percent;
  }

  /** The batch's counts with slot `at` moved to `kind` and `percent` and its tokens from `was` to `tokens`: one progress event's share. */
  private retally(at: number, kind: number, percent: number, was: number, tokens: number): void {
    const before = this.slotKind[at];
    if (before !== kind) {
      if (before === COMPLETED) this.completed--;
      else if (before === FAILED) this.failed--;
      if (kind === COMPLETED) this.completed++;
      else if (kind === FAILED) this.failed++;
      this.slotKind[at] = kind;
    }
    this.tokens = this.tokens - was + tokens;
    this.percent = this.percent - this.slotPercent[at] + percent;
    this.slotPercent[at] = percent;
  }

  /** "qi_", the time in base 36, "_" and five random base-36 characters; never issued twice in a run. */
  private newItemId(): string {
    for (let attempt = 0; ; attempt++) {
      let tail = "";
      for (let i = 0; i < 5; i++) tail += Math.floor(this.o.random() * 36).toString(36);
      // Should the clock and the random source repeat, a counter breaks the tie.
      if (attempt > 8) tail = (this.seq++).toString(36).padStart(5, "0").slice(-5);
      const id = `qi_${this.o.now().toString(36)}_${tail}`;
      if (!this.issued.has(id)) {
        this.issued.add(id);
        return id;
      }
    }
  }

  private baseItem(f: IncrementalCandidate, id: string, message: string): ImportQueueItem {
    const fileName = str(f.file_name) ?? "";
    const cloud = f.cloud_status === "cloud_only";
    const file: ImportQueueFile = {
      pdf_path: String(f.path ?? ""),
      file_name: fileName,
      size_bytes: num(f.size_bytes),
      sha256: str(f.sha256),
      zip_source: str(f.zip_source),
      cloud_status: cloud ? "cloud_only" : "local",
      cloud_stub_path: str(f.cloud_stub_path),
      ext: itemExt(f.ext, fileName),
      selected: !cloud,
      pages: "",
      incremental: false,
      zone: null,
      folder_display: null,
      submitting_party: null,
      party_reason: null,
      material_role: null,
      pinned_folder_key: null,
    };
    return { item_id: id, file, status: "queued", done_pages: 0, total_pages: 0, tokens: 0, message };
  }

  private scannedItems(files: ScannedImportFile[], message: (f: ScannedImportFile) => string): ImportQueueItem[] {
    return files.map((f) => this.baseItem(f, this.newItemId(), message(f)));
  }

  private cloudMessage(): string {
    return t("云盘文件尚未下载到本机（勾选后将在转录时按需拉取）", "Not downloaded from the cloud yet (fetched on demand when ticked)", "クラウド上のファイルで未ダウンロードです（チェックすると変換時に取得します）");
  }

  /** Scans `paths` into the list (files already listed are skipped); answers how many were added. */
  async addPaths(paths: string[], caseId: string | null): Promise<number> {
    this.set({ errorMsg: null, reviewContext: "manual" });
    const files = await this.o.backend.scanImportPaths(paths, caseId);
    if (caseId) this.o.dataMutated(caseId);
    if (!files.length) return 0;
    const listed = new Set(this.state.items.map((i) => i.file.pdf_path));
    const fresh = files.filter((f) => {
      if (listed.has(f.path)) return false;
      listed.add(f.path);
      return true;
    });
    const items = this.scannedItems(fresh, (f) =>
      f.cloud_status === "cloud_only"
        ? this.cloudMessage()
        : f.zip_source
          ? t(`解包自 ${f.zip_source} · 待确认`, `Unpacked from ${f.zip_source} · to review`, `${f.zip_source} から展開 · 確認待ち`)
          : t("待确认转录", "Awaiting review", "確認待ち"),
    );
    if (items.length) this.set({ items: [...this.state.items, ...items] });
    return items.length;
  }

  /** Lists the candidates of a folder scan; answers how many rows they gave. */
  enqueueIncrementalCandidates(caseId: string, candidates: IncrementalCandidate[], context: ReviewContext = "incremental", replaceList = true): number {
    void caseId;
    if (!candidates.length) return 0;
    const replace = replaceList && !this.state.running;
    const listed = new Set(replace ? [] : this.state.items.map((i) => i.file.pdf_path));
    const items: ImportQueueItem[] = [];
    for (const c of candidates) {
      const path = String(c.path ?? "");
      if (listed.has(path)) continue;
      listed.add(path);
      const folder = str(c.folder_display) ?? "";
      const message =
        c.cloud_status === "cloud_only"
          ? this.cloudMessage()
          : str(c.zip_source)
            ? t(`压缩包解包 (${c.zip_source})`, `Unpacked archive (${c.zip_source})`, `圧縮ファイルから展開 (${c.zip_source})`)
            : c.zone === "subfolder"
              ? t(`目录锁定: ${folder}`, `Folder fixed: ${folder}`, `フォルダ固定: ${folder}`)
              : c.zone === "unsorted"
                ? t(`待归位 (${folder})`, `To be filed (${folder})`, `整理待ち (${folder})`)
                : t("来自项目文件夹", "From the project folder", "プロジェクトフォルダから");
      const item = this.baseItem(c, this.newItemId(), message);
      const file = item.file;
      file.incremental = true;
      file.zone = str(c.zone);
      file.folder_display = str(c.folder_display);
      file.submitting_party = str(c.inferred_party);
      file.party_reason = str(c.party_reason);
      file.material_role = str(c.inferred_role);
      file.pinned_folder_key = str(c.detected_folder_key);
      items.push(item);
    }
    const base = { errorMsg: null, summaryMessage: null, lastIncrementalResult: null, reviewContext: context };
    if (replace) {
      this.clearLog();
      this.set({ ...base, items });
      return candidates.length;
    }
    this.set(items.length ? { ...base, items: [...this.state.items, ...items] } : base);
    return items.length;
  }

  /**
   * Replaces the list by one file to transcribe again (ignored while a batch
   * runs). A failed scan leaves the list as it was, sets the error message and
   * rejects with that same text, so the caller can say so instead of opening
   * the dialog.
   */
  async preloadSingleFile(path: string, resume = false): Promise<void> {
    if (this.state.running) return;
    this.set({ errorMsg: null, summaryMessage: null, resume, reviewContext: "manual" });
    let files: ScannedImportFile[];
    try {
      files = await this.o.backend.scanImportPaths([path], null);
    } catch (e) {
      const why = e instanceof Error ? e.message : String(e);
      const text = t(`重新解析失败：${why}`, `Re-transcribing failed: ${why}`, `再解析に失敗しました：${why}`);
      this.set({ errorMsg: text });
      throw new Error(text);
    }
    if (this.state.running) return;
    if (!files.length) {
      this.set({ errorMsg: t(`未找到可解析文件：${path}`, `No file that can be read was found: ${path}`, `読み取れるファイルが見つかりません：${path}`) });
      return;
    }
    const msg = resume ? t("等待续传确认", "Awaiting resume confirmation", "再開の確認待ち") : t("等待重新解析确认", "Awaiting re-parse confirmation", "再解析の確認待ち");
    const items = this.scannedItems(files, () => msg).map((i) => withFile(i, { selected: true }));
    this.clearLog();
    this.set({ items });
  }

  /** Scans the case's bound folders; an answer from a scan the user has since overtaken is dropped. */
  async scanCaseFolderInBackground(caseId: string, context: ReviewContext = "new_case"): Promise<void> {
    const gen = ++this.generation;
    this.set({ scanningFolder: true, errorMsg: null });
    try {
      const answer = await this.o.backend.scanIncrementalCaseFolder(caseId, null);
      if (gen !== this.generation) return;
      const candidates = Array.isArray(answer.candidates) ? (answer.candidates as IncrementalCandidate[]) : [];
      if (candidates.length) this.enqueueIncrementalCandidates(caseId, candidates, context, true);
    } catch (e) {
      if (gen !== this.generation) return;
      this.set({ errorMsg: t(`扫描项目文件夹失败：${e}`, `Project folder scan failed: ${e}`, `プロジェクトフォルダのスキャンに失敗しました：${e}`) });
    } finally {
      if (gen === this.generation) this.set({ scanningFolder: false });
    }
  }

  private mapPending(fn: (i: ImportQueueItem) => ImportQueueItem | null): void {
    let touched = false;
    const items = this.state.items.map((i) => {
      if (i.status === "completed") return i;
      const next = fn(i);
      if (!next || next === i) return i;
      touched = true;
      return next;
    });
    if (touched) this.set({ items });
  }

  toggleItemSelected(itemId: string): void {
    const at = this.index.get(itemId);
    if (at === undefined) return;
    const items = this.state.items.slice();
    items[at] = withFile(items[at], { selected: !items[at].file.selected });
    this.set({ items });
  }

  setExtensionSelected(ext: string, selected: boolean): void {
    const want = normaliseExt(ext);
    this.mapPending((i) => (i.file.ext === want && i.file.selected !== selected ? withFile(i, { selected }) : null));
  }

  setCloudOnlySelected(selected: boolean): void {
    this.mapPending((i) => (i.file.cloud_status === "cloud_only" && i.file.selected !== selected ? withFile(i, { selected }) : null));
  }

  setAllSelected(selected: boolean): void {
    this.mapPending((i) => (i.file.selected !== selected ? withFile(i, { selected }) : null));
  }

  removeItem(itemId: string): void {
    if (!this.index.has(itemId)) return;
    this.set({ items: this.state.items.filter((i) => i.item_id !== itemId) });
  }

  updateItemPages(itemId: string, pages: string): void {
    const at = this.index.get(itemId);
    if (at === undefined) return;
    const items = this.state.items.slice();
    items[at] = withFile(items[at], { pages });
    this.set({ items });
  }

  clearQueue(): void {
    if (this.state.running) return;
    this.generation++;
    this.clearLog();
    this.set({ scanningFolder: false, items: [], summaryMessage: null, errorMsg: null, activeJobId: null });
  }

  setResume(resume: boolean): void {
    this.set({ resume });
  }

  setReviewContext(reviewContext: ReviewContext): void {
    this.set({ reviewContext });
  }

  /** Clears the red message (its cause was mended, e.g. the case's level changed). */
  clearError(): void {
    this.set({ errorMsg: null });
  }

  clearIncrementalResult(): void {
    this.set({ lastIncrementalResult: null });
  }

  /** Starts a batch of the ticked pending files, or of every file again when all are done. */
  startBatch(caseId: string): Promise<void> {
    const items = this.state.items;
    let set = items.filter((i) => i.status !== "completed" && i.file.selected);
    let reparse = false;
    if (!set.length) {
      if (!items.length || !items.every((i) => i.status === "completed")) return Promise.resolve();
      set = items;
      reparse = true;
    }
    return this.runBatch(caseId, set, reparse);
  }

  retryFailed(caseId: string): Promise<void> {
    const set = this.state.items.filter((i) => statusKind(i.status) === FAILED);
    if (!set.length) return Promise.resolve();
    return this.runBatch(caseId, set, false);
  }

  private async runBatch(caseId: string, set: ImportQueueItem[], reparse: boolean): Promise<void> {
    if (this.state.running) return;
    this.batchHasIncremental = set.some((i) => i.file.incremental);
    const ids = new Set(set.map((i) => i.item_id));
    const before = this.state.items;
    const items = this.state.items
      .filter((i) => i.status === "completed" || ids.has(i.item_id))
      .map((i) => (ids.has(i.item_id) ? withProgress(i, "queued", 0, 0, 0, t("排队中…", "Queued…", "待機中…")) : i));
    this.set({ running: true, cancelling: false, errorMsg: null, summaryMessage: null, items });
    const req: BatchImportRequest = {
      case_id: caseId,
      resume: this.state.resume,
      items: set.map((i): BatchImportItemInput => {
        const f = i.file;
        const pages = f.pages.trim();
        return {
          item_id: i.item_id,
          pdf_path: f.pdf_path,
          ...(pages ? { pages } : {}),
          // A file already in the case is replaced, never imported beside itself:
          // a re-parse sends every row as a replacement, folder-scan rows included.
          replace: reparse || !f.incremental,
          submitting_party: f.submitting_party ?? undefined,
          party_reason: f.party_reason ?? undefined,
          material_role: f.material_role ?? undefined,
          pinned_folder_key: f.pinned_folder_key ?? undefined,
        };
      }),
    };
    try {
      const started = await this.o.backend.startBatchImport(req);
      this.set({ activeJobId: started.job_id });
    } catch (e) {
      // Nothing started: the list is as it was (unticked rows included), and
      // each row the batch would have held says why it did not start.
      this.batchHasIncremental = false;
      const why = t(`未开始：${e}`, `Not started: ${e}`, `開始されませんでした：${e}`);
      this.set({ running: false, errorMsg: String(e), items: before.map((i) => (ids.has(i.item_id) ? withProgress(i, i.status, i.done_pages, i.total_pages, i.tokens, why) : i)) });
    }
  }

  async cancelActive(): Promise<void> {
    const job = this.state.activeJobId;
    if (!job) return;
    this.set({ cancelling: true });
    try {
      await this.o.backend.cancelImportJob(job);
    } catch {
      this.set({ cancelling: false });
    }
  }

  /** Appends a log entry; the ring keeps the newest LOG_CAP, which snapshots show. */
  private log(entry: LogEntry): void {
    this.ring[this.logWritten++ % LOG_CAP] = entry;
  }

  /** Empties the log (a new list); the ring lets go of the old events. */
  private clearLog(): void {
    this.ring.fill("");
    this.logWritten = 0;
  }

  /** The log's entries from number `first` on, oldest first: a snapshot's own copy. */
  private logTail(first: number): LogEntry[] {
    const n = this.logWritten - first;
    const tail = new Array<LogEntry>(n);
    for (let k = 0, at = first % LOG_CAP; k < n; k++) {
      tail[k] = this.ring[at];
      if (++at === LOG_CAP) at = 0;
    }
    return tail;
  }

  /**
   * The lines of a snapshot's `tail`, the log's entries from number `first`
   * on (its snapshot's `logs` asks): each event's line is written once, into
   * the tail and into the ring where the same entry still stands, so a later
   * snapshot reads it as written. Where the ring has moved on or was cleared
   * since, the slot holds another entry and is left alone.
   */
  writeLines(tail: LogEntry[], first: number): string[] {
    const ring = this.ring;
    for (let k = 0; k < tail.length; k++) {
      const e = tail[k];
      if (typeof e === "string") continue;
      const line = this.logLine(e);
      tail[k] = line;
      const at = (first + k) % LOG_CAP;
      if (ring[at] === e) ring[at] = line;
    }
    return tail as string[];
  }

  /**
   * The log line of one event: "[stage]", then " (file)" and " message"
   * when present. Events come in runs of one stage, so its tag is made once
   * per run: joining three pieces per event cost a fifth of applying it.
   */
  private logLine(p: ImportProgress): string {
    const run = p.stage === this.logRun.stage ? this.logRun : (this.logRun = stageRun(p.stage));
    if (p.file_name) return p.message ? `${run.tag} (${p.file_name}) ${p.message}` : `${run.tag} (${p.file_name})`;
    return p.message ? run.tagThen + p.message : run.tag;
  }

  /** One "import-progress" event. */
  handleProgress(p: ImportProgress): void {
    if (this.state.activeJobId && p.job_id !== this.state.activeJobId) return;
    this.log(p);
    const run = p.stage === this.run.stage ? this.run : (this.run = stageRun(p.stage));
    if (run.batch) {
      this.batchEvent(p);
      return;
    }
    const at = p.item_id ? this.index.get(p.item_id) : undefined;
    if (at === undefined) {
      this.changed();
      return;
    }
    const items = this.state.items;
    const old = items[at];
    const total = p.total ?? old.total_pages;
    let done = old.done_pages;
    if (p.event === "page_done") done += 1;
    else if (run.kind === COMPLETED && total > 0) done = total;
    const next = withProgress(old, run.stage, done, total, p.total_tokens ?? old.tokens, p.message ?? "");
    // The slot is replaced in place: same ids in the same places, so the index stays valid.
    items[at] = next;
    this.retally(at, run.kind, run.percent >= 0 ? run.percent : pagesPercent(done, total), old.tokens, next.tokens);
    this.changed();
    if (run.kind === COMPLETED && p.case_id) this.o.dataMutated(p.case_id);
  }

  /** An event of the whole batch: an alert, or its end. */
  private batchEvent(p: ImportProgress): void {
    const message = p.message ?? "";
    if (p.stage === "error_alert") {
      this.set({ errorMsg: message });
      return;
    }
    const failed = FAILURE_MARKERS.some((m) => message.includes(m));
    this.set({
      running: false,
      cancelling: false,
      ...(failed ? { errorMsg: message } : { summaryMessage: message }),
    });
    if (p.case_id) this.o.dataMutated(p.case_id);
    const finalize = p.stage === "batch_completed" && this.batchHasIncremental && Boolean(p.case_id);
    this.batchHasIncremental = false;
    if (finalize) void this.finalize(p.case_id, message);
  }

  private async finalize(caseId: string, batchMessage: string): Promise<void> {
    this.set({ finalizingSync: true });
    try {
      const r = await this.o.backend.finalizeIncrementalSync(caseId, null);
      const patch: Partial<QueueState> = { lastIncrementalResult: r };
      if (typeof r.filing_dir === "string" && r.filing_dir !== "") {
        const bundles = Array.isArray(r.needs_split_bundles) ? r.needs_split_bundles.length : 0;
        const extra = bundles > 0 ? `；另有 ${bundles} 份合订卷已留底 01 待预览拆包` : "";
        const text = `增量归位完成：自动移动归位 ${num(r.moved_files)} 份，补齐转录 ${num(r.exported_docs)} 份${extra}`;
        patch.summaryMessage = `${batchMessage} · ${text}`;
        this.log(`[incremental_sync] ${text}`);
      }
      this.set(patch);
      this.o.dataMutated(caseId);
    } catch (e) {
      this.log(`[incremental_sync] 增量归位警告: ${e}`);
      this.changed();
    } finally {
      this.set({ finalizingSync: false });
    }
  }
}
