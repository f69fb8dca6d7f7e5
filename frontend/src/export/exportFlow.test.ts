// The export actions over recording ports: what each asks the dialogs, which
// commands it calls with which request, and above all that a redacted bundle
// is never written while no rule is enabled.
import { describe, expect, it } from "vitest";
import { pickText } from "../shared/currentLang";
import type { RedactionScanResult } from "../shared/records";
import type { Text3 } from "../shared/vocab/text";
import { exportCatalogue, type ExportContent } from "./catalogue";
import { backupMap, exportBundle, type ExportPorts, exportReport } from "./exportFlow";
import type { BundleMode, ReportFormat } from "./exportRules";

const NOW = new Date(Date.UTC(2024, 4, 1, 23, 30));

interface Script {
  save?: string | null;
  open?: string | string[] | null;
  scan?: Partial<RedactionScanResult> | Error;
  fail?: string;
}

function recording(s: Script) {
  const calls: [string, unknown][] = [];
  const busy: string[] = [];
  const ports: ExportPorts = {
    saveDialog: async (o) => (calls.push(["saveDialog", o]), s.save ?? null),
    openDialog: async (o) => (calls.push(["openDialog", o]), s.open ?? null),
    exportCaseReport: async (req) => {
      calls.push(["exportCaseReport", req]);
      if (s.fail) throw s.fail;
      return { case_id: req.case_id, report: req.report, format: req.format, output_path: req.output_path, size_bytes: 2048, section_count: 1, row_count: 7 };
    },
    scanCaseRedaction: async (caseId) => {
      calls.push(["scanCaseRedaction", caseId]);
      if (s.scan instanceof Error) throw s.scan.message;
      return { case_id: caseId, added: 0, updated: 0, total_entries: 0, enabled_entries: 0, scanned_blocks: 0, ...s.scan };
    },
    exportRedactedBundle: async (req) => {
      calls.push(["exportRedactedBundle", req]);
      if (s.fail) throw s.fail;
      return { case_id: req.case_id, export_mode: req.mode, output_path: req.output_path, size_bytes: 10, docs_exported: 2, pages_exported: 3, total_replacements: 9, unique_tokens_used: 2, enabled_rules: 2, residual_warnings: [] };
    },
    exportRedactionMapBackup: async (caseId, outputPath) => (calls.push(["exportRedactionMapBackup", { caseId, outputPath }]), { case_id: caseId, output_path: outputPath, entry_count: 4, size_bytes: 99 }),
  };
  const ctx = (lang = "zh") => ({ say: (t: Text3) => pickText(lang, t[0], t[1], t[2]), busy: (t: Text3) => busy.push(t[0]), now: NOW });
  const names = () => calls.map((c) => c[0]);
  return { ports, ctx, calls, busy, names };
}

const theCase = (rules: number, name = "张三诉李四") => ({ id: "case_1", name, redaction_enabled_count: rules });

describe("exporting a report", () => {
  const cat = exportCatalogue("civil");
  const rows: [string, ExportContent, ReportFormat, string, string, string][] = [
    // name, content, format asked, format sent, proposed name, filter name
    ["the complete report as Word", "dossier", "docx", "docx", "张三诉李四_全案综合整理报告_完整版__20240501.docx", "Word 文档 (.docx)"],
    ["the complete report cannot be CSV: Word instead", "dossier", "csv", "docx", "张三诉李四_全案综合整理报告_完整版__20240501.docx", "Word 文档 (.docx)"],
    ["the catalogue as CSV, its full-width parentheses replaced", "evidence_catalog", "csv", "csv", "张三诉李四_举证目录_证据清单__20240501.csv", "Excel 表格 (.csv)"],
    ["the timeline as Markdown", "timeline", "md", "md", "张三诉李四_案件事实四要素大事记_20240501.md", "Markdown (.md)"],
    ["the bundle's code is no report: the first entry", "redacted_bundle", "md", "md", "张三诉李四_全案综合整理报告_完整版__20240501.md", "Markdown (.md)"],
  ];
  it.each(rows)("%s", async (_n, content, asked, sent, proposed, filter) => {
    const r = recording({ save: "/out/report.x" });
    const o = await exportReport(r.ports, r.ctx(), theCase(0), cat, content, asked);
    expect(o.kind).toBe("done");
    const [, dialog] = r.calls[0] as [string, { defaultPath: string; filters: { name: string; extensions: string[] }[] }];
    expect(dialog.defaultPath).toBe(proposed);
    expect(dialog.filters).toEqual([{ name: filter, extensions: [sent] }]);
    expect(r.calls[1]).toEqual(["exportCaseReport", { case_id: "case_1", report: content === "redacted_bundle" ? "dossier" : content, format: sent, output_path: "/out/report.x" }]);
    expect(r.busy).toEqual(["正在生成导出文件…"]);
  });

  it("a case name with unsafe characters, in English, for a non-litigation matter", async () => {
    const r = recording({ save: "/out/a.docx" });
    await exportReport(r.ports, r.ctx("en"), theCase(0, 'A/B:C*"D"'), exportCatalogue("non_litigation"), "evidence_catalog", "docx");
    expect((r.calls[0][1] as { defaultPath: string }).defaultPath).toBe("A_B_C__D__Due Diligence Document Index_20240501.docx");
  });

  it("a cancelled save dialog calls nothing; a failed export answers its text", async () => {
    const cancelled = recording({ save: null });
    expect(await exportReport(cancelled.ports, cancelled.ctx(), theCase(0), cat, "finance", "csv")).toEqual({ kind: "cancelled" });
    expect(cancelled.names()).toEqual(["saveDialog"]);
    expect(cancelled.busy).toEqual([]);

    const failed = recording({ save: "/out/x.csv", fail: "导出失败: 案件不存在" });
    expect(await exportReport(failed.ports, failed.ctx(), theCase(0), cat, "finance", "csv")).toEqual({ kind: "failed", error: "导出失败: 案件不存在" });
  });
});

