// The right side of the reader: the page's structured transcript, one card
// per block with doubtful readings and search hits marked, the translation
// bar and its translated or bilingual view, and the page's pending
// verification items. Memoised on its inputs, so zooming or panning the scan
// never re-renders the Markdown of the blocks.
import { memo, useEffect, useMemo, useRef } from "react";
import { Languages, RefreshCw, X } from "lucide-react";
import { Markdown } from "../shared/Markdown";
import { useLanguage } from "../shared/language";
import type { PageBlock, PendingVerification } from "../shared/records";
import { sectionAccent } from "../shared/vocab/evidence";
import { transcriptComponents } from "./highlight";
import { blockMatches, blockTimeLabel, hitScrollTop } from "./reader";
import { TRANSLATION_TARGETS, type TranslationTarget, type TranslationView } from "./translation";

export interface TranscriptPaneProps {
  blocks: readonly PageBlock[];
  pending: readonly PendingVerification[];
  highlightTerm: string | null;
  translation: TranslationView;
  transMode: "translated" | "bilingual";
  advancedMode: boolean;
  /** Ids of pending items whose update runs. */
  pendingBusy: ReadonlySet<string>;
  pendingError: string | null;
  onChooseTarget: (t: TranslationTarget) => void;
  onTranslate: (force: boolean) => void;
  onTransMode: (m: "translated" | "bilingual") => void;
  onClearHighlight: () => void;
  onOpenComputeSettings: () => void;
  onSetPending: (item: PendingVerification, status: "confirmed" | "ignored") => void;
}

const TARGET_LABELS: Record<TranslationTarget, [string, string, string]> = {
  orig: ["原文", "Original", "原文"],
  zh: ["中文", "中文", "中文"],
  ja: ["日本語", "日本語", "日本語"],
  en: ["English", "English", "English"],
};
const TRANSLATION_LABELS: Record<Exclude<TranslationTarget, "orig">, string> = { zh: "中文译文", ja: "日本語訳", en: "English Translation" };

