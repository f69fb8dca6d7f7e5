// @vitest-environment jsdom
// One export at a time: a second click on Export while the first job is still
// at its save dialog starts nothing, and while a bundle is being written the
// contents and options stay locked, so the bundle's result and its leak
// warnings land once it is written.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CaseSummary, RedactExportResult } from "../shared/records";
import { testPage, type TestPage } from "../shared/testPage";
import { ExportDialog, type ExportDialogProps } from "./ExportDialog";

let page: TestPage;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  page = testPage();
});
afterEach(() => page.unmount());

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function setUp() {
  const calls: string[] = [];
  const save = deferred<string | null>();
  const bundle = deferred<RedactExportResult>();
  const ports: NonNullable<ExportDialogProps["ports"]> = {
    saveDialog: () => (calls.push("saveDialog"), save.promise),
    openDialog: async () => (calls.push("openDialog"), null),
    exportCaseReport: async () => {
      calls.push("exportCaseReport");
      throw "unexpected";
    },
    scanCaseRedaction: async () => {
      calls.push("scanCaseRedaction");
      throw "unexpected";
    },
    exportRedactedBundle: (req) => (calls.push("exportRedactedBundle:" + req.output_path), bundle.promise),
    exportRedactionMapBackup: async () => {
      calls.push("exportRedactionMapBackup");
      throw "unexpected";
    },
    revealInFinder: async () => undefined,
  };
  const activeCase = { id: "case_1", name: "张三诉李四", practice_area: "civil", redaction_enabled_count: 3 } as unknown as CaseSummary;
  page.renderNow(<ExportDialog openModal activeCase={activeCase} onCaseMutated={() => undefined} onClose={() => undefined} ports={ports} />);
  return { calls, save, bundle };
}

const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const flush = async () => {
  for (let i = 0; i < 4; i++) await act(async () => undefined);
};

describe("the export dialog while a job runs", () => {
  it("starts one job however often Export is clicked before the save dialog answers", async () => {
    const { calls, save, bundle } = setUp();
    act(() => $("[data-export-content='redacted_bundle']")!.click());
    act(() => {
      $("#km-export-run")!.click();
      $("#km-export-run")!.click();
    });
    act(() => $("#km-export-run")!.click());
    expect(calls).toEqual(["saveDialog"]);
    expect($<HTMLButtonElement>("#km-export-run")!.disabled).toBe(true);
    await act(async () => save.resolve("/out/b.docx"));
    await flush();
    act(() => $("#km-export-run")!.click());
    expect(calls).toEqual(["saveDialog", "exportRedactedBundle:/out/b.docx"]);
    bundle.resolve({ case_id: "case_1", export_mode: "single_docx", output_path: "/out/b.docx", size_bytes: 10, docs_exported: 2, pages_exported: 3, total_replacements: 9, unique_tokens_used: 2, enabled_rules: 3, residual_warnings: [] });
    await flush();
    expect($<HTMLButtonElement>("#km-export-run")!.disabled).toBe(false);
  });

  it("keeps contents and options locked while the bundle is written, then shows it with its leak warnings", async () => {
    const { calls, save, bundle } = setUp();
    act(() => $("[data-export-content='redacted_bundle']")!.click());
    act(() => $("#km-export-run")!.click());
    await act(async () => save.resolve("/out/b.docx"));
    await flush();
    const locked = ["[data-export-content='dossier']", "[data-export-content='redacted_bundle']", "[data-export-option='single_md']", "#km-export-summary", "#km-export-run"];
    for (const sel of locked) expect($<HTMLButtonElement>(sel)?.disabled, sel).toBe(true);
    // A click on another content (as a stray click on a disabled card would try) changes nothing.
    act(() => $("[data-export-content='dossier']")!.click());
    expect($("[data-export-content='redacted_bundle']")!.getAttribute("aria-pressed")).toBe("true");
    bundle.resolve({ case_id: "case_1", export_mode: "single_docx", output_path: "/out/b.docx", size_bytes: 10, docs_exported: 2, pages_exported: 3, total_replacements: 9, unique_tokens_used: 2, enabled_rules: 3, residual_warnings: ["第 3 页: 11010519491231002X"] });
    await flush();
    expect($("#km-export-bundle-result")).not.toBeNull();
    expect($("#km-export-leak-warnings")?.textContent).toContain("11010519491231002X");
    for (const sel of locked) expect($<HTMLButtonElement>(sel)?.disabled, sel).toBe(false);
    expect(calls).toEqual(["saveDialog", "exportRedactedBundle:/out/b.docx"]);
  });
});
