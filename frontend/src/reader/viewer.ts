// The shared page-viewer rules as plain functions and one clock-driven state
// machine: anchored zoom maths, the overscroll page flip (wheel and drag),
// the click toggle of panning, keyboard focus tests, vertical writing and the
// floating preview's geometry. Every viewer of original pages binds these to
// the DOM through `viewerHooks.ts`; kept apart so they are tested without one.
import { amountPattern, escapeRegExp, splitByPattern } from "../shared/termMatch";

// ---------------------------------------------------------------------------
// Zoom.

export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 5;

const round = (v: number, places: number) => {
  const f = 10 ** places;
  return Math.round(v * f) / f;
};
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** A requested zoom clamped to [min, max] and kept to three decimals; a value that is no number reads as 1 clamped. */
export function clampZoom(z: number, min = ZOOM_MIN, max = ZOOM_MAX): number {
  return round(clamp(Number.isFinite(z) ? z : 1, min, max), 3);
}

/** The zoom after a request, or the current one when the change is below 0.0005. */
export function nextZoom(current: number, requested: number, min = ZOOM_MIN, max = ZOOM_MAX): number {
  const z = clampZoom(requested, min, max);
  return Math.abs(z - current) < 0.0005 ? current : z;
}

/** A button or key step: `dir` steps of `step`, clamped and kept to two decimals. */
export function stepZoom(z: number, dir: 1 | -1, step: number, min = ZOOM_MIN, max = ZOOM_MAX): number {
  return round(clamp(z + dir * step, min, max), 2);
}

/** The anchor inside a viewport of `w` × `h`: the point (clamped to the viewport) or the centre. */
export function zoomAnchor(w: number, h: number, point?: { x: number; y: number } | null): { x: number; y: number } {
  if (!point) return { x: w / 2, y: h / 2 };
  return { x: clamp(point.x, 0, w), y: clamp(point.y, 0, h) };
}

/** The scroll offset that keeps the point under the anchor in place after a zoom from `oldZoom` to `newZoom`. */
export function anchoredOffset(oldOffset: number, anchor: number, oldZoom: number, newZoom: number): number {
  if (!(oldZoom > 0)) return Math.max(0, oldOffset);
  return Math.max(0, ((oldOffset + anchor) * newZoom) / oldZoom - anchor);
}

/** A Ctrl/Cmd-wheel delta in pixels clamped to ±65, or null when it is too small or no number. */
export function wheelZoomDelta(deltaY: number, deltaMode: number): number | null {
  const px = deltaY * (deltaMode === 1 ? 18 : deltaMode === 2 ? 120 : 1);
  if (!Number.isFinite(px) || Math.abs(px) < 0.01) return null;
  return clamp(px, -65, 65);
}

/** The zoom a wheel delta aims at from `base`: trackpads (|delta| < 15) move faster per pixel than wheels. */
export function wheelZoomTarget(base: number, delta: number): number {
  const rate = Math.abs(delta) < 15 ? 0.018 : 0.0065;
  return base * Math.exp(-delta * rate);
}

/** A platform pinch's target from its base, or null when ignored (right after a wheel zoom, or a scale near 1). */
export function pinchZoomTarget(base: number, scale: number, sinceWheelZoomMs: number): number | null {
  if (sinceWheelZoomMs < 260) return null;
  if (!Number.isFinite(scale) || Math.abs(scale - 1) <= 0.012) return null;
  return base * scale;
}

/** The click toggle of a viewer: to `high` when the zoom is at most `limit`, else back to 1. */
export function toggleZoom(z: number, limit: number, high: number, inclusive = true): number {
  return (inclusive ? z <= limit : z < limit) ? high : 1;
}

// ---------------------------------------------------------------------------
// Panning and the click toggle.

/** A press becomes a drag once the pointer moved this far. */
export const PAN_START_PX = 7;

export function panStarted(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= PAN_START_PX;
}

/**
 * Counts clicks (releases without a drag): two within 320 ms and 18 px toggle
 * the zoom, unless the last toggle is younger than 360 ms.
 */
export class ClickToggle {
  private last: { x: number; y: number; at: number } | null = null;
  private toggledAt = -Infinity;

  /** Whether this click toggles the zoom. */
  click(x: number, y: number, now: number): boolean {
    const prev = this.last;
    this.last = { x, y, at: now };
    if (!prev || now - prev.at >= 320 || Math.hypot(x - prev.x, y - prev.y) >= 18) return false;
    if (now - this.toggledAt < 360) return false;
    this.toggledAt = now;
    this.last = null;
    return true;
  }

