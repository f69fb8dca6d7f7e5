// The reader: one page of one document of the active case, the original on
// the left (the scan, or for office and text originals their transcript
// sheet) and the structured transcript on the right. The lawyer turns pages,
// zooms, pans and rotates the scan, sees the search hit's box, settles the
// page's pending items, translates the page, and corrects the transcript by
// local OCR of a rectangle drawn on the scan. The root owns the document,
// page, search term and hit box; every answer is tied to the page it was
// asked for and dropped once the lawyer moved on.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent as ReactMouseEvent } from "react";
import {
  ChevronLeft, ChevronRight, Columns2, Copy, FileText, Image as ImageIcon, RotateCcw, RotateCw, ScanText, X, ZoomIn, ZoomOut, type LucideIcon,
} from "lucide-react";
import { NativePagePreview } from "../preview/NativePagePreview";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import { prefs } from "../shared/prefs";
import { computeReadiness } from "../shared/readiness";
import type { BoundingBox, CaseSummary, DocumentPage, PendingVerification, RegionOcrResult, SettingsView } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { IconButton } from "../shared/ui/IconButton";
import { OverscrollPill, PageSheet } from "./PageSheet";
import {
  CurrentKey, hitBoxPercent, isNativeExt, isNativeMode, layoutText, ocrEngineLabel, orderedRect, pageNeighbours,
  pageOptionLabel, regionOcrRequest, rotateClockwise, sheetFraction, sideTarget, splitFromPointer, type NormRect,
} from "./reader";
import { PageTranslator, type TranslationTarget } from "./translation";
import { LaterView, lazyPart } from "../shared/later";
import { isVerticalRtl, releaseStrayFocus, stepZoom, toggleZoom } from "./viewer";
import { useAnchoredZoom, usePageFlipGesture, usePageArrowKeys, usePanDrag } from "./viewerHooks";


// The transcript side and its Markdown renderer are fetched with the first page shown.
const TranscriptPane = lazyPart(() => import("./TranscriptPane"), "TranscriptPane");
export interface ReaderViewProps {
  caseId: string | null;
  activeCase: CaseSummary | null;
  settings: SettingsView | null;
  docId: string | null;
  pageNo: number;
  highlightTerm: string | null;
  focusBbox: BoundingBox | null;
  onChangePage: (page: number) => void;
  onClearHighlight: () => void;
  onOpenComputeSettings: () => void;
}

type PaneMode = "split" | "image" | "text";

interface OcrState {
  on: boolean;
  rect: NormRect | null;
  drawing: boolean;
  running: boolean;
  result: RegionOcrResult | null;
  error: string | null;
  text: string;
  writing: boolean;
  copied: boolean;
}
const OCR_OFF: OcrState = { on: false, rect: null, drawing: false, running: false, result: null, error: null, text: "", writing: false, copied: false };

export function ReaderView(props: ReaderViewProps) {
  const { caseId, docId } = props;
  if (!caseId || !docId) return <ReaderEmpty />;
  return <Reader {...props} caseId={caseId} docId={docId} />;
}

function ReaderEmpty() {
  const { tr } = useLanguage();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" id="km-reader-empty">
      <FileText size={36} aria-hidden="true" className="text-[var(--km-text-secondary)]" />
      <h2 className="text-base font-semibold">{tr("请在左侧卷宗树选择一份证据文书", "Select an evidence document from the dossier tree", "左の記録ツリーから証拠文書を選択してください")}</h2>
      <p className="max-w-md text-sm text-[var(--km-text-secondary)]">
        {tr(
          "支持左图右文双栏对照、日文竖排右翻（縦書き・右開き）、三页码定位与存疑风险标亮",
          "Side-by-side scan & transcript reader with vertical R-to-L book mode, triple page numbers & uncertainty highlights",
          "原本と文字起こしの二画面対照、縦書き・右開き、三種のページ番号、疑義箇所の強調表示に対応",
        )}
      </p>
    </div>
  );
}

