// The redaction view's rules that need no page: alias lists, the rule filter,
// the held documents, the MCP bar's state, the export targets and the names
// of restored files.
import type { DocumentSummary, RedactionEntry } from "../shared/records";
import { dateStamp, safeCaseStem } from "../shared/fileNames";

export const REDACTION_CATEGORIES = [
  "person", "org", "authority", "id_number", "phone", "bank_account", "case_number", "address", "account_id", "custom",
] as const;

/** Chip colours by category; any unknown category is drawn as "custom". */
const CHIP: Record<(typeof REDACTION_CATEGORIES)[number], string> = {
  person: "bg-indigo-100 text-indigo-800 dark:bg-indigo-950 dark:text-indigo-200",
  org: "bg-sky-100 text-sky-800 dark:bg-sky-950 dark:text-sky-200",
  authority: "bg-slate-200 text-slate-800 dark:bg-slate-800 dark:text-slate-200",
  id_number: "bg-rose-100 text-rose-800 dark:bg-rose-950 dark:text-rose-200",
  phone: "bg-amber-100 text-amber-900 dark:bg-amber-950 dark:text-amber-200",
  bank_account: "bg-emerald-100 text-emerald-800 dark:bg-emerald-950 dark:text-emerald-200",
  case_number: "bg-violet-100 text-violet-800 dark:bg-violet-950 dark:text-violet-200",
  address: "bg-orange-100 text-orange-800 dark:bg-orange-950 dark:text-orange-200",
  account_id: "bg-cyan-100 text-cyan-800 dark:bg-cyan-950 dark:text-cyan-200",
  custom: "bg-fuchsia-100 text-fuchsia-800 dark:bg-fuchsia-950 dark:text-fuchsia-200",
};

export function categoryChip(category: string): string {
  return CHIP[category as keyof typeof CHIP] ?? CHIP.custom;
}

/** An alias list typed as one text: split on runs of commas (both widths), "、", ";" and line breaks, each piece trimmed, empty ones dropped. */
export function splitAliases(typed: string): string[] {
  return typed
    .split(/[,，、;\r\n]+/u)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export const showAliases = (aliases: readonly string[]) => aliases.join(" / ");
export const editAliases = (aliases: readonly string[]) => aliases.join("，");

/** The rules the table shows: the category (unless "all") and a text found, lower-cased, in the original, the token or an alias. */
export function filterEntries(entries: readonly RedactionEntry[], category: string, text: string): RedactionEntry[] {
  const q = text.trim().toLowerCase();
  return entries.filter(
    (e) =>
      (category === "all" || e.category === category) &&
      (q === "" ||
        e.original_text.toLowerCase().includes(q) ||
        e.token.toLowerCase().includes(q) ||
        e.aliases.some((a) => a.toLowerCase().includes(q))),
  );
}

/** Documents the automatic scan holds back: scope still automatic (or unset) with entities waiting. */
export function heldDocuments(docs: readonly DocumentSummary[]): DocumentSummary[] {
  return docs.filter((d) => (d.entity_scope_status === "" || d.entity_scope_status === "auto") && d.pending_entity_count > 0);
}

export type McpBarState = "off" | "plain" | "fail_closed" | "active";

/** What the MCP bar says for the case's two flags and the number of enabled rules. */
export function mcpBarState(mcpEnabled: boolean, mcpRedact: boolean, enabled: number): McpBarState {
  if (!mcpEnabled) return "off";
  if (!mcpRedact) return "plain";
  return enabled > 0 ? "active" : "fail_closed";
}

/**
 * The steps of "enable live redaction" once the scan (when one was needed)
 * has answered. Redaction is always switched on: with no rule at all the
 * case stays fail-closed, so an external client sees nothing rather than
 * the plain text (`nothingFound` tells the view to say so).
 */
export function enableSteps(flags: { mcpEnabled: boolean; mcpRedact: boolean }, total: number): {
  redactOn: boolean;
  mcpOn: boolean;
  nothingFound: boolean;
} {
  return { redactOn: !flags.mcpRedact, mcpOn: !flags.mcpEnabled, nothingFound: total === 0 };
}

export type ExportMode = "single_md" | "single_docx" | "folder_md";

/** The folder a per-document bundle goes to inside the chosen folder. */
export function bundleFolderTarget(chosen: string, now?: Date): string {
  return `${chosen.replace(/[\\/]+$/u, "")}/脱敏卷宗_${dateStamp(now)}`;
}

/** The proposed name of a single-file bundle: without the case name, which holds the parties' names the
 *  bundle hides, as the file name travels with the file. */
export function bundleSaveName(mode: Exclude<ExportMode, "folder_md">, now?: Date): string {
  return `全量脱敏证据材料_${dateStamp(now)}.${mode === "single_docx" ? "docx" : "md"}`;
}

/** The proposed name of the map backup. */
export function mapBackupName(caseName: string): string {
  return `${safeCaseStem(caseName, 28)}_绝密脱敏对照表_仅内部留存.json`;
}

const RESTORED = "_已还原真名";

/** A path split at its extension: the extension lower-cased ("md" when there is none) and the path without it. */
export function restoreParts(path: string): { stem: string; ext: string } {
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  if (dot <= slash) return { stem: path, ext: "md" };
  const ext = path.slice(dot + 1).toLowerCase();
  return { stem: path.slice(0, dot), ext: ext === "" ? "md" : ext };
}

/**
 * The in-place output beside the input. The back end never replaces a file
 * that is already there: it answers the free numbered name it used instead.
 */
export function restoreInPlacePath(path: string): string {
  const { stem, ext } = restoreParts(path);
  return stem.endsWith(RESTORED) ? `${stem}${RESTORED}_2.${ext}` : `${stem}${RESTORED}.${ext}`;
}

/** The name "Save Restored As…" proposes. */
export function restoreSaveName(path: string): string {
  const { stem, ext } = restoreParts(path);
  return `${stem}${RESTORED}.${ext}`;
}

const RESTORABLE = /\.(docx|md|markdown|txt)$/iu;

/** The first dropped path the restore takes, or null. */
export function pickRestorable(paths: readonly string[]): string | null {
  return paths.find((p) => RESTORABLE.test(p)) ?? null;
}

/** The last part of a path. */
export const baseName = (path: string) => path.split(/[\\/]/u).pop() ?? path;

export interface ZoneRect { left: number; top: number; right: number; bottom: number }

/** Whether a drop position (physical pixels) falls on the zone grown by 12 px; tried scaled by the pixel ratio, then as it came. */
export function hitsDropZone(rect: ZoneRect, pos: { x: number; y: number }, ratio: number): boolean {
  const pad = 12;
  const inside = (x: number, y: number) => x >= rect.left - pad && x <= rect.right + pad && y >= rect.top - pad && y <= rect.bottom + pad;
  const r = ratio > 0 ? ratio : 1;
  return inside(pos.x / r, pos.y / r) || inside(pos.x, pos.y);
}

/** The page size after a "load more". */
export const PAGE_FIRST = 120;
export const PAGE_MORE = 200;
