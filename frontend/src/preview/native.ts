// Rules of the native original preview that need no page: which pages are
// text-rendered, the payload cache, spreadsheet geometry (column letters,
// the virtual window, the page label's row range, the number test), search
// marking splits, and the link rule applied to rendered Word pages.
import type { NativeDocPayload } from "../shared/records";
import { amountPattern, splitByPattern } from "../shared/termMatch";

const NATIVE_EXTS = new Set(["docx", "xlsx", "xlsm", "xls", "xlsb", "ods", "csv", "tsv", "txt", "md", "markdown", "json", "log"]);

/** Whether a source extension is shown as a native original (trimmed, any case, a leading dot ignored). */
export function isNativeExt(ext: string | null | undefined): boolean {
  return NATIVE_EXTS.has((ext ?? "").trim().toLowerCase().replace(/^\./, ""));
}

// Printed labels of pages cut from office and text originals: "Word 第 2 页",
// "文本第 1 页", or a line range of a sheet or text ("Sheet1 第 1–40 行").
// Our engines write the en dash; a hyphen or tilde from older imports is
// read the same way.
const RANGE_LABEL = /^(.+?)\s*第\s*(\d+)\s*[-–~～]\s*(\d+)\s*行$/u;
const TEXT_LABELS = [/^Word\s*第/u, /^文本第/u, RANGE_LABEL];

/**
 * The one rule deciding whether a page is a text-rendered page of an office
 * or text original: a native extension, a printed label of the forms above,
 * or the layout block our engines write on their 1200 px wide sheets.
 */
export function isTextRenderedPage(p: {
  source_ext?: string | null;
  printed_page_label?: string | null;
  layout_text?: string;
  width?: number | null;
  height?: number | null;
}): boolean {
  if (isNativeExt(p.source_ext)) return true;
  const label = (p.printed_page_label ?? "").trim();
  if (TEXT_LABELS.some((re) => re.test(label))) return true;
  const layout = p.layout_text ?? "";
  return (layout.includes("电子原件") || layout.includes("原生无损提取")) && p.width === 1200 && (p.height === 760 || p.height === 1520);
}

/** A sheet and row range named by a printed label ("明细 第 101–150 行"), or null. */
export function sheetRangeOf(label: string | null | undefined): { sheet: string; from: number; to: number } | null {
  const m = RANGE_LABEL.exec((label ?? "").trim());
  if (!m) return null;
  const from = Number(m[2]);
  const to = Number(m[3]);
  return { sheet: m[1].trim(), from: Math.min(from, to), to: Math.max(from, to) };
}

// ---------------------------------------------------------------------------
// The payload cache.

/** Roughly the bytes a payload holds in the page (strings are UTF-16). */
export function payloadBytes(p: NativeDocPayload): number {
  let chars = (p.docx_base64?.length ?? 0) + (p.text_content?.length ?? 0) + p.file_name.length;
  for (const s of p.sheets ?? []) for (const row of s.rows) for (const cell of row) chars += cell.length + 8;
  return chars * 2;
}

export const PREVIEW_CACHE_ENTRIES = 8;
/** Eight large Word originals as Base64 would hold the better part of a gigabyte; the cache stops well before. */
export const PREVIEW_CACHE_BYTES = 192 * 1024 * 1024;

/**
 * Least recently used payloads by "case:doc", bounded in entries and in
 * bytes. A payload larger than the whole byte bound is not kept at all.
 */
export class PreviewCache<T = NativeDocPayload> {
  private readonly map = new Map<string, { value: T; bytes: number }>();
  private total = 0;
  constructor(
    private readonly maxEntries = PREVIEW_CACHE_ENTRIES,
    private readonly maxBytes = PREVIEW_CACHE_BYTES,
    private readonly sizeOf: (v: T) => number = payloadBytes as unknown as (v: T) => number,
  ) {}

  static key(caseId: string, docId: string): string {
    return `${caseId}:${docId}`;
  }

  get(key: string): T | undefined {
    const hit = this.map.get(key);
    if (!hit) return undefined;
    this.map.delete(key);
    this.map.set(key, hit);
    return hit.value;
  }

