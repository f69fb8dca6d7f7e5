// The court overlay's evidence catalogue and viewer rules: a document's
// exhibit tag, the catalogue's order and filter, the viewer's page list, and
// what leaving the mode may do with a session's files.
import type { DocumentPage, DocumentSummary } from "../shared/records";

// "Ex"/"Exhibit" only as a word of its own (not the end of "annex" nor the
// start of "Exhibition"), and its run only digits, numerals and capitals, so
// an ordinary file name ("annex.pdf") carries no tag.
const EXHIBIT = /(?:原证|被证|证据|甲第|乙第|丙第|(?<![A-Za-z])(?:[Ee][Xx][Hh][Ii][Bb][Ii][Tt]\s*|[Ee][Xx]\.\s*))[0-9一二三四五六七八九十百A-Z-]+(?![a-z])号?/;

/** The exhibit tag in a document's title or file name (原证3, Ex. 12-A), or null. */
export function exhibitTag(d: Pick<DocumentSummary, "doc_title" | "file_name">): string | null {
  const m = `${d.doc_title ?? ""} ${d.file_name ?? ""}`.match(EXHIBIT);
  return m ? m[0].trim() : null;
}

const collator = new Intl.Collator("zh-CN");

/** The catalogue's order: tagged exhibits first, then by title in Chinese collation. */
export function sortCatalogue<D extends Pick<DocumentSummary, "doc_title" | "file_name">>(docs: readonly D[]): D[] {
  return docs
    .map((d) => ({ d, tagged: exhibitTag(d) !== null }))
    .sort((a, b) => (a.tagged === b.tagged ? collator.compare(a.d.doc_title, b.d.doc_title) : a.tagged ? -1 : 1))
    .map((x) => x.d);
}

/** The documents whose title, file name or type holds the filter, letters compared in lower case. */
export function filterCatalogue<D extends Pick<DocumentSummary, "doc_title" | "file_name" | "doc_type">>(docs: readonly D[], filter: string): D[] {
  const f = filter.trim().toLowerCase();
  if (f === "") return [...docs];
  return docs.filter((d) => [d.doc_title, d.file_name, d.doc_type].some((v) => (v ?? "").toLowerCase().includes(f)));
}

/** The page to ask for: the selected one within 1..the document's pages. */
export function requestedPage(selected: number, pageCount: number): number {
  const total = Math.max(1, pageCount || 1);
  return Math.min(total, Math.max(1, Math.floor(selected) || 1));
}

export interface PageList {
  total: number;
  list: number[];
  current: number;
  prev: number | null;
  next: number | null;
}

/** The viewer's page list and neighbours for the selected page of a document. */
export function pageList(page: Pick<DocumentPage, "total_doc_pages" | "page_numbers_in_doc" | "seq_page_num"> | null, pageCount: number, selected: number): PageList {
  const total = Math.max(1, page?.total_doc_pages || pageCount || 1);
  const list = page && page.page_numbers_in_doc.length > 0 ? [...page.page_numbers_in_doc] : Array.from({ length: total }, (_, i) => i + 1);
  const requested = Math.min(total, Math.max(1, selected));
  const current = page?.seq_page_num || requested;
  const i = list.indexOf(current);
  const prev = i > 0 ? list[i - 1] : requested > 1 ? requested - 1 : null;
  const next = i >= 0 && i + 1 < list.length ? list[i + 1] : requested < total ? requested + 1 : null;
  return { total, list, current, prev, next };
}

/**
 * What an exit request from the top bar does. With lines it opens the exit
 * dialog; with none (or only the layout preview) it leaves at once, unless the
 * meeting has a recording: then the dialog opens too, since only the lawyer's
 * explicit discard may delete a recording.
 */
export function exitRequestAction(s: { hasLines: boolean; preview: boolean; recordingPath: string | null }): "leave" | "dialog" {
  if (s.hasLines && !s.preview) return "dialog";
  return s.recordingPath ? "dialog" : "leave";
}
