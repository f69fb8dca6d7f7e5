// The export dialog's rules that need no page: proposed file names and
// paths, the formats a report allows, and whether a redacted bundle may be
// written after the automatic scan.
import { dateStamp, safeCaseStem, UNSAFE_NAME } from "../shared/fileNames";

export { dateStamp, safeCaseStem };

/** A report title fit for a file name: parentheses of both widths and unsafe characters as underscores. */
export function safeTitle(title: string): string {
  return title.replace(/[()（）]/gu, "_").replace(UNSAFE_NAME, "_");
}

export type ReportFormat = "docx" | "md" | "csv";
export type BundleMode = "single_docx" | "single_md" | "folder_md";

/** The default name of an exported report. */
export function reportFileName(caseName: string, title: string, format: ReportFormat, now?: Date): string {
  return `${safeCaseStem(caseName)}_${safeTitle(title)}_${dateStamp(now)}.${format}`;
}

/** The default name of a single-file redacted bundle; `word` is the localised "Redacted_Dossier". The case
 *  name stays out: it holds the parties' names the bundle hides, and the file name travels with the file. */
export function bundleFileName(word: string, mode: Exclude<BundleMode, "folder_md">, now?: Date): string {
  return `${word}_${dateStamp(now)}.${mode === "single_docx" ? "docx" : "md"}`;
}

/** The output folder of a per-document bundle inside the chosen folder; `word` is the localised "Redacted".
 *  Without the case name, as a single bundle's file name. */
export function bundleFolderPath(chosen: string, word: string, now?: Date): string {
  const base = chosen.replace(/[\\/]+$/u, "");
  return `${base}/${word}_${dateStamp(now)}`;
}

/** The default name of the token map backup (the case name cut to 24). */
export function mapBackupFileName(caseName: string, word: string, now?: Date): string {
  return `${safeCaseStem(caseName, 24)}_${word}_${dateStamp(now)}.json`;
}

/** The format kept when a report is chosen: a report that cannot be CSV turns CSV into Word. */
export function formatFor(csvAllowed: boolean, format: ReportFormat): ReportFormat {
  return !csvAllowed && format === "csv" ? "docx" : format;
}

/**
 * Whether a redacted bundle may be written. A bundle with no enabled rule
 * would replace nothing yet read as redacted, so once the scan has run and
 * still left no enabled rule, nothing is written.
 */
export function bundleAllowed(enabledRules: number | null | undefined): boolean {
  return (enabledRules ?? 0) > 0;
}