function TranscriptPaneImpl(p: TranscriptPaneProps) {
  const { tr, sectionTitle } = useLanguage();
  const components = useMemo(() => transcriptComponents(p.highlightTerm, tr), [p.highlightTerm, tr]);
  const t = p.translation;
  const showTranslation = t.target !== "orig";
  const paneRef = useRef<HTMLDivElement | null>(null);
  // The page's first search hit is brought into view when the page or the term changes.
  useEffect(() => {
    const pane = paneRef.current;
    const mark = pane?.querySelector<HTMLElement>("[data-km-hit]");
    if (!pane || !mark) return;
    const top = hitScrollTop(pane.scrollTop, pane.clientHeight, pane.getBoundingClientRect(), mark.getBoundingClientRect());
    if (top !== null) pane.scrollTop = top;
  }, [p.highlightTerm, p.blocks]);
  return (
    <div ref={paneRef} className="flex h-full flex-col overflow-auto px-4 py-3 text-sm" id="km-transcript" data-block-count={p.blocks.length}>
      {p.blocks.length > 0 && (
        <div className="mb-3 flex flex-wrap items-center gap-1.5" id="km-translate-bar">
          <Languages size={14} aria-hidden="true" className="text-[var(--km-text-secondary)]" />
          <span className="text-xs text-[var(--km-text-secondary)]">{tr("译文", "Translate", "翻訳")}</span>
          {TRANSLATION_TARGETS.map((id) => (
            <button
              key={id}
              type="button"
              data-target={id}
              aria-pressed={t.target === id}
              disabled={t.translating && t.target === id}
              onClick={() => p.onChooseTarget(id)}
              className={`rounded px-2 py-0.5 text-xs ${t.target === id ? "bg-[var(--km-accent-soft)] font-medium" : "hover:bg-[var(--km-accent-soft)]"}`}
            >
              {tr(...TARGET_LABELS[id])}
            </button>
          ))}
          {showTranslation &&
            (t.translating ? (
              <span className="text-xs text-[var(--km-text-secondary)]" role="status">
                {tr("正在翻译本页…", "Translating page…", "このページを翻訳中…")}
              </span>
            ) : t.complete ? (
              <>
                {(["translated", "bilingual"] as const).map((m) => (
                  <button
                    key={m}
                    type="button"
                    aria-pressed={p.transMode === m}
                    onClick={() => p.onTransMode(m)}
                    className={`rounded px-2 py-0.5 text-xs ${p.transMode === m ? "bg-[var(--km-accent-soft)] font-medium" : ""}`}
                  >
                    {m === "translated" ? tr("仅译文", "Translated", "訳文のみ") : tr("双语对照", "Bilingual", "対訳")}
                  </button>
                ))}
                <button
                  type="button"
                  onClick={() => p.onTranslate(true)}
                  className="rounded p-1 hover:bg-[var(--km-accent-soft)]"
                  title={
                    p.advancedMode && t.model
                      ? `${tr("重新翻译", "Re-translate", "再翻訳")} (${t.model})`
                      : tr("重新翻译本页", "Re-translate page", "このページを再翻訳")
                  }
                  aria-label={tr("重新翻译本页", "Re-translate page", "このページを再翻訳")}
                >
                  <RefreshCw size={13} aria-hidden="true" />
                </button>
              </>
            ) : (
              <button type="button" id="km-translate-page" onClick={() => p.onTranslate(false)} className="rounded bg-[var(--km-accent-soft)] px-2 py-0.5 text-xs">
                {tr("翻译本页", "Translate Page", "このページを翻訳")}
              </button>
            ))}
        </div>
      )}
      {showTranslation && t.error !== null && (
        <div className="mb-3 flex items-start gap-2 rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-xs text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200" role="alert" id="km-translate-error">
          <span className="min-w-0 flex-1 break-all">{t.error}</span>
          <button type="button" onClick={p.onOpenComputeSettings} className="shrink-0 rounded bg-white/60 px-2 py-0.5 dark:bg-white/10">
            {tr("算力设置", "Settings", "計算設定")}
          </button>
        </div>
      )}
      {p.highlightTerm && (
        <div className="mb-3 flex items-center gap-2 rounded-md bg-yellow-50 px-3 py-1.5 text-xs dark:bg-yellow-900/30" id="km-highlight-bar">
          <span>
            {tr("已高亮检索词：", "Highlighted query: ", "強調表示中の検索語：")}
            <b data-user-text="">{p.highlightTerm}</b>
          </span>
          <button type="button" className="ml-auto inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-yellow-100 dark:hover:bg-yellow-800/40" onClick={p.onClearHighlight}>
            <X size={12} aria-hidden="true" />
            {tr("清除高亮", "Clear highlight", "強調を解除")}
          </button>
        </div>
      )}
      {p.blocks.length === 0 ? (
        <p className="text-[var(--km-text-secondary)]" id="km-no-blocks">
          {tr("本页暂无结构化文本切片。", "No structured text blocks on this page.", "このページには構造化テキストのブロックがありません。")}
        </p>
      ) : (
        <div className="flex flex-col gap-3">
          {p.blocks.map((b) => {
            const time = blockTimeLabel(b.timestamp_start_ms, b.timestamp_end_ms);
            const hit = blockMatches(b.content_text, p.highlightTerm);
            const body = b.content_markdown || b.content_text;
            const translated = showTranslation ? t.map[b.block_id] : undefined;
            const title = b.section_key ? sectionTitle(b.section_key) : b.block_type || tr("文本块", "Text Block", "テキストブロック");
            return (
              <article
                key={b.block_id}
                data-block-id={b.block_id}
                data-section={b.section_key ?? ""}
                data-hit={hit ? "1" : undefined}
                className={`rounded-lg border px-3 py-2 ${sectionAccent(b.section_key)} ${hit ? "ring-2 ring-yellow-400" : ""}`}
              >
                <header className="mb-1 flex items-center gap-2 text-[11px] text-[var(--km-text-secondary)]">
                  <span className="font-medium">{title}</span>
                  {time && <span className="tabular-nums">{time}</span>}
                  <span className="ml-auto tabular-nums">#{b.block_index}</span>
                </header>
                <div data-user-text="">
                  {translated !== undefined && p.transMode === "translated" ? (
                    <Markdown text={translated} components={components} />
                  ) : translated !== undefined ? (
                    <>
                      <div className="opacity-70">
                        <Markdown text={body} components={components} />
                      </div>
                      <div className="my-2 border-t border-dashed border-[var(--km-border)]" />
                      <div className="mb-1 text-[11px] text-[var(--km-text-secondary)]">{TRANSLATION_LABELS[t.target as Exclude<TranslationTarget, "orig">]}</div>
                      <Markdown text={translated} components={components} />
                    </>
                  ) : (
                    <Markdown text={body} components={components} />
                  )}
                </div>
              </article>
            );
          })}
        </div>
      )}
      {p.pending.length > 0 && <PendingCard {...p} />}
    </div>
  );
}