  /** Whether a native double-click may toggle (none within 360 ms of a toggle). */
  nativeDoubleClick(now: number): boolean {
    if (now - this.toggledAt < 360) return false;
    this.toggledAt = now;
    return true;
  }
}

// ---------------------------------------------------------------------------
// Page flip by pulling past the edge.

export const FLIP = {
  newGestureGapMs: 220,
  snapBackMs: 190,
  cooldownMs: 650,
  justArrivedMs: 550,
  decayPixelMs: 280,
  decayLineMs: 360,
  deadZonePx: 65,
  wheelThresholdPx: 520,
  wheelThresholdArrivedPx: 680,
  dragEdgePx: 48,
  dragElsewherePx: 36,
  dragFlipPx: 250,
} as const;

export type FlipDir = "next" | "prev";

/** What the viewer shows while a pull is under way. */
export interface Overscroll {
  dir: FlipDir;
  progress: number;
  armed: boolean;
  /** Shift of the page sheet in px: negative towards the next page. */
  offsetY: number;
  /** The page a flip would open; null at the first or last page. */
  targetPage: number | null;
}

/** The sheet's shift for a pull of `r` px with a limit of `n` px. */
export function rubberBand(r: number, n = 28): number {
  if (!(r > 0)) return 0;
  return Math.min(n, round((1 - Math.exp(-r / 240)) * n, 1));
}

export interface ScrollBox {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

export interface WheelLike {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  ctrlKey: boolean;
  metaKey: boolean;
}

/** What one input asks of the viewer: the display to show, a page to flip to, whether to (re)start the snap-back timer. */
export interface FlipStep {
  display: Overscroll | null;
  flipTo: number | null;
  snapBack: boolean;
}

const room = (b: ScrollBox) => Math.max(0, b.scrollHeight - b.clientHeight);
const atBottom = (b: ScrollBox) => room(b) <= 2 || b.scrollTop >= room(b) - 2;
const atTop = (b: ScrollBox) => room(b) <= 2 || b.scrollTop <= 2;

/**
 * The gesture memory of one viewer. Times are passed in (milliseconds on any
 * monotonic clock) so the machine runs the same under a test's clock.
 */
export class FlipGestureCore {
  prevPage: number | null = null;
  nextPage: number | null = null;
  display: Overscroll | null = null;
  private lastWheelAt = -Infinity;
  private gestureFromBottom = false;
  private gestureFromTop = false;
  private wasAtBottom = false;
  private wasAtTop = true;
  private arrivedBottomAt = -Infinity;
  private arrivedTopAt = -Infinity;
  private pullNext = 0;
  private pullPrev = 0;
  private cooldownUntil = -Infinity;
  private drag: { dir: FlipDir; pulled: number; mayFlip: boolean } | null = null;

  /** Forgets every pull (a new page, document or mode). */
  reset(): void {
    this.pullNext = 0;
    this.pullPrev = 0;
    this.drag = null;
    this.display = null;
    this.lastWheelAt = -Infinity;
    this.wasAtBottom = false;
    this.wasAtTop = true;
    this.arrivedBottomAt = -Infinity;
    this.arrivedTopAt = -Infinity;
  }

  /** Notes the arrival at an edge (scroll events and wheel events). */
  observe(box: ScrollBox, now: number): void {
    const b = atBottom(box);
    const t = atTop(box);
    if (room(box) > 2) {
      if (b && !this.wasAtBottom) this.arrivedBottomAt = now;
      if (t && !this.wasAtTop) this.arrivedTopAt = now;
    }
    this.wasAtBottom = b;
    this.wasAtTop = t;
  }

  private step(flipTo: number | null = null, snapBack = false): FlipStep {
    return { display: this.display, flipTo, snapBack };
  }

