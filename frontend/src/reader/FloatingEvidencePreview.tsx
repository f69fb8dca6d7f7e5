// The movable window any view opens to show the cited original pages of a
// piece of evidence: one tab per reference, the page's scan with zoom,
// rotation, page turning and overscroll flips (an office or text original in
// its own form instead), moved by its header, resized
// by its corner, maximised, closed with Esc. A page load overtaken by
// another page (or by closing) is dropped.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { ChevronLeft, ChevronRight, Maximize2, Minimize2, RotateCw, X, ZoomIn, ZoomOut } from "lucide-react";
import type { EvidenceRef } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { DocumentPage } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { IconButton } from "../shared/ui/IconButton";
import { modalOpen } from "../shared/ui/keys";
import { OverscrollPill, PageSheet } from "./PageSheet";
import { NativePagePreview } from "../preview/NativePagePreview";
import { CurrentKey, isNativeExt, pageNeighbours, rotateClockwise } from "./reader";
import {
  clampIndex, isTypingTarget, previewInitialRect, previewKeyAction, previewMaximised, previewMoved, previewResized, previewTabLabel,
  releaseStrayFocus, stepZoom, toggleZoom, type Rect,
} from "./viewer";
import { useAnchoredZoom, usePageFlipGesture, usePanDrag } from "./viewerHooks";

export interface FloatingEvidencePreviewProps {
  caseId: string;
  refs: readonly EvidenceRef[];
  initialIndex: number;
  onClose: () => void;
}

const winSize = () => ({ W: typeof window !== "undefined" ? window.innerWidth : 1280, H: typeof window !== "undefined" ? window.innerHeight : 800 });

