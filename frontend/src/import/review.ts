// The review dialog's rules that do not need a page: extension chips, the
// row badge, the main button and whether an unticked file really comes back.
import type { ImportQueueFile, ImportQueueItem } from "./queue";

export interface ExtensionChip {
  ext: string;
  total: number;
  selected: number;
  /** "all" filled, "none" dashed, "some" amber. */
  state: "all" | "none" | "some";
}

/** Pending files by extension, most files first, ties by extension. */
export function extensionChips(items: ImportQueueItem[]): ExtensionChip[] {
  const groups = new Map<string, { total: number; selected: number }>();
  for (const i of items) {
    if (i.status === "completed") continue;
    const ext = i.file.ext || "file";
    const g = groups.get(ext) ?? { total: 0, selected: 0 };
    g.total++;
    if (i.file.selected) g.selected++;
    groups.set(ext, g);
  }
  return [...groups.entries()]
    .map(([ext, g]) => ({ ext, ...g, state: g.selected === g.total ? "all" : g.selected === 0 ? "none" : "some" }) as ExtensionChip)
    .sort((a, b) => b.total - a.total || (a.ext < b.ext ? -1 : a.ext > b.ext ? 1 : 0));
}

/** Whether `path` lies inside folder `dir` (both absolute; either separator). */
export function isInsideFolder(path: string, dir: string | null | undefined): boolean {
  const d = (dir ?? "").trim().replace(/[\\/]+$/, "");
  if (!d) return false;
  const p = path.replace(/\\/g, "/");
  const base = d.replace(/\\/g, "/");
  return p.startsWith(base + "/");
}

/**
 * Whether a file left unticked is listed again by the next incremental scan:
 * only files inside the case's project or filing folder are. A file added
 * from elsewhere just leaves the list, so no text may promise it back.
 */
export function returnsOnNextScan(file: Pick<ImportQueueFile, "incremental" | "pdf_path">, caseDirs: { source_dir?: string | null; filing_dir?: string | null } | null): boolean {
  if (file.incremental) return true;
  return isInsideFolder(file.pdf_path, caseDirs?.source_dir) || isInsideFolder(file.pdf_path, caseDirs?.filing_dir);
}

export type MainButton =
  | { kind: "skip"; pending: number }
  | { kind: "start"; selected: number; unselected: number }
  | { kind: "reparse"; total: number };

/** The footer's main button: skip this time, start the ticked files, or re-parse everything. */
export function mainButton(items: ImportQueueItem[]): MainButton {
  const pending = items.filter((i) => i.status !== "completed");
  const selected = pending.filter((i) => i.file.selected).length;
  if (pending.length > 0 && selected === 0) return { kind: "skip", pending: pending.length };
  if (pending.length === 0) return { kind: "reparse", total: items.length };
  return { kind: "start", selected, unselected: pending.length - selected };
}

export type Badge =
  | { kind: "completed" | "failed" | "cancelled" | "ingesting" | "extracting" | "parsing" | "cloudPending" | "scanLater" | "selected" }
  | { kind: "pages"; done: number; total: number };

export function statusBadge(i: Pick<ImportQueueItem, "status" | "total_pages" | "done_pages"> & { file: Pick<ImportQueueFile, "selected" | "cloud_status"> }): Badge {
  switch (i.status) {
    case "completed":
    case "failed":
    case "cancelled":
    case "ingesting":
    case "extracting":
      return { kind: i.status };
    case "starting":
    case "transcribing":
      return i.total_pages > 0 ? { kind: "pages", done: i.done_pages, total: i.total_pages } : { kind: "parsing" };
    default:
      if (!i.file.selected) return { kind: i.file.cloud_status === "cloud_only" ? "cloudPending" : "scanLater" };
      return { kind: "selected" };
  }
}

/** The 34 extensions the file picker offers. */
export const PICKER_EXTENSIONS = [
  "zip", "pdf", "png", "jpg", "jpeg", "webp", "tif", "tiff", "docx", "xlsx", "xlsm", "xls", "csv", "tsv", "txt", "md", "markdown",
  "json", "log", "mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "amr", "wma", "mp4", "mov", "mkv", "avi", "webm", "m4v",
];

/** Thousands separators for the token count. */
export function groupThousands(n: number): string {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}
