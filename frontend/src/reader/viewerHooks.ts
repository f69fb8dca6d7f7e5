// The page-viewer rules bound to a scrolling viewport: `useAnchoredZoom`
// (buttons, Ctrl/Cmd-wheel coalesced to one zoom per animation frame, pinch),
// `usePageFlipGesture` (overscroll flips by wheel and by drag) and `usePanDrag`
// (drag to pan, click toggle). Each takes the viewport element itself (from a
// callback ref), so listeners bind when it mounts; they are rebound when the
// rebind key changes and released with their timers on unmount.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import {
  anchoredOffset, ClickToggle, FLIP, FlipGestureCore, nextZoom, panStarted, pinchZoomTarget, wheelZoomDelta, wheelZoomTarget, zoomAnchor,
  isTypingTarget, ZOOM_MAX, ZOOM_MIN, type FlipStep, type Overscroll,
} from "./viewer";
import { readerArrowKey, type Neighbours } from "./reader";
import { modalOpen } from "../shared/ui/keys";

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

export interface AnchoredZoomOptions {
  container: HTMLElement | null;
  min?: number;
  max?: number;
  rebindKey?: string;
}

export interface AnchoredZoom {
  zoom: number;
  setZoom: (v: number | ((z: number) => number)) => void;
  resetZoom: () => void;
  /** Zooms to `value` keeping the point under `client` (screen coordinates) in place; the viewport centre without one. */
  applyZoomWithAnchor: (value: number, client?: { clientX: number; clientY: number } | null) => void;
}

export function useAnchoredZoom({ container, min = ZOOM_MIN, max = ZOOM_MAX, rebindKey = "" }: AnchoredZoomOptions): AnchoredZoom {
  const [zoom, setZoomState] = useState(1);
  const zoomRef = useRef(1);
  const anchorRef = useRef<{ ax: number; ay: number; left: number; top: number; from: number; to: number } | null>(null);
  const pending = useRef<{ target: number; client: { clientX: number; clientY: number } } | null>(null);
  const frame = useRef(0);
  const lastWheelZoomAt = useRef(-Infinity);
  const elRef = useRef(container);
  elRef.current = container;

  const applyZoomWithAnchor = useCallback(
    (value: number, client?: { clientX: number; clientY: number } | null) => {
      const from = zoomRef.current;
      const to = nextZoom(from, value, min, max);
      if (to === from) return;
      const el = elRef.current;
      if (el) {
        const r = el.getBoundingClientRect();
        const a = zoomAnchor(el.clientWidth, el.clientHeight, client ? { x: client.clientX - r.left, y: client.clientY - r.top } : null);
        anchorRef.current = { ax: a.x, ay: a.y, left: el.scrollLeft, top: el.scrollTop, from, to };
      }
      zoomRef.current = to;
      setZoomState(to);
    },
    [min, max],
  );

  // After the new width is laid out, scroll so the anchor point stays put.
  useLayoutEffect(() => {
    const a = anchorRef.current;
    const el = elRef.current;
    if (!a || !el || a.to !== zoom) return;
    anchorRef.current = null;
    el.scrollLeft = anchoredOffset(a.left, a.ax, a.from, a.to);
    el.scrollTop = anchoredOffset(a.top, a.ay, a.from, a.to);
  }, [zoom]);

  const setZoom = useCallback(
    (v: number | ((z: number) => number)) => applyZoomWithAnchor(typeof v === "function" ? v(zoomRef.current) : v),
    [applyZoomWithAnchor],
  );
  const resetZoom = useCallback(() => {
    if (frame.current) cancelAnimationFrame(frame.current);
    frame.current = 0;
    pending.current = null;
    anchorRef.current = null;
    zoomRef.current = 1;
    setZoomState(1);
  }, []);

  useEffect(() => {
    const el = container;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      e.preventDefault();
      const d = wheelZoomDelta(e.deltaY, e.deltaMode);
      if (d === null) return;
      const base = pending.current?.target ?? zoomRef.current;
      pending.current = { target: wheelZoomTarget(base, d), client: { clientX: e.clientX, clientY: e.clientY } };
      lastWheelZoomAt.current = now();
      if (!frame.current) {
        frame.current = requestAnimationFrame(() => {
          frame.current = 0;
          const p = pending.current;
          pending.current = null;
          if (p) applyZoomWithAnchor(p.target, p.client);
        });
      }
    };
    // Platform pinch gestures (where the web view sends them).
    let pinchBase = 1;
    const onGestureStart = (e: Event) => {
      e.preventDefault();
      pinchBase = pending.current?.target ?? zoomRef.current;
    };
    const onGestureChange = (e: Event) => {
      e.preventDefault();
      const g = e as Event & { scale?: number; clientX?: number; clientY?: number };
      const t = pinchZoomTarget(pinchBase, g.scale ?? 1, now() - lastWheelZoomAt.current);
      if (t === null) return;
      applyZoomWithAnchor(t, typeof g.clientX === "number" && typeof g.clientY === "number" ? { clientX: g.clientX, clientY: g.clientY } : null);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    el.addEventListener("gesturestart", onGestureStart);
    el.addEventListener("gesturechange", onGestureChange);
    return () => {
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("gesturestart", onGestureStart);
      el.removeEventListener("gesturechange", onGestureChange);
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
      pending.current = null;
    };
  }, [container, applyZoomWithAnchor, rebindKey]);

  return { zoom, setZoom, resetZoom, applyZoomWithAnchor };
}

export interface PageFlipOptions {
  container: HTMLElement | null;
  prevPage: number | null;
  nextPage: number | null;
  onFlip: (page: number) => void;
  enabled: boolean;
  rebindKey: string;
}