describe("exporting the redacted bundle", () => {
  const rows: [string, number, BundleMode, Script, string[], string][] = [
    // name, enabled rules on the case record, mode, script, calls, outcome
    ["rules enabled: no scan", 3, "single_md", { save: "/out/b.md" }, ["saveDialog", "exportRedactedBundle"], "done"],
    ["no rule: the scan runs first and its rules are used", 0, "single_docx", { save: "/out/b.docx", scan: { total_entries: 4, enabled_entries: 4 } }, ["saveDialog", "scanCaseRedaction", "exportRedactedBundle"], "done"],
    ["the scan found nothing: nothing is written", 0, "single_md", { save: "/out/b.md", scan: { total_entries: 0, enabled_entries: 0 } }, ["saveDialog", "scanCaseRedaction"], "nothing_to_redact"],
    ["the scan left every rule disabled: nothing is written", 0, "folder_md", { open: "/out", scan: { total_entries: 6, enabled_entries: 0 } }, ["openDialog", "scanCaseRedaction"], "nothing_to_redact"],
    ["a cancelled dialog: no scan, no export", 0, "single_docx", { save: null }, ["saveDialog"], "cancelled"],
    ["a cancelled folder dialog", 0, "folder_md", { open: null }, ["openDialog"], "cancelled"],
    ["a failed scan: no export", 0, "single_md", { save: "/out/b.md", scan: new Error("扫描失败: 数据库被锁定") }, ["saveDialog", "scanCaseRedaction"], "failed"],
    ["a failed export", 2, "single_md", { save: "/out/b.md", fail: "没有启用的脱敏规则" }, ["saveDialog", "exportRedactedBundle"], "failed"],
  ];
  it.each(rows)("%s", async (_n, rules, mode, script, calls, outcome) => {
    const r = recording(script);
    let scanned = 0;
    const o = await exportBundle(r.ports, r.ctx(), theCase(rules), mode, false, () => (scanned += 1));
    expect(o.kind).toBe(outcome);
    expect(r.names()).toEqual(calls);
    expect(scanned).toBe(calls.includes("scanCaseRedaction") && !(script.scan instanceof Error) ? 1 : 0);
    if (o.kind === "failed") expect(o.error).toBe(script.scan instanceof Error ? script.scan.message : script.fail);
  });

  it("proposes the file and folder targets and sends the mode and summary flag", async () => {
    const single = recording({ save: "/out/b.docx" });
    await exportBundle(single.ports, single.ctx("ja"), theCase(1, "a|b"), "single_docx", true, () => undefined);
    expect(single.calls[0][1]).toEqual({ defaultPath: "全件マスキング記録_20240501.docx", filters: [{ name: "Word 文書 (.docx)", extensions: ["docx"] }] });
    expect(single.calls[1][1]).toEqual({ case_id: "case_1", mode: "single_docx", output_path: "/out/b.docx", include_summary: true });

    const folder = recording({ open: ["/out/chosen//"] });
    await exportBundle(folder.ports, folder.ctx(), theCase(1), "folder_md", false, () => undefined);
    expect(folder.calls[0][1]).toMatchObject({ directory: true, title: "选择脱敏卷宗文件夹保存目录" });
    expect(folder.calls[1][1]).toEqual({ case_id: "case_1", mode: "folder_md", output_path: "/out/chosen/脱敏卷宗_20240501", include_summary: false });
    expect(folder.busy).toEqual(["正在生成全案脱敏卷宗…"]);
  });

  it("shows the scan's busy text before the export's", async () => {
    const r = recording({ save: "/out/b.md", scan: { total_entries: 1, enabled_entries: 1 } });
    await exportBundle(r.ports, r.ctx(), theCase(0), "single_md", true, () => undefined);
    expect(r.busy).toEqual(["正在自动识别人名/证件号/账号…", "正在生成全案脱敏卷宗…"]);
  });
});

describe("backing up the token map", () => {
  it("proposes the case name cut to 24 characters and a JSON file", async () => {
    const name = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    const r = recording({ save: "/out/map.json" });
    const o = await backupMap(r.ports, r.ctx(), theCase(2, name));
    expect(o).toMatchObject({ kind: "done", result: { entry_count: 4 } });
    expect(r.calls[0][1]).toEqual({ defaultPath: `${[...name].slice(0, 24).join("")}_脱敏还原对照表_20240501.json`, filters: [{ name: "JSON (0600)", extensions: ["json"] }] });
    expect(r.calls[1]).toEqual(["exportRedactionMapBackup", { caseId: "case_1", outputPath: "/out/map.json" }]);

    const cancelled = recording({ save: null });
    expect(await backupMap(cancelled.ports, cancelled.ctx(), theCase(2))).toEqual({ kind: "cancelled" });
    expect(cancelled.names()).toEqual(["saveDialog"]);
  });
});
