// The review dialog's pure rules and the two top-bar flows that fill the
// queue: chips, the main button, the row badge, which unticked files really
// come back, and the notices of the drop and the incremental scan.
import { describe, expect, it } from "vitest";
import type { DroppedFilesStaged, JsonObject } from "../shared/records";
import { FlowDeps, scanCaseIncremental, stageDroppedFiles } from "./flows";
import type { ImportQueueFile, ImportQueueItem } from "./queue";
import { extensionChips, mainButton, returnsOnNextScan, statusBadge } from "./review";

/** A row's fields, its file's and its progress's, side by side. */
type Fields = Partial<Omit<ImportQueueItem, "file"> & ImportQueueFile>;
const FILE: ImportQueueFile = {
  pdf_path: "/p/a.pdf", file_name: "a.pdf", size_bytes: 0, sha256: null, zip_source: null, cloud_status: "local", cloud_stub_path: null, ext: "pdf",
  selected: true, pages: "", incremental: false, zone: null, folder_display: null, submitting_party: null, party_reason: null, material_role: null, pinned_folder_key: null,
};
const item = (over: Fields): ImportQueueItem => {
  const { item_id = "qi_1", status = "queued", done_pages = 0, total_pages = 0, tokens = 0, message = "", ...file } = over;
  return { item_id, status, done_pages, total_pages, tokens, message, file: { ...FILE, ...file } };
};

describe("extension chips", () => {
  it("groups pending rows by extension, most first, ties by name, with their selection state", () => {
    const items = [
      item({ ext: "mp4", selected: false }),
      item({ ext: "pdf" }),
      item({ ext: "pdf", selected: false }),
      item({ ext: "docx" }),
      item({ ext: "mp4", selected: false }),
      item({ ext: "pdf", status: "completed" }),
      item({ ext: "docx" }),
      item({ ext: "amr" }),
    ];
    expect(extensionChips(items).map((c) => [c.ext, c.total, c.selected, c.state])).toEqual([
      ["docx", 2, 2, "all"],
      ["mp4", 2, 0, "none"],
      ["pdf", 2, 1, "some"],
      ["amr", 1, 1, "all"],
    ]);
  });
});

describe("main button and row badge", () => {
  it("skips, starts or re-parses by what is pending and ticked", () => {
    expect(mainButton([item({ selected: false }), item({ selected: false })])).toEqual({ kind: "skip", pending: 2 });
    expect(mainButton([item({}), item({ selected: false }), item({ status: "completed" })])).toEqual({ kind: "start", selected: 1, unselected: 1 });
    expect(mainButton([item({ status: "completed" }), item({ status: "completed" })])).toEqual({ kind: "reparse", total: 2 });
  });

  it("shows pages once a total is known, and what an untouched row will do", () => {
    const rows: [Fields, unknown][] = [
      [{ status: "transcribing", done_pages: 3, total_pages: 10 }, { kind: "pages", done: 3, total: 10 }],
      [{ status: "transcribing" }, { kind: "parsing" }],
      [{ status: "ingesting" }, { kind: "ingesting" }],
      [{ status: "cancelled" }, { kind: "cancelled" }],
      [{ status: "queued", selected: false, cloud_status: "cloud_only" }, { kind: "cloudPending" }],
      [{ status: "some_new_stage", selected: false }, { kind: "scanLater" }],
      [{ status: "queued" }, { kind: "selected" }],
    ];
    for (const [over, want] of rows) expect(statusBadge(item(over)), JSON.stringify(over)).toEqual(want);
  });
});

describe("which unticked files come back on the next scan", () => {
  const dirs = { source_dir: "/cases/张三/", filing_dir: "D:\\归档" };
  const rows: [Fields, boolean][] = [
    [{ incremental: true, pdf_path: "/elsewhere/a.pdf" }, true],
    [{ pdf_path: "/cases/张三/证据/a.pdf" }, true],
    [{ pdf_path: "D:\\归档\\01\\a.pdf" }, true],
    [{ pdf_path: "/cases/张三三/a.pdf" }, false],
    [{ pdf_path: "/home/me/Downloads/a.pdf" }, false],
  ];
  for (const [over, want] of rows) it(`${over.pdf_path} → ${want}`, () => expect(returnsOnNextScan(item(over).file, dirs)).toBe(want));
  it("a case without folders brings nothing added by hand back", () => expect(returnsOnNextScan(item({}).file, { source_dir: null, filing_dir: "" })).toBe(false));
});

function flowDeps(over: Partial<FlowDeps["backend"]> = {}, picked: string | null = "/cases/new") {
  const log: string[] = [];
  const enqueued: [string, number, string][] = [];
  const deps: FlowDeps = {
    backend: {
      stageDroppedFilesToCase: async () => ({}) as DroppedFilesStaged,
      scanIncrementalCaseFolder: async () => ({}) as JsonObject,
      finalizeIncrementalSync: async () => ({}) as JsonObject,
      setCaseSourceDir: async (_c, d) => log.push(`bind ${d}`),
      ...over,
    },
    queue: { enqueueIncrementalCandidates: (c, list, ctx) => (enqueued.push([c, list.length, ctx ?? ""]), list.length) },
    pickFolder: async (title) => (log.push(`pick ${title}`), picked),
    refresh: (c) => log.push(`refresh ${c}`),
    dataMutated: (c) => log.push(`mutated ${c}`),
  };
  return { deps, log, enqueued };
}
const staged = (o: Partial<DroppedFilesStaged>): DroppedFilesStaged => ({
  already_in_folder: 0, copied_files: 0, dedup_skipped: 0, needs_source_dir: false, routed_to_offline_mirror: false, scan: null, source_dir: "", ...o,
});
const theCase = { id: "case_1", name: "张三诉李四", source_dir: "/cases/a", filing_dir: null };

