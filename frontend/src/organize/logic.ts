// The organise view's rules that need no page: the template a case starts
// with, the side choices of a template, each document's effective folder,
// the export targets, and the editing of split and merge proposals.
import type {
  CaseSummary, FilingFolder, FilingItem, FilingProfile, FilingVersionGroup, JsonValue, OrganizeGroupInput, ProposalGroup, ProposalPage,
} from "../shared/records";
import type { UiLang } from "../shared/prefs";
import { clientSideOptions } from "../shared/vocab/legal";

/** The document and page the organise preview shows; the split and semantic panels follow it. */
export interface PreviewFocus { docId: string | null; page: number }

/** The template a case opens with: its own, else one derived from its side and practice area. */
export function deriveTemplate(c: Pick<CaseSummary, "filing_profile" | "client_side" | "practice_area"> | null): string {
  if (!c) return "civil";
  const own = (c.filing_profile ?? "").trim();
  if (own !== "") return own;
  if (c.client_side === "claimant" || c.client_side === "respondent") return "arbitration";
  switch (c.practice_area) {
    case "criminal":
      return "criminal";
    case "administrative":
      return "administrative";
    case "non_litigation":
      return "nonlit_general";
    default:
      return "civil";
  }
}

type Text3 = readonly [string, string, string];
const say = (t: Text3, lang: UiLang) => (lang === "en" ? t[1] : lang === "ja" ? t[2] : t[0]);
const NA: Text3 = ["暂不确定", "Undecided", "未定"];

/** The side choices of a template (looked up in `profiles`); none for a non-litigation template. */
export function sideOptions(template: string, profiles: readonly FilingProfile[], lang: UiLang): { id: string; label: string }[] {
  const profile = profiles.find((p) => p.id === template);
  if (profile?.group === "nonlit" || template.startsWith("nonlit")) return [];
  if (template === "arbitration" || template === "labor_arbitration") {
    const rows: [string, Text3][] = [["claimant", ["申请人", "Claimant", "申立人"]], ["respondent", ["被申请人", "Respondent", "相手方"]], ["na", NA]];
    return rows.map(([id, t]) => ({ id, label: say(t, lang) }));
  }
  if (template === "criminal" || template === "administrative") return clientSideOptions(template, lang);
  const rows: [string, Text3][] = [["plaintiff", ["原告", "Plaintiff", "原告"]], ["defendant", ["被告", "Defendant", "被告"]], ["na", NA]];
  return rows.map(([id, t]) => ({ id, label: say(t, lang) }));
}

/** The side a command sends: "na" when the template offers no side. */
export const sentSide = (side: string, options: readonly unknown[]) => (options.length === 0 ? "na" : side);

export interface VersionChoice { choice: "latest"; latest_doc_id: string }

/** The doc ids of a version group, whether the script wrote ids or {doc_id, doc_title} records. */
export function versionDocs(
  g: Pick<FilingVersionGroup, "docs">,
  titles: ReadonlyMap<string, string>,
  fileNames: ReadonlyMap<string, string | null> = new Map(),
): { doc_id: string; doc_title: string; detail?: string }[] {
  const docs = g.docs.flatMap((d: JsonValue) => {
    if (typeof d === "string") return [{ doc_id: d, doc_title: titles.get(d) ?? d }];
    if (d && typeof d === "object" && !Array.isArray(d) && typeof d.doc_id === "string") {
      const title = typeof d.doc_title === "string" && d.doc_title !== "" ? d.doc_title : titles.get(d.doc_id) ?? d.doc_id;
      return [{ doc_id: d.doc_id, doc_title: title }];
    }
    return [];
  });
  // Versions of one title are told apart by their files: the extension
  // when each has its own, else the whole file name.
  return docs.map((d) => {
    const same = docs.filter((o) => o.doc_title === d.doc_title);
    const name = fileNames.get(d.doc_id) ?? "";
    if (same.length < 2 || name === "") return d;
    const ext = extensionOf(name);
    const exts = same.map((o) => extensionOf(fileNames.get(o.doc_id) ?? ""));
    const detail = ext !== "" && exts.filter((e) => e === ext).length === 1 ? ext : name;
    return { ...d, detail };
  });
}