  set(key: string, value: T): void {
    const old = this.map.get(key);
    if (old) {
      this.map.delete(key);
      this.total -= old.bytes;
    }
    const bytes = this.sizeOf(value);
    if (bytes > this.maxBytes) return;
    while (this.map.size > 0 && (this.map.size >= this.maxEntries || this.total + bytes > this.maxBytes)) {
      const [oldest, entry] = this.map.entries().next().value as [string, { value: T; bytes: number }];
      this.map.delete(oldest);
      this.total -= entry.bytes;
    }
    this.map.set(key, { value, bytes });
    this.total += bytes;
  }

  keys(): string[] {
    return [...this.map.keys()];
  }

  get bytes(): number {
    return this.total;
  }
}

/** The one cache of the page, shared by every preview. */
export const previewCache = new PreviewCache();

// ---------------------------------------------------------------------------
// Spreadsheet geometry.

export const ROW_HEIGHT = 30;
export const OVERSCAN_ROWS = 28;
export const VIRTUAL_ABOVE = 180;
export const MAX_PLAIN_ROWS = 2500;
export const DEFAULT_COL_WIDTH = 130;
export const ROW_NUMBER_WIDTH = 52;

export const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

/** A column's letters: A..Z, AA, AB, … (bijective base 26) from a 0-based index. */
export function columnLetters(index: number): string {
  let n = Math.max(0, Math.floor(index)) + 1;
  let out = "";
  while (n > 0) {
    const r = (n - 1) % 26;
    out = String.fromCharCode(65 + r) + out;
    n = Math.floor((n - 1) / 26);
  }
  return out;
}

/** A cell's name ("B5") from 0-based row and column; "A1" without a selection. */
export function cellName(sel: { row: number; col: number } | null): string {
  return sel ? `${columnLetters(sel.col)}${sel.row + 1}` : "A1";
}

const NUMBER_CELL = /^[+-]?[$¥€£]?(\d{1,3}(,\d{3})+|\d+)(\.\d+)?%?$/u;

/** Whether a cell text is a number shown right-aligned (1 to 20 characters). */
export function isNumberCell(text: string): boolean {
  const t = text.trim();
  return t.length >= 1 && t.length <= 20 && NUMBER_CELL.test(t);
}

/**
 * Which of `count` rows are rendered: with wrap off and more than 180 rows,
 * the visible ones plus 28 above and below, and the heights of the spacers
 * standing for the rest; otherwise the first 2500 rows with no spacers.
 */
export function rowWindow(count: number, o: { wrap: boolean; scrollTop: number; viewport: number; rowHeight: number }): { start: number; end: number; padTop: number; padBottom: number } {
  if (o.wrap || count <= VIRTUAL_ABOVE) return { start: 0, end: Math.min(count, MAX_PLAIN_ROWS), padTop: 0, padBottom: 0 };
  const h = Math.max(1, o.rowHeight);
  const first = Math.floor(Math.max(0, o.scrollTop) / h);
  const visible = Math.ceil(Math.max(0, o.viewport) / h) + 1;
  const start = clamp(first - OVERSCAN_ROWS, 0, count);
  const end = clamp(first + visible + OVERSCAN_ROWS, start, count);
  return { start, end, padTop: start * h, padBottom: (count - end) * h };
}

/**
 * The scroll offset the row window is computed from: the true one rounded
 * down to whole steps of half the overscan. The rows in view stay inside the
 * window (it reaches 28 rows past both edges), while the grid re-renders
 * once every fourteen rows scrolled instead of on every scroll event.
 */
export function windowScrollTop(scrollTop: number, rowHeight: number): number {
  const step = Math.max(1, rowHeight) * (OVERSCAN_ROWS / 2);
  return Math.floor(Math.max(0, scrollTop) / step) * step;
}

/** The first data row a label's range starts on (the header counted when the sheet has more than one row). */
export function firstRangeRow(headerRowIdx: number, rowCount: number, from: number): number {
  return (rowCount > 1 ? headerRowIdx + 1 : 0) + from - 1;
}