function Reader(props: ReaderViewProps & { caseId: string; docId: string }) {
  const { caseId, docId, pageNo, settings, activeCase, onChangePage } = props;
  const { tr, docTypeLabel } = useLanguage();
  const advanced = Boolean(settings?.advanced_mode);

  const [page, setPage] = useState<DocumentPage | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  // The page image with the path it was read for: shown only beside the page
  // whose image it is, never beside the next page while that one's is read.
  const [image, setImage] = useState<{ path: string; url: string | null } | null>(null);
  const [paneMode, setPaneMode] = useState<PaneMode>(() => prefs.readerPaneMode());
  const [splitPct, setSplitPct] = useState(() => prefs.readerSplitPct());
  const [transMode, setTransMode] = useState<"translated" | "bilingual">(() => prefs.readerTransMode());
  const [rotation, setRotation] = useState(0);
  const [rtl, setRtl] = useState(false);
  const [ocr, setOcr] = useState<OcrState>(OCR_OFF);
  const [pendingBusy, setPendingBusy] = useState<ReadonlySet<string>>(new Set());
  const [pendingError, setPendingError] = useState<string | null>(null);

  const rootRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState<HTMLDivElement | null>(null);
  const sheetRef = useRef<HTMLDivElement>(null);
  const drawStart = useRef<{ x: number; y: number } | null>(null);
  const [gate] = useState(() => new CurrentKey());

  const viewportEl = useRef<HTMLDivElement | null>(null);
  viewportEl.current = viewport;
  const native = page ? isNativeMode(page) : false;
  const wantsImage = page !== null && !isNativeExt(page.source_ext) && page.image_rel_path !== "";
  const imageUrl = wantsImage && image?.path === page.image_rel_path ? image.url : null;
  const imageLoading = wantsImage && image?.path !== page.image_rel_path;
  const showScan = !native && paneMode !== "text";
  const rebindKey = `${caseId}|${docId}|${pageNo}|${paneMode}|${native ? "n" : "s"}`;
  const zoom = useAnchoredZoom({ container: viewport, rebindKey });
  const { resetZoom } = zoom;

  // A new case or document: back to left-to-right paging.
  useEffect(() => setRtl(false), [caseId, docId]);

  // Loading a page: the previous page stays on screen until the new one arrives.
  useEffect(() => {
    gate.set(caseId, docId, pageNo);
    resetZoom();
    setRotation(0);
    setOcr(OCR_OFF);
    setPendingError(null);
    viewportEl.current?.scrollTo?.(0, 0);
    setLoading(true);
    setLoadError(null);
    void gate.follow(
      backend.getDocumentPage(caseId, docId, pageNo),
      (p) => {
        setPage(p);
        setLoading(false);
        if (isNativeExt(p.source_ext) || !p.image_rel_path) return;
        const path = p.image_rel_path;
        void gate.follow(
          backend.readPageImageDataUrl(path),
          (url) => setImage({ path, url }),
          () => setImage({ path, url: null }),
        );
      },
      (e) => {
        setLoadError(failureText(e));
        setLoading(false);
      },
    );
  }, [gate, caseId, docId, pageNo, resetZoom]);

  // Translation, tied to the page shown.
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const caseRef = useRef(activeCase);
  caseRef.current = activeCase;
  const trRef = useRef(tr);
  trRef.current = tr;
  const [translator] = useState(
    () =>
      new PageTranslator(
        backend,
        () => computeReadiness(caseRef.current, settingsRef.current, "llm"),
        () => trRef.current("尚未配置可用对话/翻译模型", "Translation LLM not configured", "翻訳用の対話モデルが未設定です"),
      ),
  );
  const translation = useSyncExternalStore(translator.subscribe, translator.getSnapshot, translator.getSnapshot);
  useEffect(() => {
    translator.setPage(page ? { caseId, docId: page.doc_id, pageId: page.page_id, pageNo: page.seq_page_num || pageNo } : null);
  }, [translator, page, caseId, pageNo]);

  const neighbours = useMemo(() => (page ? pageNeighbours(page.seq_page_num, page.page_numbers_in_doc) : { prev: null, next: null }), [page]);
  const layout = page ? layoutText(page.blocks) : "";
  const vertical = page ? isVerticalRtl(page.reading_direction, layout) : false;

  const goSide = useCallback(
    (side: "left" | "right") => {
      const t = sideTarget(side, rtl, neighbours);
      if (t !== null) onChangePage(t);
    },
    [rtl, neighbours, onChangePage],
  );

  // Arrow keys turn pages unless a modal or the floating preview is open, or the lawyer is typing.
  usePageArrowKeys({ enabled: true, rtl, neighbours, onChangePage });

  const flip = usePageFlipGesture({
    container: viewport,
    prevPage: neighbours.prev,
    nextPage: neighbours.next,
    onFlip: onChangePage,
    enabled: showScan && imageUrl !== null && !imageLoading && !ocr.on,
    rebindKey,
  });
  const pan = usePanDrag({
    container: viewport,
    enabled: !ocr.on,
    flip,
    onToggleZoom: (c) => zoom.applyZoomWithAnchor(toggleZoom(zoom.zoom, 1.2, 2), c),
  });

  const setMode = (m: PaneMode) => {
    setPaneMode(m);
    prefs.setReaderPaneMode(m);
  };

  // ---- region OCR --------------------------------------------------------
  const runOcr = (rect: NormRect) => {
    if (!page) return;
    const req = regionOcrRequest(caseId, page.page_id, rect, rotation);
    if (!req) return;
    setOcr((o) => ({ ...o, running: true, result: null, error: null, text: "" }));
    const t = gate.ticket();
    backend.ocrCroppedPageRegion(req).then(
      (r) => {
        if (!t.live()) return;
        setOcr((o) => (o.on ? { ...o, running: false, result: r, text: r.ok ? r.text : "", error: !r.ok && r.error ? r.error : null } : o));
      },
      (e) => t.live() && setOcr((o) => (o.on ? { ...o, running: false, error: failureText(e) } : o)),
    );
  };
  const ocrMouse = {
    onMouseDown: (e: ReactMouseEvent) => {
      const sheet = sheetRef.current;
      if (e.button !== 0 || !sheet || (e.target as HTMLElement).closest?.("button, textarea, input")) return;
      e.preventDefault();
      const f = sheetFraction(e.clientX, e.clientY, sheet.getBoundingClientRect());
      drawStart.current = f;
      setOcr((o) => ({ ...o, drawing: true, rect: [f.x, f.y, f.x, f.y] }));
    },
    onMouseMove: (e: ReactMouseEvent) => {
      const sheet = sheetRef.current;
      if (!drawStart.current || !sheet) return;
      const rect = orderedRect(drawStart.current, sheetFraction(e.clientX, e.clientY, sheet.getBoundingClientRect()));
      setOcr((o) => ({ ...o, rect }));
    },
    onMouseUp: (e: ReactMouseEvent) => {
      const sheet = sheetRef.current;
      const start = drawStart.current;
      drawStart.current = null;
      if (!start || !sheet) return;
      const rect = orderedRect(start, sheetFraction(e.clientX, e.clientY, sheet.getBoundingClientRect()));
      setOcr((o) => ({ ...o, drawing: false, rect }));
      runOcr(rect);
    },
    onMouseLeave: () => {
      drawStart.current = null;
      setOcr((o) => ({ ...o, drawing: false }));
    },
  };
  const writeBack = (mode: "append" | "replace") => {
    const text = ocr.text.trim();
    if (!page || text === "" || ocr.writing) return;
    setOcr((o) => ({ ...o, writing: true, error: null }));
    const t = gate.ticket();
    backend.updatePageVerbatimBlock(caseId, page.page_id, mode, text).then(
      (p) => {
        bus.emit(EVENT_DATA_MUTATED, { caseId });
        if (!t.live()) return;
        setPage(p);
        setOcr(OCR_OFF);
      },
      (e) => t.live() && setOcr((o) => ({ ...o, writing: false, error: failureText(e) })),
    );
  };
  const copyText = () => {
    void navigator.clipboard?.writeText(ocr.text).then(() => {
      setOcr((o) => ({ ...o, copied: true }));
      setTimeout(() => setOcr((o) => ({ ...o, copied: false })), 1800);
    }, () => undefined);
  };

  // ---- pending items -----------------------------------------------------
  const onSetPending = useCallback(
    (item: PendingVerification, status: "confirmed" | "ignored") => {
      setPendingBusy((s) => new Set(s).add(item.id));
      setPendingError(null);
      const t = gate.ticket();
      const done = () =>
        setPendingBusy((s) => {
          const n = new Set(s);
          n.delete(item.id);
          return n;
        });
      backend.updatePendingVerification(item.id, status, item.lawyer_note).then(
        (updated) => {
          done();
          bus.emit(EVENT_DATA_MUTATED, { caseId });
          if (t.live()) setPage((p) => (p ? { ...p, pending_verifications: p.pending_verifications.map((x) => (x.id === updated.id ? updated : x)) } : p));
        },
        (e) => {
          done();
          if (t.live()) setPendingError(failureText(e));
        },
      );
    },
    [gate, caseId],
  );

  const onChooseTarget = useCallback((t: TranslationTarget) => void translator.choose(t), [translator]);
  const onTranslate = useCallback((force: boolean) => void translator.translate(force), [translator]);
  const onTransMode = useCallback((m: "translated" | "bilingual") => {
    setTransMode(m);
    prefs.setReaderTransMode(m);
  }, []);

  // ---- divider -----------------------------------------------------------
  const startDivider = (e: ReactMouseEvent) => {
    e.preventDefault();
    const body = bodyRef.current;
    if (!body) return;
    const move = (ev: MouseEvent) => {
      const r = body.getBoundingClientRect();
      setSplitPct(splitFromPointer(ev.clientX, r.left, r.width));
    };
    const up = (ev: MouseEvent) => {
      move(ev);
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      const r = body.getBoundingClientRect();
      prefs.setReaderSplitPct(splitFromPointer(ev.clientX, r.left, r.width));
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const releaseFocus = (e: { target: EventTarget | null }) => {
    const t = e.target as HTMLElement | null;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable)) return;
    releaseStrayFocus(rootRef.current);
  };

  const box = page ? hitBoxPercent(props.focusBbox, page.width, page.height) : null;
  const leftShown = paneMode !== "text";
  const rightShown = paneMode !== "image";
  const titleText = page?.doc_title ?? tr("加载中…", "Loading…", "読み込み中…");
  const prevTip = rtl ? tr("下一页（右翻 ←）", "Next Page (R→L ←)", "次のページ（右開き ←）") : tr("上一页 (←)", "Previous Page (←)", "前のページ (←)");
  const nextTip = rtl ? tr("上一页（右翻 →）", "Previous Page (R→L →)", "前のページ（右開き →）") : tr("下一页 (→)", "Next Page (→)", "次のページ (→)");
  const leftTarget = sideTarget("left", rtl, neighbours);
  const rightTarget = sideTarget("right", rtl, neighbours);
  const seq = page?.page_numbers_in_doc ?? [];
  const btn = "rounded p-1.5 hover:bg-[var(--km-accent-soft)] disabled:opacity-40";

  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-col" id="km-reader" data-page={page?.seq_page_num ?? ""} data-rtl={rtl ? "1" : "0"} onWheelCapture={releaseFocus} onMouseDownCapture={releaseFocus}>
      <header className="flex shrink-0 flex-wrap items-center gap-2 border-b border-[var(--km-border)] px-3 py-2 text-xs" id="km-reader-header">
        <h2 className="min-w-0 max-w-[22rem] truncate text-sm font-semibold" id="km-reader-title" data-user-text="">
          {titleText}
        </h2>
        {page?.doc_type && <span className="hidden rounded bg-[var(--km-accent-soft)] px-1.5 py-0.5 2xl:inline">{docTypeLabel(page.doc_type)}</span>}
        {page && (
          <span className="flex items-center gap-1" id="km-page-badges">
            <span className="rounded border border-[var(--km-border)] px-1.5 py-0.5" title={tr("PDF 物理顺序页码", "PDF physical page order", "PDF の物理的なページ順")}>
              {tr("物理", "Seq", "物理")} P{page.seq_page_num}
            </span>
            {page.printed_page_label && (
              <span className="rounded border border-[var(--km-border)] px-1.5 py-0.5" title={tr("纸面原始印制页码", "Page number printed on the paper", "紙面に印刷されたページ番号")}>
                {tr("纸面", "Print", "紙面")} <span data-user-text="">{page.printed_page_label}</span>
              </span>
            )}
            {page.overprint_num && (
              <span className="rounded border border-[var(--km-border)] px-1.5 py-0.5" title={tr("卷宗页眉/右下角套印编页", "Dossier Bates / overprint page", "記録のヘッダー・右下の押印ページ番号")}>
                {tr("套印", "Bates", "丁付")} <span data-user-text="">{page.overprint_num}</span>
              </span>
            )}
          </span>
        )}
        {(vertical || rtl) && (
          <button
            type="button"
            id="km-rtl-toggle"
            aria-pressed={rtl}
            onClick={() => setRtl((r) => !r)}
            className="rounded border border-[var(--km-border)] px-2 py-0.5"
            title={tr(
              "手动切换整份文书翻页方向：默认左翻（←上一页 / →下一页），点击可切换为古籍/日文右翻（←下一页 / →上一页）",
              "Switch the paging direction of the whole document: left-to-right by default (← previous / → next); click for right-to-left book paging (← next / → previous)",
              "文書全体のめくり方向を切り替えます：既定は左開き（←前 / →次）、クリックで古典籍・和書の右開き（←次 / →前）",
            )}
          >
            {rtl ? tr("← 右翻", "← R-to-L", "← 右開き") : tr("左翻 →", "L-to-R →", "左開き →")}
          </button>
        )}
        <span className="flex items-center gap-0.5" id="km-page-nav">
          <IconButton icon={ChevronLeft} label={prevTip} className={btn} disabled={leftTarget === null} onClick={() => goSide("left")} id="km-page-left" />
          {seq.length > 0 ? (
            <select
              id="km-page-select"
              aria-label={tr("选择页码", "Choose page", "ページを選択")}
              className="rounded border border-[var(--km-border)] bg-transparent px-1 py-0.5"
              value={page?.seq_page_num ?? pageNo}
              onChange={(e) => {
                onChangePage(Number(e.target.value));
                e.target.blur();
              }}
            >
              {seq.map((n, i) => (
                <option key={n} value={n}>
                  {pageOptionLabel(n, i, seq.length)}
                </option>
              ))}
            </select>
          ) : (
            <span className="px-1">P{pageNo}</span>
          )}
          <IconButton icon={ChevronRight} label={nextTip} className={btn} disabled={rightTarget === null} onClick={() => goSide("right")} id="km-page-right" />
        </span>
        <span className="flex items-center gap-0.5 rounded border border-[var(--km-border)] p-0.5" id="km-pane-modes" role="group">
          {(
            [
              ["split" as PaneMode, Columns2, tr("双栏", "Split", "二画面"), tr("左图右文双栏对照（支持中间拖拽调宽）", "Scan and transcript side by side (drag the middle to resize)", "左に原本・右に文字起こしの二画面（中央をドラッグして幅を調整）")],
              native
                ? ["image", ImageIcon, tr("仅原件", "Original", "原本のみ"), tr("关闭右侧转录窗口，全宽沉浸查看原生电子原件", "Close the transcript and view the native original full width", "右の文字起こしを閉じ、電子原本を全幅で表示")]
                : ["image", ImageIcon, tr("仅原图", "Scan", "原画像のみ"), tr("关闭右侧转录窗口，全宽沉浸查看扫描原图", "Close the transcript and view the scan full width", "右の文字起こしを閉じ、スキャン原本を全幅で表示")],
              ["text", FileText, tr("仅转录", "Text", "文字起こしのみ"), tr("关闭左侧原图窗口，全宽精读结构化转录文本", "Close the scan and read the structured transcript full width", "左の原本を閉じ、構造化文字起こしを全幅で精読")],
            ] as [PaneMode, LucideIcon, string, string][]
          ).map(([mode, Icon, label, tip]) => (
            <button
              key={mode}
              type="button"
              data-mode={mode}
              aria-pressed={paneMode === mode}
              title={tip}
              onClick={() => setMode(mode)}
              className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 ${paneMode === mode ? "bg-[var(--km-accent-soft)] font-medium" : "hover:bg-[var(--km-accent-soft)]"}`}
            >
              <Icon size={13} aria-hidden="true" />
              {label}
            </button>
          ))}
        </span>
        {paneMode !== "text" && (
          <span className="flex items-center gap-0.5" id="km-zoom-controls">
            <IconButton icon={ZoomOut} label={tr("缩小", "Zoom out", "縮小")} className={btn} onClick={() => zoom.setZoom((z) => stepZoom(z, -1, 0.25))} id="km-zoom-out" />
            <span className="w-11 text-center tabular-nums" id="km-zoom-pct">
              {Math.round(zoom.zoom * 100)}%
            </span>
            <IconButton icon={ZoomIn} label={tr("放大（最高 500%）", "Zoom in (up to 500%)", "拡大（最大 500%）")} className={btn} onClick={() => zoom.setZoom((z) => stepZoom(z, 1, 0.25))} id="km-zoom-in" />
            <IconButton
              icon={RotateCcw}
              label={tr("重置缩放与位置", "Reset zoom & pan", "ズームと位置をリセット")}
              className={btn}
              id="km-zoom-reset"
              onClick={() => {
                zoom.resetZoom();
                setRotation(0);
                viewport?.scrollTo?.(0, 0);
              }}
            />
            {!native && (
              <IconButton icon={RotateCw} label={tr("顺时针旋转 90°", "Rotate 90° clockwise", "時計回りに 90° 回転")} className={btn} onClick={() => setRotation(rotateClockwise)} id="km-rotate" />
            )}
            {!native && imageUrl && (
              <button
                type="button"
                id="km-ocr-toggle"
                aria-pressed={ocr.on}
                onClick={() => setOcr((o) => (o.on ? OCR_OFF : { ...OCR_OFF, on: true }))}
                className={`ml-1 inline-flex items-center gap-1 rounded border px-2 py-0.5 ${ocr.on ? "border-sky-500 bg-sky-50 dark:bg-sky-950/40" : "border-[var(--km-border)]"}`}
                title={tr(
                  "框选截图本地 OCR：在原图上拖拽画框，调用本机离线高精度引擎识别文字并可一键填入右侧转录",
                  "Crop OCR: drag a rectangle over the scan to read it with the offline engine on this machine, then put the text into the transcript",
                  "範囲指定ローカル OCR：原本上で枠をドラッグすると、この端末のオフラインエンジンで文字を読み取り、右の文字起こしへ反映できます",
                )}
              >
                <ScanText size={13} aria-hidden="true" />
                {tr("框选 OCR", "Crop OCR", "範囲 OCR")}
              </button>
            )}
          </span>
        )}
      </header>
      {loadError !== null ? (
        <div className="m-4 break-all rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-sm text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200" role="alert" id="km-reader-error">
          {tr("加载页面失败：", "Failed to load page: ", "ページの読み込みに失敗しました：")}
          {loadError}
        </div>
      ) : !page ? (
        <div className="p-6 text-sm text-[var(--km-text-secondary)]" role="status" id="km-reader-loading">
          {loading ? tr("读取原件与结构化切片…", "Loading scan & structured blocks…", "原本と構造化ブロックを読み込み中…") : null}
        </div>
      ) : (
        <div ref={bodyRef} className="flex min-h-0 flex-1" id="km-reader-body">
          {leftShown && (
            <div className="relative min-w-0 bg-[var(--km-sidebar)]" style={{ width: rightShown ? `${splitPct}%` : "100%" }} id="km-reader-left">
              {native ? (
                <NativePagePreview id="km-native-original" page={page} zoom={zoom.zoom} highlightTerm={props.highlightTerm} onToggleZoom={() => zoom.setZoom(toggleZoom(zoom.zoom, 1.15, 1.45))} viewport={setViewport} />
              ) : imageUrl ? (
                <>
                  <PageSheet
                    viewport={setViewport}
                    sheet={sheetRef}
                    id="km-scan"
                    imageUrl={imageUrl}
                    imagePath={page.image_rel_path}
                    alt={page.doc_title}
                    zoom={zoom.zoom}
                    rotation={rotation}
                    offsetY={flip.overscroll?.offsetY ?? 0}
                    cursor={ocr.on ? "crosshair" : pan.dragging ? "grabbing" : "grab"}
                    handlers={ocr.on ? ocrMouse : pan.handlers}
                    overlay={
                      <>
                        {box && (
                          <div
                            className="pointer-events-auto absolute rounded-sm border-2 border-rose-500 bg-rose-400/15"
                            style={{ left: `${box.left}%`, top: `${box.top}%`, width: `${box.width}%`, height: `${box.height}%` }}
                            title={tr("命中证据坐标区域", "Matched evidence bounding box", "該当箇所の座標範囲")}
                            id="km-hit-box"
                          />
                        )}
                        {ocr.on && ocr.rect && rotation === 0 && (
                          <div
                            className="absolute border-2 border-dashed border-sky-500 bg-sky-400/10"
                            id="km-ocr-rect"
                            style={{ left: `${ocr.rect[0] * 100}%`, top: `${ocr.rect[1] * 100}%`, width: `${(ocr.rect[2] - ocr.rect[0]) * 100}%`, height: `${(ocr.rect[3] - ocr.rect[1]) * 100}%` }}
                          />
                        )}
                      </>
                    }
                  />
                  <OverscrollPill overscroll={flip.overscroll} withProgress />
                  {seq.length > 1 && !ocr.on && (
                    <>
                      <button type="button" className="absolute left-2 top-1/2 z-10 -translate-y-1/2 rounded-full bg-white/80 p-2 shadow disabled:hidden dark:bg-slate-800/80" disabled={leftTarget === null} onClick={() => goSide("left")} aria-label={prevTip} title={prevTip}>
                        <ChevronLeft size={22} aria-hidden="true" />
                      </button>
                      <button type="button" className="absolute right-2 top-1/2 z-10 -translate-y-1/2 rounded-full bg-white/80 p-2 shadow disabled:hidden dark:bg-slate-800/80" disabled={rightTarget === null} onClick={() => goSide("right")} aria-label={nextTip} title={nextTip}>
                        <ChevronRight size={22} aria-hidden="true" />
                      </button>
                    </>
                  )}
                  {page.width > 0 && (
                    <span className="pointer-events-none absolute bottom-2 left-2 rounded bg-black/50 px-1.5 py-0.5 text-[10px] text-white" id="km-size-label">
                      {page.width}×{page.height}px{vertical ? ` · ${tr("竖排右翻", "Vertical R→L", "縦書き右開き")}` : ""}
                    </span>
                  )}
                  {ocr.on && <OcrPanel ocr={ocr} advanced={advanced} setOcr={setOcr} onWrite={writeBack} onCopy={copyText} />}
                </>
              ) : (
                <div className="p-6 text-sm text-[var(--km-text-secondary)]" id="km-scan-missing">
                  {imageLoading ? (
                    tr("渲染高清扫描原图…", "Rendering scan image…", "高解像度スキャン画像を描画中…")
                  ) : (
                    <>
                      <p>{tr("未找到本页原始扫描图", "Original scan image not found", "このページの原本スキャン画像が見つかりません")}</p>
                      <p className="mt-1 break-all font-mono text-xs" data-user-text="">
                        {page.image_rel_path || "(empty)"}
                      </p>
                    </>
                  )}
                </div>
              )}
            </div>
          )}
          {leftShown && rightShown && (
            <div
              className="w-1.5 shrink-0 cursor-col-resize bg-[var(--km-border)] hover:bg-sky-400"
              role="separator"
              aria-orientation="vertical"
              id="km-reader-divider"
              title={tr("拖拽调整原图与转录窗口宽度比例（双击恢复 50/50）", "Drag to resize the scan and transcript panes (double-click for 50/50)", "ドラッグで原本と文字起こしの幅を調整（ダブルクリックで 50/50）")}
              onMouseDown={startDivider}
              onDoubleClick={() => {
                setSplitPct(50);
                prefs.setReaderSplitPct(50);
              }}
            />
          )}
          {rightShown && (
            <div className="min-w-0 flex-1">
              <LaterView>
              <TranscriptPane
                blocks={page.blocks}
                pending={page.pending_verifications}
                highlightTerm={props.highlightTerm}
                translation={translation}
                transMode={transMode}
                advancedMode={advanced}
                pendingBusy={pendingBusy}
                pendingError={pendingError}
                onChooseTarget={onChooseTarget}
                onTranslate={onTranslate}
                onTransMode={onTransMode}
                onClearHighlight={props.onClearHighlight}
                onOpenComputeSettings={props.onOpenComputeSettings}
                onSetPending={onSetPending}
              />
              </LaterView>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function OcrPanel({ ocr, advanced, setOcr, onWrite, onCopy }: { ocr: OcrState; advanced: boolean; setOcr: (f: (o: OcrState) => OcrState) => void; onWrite: (m: "append" | "replace") => void; onCopy: () => void }) {
  const { tr } = useLanguage();
  const blank = ocr.text.trim() === "";
  const showResult = !ocr.running && ocr.result !== null;
  return (
    <div className="absolute inset-x-3 top-3 z-20 rounded-lg border border-sky-300 bg-white/95 p-3 text-xs shadow-lg dark:border-sky-800 dark:bg-slate-900/95" id="km-ocr-panel" onMouseDown={(e) => e.stopPropagation()}>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          {ocr.running ? (
            <p role="status" id="km-ocr-running">
              {tr("本机离线高精度 OCR 识别中…", "Running offline OCR…", "オフライン高精度 OCR を実行中…")}
            </p>
          ) : showResult ? (
            <p className="font-semibold">
              {tr("框选截图本地 OCR 结果", "Cropped Local OCR Result", "範囲指定ローカル OCR の結果")}
              {advanced && ocr.result && <span className="ml-1 font-normal text-[var(--km-text-secondary)]">({ocrEngineLabel(ocr.result)})</span>}
            </p>
          ) : (
            <p id="km-ocr-hint">{tr("请在原图上按住鼠标左键拖拽框选需要识别的区域（松手即调用本机离线 OCR）", "Drag a rectangle over the scan to run offline Local OCR", "原本上で左ボタンを押したままドラッグして範囲を選択してください（離すとオフライン OCR を実行）")}</p>
          )}
        </div>
        <button type="button" aria-label={tr("关闭", "Close", "閉じる")} title={tr("关闭", "Close", "閉じる")} onClick={() => setOcr(() => OCR_OFF)} className="rounded p-0.5 hover:bg-[var(--km-accent-soft)]">
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      {ocr.error !== null && (
        <p className="mt-2 break-all text-rose-700 dark:text-rose-300" role="alert" id="km-ocr-error">
          {ocr.error}
        </p>
      )}
      {showResult && ocr.error === null && ocr.result !== null && ocr.result.text.trim() === "" && (
        <p className="mt-2 text-[var(--km-text-secondary)]" id="km-ocr-empty">
          {tr("所框选区域内未检出可识别文字，请尝试重新框选包含清晰笔画的区域", "No text detected in selected region", "選択範囲に認識できる文字がありません。はっきりした筆画を含む範囲を選び直してください")}
        </p>
      )}
      {showResult && ocr.result?.ok && ocr.result.text.trim() !== "" && (
        <div className="mt-2">
          <textarea data-user-text="" id="km-ocr-text" rows={4} className="w-full rounded border border-[var(--km-border)] bg-transparent p-1.5 font-mono" value={ocr.text} onChange={(e) => setOcr((o) => ({ ...o, text: e.target.value }))} />
          <div className="mt-1.5 flex flex-wrap gap-1.5">
            <button type="button" onClick={onCopy} className="inline-flex items-center gap-1 rounded border border-[var(--km-border)] px-2 py-0.5">
              <Copy size={12} aria-hidden="true" />
              {ocr.copied ? tr("已复制", "Copied", "コピーしました") : tr("复制文字", "Copy", "文字をコピー")}
            </button>
            <button type="button" id="km-ocr-append" disabled={blank || ocr.writing} onClick={() => onWrite("append")} className="rounded bg-sky-600 px-2 py-0.5 text-white disabled:opacity-50">
              {tr("追加到右侧正文", "Append to Transcript", "右の本文に追加")}
            </button>
            <button type="button" id="km-ocr-replace" disabled={blank || ocr.writing} onClick={() => onWrite("replace")} className="rounded border border-sky-600 px-2 py-0.5 text-sky-700 disabled:opacity-50 dark:text-sky-300">
              {tr("替换右侧正文", "Replace Transcript", "右の本文を置き換え")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
