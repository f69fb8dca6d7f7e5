// The export dialog's three actions as steps over its ports (the save and
// folder dialogs and the export commands), so each can be run without a
// page: export a report, export the redacted bundle (scanning for rules
// first when the case has none enabled), back up the token map. Each answers
// what happened; the dialog only shows it. A cancelled file dialog ends the
// action before anything is called.
import type { OpenDialogOptions, SaveDialogOptions } from "../backend/host";
import type {
  CaseSummary, ExportReportRequest, ExportReportResult, RedactBackupResult, RedactExportRequest, RedactExportResult, RedactionScanResult,
} from "../shared/records";
import type { Text3 } from "../shared/vocab/text";
import { type ExportCatalogue, type ExportContent, REPORT_FORMATS, reportEntry } from "./catalogue";
import { bundleAllowed, bundleFileName, bundleFolderPath, type BundleMode, formatFor, mapBackupFileName, type ReportFormat, reportFileName } from "./exportRules";

export interface ExportPorts {
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  exportCaseReport(req: ExportReportRequest): Promise<ExportReportResult>;
  scanCaseRedaction(caseId: string): Promise<RedactionScanResult>;
  exportRedactedBundle(req: RedactExportRequest): Promise<RedactExportResult>;
  exportRedactionMapBackup(caseId: string, outputPath: string): Promise<RedactBackupResult>;
}

/** What a step reports while it runs and how it picks a text of the interface language. */
export interface StepContext {
  say: (t: Text3) => string;
  busy: (text: Text3) => void;
  now?: Date;
}

export type Outcome<R> =
  | { kind: "cancelled" }
  | { kind: "done"; result: R }
  | { kind: "failed"; error: unknown };

/** A bundle step also ends, writing nothing, when the scan left no rule to apply. */
export type BundleOutcome = Outcome<RedactExportResult> | { kind: "nothing_to_redact"; scan: RedactionScanResult };

type ExportCase = Pick<CaseSummary, "id" | "name" | "redaction_enabled_count">;

export const BUSY_REPORT: Text3 = ["正在生成导出文件…", "Generating export…", "出力ファイルを生成中…"];
export const BUSY_SCAN: Text3 = ["正在自动识别人名/证件号/账号…", "Auto-detecting names, IDs & accounts…", "氏名・身分証番号・口座を自動検出中…"];
export const BUSY_BUNDLE: Text3 = ["正在生成全案脱敏卷宗…", "Generating redacted bundle…", "全件マスキング記録を生成中…"];

const BUNDLE_FILE_WORD: Text3 = ["全案脱敏卷宗", "Redacted_Dossier", "全件マスキング記録"];
const BUNDLE_FOLDER_WORD: Text3 = ["脱敏卷宗", "Redacted", "匿名化記録"];
const MAP_WORD: Text3 = ["脱敏还原对照表", "Redaction_Cipher_Map", "復元対照表"];

const chosenPath = (v: string | string[] | null): string | null => (Array.isArray(v) ? (v[0] ?? null) : v);

/** Exports the chosen report in the chosen format to a path the lawyer picks. */
export async function exportReport(
  ports: ExportPorts,
  ctx: StepContext,
  activeCase: ExportCase,
  catalogue: ExportCatalogue,
  content: ExportContent,
  format: ReportFormat,
): Promise<Outcome<ExportReportResult>> {
  const entry = reportEntry(catalogue, content);
  const fmt = formatFor(entry.csvAllowed, format);
  const label = REPORT_FORMATS.find((f) => f.format === fmt)!.label;
  try {
    const path = await ports.saveDialog({
      defaultPath: reportFileName(activeCase.name, ctx.say(entry.title), fmt, ctx.now),
      filters: [{ name: ctx.say(label), extensions: [fmt] }],
    });
    if (!path) return { kind: "cancelled" };
    ctx.busy(BUSY_REPORT);
    const result = await ports.exportCaseReport({ case_id: activeCase.id, report: entry.report, format: fmt, output_path: path });
    return { kind: "done", result };
  } catch (error) {
    return { kind: "failed", error };
  }
}

/**
 * Exports the redacted bundle. A case with no enabled rule is scanned first
 * (`onScanned` lets the root reload the case record); when the scan still
 * leaves no enabled rule nothing is written, since a bundle that replaced
 * nothing would carry the real names while reading as redacted.
 */
export async function exportBundle(
  ports: ExportPorts,
  ctx: StepContext,
  activeCase: ExportCase,
  mode: BundleMode,
  includeSummary: boolean,
  onScanned: () => void,
): Promise<BundleOutcome> {
  try {
    let target: string | null;
    if (mode === "folder_md") {
      const folder = chosenPath(
        await ports.openDialog({
          directory: true,
          title: ctx.say(["选择脱敏卷宗文件夹保存目录", "Select destination folder for redacted bundle", "マスキング記録フォルダーの保存先を選択"]),
        }),
      );
      target = folder ? bundleFolderPath(folder, ctx.say(BUNDLE_FOLDER_WORD), ctx.now) : null;
    } else {
      const word = mode === "single_docx" ? (["Word 文档 (.docx)", "Word Document (.docx)", "Word 文書 (.docx)"] as const) : (["Markdown (.md)", "Markdown (.md)", "Markdown (.md)"] as const);
      target = await ports.saveDialog({
        defaultPath: bundleFileName(ctx.say(BUNDLE_FILE_WORD), mode, ctx.now),
        filters: [{ name: ctx.say(word), extensions: [mode === "single_docx" ? "docx" : "md"] }],
      });
    }
    if (!target) return { kind: "cancelled" };
    if (!bundleAllowed(activeCase.redaction_enabled_count)) {
      ctx.busy(BUSY_SCAN);
      const scan = await ports.scanCaseRedaction(activeCase.id);
      onScanned();
      if (!bundleAllowed(scan.enabled_entries)) return { kind: "nothing_to_redact", scan };
    }
    ctx.busy(BUSY_BUNDLE);
    const result = await ports.exportRedactedBundle({ case_id: activeCase.id, mode, output_path: target, include_summary: includeSummary });
    return { kind: "done", result };
  } catch (error) {
    return { kind: "failed", error };
  }
}

/** Backs the token map up to a JSON file the lawyer picks (the back end writes it 0600). */
export async function backupMap(ports: ExportPorts, ctx: StepContext, activeCase: ExportCase): Promise<Outcome<RedactBackupResult>> {
  try {
    const path = await ports.saveDialog({
      defaultPath: mapBackupFileName(activeCase.name, ctx.say(MAP_WORD), ctx.now),
      filters: [{ name: "JSON (0600)", extensions: ["json"] }],
    });
    if (!path) return { kind: "cancelled" };
    const result = await ports.exportRedactionMapBackup(activeCase.id, path);
    return { kind: "done", result };
  } catch (error) {
    return { kind: "failed", error };
  }
}