/** A file name's extension in capitals ("XLSX"), or "". */
function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : "";
}

/**
 * Each document's effective folder: its proposed folder; in a version
 * group whose latest version was chosen, the chosen document takes the
 * group's suggested folder and its siblings the old-versions folder; a
 * folder override of the document wins over both.
 */
export function effectiveFolders(
  items: readonly Pick<FilingItem, "doc_id" | "target_key">[],
  groups: readonly Pick<FilingVersionGroup, "group_id" | "docs" | "suggested_target_key" | "old_target_key">[],
  choices: Readonly<Record<string, VersionChoice>>,
  overrides: Readonly<Record<string, string>>,
): Map<string, string> {
  const out = new Map<string, string>();
  for (const it of items) out.set(it.doc_id, it.target_key);
  const none = new Map<string, string>();
  for (const g of groups) {
    const chosen = choices[g.group_id];
    if (chosen?.choice !== "latest" || !chosen.latest_doc_id) continue;
    for (const { doc_id } of versionDocs(g, none)) {
      if (out.has(doc_id)) out.set(doc_id, doc_id === chosen.latest_doc_id ? g.suggested_target_key : g.old_target_key);
    }
  }
  for (const [docId, key] of Object.entries(overrides)) if (out.has(docId)) out.set(docId, key);
  return out;
}

/** The folder cards shown: in folder order, each with its items; empty folders and items of unknown folders are left out. */
export function folderCards<I extends Pick<FilingItem, "doc_id">>(
  folders: readonly FilingFolder[],
  items: readonly I[],
  effective: ReadonlyMap<string, string>,
): { folder: FilingFolder; items: I[] }[] {
  const byKey = new Map<string, I[]>();
  for (const it of items) {
    const k = effective.get(it.doc_id) ?? "";
    const list = byKey.get(k);
    if (list) list.push(it);
    else byKey.set(k, [it]);
  }
  return folders.flatMap((folder) => {
    const list = byKey.get(folder.key);
    return list && list.length > 0 ? [{ folder, items: list }] : [];
  });
}

