// The quick search over the whole case (Ctrl/⌘+K): documents by name,
// content hits, views and a few actions in one keyboard-driven list. The
// list renders only the rows in view, so a term with tens of thousands of
// hits keeps the page responsive, and the counts stay exact.
import { FileText, Languages, Loader2, MessageSquare, Moon, Search, Type, X, LayoutGrid, TextSearch, type LucideIcon } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { DocumentSummary } from "../shared/records";
import { MODAL_ATTR } from "../shared/ui/keys";
import { docTypeLabel } from "../shared/vocab/evidence";
import type { ViewId } from "../frame/views";
import { openInReader } from "../frame/navigation";
import { useContentSearch, type SearchRequest } from "./contentSearch";
import { folderLabels, matchPrepared, prepareDocument, queryTokens } from "./match";
import { moveSelection, paletteItems, type PaletteItem, type PaletteScope } from "./palette";
import { hitTarget } from "./tree";
import { WindowedList } from "./WindowedList";

export interface CommandPaletteProps {
  open: boolean;
  caseId: string | null;
  documents: readonly DocumentSummary[];
  theme: "light" | "dark";
  serif: boolean;
  onClose: () => void;
  onSelectView: (view: ViewId) => void;
  onSelectDocument: (docId: string, pageNo: number) => void;
  onToggleTheme: () => void;
  onToggleSerif: () => void;
  onToggleChat: () => void;
}

/** Every row of the list has this height, so only the rows in view are drawn. */
const ITEM_HEIGHT = 52;

