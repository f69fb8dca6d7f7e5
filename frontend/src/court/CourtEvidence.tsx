// The court overlay's left and middle columns: the case's evidence files,
// numbered exhibits first and filterable, and a viewer of the selected page
// (zoom, rotation, panning, page turning also right to left, the text of the
// page, the located passage's box, and office and text originals in their
// own form). The root keeps the selection, so the transcript's references
// can point the viewer at a page.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ChevronLeft, ChevronRight, ExternalLink, FileText, PanelLeftClose, PanelLeftOpen, RotateCcw, RotateCw, X, ZoomIn, ZoomOut } from "lucide-react";
import { NativeOriginalPreview } from "../preview/NativeOriginalPreview";
import { isNativeExt } from "../preview/native";
import { OverscrollPill, PageSheet } from "../reader/PageSheet";
import { fallbackBlocks, hitBoxPercent, isNativeMode, layoutText, pageOptionLabel, rotateClockwise, sideTarget, CurrentKey } from "../reader/reader";
import { isVerticalRtl, releaseStrayFocus, stepZoom, toggleZoom } from "../reader/viewer";
import { useAnchoredZoom, usePageFlipGesture, usePageArrowKeys, usePanDrag } from "../reader/viewerHooks";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { BoundingBox, DocumentPage, DocumentSummary } from "../shared/records";
import { IconButton } from "../shared/ui/IconButton";
import { exhibitTag, filterCatalogue, pageList, requestedPage, sortCatalogue } from "./exhibits";

export interface CourtSelection {
  docId: string | null;
  pageNo: number;
  highlightTerm: string | null;
  focusBbox: BoundingBox | null;
}

export interface CourtEvidenceProps {
  caseId: string;
  documents: readonly DocumentSummary[];
  selection: CourtSelection;
  onSelectDoc: (docId: string, pageNo: number, highlightTerm: string | null, box: BoundingBox | null) => void;
  onChangePage: (pageNo: number) => void;
  /** The viewer's share of the two columns it shares with the transcript, in per cent. */
  splitPct: number;
}

const extOf = (name: string | null | undefined) => {
  const m = (name ?? "").match(/\.([A-Za-z0-9]+)$/);
  return m ? m[1].toLowerCase() : null;
};

/**
 * The document the overlay shows: the selected one, else the catalogue's
 * first (so the catalogue's mark and the viewer never disagree).
 */
export function courtCurrentDoc(sorted: readonly DocumentSummary[], docId: string | null): DocumentSummary | null {
  return sorted.find((d) => d.doc_id === docId) ?? sorted[0] ?? null;
}