  /** One wheel event without Ctrl/Cmd. */
  wheel(e: WheelLike, box: ScrollBox, now: number): FlipStep {
    if (e.ctrlKey || e.metaKey || Math.abs(e.deltaY) < 0.5 || Math.abs(e.deltaX) > 1.15 * Math.abs(e.deltaY)) return this.step();
    if (now < this.cooldownUntil) {
      this.lastWheelAt = now;
      return this.step();
    }
    this.observe(box, now);
    const bottom = atBottom(box);
    const top = atTop(box);
    const gap = now - this.lastWheelAt;
    this.lastWheelAt = now;
    const lineMode = e.deltaMode !== 0;
    if (gap > FLIP.newGestureGapMs) {
      this.gestureFromBottom = bottom;
      this.gestureFromTop = top;
      this.pullNext = 0;
      this.pullPrev = 0;
    } else {
      const f = Math.exp(-gap / (lineMode ? FLIP.decayLineMs : FLIP.decayPixelMs));
      this.pullNext *= f;
      this.pullPrev *= f;
    }
    const delta = e.deltaY * (e.deltaMode === 1 ? 32 : e.deltaMode === 2 ? 240 : 1);
    if (delta > 0 && bottom) return this.pull("next", delta, box, now);
    if (delta < 0 && top) return this.pull("prev", -delta, box, now);
    this.pullNext = 0;
    this.pullPrev = 0;
    if (!this.drag) this.display = null;
    return this.step();
  }

  private pull(dir: FlipDir, delta: number, box: ScrollBox, now: number): FlipStep {
    const next = dir === "next";
    const sign = next ? -1 : 1;
    const target = next ? this.nextPage : this.prevPage;
    if (next) this.pullPrev = 0;
    else this.pullNext = 0;
    const fromEdge = next ? this.gestureFromBottom : this.gestureFromTop;
    let pull = (next ? this.pullNext : this.pullPrev) + (fromEdge ? delta : 0.22 * delta);
    const keep = (p: number) => {
      if (next) this.pullNext = p;
      else this.pullPrev = p;
    };
    keep(pull);
    if (!fromEdge) {
      // A gesture that arrived at the edge mid-way only hints; it never flips.
      const excess = pull - 55;
      this.display =
        excess > 10
          ? { dir, progress: Math.min(0.24, excess / FLIP.wheelThresholdPx), armed: false, offsetY: sign * rubberBand(0.4 * excess, 8), targetPage: target }
          : null;
      return this.step(null, true);
    }
    const arrivedAt = next ? this.arrivedBottomAt : this.arrivedTopAt;
    const threshold = room(box) > 2 && now - arrivedAt < FLIP.justArrivedMs ? FLIP.wheelThresholdArrivedPx : FLIP.wheelThresholdPx;
    const excess = pull - FLIP.deadZonePx;
    if (excess <= 4) return this.step(null, true);
    if (target === null) {
      this.display = { dir, progress: Math.min(0.45, excess / threshold), armed: false, offsetY: sign * rubberBand(0.45 * excess, 12), targetPage: null };
      return this.step(null, true);
    }
    if (excess / threshold >= 1) {
      this.cooldownUntil = now + FLIP.cooldownMs;
      pull = 0;
      this.pullNext = 0;
      this.pullPrev = 0;
      this.display = null;
      return this.step(target);
    }
    this.display = { dir, progress: excess / threshold, armed: false, offsetY: sign * rubberBand(excess, 26), targetPage: target };
    return this.step(null, true);
  }

  /** The snap-back timer fired: pulls are forgotten and the hint hidden, unless a drag holds it. */
  snapBack(): FlipStep {
    this.pullNext = 0;
    this.pullPrev = 0;
    if (!this.drag) this.display = null;
    return this.step();
  }

  /** A pan drag wants `wantedTop`; `maxScroll` is the scroll room, `startTop` the scroll top when the drag began. */
  dragTo(wantedTop: number, maxScroll: number, startTop: number): FlipStep {
    const fromBottom = maxScroll <= 2 || startTop >= maxScroll - 6;
    const fromTop = maxScroll <= 2 || startTop <= 6;
    const pastBottom = wantedTop - maxScroll;
    const pastTop = -wantedTop;
    const side = (dir: FlipDir, past: number, fromEdge: boolean): boolean => {
      const threshold = fromEdge ? FLIP.dragEdgePx : FLIP.dragElsewherePx;
      if (past <= threshold) return false;
      const sign = dir === "next" ? -1 : 1;
      const target = dir === "next" ? this.nextPage : this.prevPage;
      const excess = past - threshold;
      if (!fromEdge) {
        this.drag = { dir, pulled: excess, mayFlip: false };
        this.display = { dir, progress: Math.min(0.25, excess / FLIP.dragFlipPx), armed: false, offsetY: sign * rubberBand(0.45 * excess, 10), targetPage: target };
        return true;
      }
      const progress = Math.min(target === null ? 0.45 : 1, excess / FLIP.dragFlipPx);
      this.drag = { dir, pulled: excess, mayFlip: true };
      this.display = { dir, progress, armed: target !== null && progress >= 1, offsetY: sign * rubberBand(excess, target === null ? 12 : 28), targetPage: target };
      return true;
    };
    if (side("next", pastBottom, fromBottom) || side("prev", pastTop, fromTop)) return this.step();
    this.drag = null;
    this.display = null;
    return this.step();
  }

