// The review dialog as rendered: unticked files are promised back at the next
// incremental scan only when they lie in the case's folders, and the footer's
// main button follows the list.
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, installFakeStorage } from "../shared/fakeBridge";
import { LanguageProvider } from "../shared/language";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec, type ScannedImportFile } from "../shared/records";
import { ImportReviewDialog } from "./ImportReviewDialog";
import { ImportQueue, type ImportQueueBackend } from "./queue";

beforeEach(() => {
  (globalThis as { document?: unknown }).document = { documentElement: { lang: "", classList: { toggle: () => undefined } }, title: "" };
  installFakeStorage({ km_ui_lang_v1: "zh" });
  installFakeBridge();
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  delete (globalThis as { document?: unknown }).document;
});

const theCase = decodeLenient(CaseSummaryRec, { id: "case_1", name: "张三诉李四", source_dir: "/cases/张三" });
const PROMISES = ["下次增量扫描", "后续点「增量扫描」会自动再次列出", "留待下次增量", "仍会重新列出"];

async function rendered(paths: string[], fromScan: boolean, untick = true): Promise<string> {
  const backend = {
    scanImportPaths: async (p: string[]) => p.map((path) => ({ path, file_name: path.split("/").pop()!, ext: "", size_bytes: 1, sha256: "", zip_source: null, cloud_status: null, cloud_stub_path: null }) as ScannedImportFile),
    onImportProgress: async () => () => undefined,
  } as unknown as ImportQueueBackend;
  const q = new ImportQueue({ backend, dataMutated: () => undefined });
  if (fromScan) q.enqueueIncrementalCandidates("case_1", paths.map((path) => ({ path, file_name: path.split("/").pop() })));
  else await q.addPaths(paths, "case_1");
  if (untick) q.setAllSelected(false);
  return renderToStaticMarkup(
    <LanguageProvider>
      <ImportReviewDialog openModal activeCase={theCase} settings={null} queue={q} onClose={() => undefined} />
    </LanguageProvider>,
  );
}

describe("the review dialog's promises about unticked files", () => {
  // Unticked, the guidance, footer and main button speak for all rows at
  // once; ticked, each row's own tick-box tooltip speaks for that row only.
  const rows: [string, string[], boolean, boolean, boolean][] = [
    ["files found by a folder scan", ["/cases/张三/a.pdf", "/cases/张三/b.mp4"], true, true, true],
    ["files added by hand from inside the project folder", ["/cases/张三/证据/a.pdf"], false, true, true],
    ["files added by hand from elsewhere", ["/home/me/Downloads/a.pdf"], false, false, false],
    ["a mix: one file from elsewhere withholds the list-wide promise", ["/cases/张三/a.pdf", "/tmp/b.pdf"], false, false, true],
  ];
  for (const [name, paths, fromScan, promised, rowPromised] of rows) {
    it(name, async () => {
      const html = await rendered(paths, fromScan);
      expect(html).toContain(`确认跳过本次 (${paths.length} 份`);
      const found = PROMISES.filter((p) => html.includes(p));
      if (promised) expect(found.length).toBeGreaterThan(0);
      else expect(found).toEqual([]);
      const tickedHtml = await rendered(paths, fromScan, false);
      const tickedFound = PROMISES.filter((p) => tickedHtml.includes(p));
      if (rowPromised) expect(tickedFound.length).toBeGreaterThan(0);
      else expect(tickedFound).toEqual([]);
    });
  }
});