describe("files dropped on a case", () => {
  it("asks for a project folder when the case has none, then lists the staged files for review", async () => {
    const calls: (string | null | undefined)[] = [];
    const { deps, log, enqueued } = flowDeps({
      stageDroppedFilesToCase: async (_c, _p, fb) => {
        calls.push(fb);
        return fb ? staged({ copied_files: 2, scan: { candidates: [{ path: "/cases/new/a.pdf" }, { path: "/cases/new/b.docx" }] } }) : staged({ needs_source_dir: true });
      },
    });
    const o = await stageDroppedFiles(deps, theCase, ["/tmp/drop"]);
    expect(calls).toEqual([null, "/cases/new"]);
    expect(enqueued).toEqual([["case_1", 2, "drop"]]);
    expect(o).toEqual({ openDialog: true, notice: { kind: "ok", text: "已存入项目夹 2 份，发现 2 份待确认材料，请确认后开始转录" } });
    expect(log).toEqual(["pick 请先指定「张三诉李四」的项目基础文件夹（拖入的文件将自动存入此处）", "refresh case_1"]);
  });

  it("answers the copy, the duplicate, nothing, the cancelled picker and the failure", async () => {
    const rows: [DroppedFilesStaged | string, string | null, unknown][] = [
      [staged({ copied_files: 3 }), "/x", { kind: "ok", text: "已复制 3 份文件至项目基础文件夹" }],
      [staged({ dedup_skipped: 1 }), "/x", { kind: "ok", text: "文件已在项目文件夹且已入库，无需重复复制" }],
      [staged({}), "/x", null],
      [staged({ needs_source_dir: true }), null, null],
      ["放置失败: 磁盘已满", "/x", { kind: "err", text: "存入拖入文件失败：放置失败: 磁盘已满" }],
    ];
    for (const [answer, picked, notice] of rows) {
      const { deps, enqueued } = flowDeps({ stageDroppedFilesToCase: async () => (typeof answer === "string" ? Promise.reject(answer) : answer) }, picked);
      const o = await stageDroppedFiles(deps, theCase, ["/tmp/a.pdf"]);
      expect(o, JSON.stringify(answer)).toEqual({ openDialog: false, notice });
      expect(enqueued).toEqual([]);
    }
  });
});

describe("the incremental scan of the bound folder", () => {
  it("during a batch, files it is importing (found again, not yet in the case) are not offered as new", async () => {
    const { deps } = flowDeps({ scanIncrementalCaseFolder: async () => ({ candidates: [{ path: "/cases/a/1.pdf" }, { path: "/cases/a/2.pdf" }] }) });
    deps.queue = { enqueueIncrementalCandidates: () => 0 };
    expect(await scanCaseIncremental(deps, theCase)).toEqual({ openDialog: false, notice: { kind: "ok", text: "没有新的待确认材料（2 份正在转录或已在清单中）" } });
  });

  it("lists new files for review", async () => {
    const { deps, enqueued } = flowDeps({ scanIncrementalCaseFolder: async () => ({ candidates: [{ path: "/cases/a/1.pdf" }] }) });
    const o = await scanCaseIncremental(deps, theCase);
    expect(enqueued).toEqual([["case_1", 1, "incremental"]]);
    expect(o.openDialog).toBe(true);
  });

  it("after an empty scan a failed filing is reported as a failure, not as an up-to-date folder", async () => {
    const { deps, log } = flowDeps({
      scanIncrementalCaseFolder: async () => ({ candidates: [], filing_dir: "/cases/a/归档" }),
      finalizeIncrementalSync: () => Promise.reject("增量归位同步失败: 目标文件夹只读"),
    });
    expect(await scanCaseIncremental(deps, theCase)).toEqual({ openDialog: false, notice: { kind: "err", text: "增量归位失败：增量归位同步失败: 目标文件夹只读" } });
    expect(log).toEqual(["mutated case_1"]);
  });

  it("an empty scan with a filing that works, or without a filing folder, says the folder is up to date", async () => {
    for (const filing of ["/cases/a/归档", ""]) {
      const { deps } = flowDeps({ scanIncrementalCaseFolder: async () => ({ candidates: [], filing_dir: filing }) });
      expect(await scanCaseIncremental(deps, theCase)).toEqual({ openDialog: false, notice: { kind: "ok", text: "✓ 项目文件夹无新增未入库材料" } });
    }
  });

  it("binds a folder first for a case without one; a cancelled picker changes nothing", async () => {
    const bare = { ...theCase, source_dir: null };
    const { deps, log } = flowDeps({ scanIncrementalCaseFolder: async () => ({ candidates: [] }) });
    await scanCaseIncremental(deps, bare);
    expect(log.slice(1)).toEqual(["bind /cases/new", "refresh case_1", "mutated case_1"]);
    const cancelled = flowDeps({}, null);
    expect(await scanCaseIncremental(cancelled.deps, bare)).toEqual({ openDialog: false, notice: null });
    expect(cancelled.log).toHaveLength(1);
  });

  it("a failed scan is an error notice", async () => {
    const { deps } = flowDeps({ scanIncrementalCaseFolder: () => Promise.reject("增量扫描失败: exit 2") });
    expect((await scanCaseIncremental(deps, theCase)).notice).toEqual({ kind: "err", text: "增量扫描失败：增量扫描失败: exit 2" });
  });
});
