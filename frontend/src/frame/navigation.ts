// Where the reader stands and how any view asks the root to move it there.
// The root holds one `ReaderTarget`; views never set it themselves: they call
// `openInReader` (a page of a document, optionally a term and a hit box to
// show), which travels on the page bus to the root, which switches to the
// reader view. Kept apart from the root so views and the reader share it
// without importing the frame.
import { bus, EVENT_FOCUS_EVIDENCE, type BusPayloads } from "../shared/bus";
import type { BoundingBox } from "../shared/records";

/** What the reader shows: a document at a sequential page, with what to highlight there. */
export interface ReaderTarget {
  /** The open document; null when none is open (an empty case). */
  docId: string | null;
  /** The page's sequential number in its document, at least 1. */
  pageNo: number;
  /** The search text to mark on the page, or null. */
  highlightTerm: string | null;
  /** The hit's box on the page, or null. */
  focusBbox: BoundingBox | null;
  /** The block the hit came from, or null. */
  blockId: string | null;
}

/** Nothing open. */
export const NO_TARGET: ReaderTarget = { docId: null, pageNo: 1, highlightTerm: null, focusBbox: null, blockId: null };

/** A page number as the reader takes it: a whole number of at least 1 (1 for anything else). */
export function readerPage(pageNo: number | null | undefined): number {
  return typeof pageNo === "number" && Number.isFinite(pageNo) && pageNo >= 1 ? Math.floor(pageNo) : 1;
}

/** A plain open of a document at a page: nothing highlighted. */
export function documentTarget(docId: string, pageNo: number | null | undefined): ReaderTarget {
  return { ...NO_TARGET, docId, pageNo: readerPage(pageNo) };
}

/** The reader turned to another page: the term stays, the box and block belonged to the old page. */
export function turnPage(target: ReaderTarget, pageNo: number): ReaderTarget {
  return { ...target, pageNo: readerPage(pageNo), focusBbox: null, blockId: null };
}

/** The highlight cleared, the page kept. */
export function clearHighlight(target: ReaderTarget): ReaderTarget {
  return { ...target, highlightTerm: null, focusBbox: null, blockId: null };
}

export type FocusEvidence = BusPayloads[typeof EVENT_FOCUS_EVIDENCE];

/** The target a focus request names; a blank term highlights nothing. */
export function targetFromFocus(e: FocusEvidence): ReaderTarget {
  const term = e.highlightTerm?.trim() ? e.highlightTerm : null;
  return { docId: e.docId, pageNo: readerPage(e.pageNo), highlightTerm: term, focusBbox: e.bbox ?? null, blockId: e.blockId ?? null };
}

/** Asks the root to open `target` of case `caseId` in the reader (a request for another case than the active one is dropped). */
export function openInReader(caseId: string, target: ReaderTarget & { docId: string }): void {
  bus.emit(EVENT_FOCUS_EVIDENCE, {
    caseId,
    docId: target.docId,
    pageNo: readerPage(target.pageNo),
    highlightTerm: target.highlightTerm ?? "",
    bbox: target.focusBbox,
    blockId: target.blockId,
  });
}

/**
 * The root's side: calls `apply` with the target of every request for the
 * case `activeCase()` names at the time. Returns the unsubscribe.
 */
export function onReaderRequest(activeCase: () => string | null, apply: (target: ReaderTarget) => void): () => void {
  return bus.on(EVENT_FOCUS_EVIDENCE, (e) => {
    if (e.caseId === activeCase()) apply(targetFromFocus(e));
  });
}
