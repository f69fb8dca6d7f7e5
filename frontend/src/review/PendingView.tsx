// The pending verification queue: the places where a transcription is
// uncertain, each shown on its scanned page with zoom, rotation, panning and
// a fullscreen mode, confirmed, ignored or reopened with a note. The arrow
// keys move through the list; a failed decision leaves the item as it was
// and says why.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { ExternalLink, Maximize2, RotateCw, X, ZoomIn, ZoomOut } from "lucide-react";
import { chipClass, dotClass } from "../shared/ui/chips";
import { PageSheet } from "../reader/PageSheet";
import { rotateClockwise } from "../reader/reader";
import { isTypingTarget } from "../reader/viewer";
import { bus, EVENT_DATA_MUTATED, EVENT_PREVIEW_EVIDENCE } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { CaseSummary, PendingVerification } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { useCaseData } from "../shared/useCaseData";
import { useDecision } from "./useDecision";
import { IconButton } from "../shared/ui/IconButton";
import { modalOpen } from "../shared/ui/keys";
import { pendingCategoryLabel } from "../shared/vocab/evidence";
import { clampReviewZoom, keepSelection, neighbourId, noteArg, pendingKey } from "./logic";

export interface PendingViewProps {
  caseId: string | null;
  activeCase: CaseSummary | null;
  /** Changes to a value above 0 when the shell asks for the low-confidence queue. */
  focusCounter: number;
}

const btn = "inline-flex items-center gap-1.5 rounded-md border border-[var(--km-border)] px-2.5 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:cursor-not-allowed disabled:opacity-50";
const iconBtn = "rounded p-1 hover:bg-[var(--km-accent-soft)]";

interface Drag {
  box: HTMLElement;
  x: number;
  y: number;
  left: number;
  top: number;
}