const UNSAFE_NAME = /[\\/:*?"<>|]/gu;

/** The case's folder name: unsafe characters as "_", cut to 40 characters, the product name when nothing is left. */
export function caseFolderName(name: string): string {
  const safe = [...name.replace(UNSAFE_NAME, "_")].slice(0, 40).join("");
  return safe === "" ? "kESTRELmOUND" : safe;
}

export type OutputMode = "subdir" | "in_place";

/** Where an export goes: the chosen folder itself (in place), else a sub-folder named after the case with `suffix`. */
export function exportTarget(chosen: string, mode: OutputMode, caseName: string, suffix: string): string {
  const base = chosen.replace(/\/+$/u, "");
  return mode === "in_place" ? base : `${base}/${caseFolderName(caseName)}${suffix}`;
}
export const FOLDER_SUFFIX = "_kESTRELmOUND";
export const SEMANTIC_SUFFIX = "_语义整理";

/** The merge selection after a click: appended when new, removed when present (click order is kept). */
export function toggleSelection(selection: readonly string[], docId: string): string[] {
  return selection.includes(docId) ? selection.filter((d) => d !== docId) : [...selection, docId];
}

/** Every page of the groups, ordered by its document's place in the selection (others last), then by page number. */
export function mergePages(groups: readonly Pick<ProposalGroup, "pages">[], selection: readonly string[]): ProposalPage[] {
  const pos = (id: string) => {
    const i = selection.indexOf(id);
    return i < 0 ? 9999 : i;
  };
  return groups
    .flatMap((g) => g.pages)
    .map((p, i) => ({ p, i }))
    .sort((a, b) => pos(a.p.source_doc_id) - pos(b.p.source_doc_id) || a.p.seq_page_num - b.p.seq_page_num || a.i - b.i)
    .map(({ p }) => p);
}

const PAGE_SUFFIX = /[_—\-（(]?\s*(?:第?\s*\d+\s*页|\d+)\s*[）)]?$/u;

/** A merged document's title: the title without a trailing page suffix; the title itself when nothing would be left. */
export function mergedTitle(title: string | null | undefined): string {
  const t = (title ?? "").trim();
  if (t === "") return "合并整理文书";
  const cut = t.replace(PAGE_SUFFIX, "").trim();
  return cut === "" ? t : cut;
}

/** The one group a manual merge makes of the returned groups. */
export function mergeGroup(
  returned: readonly ProposalGroup[],
  selection: readonly string[],
  docs: readonly { doc_id: string; doc_title: string; doc_type?: string | null }[],
  now: number,
): ProposalGroup | null {
  const pages = mergePages(returned, selection);
  if (pages.length === 0) return null;
  const first = docs.find((d) => d.doc_id === selection[0]);
  const head = returned[0];
  return {
    group_id: `grp_merge_${now}`,
    suggested_title: mergedTitle(first ? first.doc_title : pages[0].source_doc_title),
    suggested_doc_type: first?.doc_type || "other",
    confidence: 1,
    submitting_party: head?.submitting_party ?? "",
    party_reason: "",
    material_role: head?.material_role ?? "",
    evidence_no: head?.evidence_no ?? "",
    bundle_parent: "",
    pages,
  };
}

/** The title of a group split off at a page: the excerpt's first line without leading "#" and spaces, cut to 28; else the old title and "（续拆）". */
export function splitTitle(excerpt: string, groupTitle: string): string {
  const line = (excerpt.split(/\r?\n/u)[0] ?? "").replace(/^[#\s]+/u, "").trim();
  const cut = [...line].slice(0, 28).join("");
  return cut !== "" ? cut : `${groupTitle}（续拆）`;
}

const base36 = (rand: () => number) => Array.from({ length: 4 }, () => Math.floor(rand() * 36).toString(36)).join("");

/** The groups after cutting group `gi` before its page at position `k` (0 < k < pages); anything else changes nothing. */
export function splitBefore(groups: readonly ProposalGroup[], gi: number, k: number, now: number, rand: () => number = Math.random): ProposalGroup[] {
  const g = groups[gi];
  if (!g || k <= 0 || k >= g.pages.length) return [...groups];
  const moved = g.pages.slice(k);
  const piece: ProposalGroup = {
    group_id: `grp_split_${now}_${base36(rand)}`,
    suggested_title: splitTitle(moved[0].excerpt, g.suggested_title),
    suggested_doc_type: g.suggested_doc_type,
    confidence: 1,
    submitting_party: g.submitting_party,
    party_reason: g.party_reason,
    material_role: g.material_role,
    evidence_no: "",
    bundle_parent: g.bundle_parent || g.pages[0]?.source_doc_title || "",
    pages: moved,
  };
  return [...groups.slice(0, gi), { ...g, pages: g.pages.slice(0, k) }, piece, ...groups.slice(gi + 1)];
}

/** The groups after group `i` (from 0; not the first) is merged into the one before it. */
export function mergeUp(groups: readonly ProposalGroup[], i: number): ProposalGroup[] {
  if (i <= 0 || i >= groups.length) return [...groups];
  const prev = groups[i - 1];
  return [...groups.slice(0, i - 1), { ...prev, pages: [...prev.pages, ...groups[i].pages] }, ...groups.slice(i + 1)];
}

/** What an apply sends for the groups, in order. */
export function applyGroups(groups: readonly ProposalGroup[]): OrganizeGroupInput[] {
  return groups.map((g) => ({
    title: g.suggested_title.trim() || "未命名整理文书",
    doc_type: g.suggested_doc_type || "other",
    confidence: g.confidence,
    submitting_party: g.submitting_party ?? "",
    party_reason: g.party_reason ?? "",
    material_role: g.material_role ?? "",
    evidence_no: g.evidence_no ?? "",
    bundle_parent: g.bundle_parent ?? "",
    page_ids: g.pages.map((p) => p.page_id),
  }));
}

/** Trailing "/" of a chosen folder removed (but "/" itself kept). */
export const trimSlash = (p: string) => p.replace(/(.)\/+$/u, "$1");
