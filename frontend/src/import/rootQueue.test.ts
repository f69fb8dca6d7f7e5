// The root's hand-offs to the import queue: when a case is created, a fresh
// list unless a batch runs, the dialog opened, a given folder scanned; when a
// document is sent to be transcribed again, its file listed and the dialog
// opened, or the scan's failure told and no dialog.
import { describe, expect, it } from "vitest";
import { handOffNewCase, handOffRetranscribe } from "./rootQueue";
import { ImportQueue, type ImportQueueBackend } from "./queue";
import type { ScannedImportFile } from "../shared/records";

function fakeQueue(running: boolean) {
  const log: string[] = [];
  const q = {
    getSnapshot: () => ({ running }),
    clearQueue: () => log.push("clear"),
    setReviewContext: (c: string) => log.push(`context ${c}`),
    scanCaseFolderInBackground: async (id: string, c: string) => void log.push(`scan ${id} ${c}`),
  } as unknown as ImportQueue;
  return { q, log };
}

describe("a new case hands off to the import queue", () => {
  const rows: [string, boolean, string | null, string[]][] = [
    ["idle, with a folder", false, "/cases/a", ["clear", "context new_case", "open", "scan case_1 new_case"]],
    ["idle, a blank folder", false, "  ", ["clear", "context new_case", "open"]],
    ["while a batch runs", true, "/cases/a", ["open", "scan case_1 new_case"]],
  ];
  for (const [name, running, dir, want] of rows) {
    it(name, () => {
      const { q, log } = fakeQueue(running);
      handOffNewCase(q, "case_1", dir, () => log.push("open"));
      expect(log).toEqual(want);
    });
  }
});

describe("a document sent to be transcribed again", () => {
  const scanned = (path: string) =>
    ({ path, file_name: path.split("/").pop()!, ext: "pdf", size_bytes: 1, sha256: "h", zip_source: null, cloud_status: "local", cloud_stub_path: null }) as ScannedImportFile;
  function queueScanning(scan: ImportQueueBackend["scanImportPaths"]) {
    const backend = { scanImportPaths: scan, onImportProgress: async () => () => undefined } as unknown as ImportQueueBackend;
    return new ImportQueue({ backend, dataMutated: () => undefined, schedule: (fn) => fn() });
  }

  it("lists the file alone and then opens the dialog", async () => {
    const q = queueScanning(async (paths) => paths.map(scanned));
    let opened = 0;
    await handOffRetranscribe(q, "/v/loan.pdf", () => void opened++);
    expect(opened).toBe(1);
    expect(q.getSnapshot().items.map((i) => i.file.pdf_path)).toEqual(["/v/loan.pdf"]);
    expect(q.getSnapshot().errorMsg).toBeNull();
  });

  it.each([
    ["an Error", new Error("文件被占用"), "重新解析失败：文件被占用"],
    ["a plain text", "读取失败: permission denied", "重新解析失败：读取失败: permission denied"],
  ])("a scan failing with %s opens no dialog and says why", async (_n, failure, want) => {
    let scans = 0;
    const q = queueScanning(async (paths) => {
      if (++scans === 1) return paths.map(scanned);
      throw failure;
    });
    await q.addPaths(["/v/earlier.pdf"], null);
    let opened = 0;
    await expect(handOffRetranscribe(q, "/v/loan.pdf", () => void opened++)).rejects.toThrow(want);
    expect(opened).toBe(0);
    expect(q.getSnapshot().errorMsg).toBe(want);
    // The list the lawyer had is left as it was.
    expect(q.getSnapshot().items.map((i) => i.file.pdf_path)).toEqual(["/v/earlier.pdf"]);
  });
});
