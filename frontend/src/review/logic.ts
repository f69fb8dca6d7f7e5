// The two review queues' rules: the selection kept or moved after a load and
// after a decision, the zoom clamp of the scan pane, the severity and type
// tables, and the pending view's arrow and fullscreen keys.
import type { ChipColour } from "../shared/ui/chips";

/** After a load: the selected id when still listed, else the first item, else none. */
export function keepSelection(items: readonly { id: string }[], selected: string | null): string | null {
  if (selected && items.some((i) => i.id === selected)) return selected;
  return items[0]?.id ?? null;
}

/**
 * The list after a decision. When the filter shows only one status and the
 * item's new status is another, the item leaves the list and the selection
 * moves to the item now at its index, else the one before it, else none;
 * otherwise the item is replaced by the saved record.
 */
export function afterDecision<T extends { id: string }>(
  items: readonly T[],
  saved: T,
  newStatus: string,
  filter: string,
): { items: T[]; selected: string | null } {
  const at = items.findIndex((i) => i.id === saved.id);
  if (at < 0) return { items: [...items], selected: null };
  if (filter !== "all" && filter !== newStatus) {
    const rest = items.filter((i) => i.id !== saved.id);
    const next = rest[at] ?? rest[at - 1] ?? null;
    return { items: rest, selected: next ? next.id : null };
  }
  const list = items.map((i) => (i.id === saved.id ? saved : i));
  return { items: list, selected: saved.id };
}

/** A zoom rounded to two decimals and kept within 0.5 .. 5. */
export function clampReviewZoom(z: number): number {
  const v = Number.isFinite(z) ? z : 1;
  return Math.min(5, Math.max(0.5, Math.round(v * 100) / 100));
}

export const SEVERITIES = {
  high: { label: ["高危", "High", "高"], colour: "rose" },
  medium: { label: ["中危", "Medium", "中"], colour: "amber" },
  low: { label: ["低危", "Low", "低"], colour: "slate" },
} as const satisfies Record<string, { label: readonly [string, string, string]; colour: ChipColour }>;
export type Severity = keyof typeof SEVERITIES;

/** A severity as shown: unknown ones are shown as "medium". */
export function severityOf(s: string): Severity {
  return s === "high" || s === "low" ? s : "medium";
}

const TYPE_BADGES: Record<string, ChipColour> = {
  amount_mismatch: "emerald",
  date_conflict: "sky",
  party_or_stamp_mismatch: "rose",
  evidence_gap: "amber",
  factual_contradiction: "violet",
  procedural_risk: "slate",
};

export function anomalyTypeColour(type: string): ChipColour {
  return Object.prototype.hasOwnProperty.call(TYPE_BADGES, type) ? TYPE_BADGES[type] : "slate";
}

/** The decision's note as sent: trimmed, null when empty. */
export function noteArg(note: string): string | null {
  const t = note.trim();
  return t ? t : null;
}

export type PendingKey = { move: -1 | 1 } | { zoom: number } | { zoomTo: number } | { close: true } | null;

/** What a key does in the pending view (after the ignore rules): arrows move, and in fullscreen Esc, +, - and 0 act. */
export function pendingKey(key: string, fullscreen: boolean, listEmpty: boolean): PendingKey {
  if ((key === "ArrowLeft" || key === "ArrowRight") && !listEmpty) return { move: key === "ArrowLeft" ? -1 : 1 };
  if (!fullscreen) return null;
  if (key === "Escape") return { close: true };
  if (key === "+" || key === "=") return { zoom: 0.35 };
  if (key === "-") return { zoom: -0.35 };
  if (key === "0") return { zoomTo: 1 };
  return null;
}

/** The item next to the selected one, without wrapping; none when nothing is selected. */
export function neighbourId(items: readonly { id: string }[], selected: string | null, dir: -1 | 1): string | null {
  if (!selected) return null;
  const i = items.findIndex((x) => x.id === selected);
  if (i < 0) return null;
  const j = i + dir;
  return j >= 0 && j < items.length ? items[j].id : selected;
}