/**
 * The first cell at or after row `from` and at or before row `to` holding
 * `term` (as the marks are drawn), or null.
 */
export function firstHitCell(rows: readonly (readonly string[])[], term: string | null | undefined, from = 0, to = rows.length - 1): { row: number; col: number } | null {
  const needle = (term ?? "").trim().toLowerCase();
  if (!needle) return null;
  const amount = amountPattern(needle, "iu");
  const holds = amount ? (c: string) => amount.test(c) : (c: string) => c.toLowerCase().includes(needle);
  for (let r = Math.max(0, from); r <= Math.min(to, rows.length - 1); r += 1) {
    const col = rows[r].findIndex(holds);
    if (col >= 0) return { row: r, col };
  }
  return null;
}

/** The number of columns a sheet is drawn with. */
export function columnCount(s: { total_cols: number; col_widths_px: readonly number[]; rows: readonly (readonly string[])[]; header_row_idx: number }): number {
  return Math.max(s.total_cols, s.rows[s.header_row_idx]?.length ?? 0, s.col_widths_px.length);
}

// ---------------------------------------------------------------------------
// Search marking: a text split into plain and matched parts (literal, any
// case, an amount's separators in either width).

export function splitMatches(text: string, term: string | null | undefined): { text: string; hit: boolean }[] {
  const t = (term ?? "").trim();
  if (!t) return [{ text, hit: false }];
  const amount = amountPattern(t);
  if (amount) {
    const parts = splitByPattern(text, amount);
    return parts.length > 0 ? parts : [{ text, hit: false }];
  }
  const low = text.toLowerCase();
  const needle = t.toLowerCase();
  const out: { text: string; hit: boolean }[] = [];
  let at = 0;
  for (let i = low.indexOf(needle); i >= 0 && needle.length > 0; i = low.indexOf(needle, at)) {
    if (i > at) out.push({ text: text.slice(at, i), hit: false });
    out.push({ text: text.slice(i, i + needle.length), hit: true });
    at = i + needle.length;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at), hit: false });
  return out;
}

// ---------------------------------------------------------------------------
// Links in rendered Word pages.

/** Whether a rendered link may stay: an in-page anchor, or an http, https or mailto address. */
export function isSafeHref(href: string): boolean {
  const h = href.trim();
  if (h.startsWith("#")) return true;
  // Browsers ignore control characters and whitespace inside a scheme ("java\tscript:").
  const compact = h.replace(/[\u0000-\u0020\u007f]/gu, "").toLowerCase();
  const m = /^([a-z][a-z0-9+.-]*):/u.exec(compact);
  if (!m) return false;
  return m[1] === "http" || m[1] === "https" || m[1] === "mailto";
}

/**
 * Whether a picture's source is an inline raster image. Older Word drawings
 * are rendered as SVG `image` elements carrying their picture this way; an SVG
 * picture is refused since it may carry links and scripts of its own.
 */
export function isInlineRasterImage(href: string): boolean {
  const compact = href.replace(/[\u0000-\u0020\u007f]/gu, "").toLowerCase();
  return /^data:image\/(png|jpeg|jpg|gif|bmp|webp)[;,]/u.test(compact);
}

interface LinkLike {
  localName?: string;
  getAttribute(name: string): string | null;
  removeAttribute(name: string): void;
}

/**
 * Drops every link target (href, xlink:href) of a rendered document that is not
 * allowed (a picture may only be an inline raster image, which fetches nothing);
 * answers how many.
 */
export function stripUnsafeLinks(root: { querySelectorAll(sel: string): Iterable<LinkLike> | ArrayLike<LinkLike> }): number {
  let removed = 0;
  for (const el of Array.from(root.querySelectorAll("[href], [xlink\\:href]"))) {
    const picture = (el.localName ?? "").toLowerCase() === "image";
    for (const attr of ["href", "xlink:href"]) {
      const v = el.getAttribute(attr);
      if (v !== null && !(picture ? isInlineRasterImage(v) : isSafeHref(v))) {
        el.removeAttribute(attr);
        removed += 1;
      }
    }
  }
  return removed;
}