  /** The drag ended: on a commit (release) it flips when it may and went far enough; leaving the area only clears. */
  finishDrag(commit: boolean, now: number): FlipStep {
    const d = this.drag;
    this.drag = null;
    this.display = null;
    if (!commit || !d || !d.mayFlip || d.pulled < FLIP.dragFlipPx || now < this.cooldownUntil) return this.step();
    const target = d.dir === "next" ? this.nextPage : this.prevPage;
    if (target === null) return this.step();
    this.cooldownUntil = now + FLIP.cooldownMs;
    return this.step(target);
  }
}

/** The hint pill's text for a display state. */
export function overscrollHint(o: Overscroll, tr: (zh: string, en: string, ja: string) => string): string {
  const next = o.dir === "next";
  if (o.targetPage === null) {
    return next ? tr("已至本文书末页", "Already at last page", "この文書の最終ページです") : tr("已至本文书首页", "Already at first page", "この文書の最初のページです");
  }
  const n = o.targetPage;
  if (o.armed || o.progress >= 0.96) {
    return next
      ? tr(`✓ 松手翻至下一页 (P${n})`, `✓ Release for Next Page (P${n})`, `✓ 離すと次のページへ (P${n})`)
      : tr(`✓ 松手返回上一页 (P${n})`, `✓ Release for Previous Page (P${n})`, `✓ 離すと前のページへ (P${n})`);
  }
  return next
    ? tr(`↓ 继续下拉翻至下一页 (P${n})`, `↓ Pull harder for Next Page (P${n})`, `↓ さらに引くと次のページへ (P${n})`)
    : tr(`↑ 继续上拉返回上一页 (P${n})`, `↑ Pull harder for Previous Page (P${n})`, `↑ さらに引くと前のページへ (P${n})`);
}

// ---------------------------------------------------------------------------
// Keyboard focus.

/** The parts of an element the focus tests read (a DOM element has them all). */
export interface FocusLike {
  tagName?: string;
  type?: string;
  value?: string;
  readOnly?: boolean;
  disabled?: boolean;
  isContentEditable?: boolean;
  blur?: () => void;
}

const NON_TEXT_INPUTS = new Set(["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"]);
const isElement = (t: unknown): t is FocusLike => typeof t === "object" && t !== null && typeof (t as FocusLike).tagName === "string";

/**
 * Whether a key event on `target` is typing: an editable element, or a text
 * field that holds text. An empty field is not typing, so arrow keys keep
 * turning pages while the focus rests in an empty search box.
 */
export function isTypingTarget(target: unknown, focused: unknown = typeof document !== "undefined" ? document.activeElement : null): boolean {
  const el = isElement(target) ? target : isElement(focused) ? focused : null;
  if (!el) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName!.toUpperCase();
  const editable = !el.readOnly && !el.disabled && (el.value ?? "") !== "";
  if (tag === "TEXTAREA") return editable;
  if (tag === "INPUT") return !NON_TEXT_INPUTS.has((el.type ?? "text").toLowerCase()) && editable;
  return false;
}

/**
 * Gives the keyboard back to page navigation: a focused select always loses
 * the focus, a focused field or editable element only when it lies outside
 * `container`.
 */
export function releaseStrayFocus(container: { contains(n: unknown): boolean } | null, focused: unknown = typeof document !== "undefined" ? document.activeElement : null): void {
  if (!isElement(focused)) return;
  const tag = focused.tagName!.toUpperCase();
  if (tag === "SELECT") {
    focused.blur?.();
    return;
  }
  const field = tag === "INPUT" || tag === "TEXTAREA" || Boolean(focused.isContentEditable);
  if (field && !(container && container.contains(focused))) focused.blur?.();
}

// ---------------------------------------------------------------------------
// Vertical writing.

// Vertical writing confined to a margin, seal or detail does not make the page vertical.
const LOCAL_VERTICAL = /(装订线|印章|公章|骑缝章|页边|侧边|页眉|页脚|局部)[\s\S]{0,10}竖排/u;
const WHOLE_VERTICAL = /全文竖排|通篇竖排|正文竖排|整体竖排|竖排古籍|縦書|縦組|右翻|右開き|右起|从右向左阅读|右から左/u;

/** Whether a page reads in vertical lines from right to left. */
export function isVerticalRtl(readingDirection: string | null | undefined, layoutText: string | null | undefined): boolean {
  if (readingDirection === "vertical_rl") return true;
  const t = layoutText ?? "";
  if (t.trim() === "") return false;
  if (LOCAL_VERTICAL.test(t)) return false;
  return WHOLE_VERTICAL.test(t);
}

// ---------------------------------------------------------------------------
// Doubtful readings and search marks.

export type TextPiece = { kind: "text" | "hit" | "uncertain"; text: string };

const UNCERTAIN = /\[无法辨认\]|\[部分无法辨认[^\]]*\]|（存疑[^）]*）|\(存疑[^)]*\)|\[模糊[^\]]*\]|\[判読不能[^\]]*\]|\[一部判読不能[^\]]*\]|\[illegible[^\]]*\]/giu;
/**
 * Splits `text` into plain runs, search hits (literal, any case, an amount's
 * separators in either width) and uncertainty markers, in order.
 */