export function CourtCatalogue({ documents, selection, onSelectDoc }: Pick<CourtEvidenceProps, "documents" | "selection" | "onSelectDoc">) {
  const { tr, docTypeLabel } = useLanguage();
  const [collapsed, setCollapsed] = useState(false);
  const [filter, setFilter] = useState("");
  const sorted = useMemo(() => sortCatalogue(documents), [documents]);
  const shown = useMemo(() => filterCatalogue(sorted, filter), [sorted, filter]);
  const current = courtCurrentDoc(sorted, selection.docId)?.doc_id ?? null;
  // With nothing (or a document no longer listed) selected, the catalogue's
  // first is selected at its first page, so the rest of the workbench agrees.
  const select = useRef(onSelectDoc);
  select.current = onSelectDoc;
  useEffect(() => {
    if (current !== null && current !== selection.docId) select.current(current, 1, null, null);
  }, [current, selection.docId]);

  if (collapsed) {
    return (
      <div className="flex w-8 shrink-0 flex-col items-center gap-2 border-r border-[var(--km-border)] py-2 text-xs" id="km-court-catalogue" data-collapsed="1">
        <IconButton icon={PanelLeftOpen} label={tr("展开文件目录", "Expand File Catalog", "ファイル目録を開く")} className="rounded p-1 hover:bg-[var(--km-accent-soft)]" iconSize={14} onClick={() => setCollapsed(false)} id="km-court-catalogue-expand" />
        <span className="[writing-mode:vertical-rl]">
          {tr("文件目录", "Files", "ファイル目録")} {documents.length}
        </span>
      </div>
    );
  }
  return (
    <div className="flex w-[210px] shrink-0 flex-col border-r border-[var(--km-border)] text-xs" id="km-court-catalogue" data-collapsed="0">
      <div className="flex items-center gap-1 border-b border-[var(--km-border)] p-1.5">
        <input
          className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-1.5 py-0.5"
          placeholder={tr("筛选证据文件…", "Filter files…", "証拠ファイルを絞り込み…")}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          id="km-court-filter"
          data-user-text=""
        />
        {filter !== "" && <IconButton icon={X} label={tr("清除筛选", "Clear filter", "絞り込みを解除")} className="rounded p-0.5" iconSize={12} onClick={() => setFilter("")} />}
        <IconButton icon={PanelLeftClose} label={tr("折叠文件目录", "Collapse catalog", "ファイル目録を折りたたむ")} className="rounded p-0.5 hover:bg-[var(--km-accent-soft)]" iconSize={14} onClick={() => setCollapsed(true)} id="km-court-catalogue-collapse" />
      </div>
      <ul className="min-h-0 flex-1 overflow-y-auto">
        {shown.length === 0 ? (
          <li className="p-3 text-[var(--km-text-secondary)]" id="km-court-nomatch">
            {tr("暂无匹配文书", "No matching documents", "該当する文書はありません")}
          </li>
        ) : (
          shown.map((d) => {
            const tag = exhibitTag(d);
            const active = d.doc_id === current;
            return (
              <li key={d.doc_id}>
                <button
                  type="button"
                  className={`flex w-full items-start gap-1.5 px-2 py-1.5 text-left hover:bg-[var(--km-accent-soft)] ${active ? "bg-[var(--km-accent-soft)]" : ""}`}
                  onClick={() => onSelectDoc(d.doc_id, 1, null, null)}
                  aria-current={active ? "true" : undefined}
                  data-court-doc={d.doc_id}
                >
                  {tag ? <span className="shrink-0 rounded bg-amber-100 px-1 text-[10px] text-amber-900 dark:bg-amber-950/50 dark:text-amber-200" data-user-text="">{tag}</span> : <FileText size={12} aria-hidden="true" className="mt-0.5 shrink-0" />}
                  <span className="min-w-0 flex-1">
                    <span className={`block truncate ${active ? "font-semibold" : ""}`} data-user-text="">{d.doc_title}</span>
                    <span className="block truncate text-[10px] text-[var(--km-text-secondary)]">
                      {d.doc_type ? docTypeLabel(d.doc_type) : d.file_name ? <span data-user-text="">{d.file_name}</span> : tr("证据", "Evidence", "証拠")}
                    </span>
                  </span>
                  <span className="shrink-0 text-[10px] text-[var(--km-text-secondary)]">{d.page_count}P</span>
                </button>
              </li>
            );
          })
        )}
      </ul>
    </div>
  );
}