interface ActiveLike {
  remove(): void;
}

/**
 * Everything a rendered Word document may not carry into the page: embedded
 * frames, scripts and plug-ins, then the links of schemes other than http,
 * https and mailto. Answers the number of things removed.
 */
export function sanitizeRenderedDocx(root: { querySelectorAll(sel: string): Iterable<LinkLike & ActiveLike> | ArrayLike<LinkLike & ActiveLike> }): number {
  let removed = 0;
  for (const el of Array.from(root.querySelectorAll("iframe, frame, script, object, embed"))) {
    el.remove();
    removed += 1;
  }
  return removed + stripUnsafeLinks(root);
}

// ---------------------------------------------------------------------------
// Style sheets of rendered Word pages. A document's style values are pasted
// into its style sheet as they are, so a font name can close a rule and open
// others; the sheet therefore only ever lives inside the preview's shadow root,
// and nothing in it may fetch from anywhere (imports, addresses other than an
// inline raster picture).

/** Resolves CSS escapes ("\\75 rl(" is "url("), so that what is checked is what the browser reads. */
function unescapeCss(css: string): string {
  return css.replace(/\\(?:([0-9a-fA-F]{1,6})[ \t\n\r\f]?|([^\n\r\f0-9a-fA-F]))/gu, (_m, hex: string | undefined, ch: string | undefined) => {
    if (ch !== undefined) return ch;
    const cp = parseInt(hex ?? "0", 16);
    return cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? "\ufffd" : String.fromCodePoint(cp);
  });
}

/**
 * A rendered document's style text with everything that could fetch disabled:
 * "@import" rules, "url(...)" other than an inline raster picture, and image
 * sets. A disabled value becomes an unknown function, which the browser drops
 * with its declaration.
 */
export function sanitizeDocxCss(css: string): string {
  let out = unescapeCss(css).replace(/\/\*[\s\S]*?(\*\/|$)/gu, " ");
  out = out.replace(/@import\b/giu, "@km-blocked");
  out = out.replace(/(?:-webkit-)?image-set\s*\(/giu, "km-blocked(");
  out = out.replace(/url\(\s*(['"]?)([^'")]*)/giu, (m, _q: string, target: string) => (isInlineRasterImage(target) ? m : "km-blocked(" + m.slice(4)));
  return out;
}

/** Applies `sanitizeDocxCss` to every style element under a container; answers how many changed. */
export function sanitizeDocxStyles(root: { querySelectorAll(sel: string): Iterable<{ textContent: string | null }> | ArrayLike<{ textContent: string | null }> }): number {
  let changed = 0;
  for (const el of Array.from(root.querySelectorAll("style"))) {
    const before = el.textContent ?? "";
    const after = sanitizeDocxCss(before);
    if (after !== before) {
      el.textContent = after;
      changed += 1;
    }
  }
  return changed;
}

/** The Word renderer's options: embedded HTML chunks are never rendered; the rest lays out pages as printed. */
export const DOCX_OPTIONS = {
  className: "km-docx",
  inWrapper: true,
  ignoreWidth: false,
  ignoreHeight: false,
  ignoreFonts: false,
  breakPages: true,
  renderHeaders: true,
  renderFooters: true,
  renderFootnotes: true,
  renderEndnotes: true,
  useBase64URL: true,
  renderAltChunks: false,
} as const;

/** Bytes of a Base64 text. */
export function base64Bytes(b64: string): Uint8Array {
  const bin = atob(b64.replace(/\s+/gu, ""));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

/** The scale of rendered Word pages in a pane of this width at this zoom (three decimals). */
export function wordFit(paneWidth: number, zoom: number): number {
  return Math.round(clamp((paneWidth - 28) / 816, 0.45, 1) * zoom * 1000) / 1000;
}

/** Where page n of a document of `total` pages sits in a pane's content height, 0..1. */
export function pageFraction(page: number, total: number): number {
  if (total <= 1) return 0;
  return clamp((page - 1) / total, 0, 1);
}