/** Kept mounted while closed, so the scope keeps its value between openings. */
export function CommandPalette(p: CommandPaletteProps) {
  const { tr, lang, setLang } = useLanguage();
  const [scope, setScope] = useState<PaletteScope>("all");
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  // Opening starts empty and puts the caret in the box a moment later.
  useEffect(() => {
    if (!p.open) return;
    setQuery("");
    setSelected(0);
    const t = setTimeout(() => input.current?.focus(), 20);
    return () => clearTimeout(t);
  }, [p.open]);

  const trimmed = query.trim();
  const request: SearchRequest | null = p.open && p.caseId && scope !== "name" && trimmed ? { caseId: p.caseId, query: trimmed, mode: "hybrid" } : null;
  // The count shows as soon as the answer's head arrives; the hits follow.
  const { state: search } = useContentSearch((r, early) => backend.searchEvidence(r.caseId, r.query, { mode: r.mode, limit: 0, onHead: early }), request);
  const hits = search.result?.hits ?? [];

  const prepared = useMemo(() => {
    const folders = folderLabels(p.documents, "");
    return p.documents.map((d, i) => prepareDocument(d, folders[i], docTypeLabel(d.doc_type, lang)));
  }, [p.documents, lang]);
  const items = useMemo(
    () => paletteItems({ scope, query, lang, theme: p.theme, serif: p.serif, documents: prepared, hits }),
    [scope, query, lang, p.theme, p.serif, prepared, hits],
  );
  const nameMatches = useMemo(() => {
    const tokens = queryTokens(trimmed);
    return prepared.reduce((n, d) => n + (matchPrepared(d, tokens).matches ? 1 : 0), 0);
  }, [prepared, trimmed]);

  // The selection goes back to the first item whenever the list or the query changes.
  useEffect(() => setSelected(0), [items.length, query]);

  if (!p.open) return null;

  const close = () => p.onClose();
  const run = (item: PaletteItem | undefined) => {
    if (!item) return;
    if (item.kind === "document") p.onSelectDocument(item.doc.doc_id, item.doc.page_start ?? 1);
    else if (item.kind === "hit") {
      const t = hitTarget(item.hit, 1);
      if (t && p.caseId) openInReader(p.caseId, { docId: t.docId, pageNo: t.pageNo, highlightTerm: trimmed, focusBbox: item.hit.bbox, blockId: item.hit.block_id });
    } else if (item.kind === "view") p.onSelectView(item.view.id);
    else {
      const a = item.action;
      if (a.kind === "language") setLang(a.lang);
      else if (a.kind === "theme") p.onToggleTheme();
      else if (a.kind === "serif") p.onToggleSerif();
      else p.onToggleChat();
    }
    close();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setSelected((i) => moveSelection(e.key, i, items.length));
    } else if (e.key === "Enter") {
      e.preventDefault();
      run(items.at(selected));
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  };

  const placeholder =
    scope === "all"
      ? tr("检索文书名称、全案证据正文、主体、金额，或输入视图名快速跳转…", "Search document names, evidence contents, parties, or views…", "文書名・証拠本文・関係者・金額を検索、またはビュー名で移動…")
      : scope === "name"
        ? tr("输入文书名称、案号、文件名快速定位文件…", "Filter documents by title, case no., or filename…", "文書名・事件番号・ファイル名で文書を探す…")
        : tr("检索全案证据正文、主体、金额与法律意图…", "Search full-case evidence contents, parties, amounts…", "案件全体の証拠本文・関係者・金額・法的意図を検索…");

  const total = search.result?.total_hits ?? 0;
  const footerRight =
    trimmed && p.caseId
      ? scope === "name"
        ? tr(`匹配文书 ${nameMatches}/${p.documents.length} 份`, `${nameMatches}/${p.documents.length} matching documents`, `一致する文書 ${nameMatches}/${p.documents.length} 件`)
        : scope === "content"
          ? tr(`正文检索命中 ${total} 处（无条数上限）`, `${total} content matches (exhaustive)`, `本文の該当 ${total} 件（上限なし）`)
          : tr(`匹配文书 ${nameMatches} 份 · 正文命中 ${total} 处`, `${nameMatches} docs · ${total} content hits`, `一致文書 ${nameMatches} 件 · 本文該当 ${total} 件`)
      : tr("本地 FTS5 + 三语语义混合检索", "Local FTS5 + Trilingual Semantic Search", "ローカル FTS5 + 三言語意味ハイブリッド検索");

  const scopeButton = (s: PaletteScope, label: string) => (
    <button
      key={s}
      type="button"
      aria-pressed={scope === s}
      data-palette-scope={s}
      className={`rounded px-2 py-0.5 text-[11px] ${scope === s ? "bg-[var(--km-accent-soft)] font-semibold text-[var(--km-accent)]" : "text-[var(--km-text-secondary)]"}`}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => {
        setScope(s);
        input.current?.focus();
      }}
    >
      {label}
    </button>
  );

  return (
    <div
      className="fixed inset-0 z-[120] bg-black/50"
      {...{ [MODAL_ATTR]: "" }}
      id="km-palette"
      onMouseDown={(e) => e.target === e.currentTarget && close()}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={tr("快速检索", "Quick search", "クイック検索")}
        className="mx-auto mt-[12vh] flex max-h-[78vh] w-[672px] max-w-[calc(100%-2rem)] flex-col overflow-hidden rounded-xl border border-[var(--km-border-strong)] bg-[var(--km-surface)] text-[var(--km-text)] shadow-[var(--km-panel-shadow)]"
        onKeyDown={onKey}
      >
        <div className="flex shrink-0 items-center gap-2 border-b border-[var(--km-border)] px-3 py-2">
          {search.searching ? <Loader2 size={16} className="animate-spin text-[var(--km-text-muted)]" aria-hidden="true" /> : <Search size={16} className="text-[var(--km-text-muted)]" aria-hidden="true" />}
          <input
            ref={input}
            id="km-palette-input"
            className="min-w-0 flex-1 bg-transparent text-sm outline-none"
            value={query}
            placeholder={placeholder}
            aria-label={placeholder}
            onChange={(e) => setQuery(e.target.value)}
            data-searching={search.searching ? "1" : "0"}
            role="combobox"
            aria-expanded="true"
            aria-controls="km-palette-list"
            aria-activedescendant={items.at(selected) ? `km-palette-item-${selected}` : undefined}
          />
          <div className="flex shrink-0 items-center gap-0.5">
            {scopeButton("all", tr("全部", "All", "すべて"))}
            {scopeButton("name", tr("文件名", "Name", "名前"))}
            {scopeButton("content", tr("内容", "Content", "内容"))}
          </div>
          {query && (
            <button type="button" className="rounded px-1.5 py-0.5 text-[11px] text-[var(--km-text-secondary)]" onClick={() => { setQuery(""); input.current?.focus(); }} id="km-palette-clear">
              {tr("清空", "Clear", "クリア")}
            </button>
          )}
          <button type="button" className="rounded p-1 text-[var(--km-text-muted)]" onClick={close} id="km-palette-close"
            title={tr("关闭搜索框 (Esc)", "Close search dialog (Esc)", "検索を閉じる (Esc)")} aria-label={tr("关闭", "Close", "閉じる")}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
        {items.length === 0 && search.searching ? (
          // Not "no matches" yet: on a large case the hits come well after the count.
          <p className="px-4 py-10 text-center text-sm text-[var(--km-text-secondary)]" id="km-palette-searching">
            {tr("检索中…", "Searching…", "検索中…")}
          </p>
        ) : items.length === 0 ? (
          <p className="px-4 py-10 text-center text-sm text-[var(--km-text-secondary)]" id="km-palette-empty">
            {tr("未找到匹配项，请尝试更换关键词", "No matches found — try another keyword", "一致する項目がありません。別のキーワードをお試しください")}
          </p>
        ) : (
          <WindowedList
            id="km-palette-list"
            role="listbox"
            className="min-h-0 flex-1 py-1"
            items={items}
            rowHeight={ITEM_HEIGHT}
            rowKey={(it) => it.key}
            keepInView={selected}
            initialHeight={420}
            renderRow={(it, i) => <PaletteRow item={it} index={i} selected={i === selected} onHover={() => setSelected(i)} onRun={() => run(it)} />}
          />
        )}
        <div className="flex shrink-0 items-center gap-2 border-t border-[var(--km-border)] px-3 py-1.5 text-[11px] text-[var(--km-text-muted)]">
          <span>{tr("↑↓ 选择 · Enter 跳转 · Esc 关闭", "↑↓ Select · Enter Open · Esc Close", "↑↓ 選択 · Enter 移動 · Esc 閉じる")}</span>
          <span className="ml-auto truncate" id="km-palette-count" data-total-hits={search.result?.total_hits ?? ""}>{footerRight}</span>
        </div>
      </div>
    </div>
  );
}