export function CourtViewer({ caseId, documents, selection, onChangePage, splitPct }: CourtEvidenceProps) {
  const { tr } = useLanguage();
  const sorted = useMemo(() => sortCatalogue(documents), [documents]);
  const doc = courtCurrentDoc(sorted, selection.docId);
  const docId = doc?.doc_id ?? null;
  const pageCount = doc?.page_count ?? 1;
  const asked = requestedPage(selection.pageNo, pageCount);
  const [page, setPage] = useState<DocumentPage | null>(null);
  const [loading, setLoading] = useState(false);
  const [image, setImage] = useState<{ path: string; url: string | null } | null>(null);
  const [rotation, setRotation] = useState(0);
  const [rtl, setRtl] = useState(false);
  const [textOpen, setTextOpen] = useState(false);
  const [viewport, setViewport] = useState<HTMLDivElement | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const [gate] = useState(() => new CurrentKey());
  const zoom = useAnchoredZoom({ container: viewport, rebindKey: `${caseId}|${docId}|${asked}` });
  const { resetZoom } = zoom;

  const fileNative = isNativeExt(extOf(doc?.file_name) ?? extOf(doc?.file_rel_path));
  const native = page ? isNativeExt(page.source_ext) || isNativeMode(page) || (!page.source_ext && fileNative) : fileNative;

  useEffect(() => {
    setRtl(false);
    setTextOpen(false);
  }, [caseId, docId]);

  useEffect(() => {
    resetZoom();
    setRotation(0);
    viewport?.scrollTo?.(0, 0);
    if (!docId) {
      setPage(null);
      return;
    }
    gate.set(caseId, docId, asked);
    setLoading(true);
    void gate.follow(
      backend.getDocumentPage(caseId, docId, asked),
      (p) => {
        setPage(p);
        setLoading(false);
        const nativePage = isNativeExt(p.source_ext) || isNativeMode(p) || (!p.source_ext && fileNative);
        if (nativePage || !p.image_rel_path) return;
        const path = p.image_rel_path;
        void gate.follow(
          backend.readPageImageDataUrl(path),
          (url) => setImage({ path, url }),
          () => setImage({ path, url: null }),
        );
      },
      () => {
        setPage(null);
        setImage(null);
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [gate, caseId, docId, asked, resetZoom]);

  const shownPage = page && page.doc_id === docId ? page : null;
  const pages = pageList(shownPage, pageCount, asked);
  const neighbours = useMemo(() => ({ prev: pages.prev, next: pages.next }), [pages.prev, pages.next]);
  const vertical = shownPage ? isVerticalRtl(shownPage.reading_direction, layoutText(shownPage.blocks)) : false;
  const wantsImage = shownPage !== null && !native && shownPage.image_rel_path !== "";
  const imageUrl = wantsImage && image?.path === shownPage.image_rel_path ? image.url : null;
  const imageLoading = wantsImage && image?.path !== shownPage.image_rel_path;

  const go = useCallback(
    (side: "left" | "right") => {
      const t = sideTarget(side, rtl, neighbours);
      if (t !== null) onChangePage(t);
    },
    [rtl, neighbours, onChangePage],
  );

  usePageArrowKeys({ enabled: !!docId, rtl, neighbours, onChangePage });

  const flip = usePageFlipGesture({
    container: viewport,
    prevPage: neighbours.prev,
    nextPage: neighbours.next,
    onFlip: onChangePage,
    enabled: !native && imageUrl !== null && !imageLoading,
    rebindKey: `${caseId}|${docId}|${asked}`,
  });
  const pan = usePanDrag({ container: viewport, enabled: true, flip, onToggleZoom: (c) => zoom.applyZoomWithAnchor(toggleZoom(zoom.zoom, 1.2, 2), c) });

  const releaseFocus = (e: { target: EventTarget | null }) => {
    const t = e.target as HTMLElement | null;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable)) return;
    releaseStrayFocus(rootRef.current);
  };

  const box = shownPage ? hitBoxPercent(selection.focusBbox, shownPage.width, shownPage.height) : null;
  const tag = doc ? exhibitTag(doc) : null;
  const leftTip = rtl ? tr("下一页（右翻 ←）", "Next Page (R→L ←)", "次の頁（右開き ←）") : tr("上一页 (←)", "Previous Page (←)", "前の頁 (←)");
  const rightTip = rtl ? tr("上一页（右翻 →）", "Previous Page (R→L →)", "前の頁（右開き →）") : tr("下一页 (→)", "Next Page (→)", "次の頁 (→)");
  const btn = "rounded p-1 hover:bg-[var(--km-accent-soft)] disabled:opacity-40";
  const blocksText = (shownPage?.blocks ?? []).map((b) => b.content_text).join("\n\n");

  return (
    <section
      ref={rootRef}
      className="relative flex min-w-[260px] flex-col overflow-hidden border-r border-[var(--km-border)]"
      style={{ width: `${splitPct}%` }}
      id="km-court-viewer"
      data-doc={docId ?? ""}
      data-page={shownPage?.seq_page_num ?? ""}
      data-rtl={rtl ? "1" : "0"}
      onWheelCapture={releaseFocus}
      onMouseDownCapture={releaseFocus}
    >
      <header className="flex shrink-0 flex-wrap items-center gap-1 border-b border-[var(--km-border)] px-2 py-1.5 text-xs">
        {tag && <span className="rounded bg-amber-100 px-1 text-amber-900 dark:bg-amber-950/50 dark:text-amber-200" data-user-text="">{tag}</span>}
        <h3 className="min-w-0 max-w-[14rem] truncate font-semibold">{doc ? <span data-user-text="">{doc.doc_title}</span> : tr("证据原件", "Original Exhibit", "証拠原本")}</h3>
        {(vertical || rtl) && (
          <button type="button" id="km-court-rtl" aria-pressed={rtl} onClick={() => setRtl((r) => !r)} className="rounded border border-[var(--km-border)] px-1.5 py-0.5" title={tr("手动切换整份文书翻页方向：默认左翻（←上一页 / →下一页），点击切换古籍/日文右翻", "Toggle document page-turn direction (L-to-R vs R-to-L)", "ページめくり方向を切替（左開き / 右開き）")}>
            {rtl ? tr("← 右翻", "← R-to-L", "← 右開き") : tr("左翻 →", "L-to-R →", "左開き →")}
          </button>
        )}
        <span className="ml-auto flex items-center gap-0.5">
          <IconButton icon={ChevronLeft} label={leftTip} className={btn} disabled={sideTarget("left", rtl, neighbours) === null} onClick={() => go("left")} id="km-court-left" />
          <select
            aria-label={tr("选择页码", "Choose page", "ページを選択")}
            className="rounded border border-[var(--km-border)] bg-transparent px-1 py-0.5"
            value={pages.current}
            onChange={(e) => {
              onChangePage(Number(e.target.value));
              e.target.blur();
            }}
            id="km-court-page"
          >
            {pages.list.map((n, i) => (
              <option key={n} value={n}>
                {pageOptionLabel(n, i, pages.list.length)}
              </option>
            ))}
          </select>
          <IconButton icon={ChevronRight} label={rightTip} className={btn} disabled={sideTarget("right", rtl, neighbours) === null} onClick={() => go("right")} id="km-court-right" />
          <IconButton icon={ZoomOut} label={tr("缩小", "Zoom out", "縮小")} className={btn} onClick={() => zoom.setZoom((z) => stepZoom(z, -1, 0.25))} />
          <span className="w-10 text-center tabular-nums" id="km-court-zoom">{Math.round(zoom.zoom * 100)}%</span>
          <IconButton icon={ZoomIn} label={tr("放大", "Zoom in", "拡大")} className={btn} onClick={() => zoom.setZoom((z) => stepZoom(z, 1, 0.25))} />
          <IconButton
            icon={RotateCcw}
            label={tr("重置缩放与位置", "Reset zoom & pan", "ズームと位置をリセット")}
            className={btn}
            onClick={() => {
              zoom.resetZoom();
              setRotation(0);
              viewport?.scrollTo?.(0, 0);
            }}
          />
          {!native && (
            <>
              <IconButton icon={RotateCw} label={tr("顺时针旋转 90°", "Rotate 90° clockwise", "時計回りに 90° 回転")} className={btn} onClick={() => setRotation(rotateClockwise)} id="km-court-rotate" />
              <button type="button" aria-pressed={textOpen} onClick={() => setTextOpen((o) => !o)} className={`rounded border px-1.5 py-0.5 ${textOpen ? "border-sky-500" : "border-[var(--km-border)]"}`} id="km-court-text-toggle">
                {tr("转录字", "Text", "文字起こし")}
              </button>
            </>
          )}
          {docId && <IconButton icon={ExternalLink} label={tr("用系统默认软件打开原件", "Open in system app", "既定のアプリで原本を開く")} className={btn} onClick={() => backend.openDocInSystemApp(caseId, docId).catch(() => undefined)} />}
        </span>
      </header>
      <div className="relative min-h-0 flex-1 bg-[var(--km-sidebar)]">
        {!doc ? (
          <p className="p-6 text-sm text-[var(--km-text-secondary)]" id="km-court-nodocs">
            {tr("本案暂无已入库文书", "No documents in this case yet", "この案件には取り込み済みの文書がありません")}
          </p>
        ) : !shownPage ? (
          <p className="p-6 text-sm text-[var(--km-text-secondary)]" role="status">
            {loading ? tr("加载原件页…", "Loading page…", "ページを読み込み中…") : null}
          </p>
        ) : native ? (
          <div
            ref={setViewport}
            className="h-full min-h-0"
            id="km-court-native"
            onDoubleClick={(e) => {
              if ((e.target as HTMLElement).closest?.("button, input, select, textarea")) return;
              zoom.setZoom(toggleZoom(zoom.zoom, 1.15, 1.45));
            }}
          >
            <NativeOriginalPreview
              caseId={caseId}
              docId={shownPage.doc_id}
              pageNo={shownPage.seq_page_num || asked}
              totalPages={shownPage.total_doc_pages}
              printedPageLabel={shownPage.printed_page_label}
              zoom={zoom.zoom}
              highlightTerm={selection.highlightTerm}
              fallbackMarkdownBlocks={fallbackBlocks(shownPage.blocks)}
            />
          </div>
        ) : imageUrl ? (
          <>
            <PageSheet
              viewport={setViewport}
              id="km-court-scan"
              imageUrl={imageUrl}
              imagePath={shownPage.image_rel_path}
              alt={shownPage.doc_title}
              zoom={zoom.zoom}
              rotation={rotation}
              offsetY={flip.overscroll?.offsetY ?? 0}
              cursor={pan.dragging ? "grabbing" : "grab"}
              handlers={pan.handlers}
              overlay={
                box && (
                  <div
                    className="pointer-events-auto absolute rounded-sm border-2 border-rose-500 bg-rose-400/15"
                    style={{ left: `${box.left}%`, top: `${box.top}%`, width: `${box.width}%`, height: `${box.height}%` }}
                    title={tr("命中证据坐标区域", "Matched evidence bounding box", "該当箇所の座標範囲")}
                    id="km-court-hit-box"
                  />
                )
              }
            />
            <OverscrollPill overscroll={flip.overscroll} withProgress={false} />
            {pages.list.length > 1 && (
              <>
                <button type="button" className="absolute left-2 top-1/2 z-10 -translate-y-1/2 rounded-full bg-white/80 p-2 shadow disabled:hidden dark:bg-slate-800/80" disabled={sideTarget("left", rtl, neighbours) === null} onClick={() => go("left")} aria-label={leftTip} title={leftTip}>
                  <ChevronLeft size={20} aria-hidden="true" />
                </button>
                <button type="button" className="absolute right-2 top-1/2 z-10 -translate-y-1/2 rounded-full bg-white/80 p-2 shadow disabled:hidden dark:bg-slate-800/80" disabled={sideTarget("right", rtl, neighbours) === null} onClick={() => go("right")} aria-label={rightTip} title={rightTip}>
                  <ChevronRight size={20} aria-hidden="true" />
                </button>
              </>
            )}
          </>
        ) : imageLoading ? (
          <p className="p-6 text-sm text-[var(--km-text-secondary)]" role="status">
            {tr("加载原件页…", "Loading page…", "ページを読み込み中…")}
          </p>
        ) : (
          <pre className="h-full overflow-auto whitespace-pre-wrap p-4 text-xs" id="km-court-blocks" data-user-text="">
            {blocksText}
          </pre>
        )}
        {textOpen && !native && shownPage && (
          <div className="absolute inset-x-0 bottom-0 z-20 flex max-h-[44%] flex-col border-t border-[var(--km-border)] bg-[var(--km-surface)] text-xs shadow-lg" id="km-court-text">
            <div className="flex items-center border-b border-[var(--km-border)] px-2 py-1 font-semibold">
              {tr(`第 ${shownPage.seq_page_num} 页文字对照`, `Page ${shownPage.seq_page_num} Text`, `第 ${shownPage.seq_page_num} 頁の文字対照`)}
              <IconButton icon={X} label={tr("关闭", "Close", "閉じる")} className="ml-auto rounded p-0.5" iconSize={12} onClick={() => setTextOpen(false)} />
            </div>
            <pre className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap p-2" data-user-text="">
              {blocksText}
            </pre>
          </div>
        )}
      </div>
    </section>
  );
}