export interface PageFlipGesture {
  overscroll: Overscroll | null;
  updateMouseDragOverscroll: (wantedTop: number, maxScroll: number, startTop: number) => void;
  finishMouseDragOverscroll: (commit: boolean) => void;
  clearOverscroll: () => void;
}

export function usePageFlipGesture({ container, prevPage, nextPage, onFlip, enabled, rebindKey }: PageFlipOptions): PageFlipGesture {
  const core = useRef<FlipGestureCore>(null as unknown as FlipGestureCore);
  if (!core.current) core.current = new FlipGestureCore();
  core.current.prevPage = prevPage;
  core.current.nextPage = nextPage;
  const [overscroll, setOverscroll] = useState<Overscroll | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const flip = useRef(onFlip);
  flip.current = onFlip;

  const apply = useCallback((s: FlipStep) => {
    setOverscroll(s.display);
    if (s.snapBack) {
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        timer.current = null;
        setOverscroll(core.current.snapBack().display);
      }, FLIP.snapBackMs);
    }
    if (s.flipTo !== null) flip.current(s.flipTo);
  }, []);

  const clearOverscroll = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    core.current.reset();
    setOverscroll(null);
  }, []);

  useEffect(() => {
    clearOverscroll();
    const el = container;
    if (!el || !enabled) return;
    const onWheel = (e: WheelEvent) => apply(core.current.wheel(e, el, now()));
    const onScroll = () => core.current.observe(el, now());
    el.addEventListener("wheel", onWheel, { passive: true });
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("scroll", onScroll);
      clearOverscroll();
    };
  }, [container, enabled, rebindKey, apply, clearOverscroll]);

  const updateMouseDragOverscroll = useCallback(
    (wantedTop: number, maxScroll: number, startTop: number) => {
      if (enabled) apply(core.current.dragTo(wantedTop, maxScroll, startTop));
    },
    [enabled, apply],
  );
  const finishMouseDragOverscroll = useCallback((commit: boolean) => apply(core.current.finishDrag(commit, now())), [apply]);

  return { overscroll, updateMouseDragOverscroll, finishMouseDragOverscroll, clearOverscroll };
}

export interface PanDragOptions {
  container: HTMLElement | null;
  /** Off while another mouse mode (region OCR) owns the sheet. */
  enabled: boolean;
  flip: Pick<PageFlipGesture, "updateMouseDragOverscroll" | "finishMouseDragOverscroll">;
  /** Called on the click toggle with the pointer's screen position. */
  onToggleZoom: (client: { clientX: number; clientY: number }) => void;
}

/** Mouse handlers for a scan viewport: drag to pan (after 7 px), flips past the edge, a double click toggles the zoom. */
export function usePanDrag({ container, enabled, flip, onToggleZoom }: PanDragOptions) {
  const press = useRef<{ x: number; y: number; left: number; top: number; dragging: boolean } | null>(null);
  const clicks = useRef(new ClickToggle());
  const [dragging, setDragging] = useState(false);

  const onMouseDown = (e: ReactMouseEvent) => {
    const el = container;
    if (!enabled || e.button !== 0 || !el) return;
    if ((e.target as HTMLElement).closest?.("button, input, select, textarea, a")) return;
    press.current = { x: e.clientX, y: e.clientY, left: el.scrollLeft, top: el.scrollTop, dragging: false };
    e.preventDefault();
  };
  const onMouseMove = (e: ReactMouseEvent) => {
    const p = press.current;
    const el = container;
    if (!p || !el) return;
    const dx = e.clientX - p.x;
    const dy = e.clientY - p.y;
    if (!p.dragging) {
      if (!panStarted(dx, dy)) return;
      p.dragging = true;
      setDragging(true);
    }
    const maxTop = Math.max(0, el.scrollHeight - el.clientHeight);
    const wanted = p.top - dy;
    el.scrollLeft = p.left - dx;
    el.scrollTop = Math.min(maxTop, Math.max(0, wanted));
    flip.updateMouseDragOverscroll(wanted, maxTop, p.top);
  };
  const end = (commit: boolean, e?: ReactMouseEvent) => {
    const p = press.current;
    press.current = null;
    if (!p) return;
    setDragging(false);
    if (p.dragging) flip.finishMouseDragOverscroll(commit);
    else if (commit && e && clicks.current.click(e.clientX, e.clientY, now())) onToggleZoom({ clientX: e.clientX, clientY: e.clientY });
  };
  return {
    dragging,
    handlers: {
      onMouseDown,
      onMouseMove,
      onMouseUp: (e: ReactMouseEvent) => end(true, e),
      onMouseLeave: () => end(false),
    },
  };
}

/** Arrow keys turn the page shown (while `enabled`) unless a modal or the floating preview is open or the lawyer is typing; a focused select gives its focus up first. */
export function usePageArrowKeys({ enabled, rtl, neighbours, onChangePage }: {
  enabled: boolean;
  rtl: boolean;
  neighbours: Neighbours;
  onChangePage: (page: number) => void;
}) {
  useEffect(() => {
    if (!enabled) return;
    // Typing keeps its arrows, and so does a tree row (the evidence tree moves with them).
    const keepsArrowKeys = (t: unknown) => isTypingTarget(t) || (t instanceof Element && t.closest("[role=tree]") !== null);
    const onKey = (e: KeyboardEvent) => {
      const overlayOpen = modalOpen() || document.querySelector("[data-km-preview-open]") !== null;
      const a = readerArrowKey(e, { docOpen: true, overlayOpen, rtl, neighbours }, keepsArrowKeys);
      if (!a) return;
      const focused = document.activeElement as HTMLElement | null;
      if (focused?.tagName === "SELECT") focused.blur();
      e.preventDefault();
      e.stopPropagation();
      if (a.page !== null) onChangePage(a.page);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [enabled, rtl, neighbours, onChangePage]);
}