export function FloatingEvidencePreview({ caseId, refs, initialIndex, onClose }: FloatingEvidencePreviewProps) {
  const { tr } = useLanguage();
  const [index, setIndex] = useState(() => clampIndex(initialIndex, refs.length));
  const [pageNo, setPageNo] = useState(() => refs[clampIndex(initialIndex, refs.length)]?.page_no ?? 1);
  const [rect, setRect] = useState<Rect>(() => {
    const { W, H } = winSize();
    return previewInitialRect(W, H);
  });
  const [maximised, setMaximised] = useState(false);
  const [page, setPage] = useState<DocumentPage | null>(null);
  const [imageUrl, setImageUrl] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [rotation, setRotation] = useState(0);
  const [gate] = useState(() => new CurrentKey());
  const windowRef = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState<HTMLDivElement | null>(null);

  // A new event replaces the references: back to its initial reference.
  useEffect(() => {
    const i = clampIndex(initialIndex, refs.length);
    setIndex(i);
    setPageNo(refs[i]?.page_no ?? 1);
  }, [refs, initialIndex]);

  const ref = refs[index];
  const docId = ref?.doc_id ?? "";
  const rebindKey = `${caseId}|${docId}|${pageNo}`;
  const zoom = useAnchoredZoom({ container: viewport, rebindKey });
  const { resetZoom } = zoom;

  useEffect(() => {
    gate.set(caseId, docId, pageNo);
    resetZoom();
    setRotation(0);
    setLoading(true);
    setError(null);
    setImageUrl(null);
    if (!docId) return;
    void gate.follow(
      backend.getDocumentPage(caseId, docId, pageNo),
      (p) => {
        setPage(p);
        if (isNativeExt(p.source_ext) || !p.image_rel_path) {
          setLoading(false);
          return;
        }
        void gate.follow(
          backend.readPageImageDataUrl(p.image_rel_path),
          (url) => {
            setImageUrl(url);
            setLoading(false);
          },
          (e) => {
            setError(failureText(e));
            setLoading(false);
          },
        );
      },
      (e) => {
        setError(failureText(e));
        setLoading(false);
      },
    );
  }, [gate, caseId, docId, pageNo, resetZoom]);
  // Closing drops every answer still on its way.
  useEffect(() => () => gate.set("closed"), [gate]);

  const neighbours = useMemo(() => (page && page.doc_id === docId ? pageNeighbours(page.seq_page_num, page.page_numbers_in_doc) : { prev: null, next: null }), [page, docId]);
  const native = page ? isNativeExt(page.source_ext) : false;

  const chooseTab = (i: number) => {
    setIndex(i);
    setPageNo(refs[i].page_no);
  };
  const zoomBy = useCallback((dir: 1 | -1) => zoom.setZoom((z) => stepZoom(z, dir, 0.35)), [zoom]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || modalOpen() || isTypingTarget(e.target)) return;
      const a = previewKeyAction(e.key);
      if (!a) return;
      e.preventDefault();
      e.stopPropagation();
      if (a === "close") onClose();
      else if (a === "zoomIn") zoomBy(1);
      else if (a === "zoomOut") zoomBy(-1);
      else if (a === "zoomReset") zoom.setZoom(1);
      else if (a === "prev" && neighbours.prev !== null) setPageNo(neighbours.prev);
      else if (a === "next" && neighbours.next !== null) setPageNo(neighbours.next);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose, zoomBy, zoom, neighbours]);

  const flip = usePageFlipGesture({
    container: viewport,
    prevPage: neighbours.prev,
    nextPage: neighbours.next,
    onFlip: setPageNo,
    enabled: !native && imageUrl !== null && !loading,
    rebindKey,
  });
  const pan = usePanDrag({ container: viewport, enabled: true, flip, onToggleZoom: (c) => zoom.applyZoomWithAnchor(toggleZoom(zoom.zoom, 1.8, 2.2, false), c) });

  // Moving by the header and resizing by the corner, both off while maximised.
  const drag = (e: ReactMouseEvent, kind: "move" | "resize") => {
    if (maximised || e.button !== 0 || (kind === "move" && (e.target as HTMLElement).closest?.("button"))) return;
    e.preventDefault();
    const start = { x: e.clientX, y: e.clientY, r: rect };
    const move = (ev: MouseEvent) => {
      const { W, H } = winSize();
      const dx = ev.clientX - start.x;
      const dy = ev.clientY - start.y;
      setRect(kind === "move" ? previewMoved(start.r, start.r.x + dx, start.r.y + dy, W, H) : previewResized(start.r, start.r.w + dx, start.r.h + dy, W, H));
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const { W, H } = winSize();
  const box = maximised ? previewMaximised(W, H) : rect;
  const seq = page?.page_numbers_in_doc ?? [];
  const pos = seq.indexOf(pageNo);
  const btn = "rounded p-1 hover:bg-[var(--km-accent-soft)] disabled:opacity-40";
  const release = () => releaseStrayFocus(windowRef.current);

  return (
    <div
      ref={windowRef}
      data-km-preview-open=""
      id="km-preview"
      role="dialog"
      aria-labelledby="km-preview-title"
      className="fixed z-40 flex flex-col overflow-hidden rounded-xl border border-[var(--km-border)] bg-[var(--km-surface)] text-xs shadow-2xl"
      style={{ left: box.x, top: box.y, width: box.w, height: box.h }}
      onWheelCapture={release}
      onMouseDownCapture={release}
    >
      <div className="flex cursor-move items-center gap-1 border-b border-[var(--km-border)] px-2 py-1.5" onMouseDown={(e) => drag(e, "move")} id="km-preview-header">
        <span className="min-w-0 truncate font-semibold" data-user-text="" id="km-preview-title">
          《{page?.doc_title || ref?.doc_title || ref?.doc_id}》
        </span>
        <span className="shrink-0 rounded border border-[var(--km-border)] px-1">
          {tr("物理", "Seq", "物理")} P{pageNo}
        </span>
        <span className="ml-auto flex shrink-0 items-center gap-0.5">
          <IconButton icon={ChevronLeft} iconSize={15} label={tr("上一页 (←)", "Previous Page (←)", "前のページ (←)")} className={btn} disabled={neighbours.prev === null} onClick={() => neighbours.prev !== null && setPageNo(neighbours.prev)} />
          <span className="tabular-nums">{pos >= 0 ? `${pos + 1}/${seq.length}` : `P${pageNo}`}</span>
          <IconButton icon={ChevronRight} iconSize={15} label={tr("下一页 (→)", "Next Page (→)", "次のページ (→)")} className={btn} disabled={neighbours.next === null} onClick={() => neighbours.next !== null && setPageNo(neighbours.next)} />
          <IconButton icon={ZoomOut} iconSize={15} label={tr("缩小 (-)", "Zoom out (-)", "縮小 (-)")} className={btn} onClick={() => zoomBy(-1)} />
          <button type="button" className="w-10 rounded tabular-nums hover:bg-[var(--km-accent-soft)]" title={tr("恢复 100% (0)", "Reset to 100% (0)", "100% に戻す (0)")} onClick={() => zoom.setZoom(1)}>
            {Math.round(zoom.zoom * 100)}%
          </button>
          <IconButton icon={ZoomIn} iconSize={15} label={tr("放大 (+)", "Zoom in (+)", "拡大 (+)")} className={btn} onClick={() => zoomBy(1)} />
          <IconButton icon={RotateCw} iconSize={15} label={tr("顺时针旋转 90°", "Rotate 90°", "時計回りに 90° 回転")} className={btn} onClick={() => setRotation(rotateClockwise)} />
          <IconButton
            icon={maximised ? Minimize2 : Maximize2}
            iconSize={15}
            label={maximised ? tr("还原浮动小窗", "Restore Floating Window", "フローティング表示に戻す") : tr("全屏放大窗口", "Maximize Window", "ウィンドウを最大化")}
            className={btn}
            onClick={() => setMaximised((m) => !m)}
          />
          <IconButton icon={X} iconSize={15} label={tr("关闭浮动原件窗 (Esc)", "Close Preview (Esc)", "原本プレビューを閉じる (Esc)")} className={btn} onClick={onClose} id="km-preview-close" />
        </span>
      </div>
      {refs.length > 1 && (
        <div className="flex shrink-0 items-center gap-1 overflow-x-auto border-b border-[var(--km-border)] px-2 py-1" id="km-preview-tabs">
          <span className="shrink-0 text-[var(--km-text-secondary)]">{tr("对比证据：", "Compare:", "比較：")}</span>
          {refs.map((r, i) => (
            <button key={i} type="button" aria-pressed={i === index} onClick={() => chooseTab(i)} className={`shrink-0 rounded px-1.5 py-0.5 ${i === index ? "bg-[var(--km-accent-soft)] font-medium" : ""}`} data-user-text="">
              {previewTabLabel(i, r)}
            </button>
          ))}
        </div>
      )}
      <div className="relative min-h-0 flex-1 bg-[var(--km-sidebar)]">
        {error !== null ? (
          <p className="break-all p-4 text-rose-700 dark:text-rose-300" role="alert">
            {tr(`加载原件失败：${error}`, `Failed to load scan: ${error}`, `原本の読み込みに失敗しました：${error}`)}
          </p>
        ) : loading ? (
          <p className="p-4 text-[var(--km-text-secondary)]" role="status">
            {tr("加载原件高清扫描图…", "Loading high-res scan…", "高解像度の原本スキャンを読み込み中…")}
          </p>
        ) : native && page ? (
          <NativePagePreview page={page} zoom={zoom.zoom} viewport={setViewport} id="km-preview-native" />
        ) : imageUrl ? (
          <>
            <PageSheet
              viewport={setViewport}
              imageUrl={imageUrl}
              alt={page?.doc_title ?? ""}
              zoom={zoom.zoom}
              rotation={rotation}
              offsetY={flip.overscroll?.offsetY ?? 0}
              cursor={pan.dragging ? "grabbing" : "grab"}
              handlers={pan.handlers}
            />
            <OverscrollPill overscroll={flip.overscroll} withProgress={false} />
          </>
        ) : (
          <p className="p-4 text-[var(--km-text-secondary)]">{tr("未找到该页扫描原图", "Scan image not found for this page", "このページのスキャン原本が見つかりません")}</p>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-2 border-t border-[var(--km-border)] px-2 py-1 text-[var(--km-text-secondary)]">
        {ref?.quote ? (
          <span className="min-w-0 truncate" title={ref.quote}>
            {tr("定位摘录：", "Excerpt:", "抜粋：")}
            <span data-user-text="">{ref.quote}</span>
          </span>
        ) : (
          <>
            <span className="min-w-0 truncate">{tr("双击原图快速缩放 · 放大后拖拽平移 · ⌘/Ctrl+滚轮无级缩放", "Double-click to zoom · Drag to pan · ⌘/Ctrl+Scroll zoom", "ダブルクリックで拡大縮小 · 拡大後はドラッグで移動 · ⌘/Ctrl+ホイールで連続ズーム")}</span>
            <span className="ml-auto shrink-0">{tr("双击缩放 / 拖拽平移", "Double-click zoom / drag pan", "ダブルクリックでズーム / ドラッグで移動")}</span>
          </>
        )}
      </div>
      {!maximised && (
        <div className="absolute bottom-0 right-0 h-4 w-4 cursor-nwse-resize" title={tr("拖拽调整浮动窗口大小", "Drag to resize the window", "ドラッグでウィンドウの大きさを変更")} onMouseDown={(e) => drag(e, "resize")} />
      )}
    </div>
  );
}
