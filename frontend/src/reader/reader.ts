// The reader's own rules as plain functions: which pages neighbour the open
// one and which way the keys turn them, when the left pane shows a native
// original, where a hit box lies on the sheet, the region-OCR rectangle and
// request, block times, the split divider, and the gate that drops answers
// for a page the lawyer has already left.
import type { BoundingBox, DocumentPage, PageBlock, RegionOcrRequest, RegionOcrResult } from "../shared/records";
import { isNativeExt, isTextRenderedPage } from "../preview/native";
import { amountPattern } from "../shared/termMatch";

// ---------------------------------------------------------------------------
// Page order.

export interface Neighbours {
  prev: number | null;
  next: number | null;
}

/** The neighbours of `seq` in the document's page sequence; none at the ends or when `seq` is not listed. */
export function pageNeighbours(seq: number, sequence: readonly number[]): Neighbours {
  const i = sequence.indexOf(seq);
  if (i < 0) return { prev: null, next: null };
  return { prev: i > 0 ? sequence[i - 1] : null, next: i + 1 < sequence.length ? sequence[i + 1] : null };
}

/** The page the left or right arrow (or button) opens: with right-to-left paging, left goes forward. */
export function sideTarget(side: "left" | "right", rtl: boolean, n: Neighbours): number | null {
  const forward = side === "left" ? rtl : !rtl;
  return forward ? n.next : n.prev;
}

/** The page selector's option text: P, the page, and its place in the sequence. */
export function pageOptionLabel(page: number, index: number, count: number): string {
  return `P${page} (${index + 1}/${count})`;
}

// ---------------------------------------------------------------------------
// Native originals.

export { isNativeExt };

/** The page's "layout_overview" block text, or "". */
export function layoutText(blocks: readonly Pick<PageBlock, "section_key" | "content_text">[]): string {
  return blocks.find((b) => b.section_key === "layout_overview")?.content_text ?? "";
}

/** Whether the left pane shows the native original instead of a page image. */
export function isNativeMode(p: Pick<DocumentPage, "source_ext" | "printed_page_label" | "blocks" | "width" | "height">): boolean {
  return isTextRenderedPage({ source_ext: p.source_ext, printed_page_label: p.printed_page_label, layout_text: layoutText(p.blocks), width: p.width, height: p.height });
}

/** The blocks the native fallback sheet shows: verbatim text and tables, else all. */
export function fallbackBlocks(blocks: readonly PageBlock[]): PageBlock[] {
  const main = blocks.filter((b) => b.section_key === "verbatim_text" || b.section_key === "table");
  return main.length > 0 ? main : [...blocks];
}

// ---------------------------------------------------------------------------
// The hit box.

