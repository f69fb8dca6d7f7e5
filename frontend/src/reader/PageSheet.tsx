// The scanned page as every viewer lays it out: inside a scrolling viewport,
// the image at zoom × 100 % of the viewport's width (centred up to 100 %,
// left-aligned beyond, so panning keeps native scrolling), rotated about its
// centre and shifted by the overscroll pull, with overlays drawn over it; and
// the hint pill of a pull past the page's edge.
import type { HTMLAttributes, ReactNode, Ref } from "react";
import { useLanguage } from "../shared/language";
import { overscrollHint, type Overscroll } from "./viewer";

export interface PageSheetProps {
  viewport: Ref<HTMLDivElement>;
  sheet?: Ref<HTMLDivElement>;
  imageUrl: string;
  /** The vault path the image was read from (for tests and tools that tell pages apart). */
  imagePath?: string;
  zoom: number;
  rotation: number;
  offsetY: number;
  cursor: string;
  alt: string;
  handlers?: HTMLAttributes<HTMLDivElement>;
  /** Drawn over the image, in the sheet's own (rotated) box. */
  overlay?: ReactNode;
  id?: string;
}

export function PageSheet(p: PageSheetProps) {
  return (
    <div ref={p.viewport} id={p.id} className="h-full w-full overflow-auto" style={{ cursor: p.cursor }} {...p.handlers}>
      <div
        ref={p.sheet}
        className="relative my-3 select-none"
        data-km-sheet=""
        style={{
          width: `${p.zoom * 100}%`,
          marginLeft: p.zoom <= 1 ? "auto" : 0,
          marginRight: p.zoom <= 1 ? "auto" : 0,
          transform: `translateY(${p.offsetY}px) rotate(${p.rotation}deg)`,
          transformOrigin: "center center",
          transition: p.offsetY === 0 ? "transform 160ms ease-out" : undefined,
        }}
      >
        <img src={p.imageUrl} alt={p.alt} data-image-path={p.imagePath} draggable={false} className="block w-full bg-white shadow-md" />
        {p.overlay}
      </div>
    </div>
  );
}

/** The pill that says what releasing a pull would do; the reader adds a progress bar when a target page exists. */
export function OverscrollPill({ overscroll, withProgress }: { overscroll: Overscroll | null; withProgress: boolean }) {
  const { tr } = useLanguage();
  if (!overscroll) return null;
  const next = overscroll.dir === "next";
  return (
    <div
      className={`pointer-events-none absolute left-1/2 z-20 -translate-x-1/2 rounded-full bg-slate-900/85 px-3 py-1.5 text-xs text-white shadow-lg ${next ? "bottom-4" : "top-4"}`}
      data-km-overscroll={overscroll.dir}
      data-armed={overscroll.armed ? "1" : "0"}
      role="status"
    >
      <div>{overscrollHint(overscroll, tr)}</div>
      {withProgress && overscroll.targetPage !== null && (
        <div className="mt-1 h-1 overflow-hidden rounded bg-white/25" style={{ width: 112 }}>
          <div className="h-full bg-white" style={{ width: `${Math.round(Math.min(1, overscroll.progress) * 100)}%` }} />
        </div>
      )}
    </div>
  );
}
