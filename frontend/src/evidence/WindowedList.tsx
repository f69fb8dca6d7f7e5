// A scrolling list of rows of one fixed height that renders only the rows in
// view (and a few around them), so a search answering tens of thousands of
// hits costs the page what a screenful does. The range maths is a plain
// function, tested without a page.
import { ReactNode, useEffect, useLayoutEffect, useRef, useState } from "react";

/** The rows to render: from `first` up to, not including, `last`. */
export function visibleRange(count: number, rowHeight: number, scrollTop: number, viewport: number, overscan = 6): { first: number; last: number } {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0 };
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + Math.max(viewport, rowHeight)) / rowHeight) + overscan);
  return { first: Math.min(first, last), last };
}

/** The scroll position that brings row `index` fully into view, or null when it is already. */
export function scrollToShow(index: number, rowHeight: number, scrollTop: number, viewport: number): number | null {
  const top = index * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewport) return Math.max(0, top + rowHeight - viewport);
  return null;
}

/** What the list reads its rows from: an array, or anything that answers by position. */
export interface Rows<T> {
  readonly length: number;
  at(index: number): T | undefined;
}

export interface WindowedListProps<T> {
  items: Rows<T>;
  rowHeight: number;
  /** The key of a row. */
  rowKey: (item: T, index: number) => string;
  renderRow: (item: T, index: number) => ReactNode;
  /** A row to keep in view (the keyboard selection). */
  keepInView?: number | null;
  className?: string;
  id?: string;
  role?: string;
  ariaLabel?: string;
  /** The viewport height assumed before the list is measured (and where it cannot be). */
  initialHeight?: number;
}

export function WindowedList<T>(p: WindowedListProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(p.initialHeight ?? 600);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || (p.initialHeight ?? 600));
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, [p.initialHeight]);

  // A shorter list (a new answer) starts from its top.
  const count = p.items.length;
  useEffect(() => {
    const el = box.current;
    if (el && el.scrollTop > count * p.rowHeight) {
      el.scrollTop = 0;
      setScrollTop(0);
    }
  }, [count, p.rowHeight]);

  useEffect(() => {
    const el = box.current;
    if (!el || p.keepInView === null || p.keepInView === undefined) return;
    const to = scrollToShow(p.keepInView, p.rowHeight, el.scrollTop, el.clientHeight || height);
    if (to !== null) {
      el.scrollTop = to;
      setScrollTop(to);
    }
  }, [p.keepInView, p.rowHeight, height]);

  const { first, last } = visibleRange(count, p.rowHeight, scrollTop, height);
  const rows: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const item = p.items.at(i) as T;
    rows.push(
      <div key={p.rowKey(item, i)} style={{ position: "absolute", top: i * p.rowHeight, left: 0, right: 0, height: p.rowHeight }}>
        {p.renderRow(item, i)}
      </div>,
    );
  }
  return (
    <div
      ref={box}
      id={p.id}
      role={p.role}
      aria-label={p.ariaLabel}
      className={`relative overflow-y-auto ${p.className ?? ""}`}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      data-rows={count}
    >
      <div style={{ position: "relative", height: count * p.rowHeight }}>{rows}</div>
    </div>
  );
}
