// The case switcher's list as plain data: the known groups in order, the
// filter, and the sections the drop-down shows (one per group, then the
// ungrouped cases), so the component only renders what these answer.
import type { CaseSummary } from "../shared/records";

/** The stored collapse key of the ungrouped section. */
export const UNGROUPED_KEY = "__ungrouped__";

type GroupedCase = Pick<CaseSummary, "group_name">;

/**
 * The groups in order: the listed names trimmed, without empty and repeated
 * ones, then each case's trimmed group not yet listed, in case-list order.
 */
export function knownGroups(listed: readonly string[], cases: readonly GroupedCase[]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const add = (name: string | null | undefined) => {
    const n = (name ?? "").trim();
    if (n && !seen.has(n)) {
      seen.add(n);
      out.push(n);
    }
  };
  listed.forEach(add);
  cases.forEach((c) => add(c.group_name));
  return out;
}

/** The filter as it is compared: trimmed and lower-cased. */
export const normalizeFilter = (filter: string) => filter.trim().toLowerCase();

/** Whether a case matches a normalised filter by its name, case number or group. */
export function caseMatches(c: Pick<CaseSummary, "name" | "case_number" | "group_name">, needle: string): boolean {
  if (!needle) return true;
  return [c.name, c.case_number ?? "", c.group_name ?? ""].some((v) => v.toLowerCase().includes(needle));
}

export interface SwitcherSection<C> {
  /** The stored collapse key: the group name, or UNGROUPED_KEY. */
  key: string;
  /** The group's name; null for the ungrouped cases. */
  group: string | null;
  cases: C[];
  /** Shown collapsed: stored so, and no filter typed. */
  collapsed: boolean;
}

export type SwitcherLayout<C> =
  | { kind: "empty" }
  | { kind: "flat"; cases: C[] }
  | { kind: "grouped"; sections: SwitcherSection<C>[] };

/**
 * What the drop-down lists. No cases and no groups: the empty hint. No
 * groups: the matching cases in list order. Otherwise a section per group
 * holding its matching cases (while filtering, a group without a match stays
 * only when its own name matches) and last the matching ungrouped cases,
 * when there are any. A typed filter opens collapsed sections.
 */
export function switcherLayout<C extends Pick<CaseSummary, "name" | "case_number" | "group_name">>(
  cases: readonly C[],
  groups: readonly string[],
  filter: string,
  collapsed: Readonly<Record<string, boolean>>,
): SwitcherLayout<C> {
  if (cases.length === 0 && groups.length === 0) return { kind: "empty" };
  const needle = normalizeFilter(filter);
  const matching = cases.filter((c) => caseMatches(c, needle));
  if (groups.length === 0) return { kind: "flat", cases: matching };
  const byGroup = new Map<string, C[]>(groups.map((g) => [g, []]));
  const ungrouped: C[] = [];
  for (const c of matching) {
    const g = (c.group_name ?? "").trim();
    const slot = g ? byGroup.get(g) : undefined;
    if (slot) slot.push(c);
    else ungrouped.push(c);
  }
  const isCollapsed = (key: string) => !needle && Object.hasOwn(collapsed, key) && collapsed[key] === true;
  const sections: SwitcherSection<C>[] = [];
  for (const g of groups) {
    const list = byGroup.get(g)!;
    if (needle && list.length === 0 && !g.toLowerCase().includes(needle)) continue;
    sections.push({ key: g, group: g, cases: list, collapsed: isCollapsed(g) });
  }
  if (ungrouped.length > 0) sections.push({ key: UNGROUPED_KEY, group: null, cases: ungrouped, collapsed: isCollapsed(UNGROUPED_KEY) });
  return { kind: "grouped", sections };
}

/** The stored collapse choices with `key` flipped. */
export function toggleCollapsed(collapsed: Readonly<Record<string, boolean>>, key: string): Record<string, boolean> {
  const next = { ...collapsed };
  if (Object.hasOwn(next, key)) delete next[key];
  // Defined, not assigned: a group may be called "__proto__".
  else Object.defineProperty(next, key, { value: true, enumerable: true, writable: true, configurable: true });
  return next;
}