export function splitUncertainty(text: string, term?: string | null): TextPiece[] {
  const out: TextPiece[] = [];
  const needle = (term ?? "").trim() === "" ? null : (amountPattern(term as string) ?? new RegExp(escapeRegExp(term as string), "giu"));
  const plain = (s: string) => {
    if (!s) return;
    if (!needle) {
      out.push({ kind: "text", text: s });
      return;
    }
    for (const p of splitByPattern(s, needle)) out.push({ kind: p.hit ? "hit" : "text", text: p.text });
  };
  let at = 0;
  for (const m of text.matchAll(UNCERTAIN)) {
    plain(text.slice(at, m.index));
    out.push({ kind: "uncertain", text: m[0] });
    at = m.index! + m[0].length;
  }
  plain(text.slice(at));
  return out;
}

// ---------------------------------------------------------------------------
// Floating preview.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Where the preview window opens in a window of `W` × `H`. */
export function previewInitialRect(W: number, H: number): Rect {
  const w = Math.floor(Math.min(720, 0.62 * W));
  const h = Math.floor(Math.min(720, 0.8 * H));
  return { x: Math.max(24, W - w - 36), y: Math.max(48, Math.floor((H - h) / 2)), w, h };
}

/** The window dragged to (x, y): kept where its header can still be grabbed. */
export function previewMoved(r: Rect, x: number, y: number, W: number, H: number): Rect {
  return { ...r, x: Math.min(Math.max(x, 8), W - 160), y: Math.min(Math.max(y, 8), H - 60) };
}

/** The window resized to w × h: at least 420 × 360, never past the window's edge less 12 px. */
export function previewResized(r: Rect, w: number, h: number, W: number, H: number): Rect {
  return { ...r, w: Math.min(Math.max(w, 420), W - r.x - 12), h: Math.min(Math.max(h, 360), H - r.y - 12) };
}

export function previewMaximised(W: number, H: number): Rect {
  return { x: 20, y: 20, w: W - 40, h: H - 40 };
}

/** The reference to show first: `initialIndex` clamped to the list. */
export function clampIndex(i: number | null | undefined, count: number): number {
  if (count <= 0) return 0;
  const n = Number.isFinite(i) ? Math.floor(i as number) : 0;
  return Math.min(count - 1, Math.max(0, n));
}

/** A tab's label: ordinal, title (or id) cut to 12 characters, and the page. */
export function previewTabLabel(index: number, ref: { doc_id: string; doc_title: string; page_no: number }): string {
  const name = Array.from(ref.doc_title || ref.doc_id);
  const cut = name.length > 12 ? `${name.slice(0, 12).join("")}…` : name.join("");
  return `${index + 1}. ${cut} P${ref.page_no}`;
}

export type PreviewKey = "close" | "zoomIn" | "zoomOut" | "zoomReset" | "prev" | "next";

/** The preview's action for a key, or null. */
export function previewKeyAction(key: string): PreviewKey | null {
  switch (key) {
    case "Escape":
      return "close";
    case "+":
    case "=":
      return "zoomIn";
    case "-":
      return "zoomOut";
    case "0":
      return "zoomReset";
    case "ArrowLeft":
      return "prev";
    case "ArrowRight":
      return "next";
    default:
      return null;
  }
}

/** Whether a page-viewer key handler ignores the event: modifiers held, or typing. */
export function keyIgnored(e: { ctrlKey: boolean; metaKey: boolean; altKey: boolean; target: unknown }): boolean {
  return e.ctrlKey || e.metaKey || e.altKey || isTypingTarget(e.target);
}