const ACTION_ICONS: Record<string, LucideIcon> = { language: Languages, theme: Moon, serif: Type, chat: MessageSquare };

function PaletteRow({ item, index, selected, onHover, onRun }: { item: PaletteItem; index: number; selected: boolean; onHover: () => void; onRun: () => void }) {
  const { tr } = useLanguage();
  let icon: LucideIcon = FileText;
  let title = "";
  let subtitle = "";
  let badge = "";
  if (item.kind === "document") {
    const d = item.doc;
    title = d.doc_title;
    subtitle = `${d.page_count} ${tr("页", "p.", "頁")}${d.file_name && d.file_name !== d.doc_title ? ` · ${d.file_name}` : ""}`;
    badge = tr("文书", "Doc", "文書");
  } else if (item.kind === "hit") {
    icon = TextSearch;
    title = `${item.hit.doc_title || tr("证据文书", "Document", "証拠文書")} · P${item.hit.seq_page_num ?? 1}`;
    subtitle = item.hit.snippet;
    badge = item.hit.match_source === "semantic" ? tr("语义", "Semantic", "意味") : tr("正文", "Content", "本文");
  } else if (item.kind === "view") {
    icon = LayoutGrid;
    const short = tr(...item.view.shortName);
    title = tr(...item.view.name);
    subtitle = tr(`切换到「${short}」工作台`, `Switch to ${short}`, `「${short}」に切り替え`);
    badge = tr("视图", "View", "ビュー");
  } else {
    icon = ACTION_ICONS[item.action.kind];
    title = item.title;
    badge = item.badge;
  }
  const Icon = icon;
  return (
    <div
      role="option"
      id={`km-palette-item-${index}`}
      aria-selected={selected}
      data-kind={item.kind}
      data-selected={selected ? "1" : "0"}
      className={`mx-1 flex h-[48px] cursor-pointer items-center gap-3 rounded-md px-3 ${selected ? "bg-[var(--km-accent-soft)]" : ""}`}
      onMouseMove={() => !selected && onHover()}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onRun}
    >
      <Icon size={15} className="shrink-0 text-[var(--km-text-muted)]" aria-hidden="true" />
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm" data-user-text="">{title}</span>
        {subtitle && <span className="truncate text-[11px] text-[var(--km-text-secondary)]" data-user-text="">{subtitle}</span>}
      </span>
      <span className="shrink-0 rounded border border-[var(--km-border)] px-1.5 text-[10px] text-[var(--km-text-secondary)]">{badge}</span>
    </div>
  );
}