export function PendingView({ caseId, activeCase, focusCounter }: PendingViewProps) {
  const { tr, lang } = useLanguage();
  const [status, setStatus] = useState("pending");
  const [category, setCategory] = useState("low_confidence");
  const [items, setItems] = useState<PendingVerification[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const [image, setImage] = useState<string | null>(null);
  const [imageLoading, setImageLoading] = useState(false);
  const [zoom, setZoomRaw] = useState(1);
  const [rotation, setRotation] = useState(0);
  const [fullscreen, setFullscreen] = useState(false);
  const [fullZoom, setFullZoomRaw] = useState(1.25);
  const drag = useRef<Drag | null>(null);
  const viewport = useRef<HTMLDivElement>(null);
  const fullBox = useRef<HTMLDivElement>(null);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  // Bumped whenever the case or a filter changes: a decision answered after
  // that must not put the list it was made on back on screen.
  const listGeneration = useRef(0);
  const { updating, decisionError, setDecisionError, decide: decideOn } = useDecision({ items, status, listGeneration, setItems, setSelected });
  const setZoom = useCallback((f: (z: number) => number) => setZoomRaw((z) => clampReviewZoom(f(z))), []);
  const setFullZoom = useCallback((f: (z: number) => number) => setFullZoomRaw((z) => clampReviewZoom(f(z))), []);

  useEffect(() => {
    if (focusCounter > 0) {
      setStatus("pending");
      setCategory("low_confidence");
    }
  }, [focusCounter]);

  // The list follows the case and the filters, and reloads whenever a view
  // (an import, an analysis, a decision) reports a change of the case.
  const list = useCaseData(
    caseId,
    (id) => backend.listPendingVerifications(id, { status, category: category === "all" ? null : category, docId: null }),
    [status, category],
  );
  const loading = list.loading;
  useEffect(() => {
    listGeneration.current += 1;
  }, [caseId, status, category]);
  // A list that arrives replaces the one on screen (a failed load leaves it).
  useEffect(() => {
    listGeneration.current += 1;
    const next = list.data ?? [];
    setItems(next);
    setSelected(keepSelection(next, selectedRef.current));
  }, [list.data]);

  const item = items.find((i) => i.id === selected) ?? null;

  // A new selection: its note, zoom 1, no rotation, fullscreen off, and its page image.
  useEffect(() => {
    setNote(item?.lawyer_note ?? "");
    setZoomRaw(1);
    setRotation(0);
    setFullscreen(false);
    setDecisionError(null);
    setImage(null);
    const path = item?.image_rel_path;
    if (!path) {
      setImageLoading(false);
      return;
    }
    let live = true;
    setImageLoading(true);
    backend.readPageImageDataUrl(path).then(
      (url) => {
        if (!live) return;
        setImage(url);
        setImageLoading(false);
      },
      () => live && setImageLoading(false),
    );
    return () => {
      live = false;
    };
  }, [item?.id, item?.image_rel_path, item?.lawyer_note]);

  // Arrow keys move through the list; in fullscreen Esc, +, - and 0 act too.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      if (!fullscreen && (modalOpen() || document.querySelector("[data-km-preview-open]"))) return;
      if (isTypingTarget(e.target)) return;
      const a = pendingKey(e.key, fullscreen, items.length === 0);
      if (!a) return;
      if ("move" in a) {
        e.preventDefault();
        e.stopPropagation();
        const next = neighbourId(items, selectedRef.current, a.move);
        if (next && next !== selectedRef.current) {
          const wasFull = fullscreen;
          setSelected(next);
          if (wasFull) setTimeout(() => setFullscreen(true), 0);
        }
        return;
      }
      e.preventDefault();
      if ("close" in a) setFullscreen(false);
      else if ("zoom" in a) setFullZoom((z) => z + a.zoom);
      else setFullZoomRaw(1);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [items, fullscreen, setFullZoom]);

  // The wheel zooms the scan, not the page. React listens to wheel events
  // passively, where preventDefault does nothing, so these listeners are the
  // element's own: Ctrl + wheel on the page, any wheel in fullscreen.
  const sheetShown = image !== null;
  useEffect(() => {
    const box = viewport.current;
    if (!sheetShown || !box) return;
    const onWheel = (e: WheelEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      e.preventDefault();
      setZoom((z) => z + (e.deltaY < 0 ? 0.2 : -0.2));
    };
    box.addEventListener("wheel", onWheel, { passive: false });
    return () => box.removeEventListener("wheel", onWheel);
  }, [sheetShown, item?.id, setZoom]);
  const fullShown = fullscreen && image !== null && item !== null;
  useEffect(() => {
    const box = fullBox.current;
    if (!fullShown || !box) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      setFullZoom((z) => z + (e.deltaY < 0 ? 0.25 : -0.25));
    };
    box.addEventListener("wheel", onWheel, { passive: false });
    return () => box.removeEventListener("wheel", onWheel);
  }, [fullShown, setFullZoom]);

  if (!caseId) return <div className="p-6 text-sm text-[var(--km-text-secondary)]">{tr("请先选择案件", "Select a case first", "案件を選択してください")}</div>;

  const decide = (next: string) => {
    if (!item || !caseId) return;
    decideOn(caseId, () => backend.updatePendingVerification(item.id, next, noteArg(note)), next);
  };

  const startDrag = (e: ReactMouseEvent<HTMLElement>, box: HTMLElement | null, always: boolean) => {
    if (e.button !== 0 || !box || (!always && zoom <= 1)) return;
    e.preventDefault();
    drag.current = { box, x: e.clientX, y: e.clientY, left: box.scrollLeft, top: box.scrollTop };
  };
  const moveDrag = (e: ReactMouseEvent) => {
    const d = drag.current;
    if (!d) return;
    d.box.scrollLeft = d.left - (e.clientX - d.x);
    d.box.scrollTop = d.top - (e.clientY - d.y);
  };
  const endDrag = () => {
    drag.current = null;
  };
  const openFullscreen = () => {
    setFullZoomRaw(clampReviewZoom(Math.max(1.25, zoom)));
    setFullscreen(true);
  };
  const popOut = () => {
    if (!item?.doc_id) return;
    bus.emit(EVENT_PREVIEW_EVIDENCE, { caseId, refs: [{ doc_id: item.doc_id, doc_title: item.doc_title ?? "", page_no: item.seq_page_num ?? 1, quote: item.prompt_message ?? "" }], initialIndex: 0 });
  };
  const pct = (z: number) => `${Math.round(z * 100)}%`;
  const title = item?.doc_title || tr("未知文书", "Untitled Doc", "不明な文書");
  const showCount = status === "pending" && category === "low_confidence" && items.length > 0;

  return (
    <div className="flex h-full min-h-0 gap-3" id="km-pending" data-count={items.length}>
      <div className="flex w-[340px] shrink-0 flex-col gap-2 overflow-hidden">
        <div className="flex gap-1" role="tablist">
          {([["pending", tr("待核对", "Pending", "要確認")], ["confirmed", tr("已确认", "Confirmed", "確認済み")], ["ignored", tr("已忽略", "Ignored", "無視済み")], ["all", tr("全部", "All", "すべて")]] as const).map(([id, label]) => (
            <button key={id} type="button" role="tab" aria-selected={status === id} data-status={id} onClick={() => setStatus(id)}
              className={`rounded-full border px-2.5 py-0.5 text-xs ${status === id ? "border-[var(--km-accent)] bg-[var(--km-accent)] text-[var(--km-accent-fg)]" : "border-[var(--km-border)]"}`}>{label}</button>
          ))}
        </div>
        <div className="flex items-center gap-2 text-xs">
          <select className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-1 py-0.5" value={category} onChange={(e) => setCategory(e.target.value)} aria-label={tr("风险类型", "Category", "リスクの種類")} id="km-pending-category">
            <option value="low_confidence">{pendingCategoryLabel("low_confidence", lang)}</option>
            <option value="stamp_overlap">{pendingCategoryLabel("stamp_overlap", lang)}</option>
            <option value="zip_member_skipped">{pendingCategoryLabel("zip_member_skipped", lang)}</option>
            <option value="all">{tr("全部风险类型", "All Categories", "すべてのリスク種類")}</option>
          </select>
          {showCount ? <span>{items.length}</span> : status === "pending" && (items.length > 0 || (activeCase?.pending_count ?? 0) > 0) ? <span className={dotClass("amber")} /> : null}
        </div>
        <ul className="min-h-0 flex-1 overflow-auto" id="km-pending-list">
          {loading && items.length === 0 ? (
            <li className="p-3 text-xs text-[var(--km-text-secondary)]">{tr("加载待核对清单…", "Loading checklist…", "要確認リストを読み込んでいます…")}</li>
          ) : items.length === 0 ? (
            <li className="p-3 text-xs text-[var(--km-text-secondary)]">{tr("当前筛选队列已全部清空", "All items in this filter cleared", "この条件の項目はすべて処理済みです")}</li>
          ) : (
            items.map((v) => (
              <li key={v.id}>
                <button type="button" data-pending={v.id} aria-current={v.id === selected ? "true" : undefined} onClick={() => setSelected(v.id)}
                  className={`mb-1.5 w-full rounded-lg border p-2.5 text-left text-xs ${v.id === selected ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)]" : "border-[var(--km-border)] hover:bg-[var(--km-accent-soft)]"}`}>
                  <div className="flex items-center gap-1.5">
                    <span className={chipClass(v.item_category === "stamp_overlap" ? "rose" : "amber")}>{v.item_category === "stamp_overlap" ? tr("印章压字", "Seal Overlap", "印影の重なり") : v.item_category === "zip_member_skipped" ? tr("压缩包", "Archive", "圧縮ファイル") : tr("低置信", "Low Conf.", "低信頼度")}</span>
                    <span className="font-mono">P{v.seq_page_num ?? "?"}</span>
                    <span className="min-w-0 flex-1 truncate">{v.doc_title ? <span data-user-text="">{v.doc_title}</span> : tr("未知文书", "Untitled Doc", "不明な文書")}</span>
                  </div>
                  <div className="mt-1 line-clamp-2" data-user-text="">{v.prompt_message}</div>
                  {v.status === "confirmed" && <div className="mt-1 text-emerald-700 dark:text-emerald-300">{tr("✓ 已确认无误", "✓ Confirmed", "✓ 確認済み")}</div>}
                  {v.status === "ignored" && <div className="mt-1 text-[var(--km-text-muted)]">{tr("— 已忽略", "— Ignored", "— 無視済み")}</div>}
                </button>
              </li>
            ))
          )}
        </ul>
      </div>

      {!item ? (
        <div className="p-6 text-sm text-[var(--km-text-secondary)]">{tr("请在左侧选择一条待核对风险项", "Select an item on the left to verify", "左の一覧から要確認の項目を選んでください")}</div>
      ) : (
        // Side by side only where the detail column itself is wide (a
        // container query, not the window's width: the list and the sidebar
        // take their share first); narrower, the scan sits above the detail.
        <div className="@container min-h-0 min-w-0 flex-1 overflow-auto" data-detail={item.id}>
        <div className="flex flex-col gap-3 @3xl:h-full @3xl:flex-row">
          <div className="flex min-h-[320px] flex-col overflow-hidden rounded-lg border border-[var(--km-border)] @3xl:w-3/5" id="km-pending-scan">
            <div className="flex flex-wrap items-center gap-2 border-b border-[var(--km-border)] px-3 py-1.5 text-xs">
              <span className="min-w-0 flex-1 truncate font-medium">{item.doc_title ? <span data-user-text="">{item.doc_title}</span> : title}</span>
              <span>{tr("物理", "Seq", "物理")} P{item.seq_page_num ?? "?"}</span>
              {item.printed_page_label && <span>{tr("纸面", "Print", "紙面")} <span data-user-text="">{item.printed_page_label}</span></span>}
              <IconButton icon={ZoomOut} label={tr("缩小原图", "Zoom out", "縮小")} iconSize={14} className={iconBtn} onClick={() => setZoom((z) => z - 0.35)} />
              <button type="button" className="w-12 text-center font-mono" title={tr("点击恢复 100% 适应宽度", "Reset to 100%", "クリックで 100% に戻す")} onClick={() => setZoomRaw(1)} data-zoom={zoom}>{pct(zoom)}</button>
              <IconButton icon={ZoomIn} label={tr("放大原图（最高 500%）", "Zoom in (up to 500%)", "拡大（最大 500%）")} iconSize={14} className={iconBtn} onClick={() => setZoom((z) => z + 0.35)} />
              <IconButton icon={RotateCw} label={tr("顺时针旋转 90°", "Rotate 90°", "時計回りに 90° 回転")} iconSize={14} className={iconBtn} onClick={() => setRotation((r) => rotateClockwise(r))} />
              {image && <button type="button" className={btn} onClick={openFullscreen}><Maximize2 size={12} aria-hidden="true" />{tr("放大查看", "Fullscreen", "拡大表示")}</button>}
              {item.doc_id && <button type="button" className={btn} onClick={popOut} id="km-pending-popout"><ExternalLink size={12} aria-hidden="true" />{tr("浮动窗看原件", "Pop-out Scan", "フローティング窓で原本")}</button>}
            </div>
            <div className="relative min-h-0 flex-1 bg-[var(--km-viewer)]">
              {image ? (
                <>
                  <PageSheet
                    viewport={viewport} imageUrl={image} imagePath={item.image_rel_path ?? ""} zoom={zoom} rotation={rotation} offsetY={0}
                    cursor={zoom > 1 ? "grab" : "default"} alt={title} id="km-pending-sheet"
                    handlers={{
                      onMouseDown: (e) => startDrag(e, viewport.current, false), onMouseMove: moveDrag, onMouseUp: endDrag, onMouseLeave: endDrag,
                      onDoubleClick: () => setZoomRaw(zoom < 1.8 ? 2.2 : 1),
                    }}
                  />
                  <div className="absolute bottom-3 left-1/2 flex -translate-x-1/2 items-center gap-1 rounded-full bg-slate-900/80 px-2 py-1 text-xs text-white">
                    <IconButton icon={ZoomOut} label={tr("缩小原图", "Zoom out", "縮小")} iconSize={13} className="rounded p-0.5" onClick={() => setZoom((z) => z - 0.35)} />
                    <button type="button" className="w-12 text-center font-mono" onClick={() => setZoomRaw(zoom === 1 ? 2.2 : 1)}>{pct(zoom)}</button>
                    <IconButton icon={ZoomIn} label={tr("放大原图（最高 500%）", "Zoom in (up to 500%)", "拡大（最大 500%）")} iconSize={13} className="rounded p-0.5" onClick={() => setZoom((z) => z + 0.35)} />
                    <button type="button" className="px-1" onClick={openFullscreen}>{tr("全屏", "Full", "全画面")}</button>
                  </div>
                </>
              ) : (
                <div className="flex h-full items-center justify-center p-6 text-xs text-[var(--km-text-secondary)]" id="km-pending-noimage">
                  {imageLoading ? tr("加载原件高清扫描图…", "Loading high-res scan…", "高解像度の原本を読み込んでいます…") : tr("未找到关联扫描原图", "Scan image not found", "関連する原本画像が見つかりません")}
                </div>
              )}
            </div>
          </div>
          <div className="flex min-w-0 flex-1 flex-col gap-3 text-xs">
            <div className="rounded-lg border border-[var(--km-border)] p-3">
              <div className="font-semibold">{tr("系统提示风险点", "Flagged Verification Point", "システムが示す確認点")}</div>
              <p className="mt-1" data-user-text="">{item.prompt_message}</p>
            </div>
            {item.block_excerpt && (
              <div className="rounded-lg border border-[var(--km-border)] p-3">
                <div className="font-semibold">{tr("关联转录切片摘录", "Transcript Excerpt", "関連する書き起こしの抜粋")}</div>
                <p className="mt-1 max-h-[14rem] overflow-auto whitespace-pre-wrap text-[var(--km-text-secondary)]" data-user-text="">{item.block_excerpt}</p>
              </div>
            )}
            <div className="rounded-lg border border-[var(--km-border)] p-3">
              <label className="font-semibold" htmlFor="km-pending-note">{tr("律师人工复核批注（写入本地 SQLite，永久留痕）", "Counsel Verification Note (Saved locally in SQLite)", "弁護士の確認メモ（ローカル SQLite に保存し記録として残る）")}</label>
              <textarea id="km-pending-note" data-user-text="" rows={4} className="mt-1.5 w-full rounded border border-[var(--km-border)] bg-transparent p-2" value={note} onChange={(e) => setNote(e.target.value)}
                placeholder={tr("例如：经比对高清原件扫描图，印章压盖处金额确认为 150,000.00 元。", "e.g. Verified against high-res original scan: amount under seal is 150,000.00.", "例：高解像度の原本と照合し、印影の下の金額は 150,000.00 元と確認。")} />
              {item.verified_at && <div className="mt-1 text-[var(--km-text-muted)]">{tr("上次核对时间：", "Last verified: ", "前回の確認日時：")}<span className="font-mono">{item.verified_at}</span></div>}
              <div className="mt-2 flex flex-wrap gap-2">
                <button type="button" className={btn} disabled={updating} onClick={() => decide("confirmed")} id="km-pending-confirm">{tr("确认无误并销号", "Confirm & Resolve", "確認して完了")}</button>
                <button type="button" className={btn} disabled={updating} onClick={() => decide("ignored")} id="km-pending-ignore">{tr("忽略", "Ignore", "無視")}</button>
                {item.status !== "pending" && <button type="button" className={btn} disabled={updating} onClick={() => decide("pending")} id="km-pending-reopen">{tr("恢复待核", "Reopen", "要確認に戻す")}</button>}
              </div>
              {decisionError !== null && (
                <div className="mt-2 break-all text-rose-700 dark:text-rose-300" role="alert" id="km-pending-decision-error">
                  {tr("保存失败：", "Save failed: ", "保存に失敗しました：")}{decisionError}
                </div>
              )}
            </div>
          </div>
          </div>
        </div>
      )}

      {fullscreen && image && item && (
        <div className="fixed inset-0 z-50 flex flex-col bg-black/85" data-km-modal="" id="km-pending-fullscreen"
          onClick={(e) => e.target === e.currentTarget && setFullscreen(false)}>
          <div className="flex items-center gap-2 px-4 py-2 text-xs text-white">
            <span className="font-medium">{item.doc_title ? <span data-user-text="">{item.doc_title}</span> : tr("原件高清核验", "Original Scan", "原本の高解像度確認")}</span>
            <span className="font-mono">P{item.seq_page_num ?? "?"}</span>
            <span className="text-white/60">{tr("滚轮缩放 · 拖拽平移 · Esc 关闭", "Wheel to zoom · Drag to pan · Esc to close", "ホイールで拡大縮小 · ドラッグで移動 · Esc で閉じる")}</span>
            <span className="ml-auto" />
            <IconButton icon={ZoomOut} label={tr("缩小原图", "Zoom out", "縮小")} iconSize={14} className="rounded p-1 hover:bg-white/10" onClick={() => setFullZoom((z) => z - 0.35)} />
            <button type="button" className="w-12 text-center font-mono" onClick={() => setFullZoomRaw(1)} data-fullzoom={fullZoom}>{pct(fullZoom)}</button>
            <IconButton icon={ZoomIn} label={tr("放大原图（最高 500%）", "Zoom in (up to 500%)", "拡大（最大 500%）")} iconSize={14} className="rounded p-1 hover:bg-white/10" onClick={() => setFullZoom((z) => z + 0.35)} />
            <IconButton icon={RotateCw} label={tr("顺时针旋转 90°", "Rotate 90°", "時計回りに 90° 回転")} iconSize={14} className="rounded p-1 hover:bg-white/10" onClick={() => setRotation((r) => rotateClockwise(r))} />
            <button type="button" className="inline-flex items-center gap-1 rounded border border-white/30 px-2 py-0.5" onClick={() => setFullscreen(false)}><X size={12} aria-hidden="true" />{tr("关闭", "Close", "閉じる")}</button>
          </div>
          <div ref={fullBox} className="min-h-0 flex-1 overflow-auto" onClick={(e) => e.target === e.currentTarget && setFullscreen(false)}
            onMouseDown={(e) => startDrag(e, e.currentTarget, true)} onMouseMove={moveDrag} onMouseUp={endDrag} onMouseLeave={endDrag}
            onDoubleClick={() => setFullZoomRaw(fullZoom < 2 ? 2.5 : 1)}>
            <img src={image} alt={title} draggable={false} className="mx-auto my-4 block select-none bg-white"
              style={{ width: `${fullZoom * 80}vw`, maxWidth: "none", transform: `rotate(${rotation}deg)`, transformOrigin: "center center" }} />
          </div>
        </div>
      )}
    </div>
  );
}