/** A box's place on the sheet in per cent, or null when it is not drawn. */
export interface BoxPercent {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The size a page without a known size is taken to have. A page size of 0
// (the back end's "unknown") counts as no size, so pixel boxes never divide by 0.
const DEFAULT_PAGE_W = 1000;
const DEFAULT_PAGE_H = 1414;

/**
 * Where a search hit's box lies: fractions of the page when x2 and y2 are at
 * most 1.05, else pixels of the page. A box of zero or negative size, or with
 * a value that is no number, is not drawn.
 */
export function hitBoxPercent(box: BoundingBox | null | undefined, width: number, height: number): BoxPercent | null {
  if (!box) return null;
  const { x1, y1, x2, y2 } = box;
  if (![x1, y1, x2, y2].every(Number.isFinite)) return null;
  if (x2 - x1 <= 0 || y2 - y1 <= 0) return null;
  const fractions = x2 <= 1.05 && y2 <= 1.05;
  const w = fractions ? 1 : width > 0 && Number.isFinite(width) ? width : DEFAULT_PAGE_W;
  const h = fractions ? 1 : height > 0 && Number.isFinite(height) ? height : DEFAULT_PAGE_H;
  return { left: (x1 / w) * 100, top: (y1 / h) * 100, width: ((x2 - x1) / w) * 100, height: ((y2 - y1) / h) * 100 };
}

// ---------------------------------------------------------------------------
// Region OCR.

export type NormRect = [number, number, number, number];

/** The smallest rectangle side (as a fraction of the sheet) that is sent for OCR. */
export const MIN_REGION = 0.012;

/** A pointer position as a fraction of the sheet's on-screen box, clamped to 0..1. */
export function sheetFraction(clientX: number, clientY: number, box: { left: number; top: number; width: number; height: number }): { x: number; y: number } {
  const f = (v: number, size: number) => (size > 0 ? Math.min(1, Math.max(0, v / size)) : 0);
  return { x: f(clientX - box.left, box.width), y: f(clientY - box.top, box.height) };
}

/** The rectangle spanned by two corners, ordered so that x1 ≤ x2 and y1 ≤ y2. */
export function orderedRect(a: { x: number; y: number }, b: { x: number; y: number }): NormRect {
  return [Math.min(a.x, b.x), Math.min(a.y, b.y), Math.max(a.x, b.x), Math.max(a.y, b.y)];
}

/** The OCR request for a drawn rectangle, or null when it is too small to send. */
export function regionOcrRequest(caseId: string, pageId: string, rect: NormRect, rotation: number): RegionOcrRequest | null {
  const [x1, y1, x2, y2] = rect;
  if (x2 - x1 < MIN_REGION || y2 - y1 < MIN_REGION) return null;
  return { case_id: caseId, page_id: pageId, norm_rect: [x1, y1, x2, y2], rotation_deg: rotation };
}

/** The engine shown beside the OCR result title in advanced mode. */
export function ocrEngineLabel(r: Pick<RegionOcrResult, "engine" | "mean_confidence">): string {
  if (r.engine === "apple_vision_live") return "apple_vision · Live Text";
  if (r.mean_confidence > 0) return `${r.engine} · ${Math.round(r.mean_confidence * 100)}%`;
  return r.engine;
}

/** The next rotation clockwise. */
export function rotateClockwise(deg: number): number {
  return (((deg + 90) % 360) + 360) % 360;
}

// ---------------------------------------------------------------------------
// Block cards.

const two = (n: number) => String(n).padStart(2, "0");

/** A block time: minutes:seconds, or hours:minutes:seconds from one hour (whole seconds). */
export function formatBlockTime(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${two(h)}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

/** A timed block's label, with " – " and the end when it has one; null for an untimed block. */
export function blockTimeLabel(start: number | null, end: number | null): string | null {
  if (start === null) return null;
  return end === null ? formatBlockTime(start) : `${formatBlockTime(start)} – ${formatBlockTime(end)}`;
}

/** Whether a block holds the search term, ignoring case. */
export function blockMatches(text: string, term: string | null | undefined): boolean {
  const t = (term ?? "").trim();
  if (t === "") return false;
  const amount = amountPattern(t, "iu");
  return amount ? amount.test(text) : text.toLocaleLowerCase().includes(t.toLocaleLowerCase());
}

// ---------------------------------------------------------------------------
// Split divider.

export const SPLIT_MIN = 22;
export const SPLIT_MAX = 78;

/** The left pane's share from the pointer's position over the body, clamped to 22..78 %. */
/**
 * The scroll offset that shows a hit a third down a scrolled pane, from the
 * pane's offset and height and the two boxes on screen; null when the hit is
 * already in view.
 */
export function hitScrollTop(scrollTop: number, height: number, pane: { top: number }, hit: { top: number; bottom: number }): number | null {
  const above = hit.top - pane.top;
  if (above >= 0 && hit.bottom - pane.top <= height) return null;
  return Math.max(0, Math.round(scrollTop + above - height / 3));
}

export function splitFromPointer(clientX: number, bodyLeft: number, bodyWidth: number): number {
  if (!(bodyWidth > 0)) return 50;
  return Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, ((clientX - bodyLeft) / bodyWidth) * 100));
}

// ---------------------------------------------------------------------------
// Answers for a page the lawyer has left.

/**
 * Hands each answer on only while the key it was asked for is still the
 * current one: a page, image or translation that arrives after the lawyer
 * turned the page (or changed document, case or target language) is dropped.
 */
export class CurrentKey {
  private key = "";
  private generation = 0;

  /** Makes `parts` the current key; every answer asked for under another key is dropped from now on. */
  set(...parts: unknown[]): void {
    const k = JSON.stringify(parts);
    if (k !== this.key) {
      this.key = k;
      this.generation += 1;
    }
  }

  /** A ticket for an answer asked for now. */
  ticket(): { live: () => boolean } {
    const g = this.generation;
    return { live: () => g === this.generation };
  }

  /** Runs `apply` with the answer only when the ticket is still live; failures go to `fail` under the same rule. */
  follow<T>(p: Promise<T>, apply: (v: T) => void, fail?: (e: unknown) => void): Promise<void> {
    const t = this.ticket();
    return p.then(
      (v) => {
        if (t.live()) apply(v);
      },
      (e) => {
        if (t.live()) fail?.(e);
      },
    );
  }
}

// ---------------------------------------------------------------------------
// Keys.

export interface ArrowContext {
  /** A document is open. */
  docOpen: boolean;
  /** A full-window modal overlay or the floating preview is open. */
  overlayOpen: boolean;
  rtl: boolean;
  neighbours: Neighbours;
}

/**
 * The reader's answer to a key-down: null when the event is not the reader's
 * (not an arrow, a modifier held, an overlay open, no document, typing);
 * else the page to open (null at the document's end), and the event is consumed.
 */
export function readerArrowKey(
  e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; target: unknown },
  s: ArrowContext,
  typing: (target: unknown) => boolean,
): { page: number | null } | null {
  if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return null;
  if (e.ctrlKey || e.metaKey || e.altKey || !s.docOpen || s.overlayOpen || typing(e.target)) return null;
  return { page: sideTarget(e.key === "ArrowLeft" ? "left" : "right", s.rtl, s.neighbours) };
}
