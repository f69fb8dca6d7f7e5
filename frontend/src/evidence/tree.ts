// The dossier tree's list: which documents show (pending-only, the name
// filter), how they group (by type or by folder, in order of first
// appearance) and the labels a row and a hit card show. Pure, tested without
// a page.
import type { DocumentSummary, SearchHit } from "../shared/records";
import { matchPrepared, prepareDocument, queryTokens, type DocumentMatch, type PreparedDocument } from "./match";

export interface TreeDocument {
  prepared: PreparedDocument;
  folderLabel: string;
  typeLabel: string;
}

export interface ShownDocument {
  doc: DocumentSummary;
  match: DocumentMatch;
  folderLabel: string;
  typeLabel: string;
}

export interface TreeGroup {
  key: string;
  label: string;
  docs: ShownDocument[];
}

/** The documents prepared once per list (and language) for filtering on each keystroke. */
export function prepareTree(docs: readonly DocumentSummary[], folders: readonly string[], typeLabel: (t: unknown) => string): TreeDocument[] {
  return docs.map((d, i) => {
    const t = typeLabel(d.doc_type);
    return { prepared: prepareDocument(d, folders[i] ?? "", t), folderLabel: folders[i] ?? "", typeLabel: t };
  });
}

/** The base list: every document, or with the pending-only filter those with pending items. */
export function baseDocuments(tree: readonly TreeDocument[], pendingOnly: boolean): TreeDocument[] {
  return pendingOnly ? tree.filter((t) => t.prepared.doc.pending_count > 0) : [...tree];
}

/** The shown list: the base documents the name query accepts (all of them without a query). */
export function shownDocuments(base: readonly TreeDocument[], nameQuery: string): ShownDocument[] {
  const tokens = queryTokens(nameQuery);
  const out: ShownDocument[] = [];
  for (const t of base) {
    const match = matchPrepared(t.prepared, tokens);
    if (match.matches) out.push({ doc: t.prepared.doc, match, folderLabel: t.folderLabel, typeLabel: t.typeLabel });
  }
  return out;
}

/** Groups by folder label or by document type ("other" for none), in order of first appearance. */
export function groupDocuments(shown: readonly ShownDocument[], byFolder: boolean): TreeGroup[] {
  const groups = new Map<string, TreeGroup>();
  for (const s of shown) {
    const type = (s.doc.doc_type ?? "").trim() || "other";
    const key = byFolder ? `folder:${s.folderLabel}` : `type:${type}`;
    let g = groups.get(key);
    if (!g) {
      g = { key, label: byFolder ? s.folderLabel : s.typeLabel, docs: [] };
      groups.set(key, g);
    }
    g.docs.push(s);
  }
  return [...groups.values()];
}

/** A row's tooltip: the title, the file name when it differs, the page count and the low-confidence count. */
export function rowTooltip(d: Pick<DocumentSummary, "doc_title" | "file_name" | "page_count" | "low_confidence_pending_count">): string {
  let s = d.doc_title;
  if (d.file_name && d.file_name !== d.doc_title) s += ` [${d.file_name}]`;
  s += ` (${d.page_count}p`;
  if (d.low_confidence_pending_count > 0) s += ` · !${d.low_confidence_pending_count}`;
  return `${s})`;
}

/** The mode label of a search answer by the mode the back end used. */
export function effectiveModeLabel(mode: string): [string, string, string] {
  if (mode === "hybrid_rrf") return ["RRF 混合", "RRF Hybrid", "RRF ハイブリッド"];
  if (mode === "semantic_vector") return ["本地语义", "Semantic", "ローカル意味検索"];
  return ["FTS5", "FTS5", "FTS5"];
}

/** The page a hit opens at, or null when it names no document (a hit without a page opens page `fallback`). */
export function hitTarget(hit: Pick<SearchHit, "doc_id" | "seq_page_num">, fallback: number | null): { docId: string; pageNo: number } | null {
  if (!hit.doc_id) return null;
  const page = hit.seq_page_num ?? fallback;
  return page === null ? null : { docId: hit.doc_id, pageNo: page };
}

/** One row of the tree as the keyboard sees it: a group heading (level 1) or a document (level 2). */
export interface TreeRow {
  id: string;
  kind: "group" | "doc";
  /** The heading a document row sits under; a heading's own key for a heading. */
  group: string;
  /** Whether a heading's documents are shown. */
  expanded: boolean;
}

/** What a key on the focused row asks for: another row focused, a heading opened or closed, a document opened. */
export type TreeKeyAction = { focus: string } | { toggle: string } | { open: string } | null;

/** The rows' ids in the order the tree shows them (headings, then their documents when open). */
export function treeRows(groups: readonly TreeGroup[], collapsed: ReadonlySet<string>): TreeRow[] {
  const out: TreeRow[] = [];
  for (const g of groups) {
    const expanded = !collapsed.has(g.key);
    out.push({ id: groupRowId(g.key), kind: "group", group: g.key, expanded });
    if (expanded) for (const s of g.docs) out.push({ id: docRowId(s.doc.doc_id), kind: "doc", group: g.key, expanded: false });
  }
  return out;
}

export const groupRowId = (key: string) => `g:${key}`;
export const docRowId = (docId: string) => `d:${docId}`;

/** The tree pattern's keys on the row `current`: Up/Down/Home/End move, Right opens a
 * heading or enters it, Left closes a heading or goes up to it, Enter/Space
 * open a document or toggle a heading. Any other key: null. */
export function treeKeyAction(rows: readonly TreeRow[], current: string, key: string): TreeKeyAction {
  const at = rows.findIndex((r) => r.id === current);
  if (at < 0) return rows.length > 0 && ["ArrowDown", "ArrowUp", "Home", "End"].includes(key) ? { focus: rows[0].id } : null;
  const row = rows[at];
  const focus = (i: number) => (i >= 0 && i < rows.length && i !== at ? { focus: rows[i].id } : null);
  switch (key) {
    case "ArrowDown":
      return focus(at + 1);
    case "ArrowUp":
      return focus(at - 1);
    case "Home":
      return focus(0);
    case "End":
      return focus(rows.length - 1);
    case "ArrowRight":
      if (row.kind !== "group") return null;
      if (!row.expanded) return { toggle: row.group };
      return rows[at + 1]?.kind === "doc" && rows[at + 1].group === row.group ? focus(at + 1) : null;
    case "ArrowLeft":
      if (row.kind === "group") return row.expanded ? { toggle: row.group } : null;
      return { focus: groupRowId(row.group) };
    case "Enter":
    case " ":
      return row.kind === "group" ? { toggle: row.group } : { open: row.id.slice(2) };
    default:
      return null;
  }
}