function PendingCard(p: TranscriptPaneProps) {
  const { tr } = useLanguage();
  return (
    <section className="mt-4 rounded-lg border border-amber-300 bg-amber-50/60 px-3 py-2 dark:border-amber-700 dark:bg-amber-950/30" id="km-pending">
      <h3 className="mb-2 text-xs font-semibold">
        {tr("本页待人工核对项", "Items Pending Verification", "このページの要確認項目")} ({p.pending.length})
      </h3>
      {p.pendingError !== null && (
        <div className="mb-2 break-all text-xs text-rose-700 dark:text-rose-300" role="alert">
          {tr("更新核对状态失败：", "Failed to update the item: ", "確認状態の更新に失敗しました：")}
          {p.pendingError}
        </div>
      )}
      <ul className="flex flex-col gap-2">
        {p.pending.map((it) => {
          const busy = p.pendingBusy.has(it.id);
          return (
            <li key={it.id} data-pending-id={it.id} data-status={it.status} className="rounded border border-amber-200 bg-white/70 px-2 py-1.5 text-xs dark:border-amber-800 dark:bg-black/20">
              <div className="mb-1 flex flex-wrap items-center gap-1.5">
                <span className="rounded bg-amber-200/70 px-1.5 py-0.5 dark:bg-amber-800/60">
                  {it.item_category === "stamp_overlap" ? tr("印章压字", "Seal Overlap", "印影の重なり") : tr("低置信/存疑", "Low Confidence", "低信頼度・疑義")}
                </span>
                <span className="rounded bg-slate-200/70 px-1.5 py-0.5 dark:bg-slate-700/60">
                  {it.status === "confirmed" ? tr("已确认", "Confirmed", "確認済み") : it.status === "ignored" ? tr("已忽略", "Ignored", "無視") : tr("待核对", "Pending", "要確認")}
                </span>
              </div>
              <p data-user-text="">{it.prompt_message}</p>
              {it.lawyer_note && (
                <p className="mt-1 text-[var(--km-text-secondary)]">
                  {tr("律师批注：", "Counsel Note: ", "弁護士メモ：")}
                  <span data-user-text="">{it.lawyer_note}</span>
                </p>
              )}
              {it.status === "pending" && (
                <div className="mt-1.5 flex gap-1.5">
                  <button type="button" data-action="confirm" disabled={busy} onClick={() => p.onSetPending(it, "confirmed")} className="rounded bg-emerald-600 px-2 py-0.5 text-white disabled:opacity-50">
                    {tr("确认", "Confirm", "確認")}
                  </button>
                  <button type="button" data-action="ignore" disabled={busy} onClick={() => p.onSetPending(it, "ignored")} className="rounded bg-slate-200 px-2 py-0.5 disabled:opacity-50 dark:bg-slate-700">
                    {tr("忽略", "Ignore", "無視")}
                  </button>
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export const TranscriptPane = memo(TranscriptPaneImpl);
