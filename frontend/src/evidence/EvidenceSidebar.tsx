// The dossier column beside the rail: a search box that filters the case's
// documents by name on every keystroke or searches the text of the whole
// case, the document tree grouped by type or by source folder, and the
// per-document actions (retitle, transcribe again, remove). A content hit
// opens the reader at its page with the term marked.
import {
  AudioLines, ChevronDown, ChevronRight, FileSpreadsheet, FileText, Folder, FolderTree, Image as ImageIcon, Loader2,
  RefreshCw, Pencil, Search, Tags, Trash2, Video, X, type LucideIcon,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import { shortcutLabel } from "../shared/platform";
import { prefs } from "../shared/prefs";
import type { DocumentSummary, EmbeddingStatus, SearchHit } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { ErrorBox, failureText } from "../shared/ui/ErrorBox";
import { docTypeLabel, docTypeMenuOrder } from "../shared/vocab/evidence";
import { openInReader } from "../frame/navigation";
import { useContentSearch, type SearchRequest } from "./contentSearch";
import { fileKind, folderLabels, highlightSegments, type FileKind } from "./match";
import {
  baseDocuments, docRowId, effectiveModeLabel, groupDocuments, groupRowId, hitTarget, prepareTree, rowTooltip, shownDocuments, treeKeyAction, treeRows,
  type ShownDocument,
} from "./tree";
import { retranscribeSource } from "./retranscribe";
import { WindowedList } from "./WindowedList";

export type SidebarScope = "filename" | "content";
export type ContentMode = "hybrid" | "exact" | "semantic";

export interface EvidenceSidebarProps {
  caseId: string | null;
  documents: readonly DocumentSummary[];
  openDocId: string | null;
  /** Opens a document in the reader at a page. */
  onSelectDocument: (docId: string, pageNo: number) => void;
  /** Hands a document's source file (an absolute path) to the import queue to transcribe again; a rejection is shown. */
  onRetranscribe: (path: string) => void | Promise<void>;
  /** A document was removed from the case. */
  onDocumentDeleted: (docId: string) => void;
}

const KIND_ICONS: Record<FileKind, LucideIcon> = { image: ImageIcon, sheet: FileSpreadsheet, audio: AudioLines, video: Video, document: FileText };

/** The height of a content hit card; every card has it, so the list renders only those in view. */
const HIT_CARD_HEIGHT = 112;

/** Text cut into runs with the query's matches marked. */
export function Marked({ text, query }: { text: string; query: string }) {
  const segs = highlightSegments(text, query);
  return (
    <>
      {segs.map((s, i) =>
        s.marked ? (
          <mark key={i} className="rounded-sm bg-amber-200 px-0 text-inherit dark:bg-amber-500/40">
            {s.text}
          </mark>
        ) : (
          <span key={i}>{s.text}</span>
        ),
      )}
    </>
  );
}

export function EvidenceSidebar(p: EvidenceSidebarProps) {
  const { tr, lang } = useLanguage();
  const [query, setQuery] = useState("");
  const [focused, setFocused] = useState(false);
  const [scope, setScopeState] = useState<SidebarScope>(() => prefs.sidebarSearchScope());
  const [mode, setMode] = useState<ContentMode>("hybrid");
  const [status, setStatus] = useState<EmbeddingStatus | null>(null);
  const [building, setBuilding] = useState(false);
  const [pendingOnly, setPendingOnly] = useState(false);
  const [byFolder, setByFolder] = useState(false);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [editing, setEditing] = useState<{ doc: DocumentSummary; title: string; type: string } | null>(null);
  const [removing, setRemoving] = useState<DocumentSummary | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const caseRef = useRef(p.caseId);
  caseRef.current = p.caseId;

  const trimmed = query.trim();
  const docCount = p.documents.length;

  // A new case, or documents added or removed: start afresh and read the index status.
  useEffect(() => {
    setQuery("");
    setNotice(null);
    setCollapsed(new Set());
    setStatus(null);
    const caseId = p.caseId;
    if (!caseId) return;
    let cancelled = false;
    backend
      .getEmbeddingStatus(caseId)
      .then((s) => !cancelled && setStatus(s))
      .catch(() => !cancelled && setStatus(null));
    return () => {
      cancelled = true;
    };
  }, [p.caseId, docCount]);

  const request: SearchRequest | null = p.caseId && scope === "content" && trimmed ? { caseId: p.caseId, query: trimmed, mode } : null;
  const { state: search, refresh: searchAgain } = useContentSearch(
    // The count shows as soon as it arrives; the hits say "searching" until theirs do.
    (r, early) => backend.searchEvidence(r.caseId, r.query, { mode: r.mode, limit: 0, onHead: early }),
    request,
  );

  const setScope = (s: SidebarScope) => {
    setScopeState(s);
    prefs.setSidebarSearchScope(s);
  };

  const rootLabel = tr("根目录", "Root", "ルート");
  const folders = useMemo(() => folderLabels(p.documents, rootLabel), [p.documents, rootLabel]);
  // Normalised once per list and language; a keystroke only compares.
  const tree = useMemo(() => prepareTree(p.documents, folders, (t) => docTypeLabel(t, lang)), [p.documents, folders, lang]);
  const base = useMemo(() => baseDocuments(tree, pendingOnly), [tree, pendingOnly]);
  const nameFiltering = scope === "filename" && trimmed !== "";
  const shown = useMemo(() => shownDocuments(base, nameFiltering ? trimmed : ""), [base, nameFiltering, trimmed]);
  const groups = useMemo(() => groupDocuments(shown, byFolder), [shown, byFolder]);
  const rows = useMemo(() => treeRows(groups, nameFiltering ? new Set<string>() : collapsed), [groups, nameFiltering, collapsed]);
  const [activeRow, setActiveRow] = useState<string | null>(null);
  const treeRef = useRef<HTMLDivElement>(null);
  // Every document that matches the query by name, pending or not (for the empty states' offers).
  const allNameMatches = useMemo(() => (trimmed ? shownDocuments(tree, trimmed) : []), [tree, trimmed]);

  const contentShowing = scope === "content" && trimmed !== "";
  const hasPending = p.documents.some((d) => d.pending_count > 0);
  const totalPages = p.documents.reduce((n, d) => n + d.page_count, 0);
  const shownPages = shown.reduce((n, s) => n + s.doc.page_count, 0);

  const buildIndex = () => {
    const caseId = p.caseId;
    if (!caseId || building) return;
    setBuilding(true);
    backend
      .rebuildCaseEmbeddings({ case_id: caseId, provider: "local_builtin" })
      .then(() => backend.getEmbeddingStatus(caseId))
      .then((s) => {
        if (caseRef.current !== caseId) return;
        setStatus(s);
        searchAgain();
      })
      .catch((e) => caseRef.current === caseId && setNotice(tr(`构建语义索引失败：${failureText(e)}`, `Failed to build semantic index: ${failureText(e)}`, `意味索引の構築に失敗しました：${failureText(e)}`)))
      .finally(() => setBuilding(false));
  };

  const openHit = (hit: SearchHit) => {
    const t = p.caseId ? hitTarget(hit, null) : null;
    if (!t || !p.caseId) return;
    openInReader(p.caseId, { docId: t.docId, pageNo: t.pageNo, highlightTerm: trimmed, focusBbox: hit.bbox, blockId: hit.block_id });
  };

  const retranscribe = (d: DocumentSummary) => {
    const rel = (d.file_rel_path ?? "").trim();
    if (!rel) {
      setNotice(tr(
        `《${d.doc_title}》未关联原始文件路径，请通过右上角拖入或增量扫描重新导入。`,
        `"${d.doc_title}" has no original file path; import it again by dropping it at the top right or with Incremental Scan.`,
        `「${d.doc_title}」には元ファイルのパスがありません。右上へのドロップか差分スキャンで取り込み直してください。`,
      ));
      return;
    }
    const caseId = p.caseId;
    void retranscribeSource(rel, {
      resolve: (r) => backend.resolveSourceFilePath(r),
      handOff: p.onRetranscribe,
      isCurrent: () => caseRef.current === caseId,
    }).then((failure) => failure !== null && setNotice(failure));
  };

  const saveEdit = () => {
    if (!editing || !p.caseId) return;
    const caseId = p.caseId;
    const title = editing.title.trim();
    if (!title) return;
    setBusy(true);
    backend
      .updateDocument(editing.doc.doc_id, title, editing.type)
      .then(() => {
        setEditing(null);
        bus.emit(EVENT_DATA_MUTATED, { caseId });
      })
      .catch((e) => setNotice(tr(`更新失败：${failureText(e)}`, `Update failed: ${failureText(e)}`, `更新に失敗しました：${failureText(e)}`)))
      .finally(() => setBusy(false));
  };

  const confirmRemove = () => {
    if (!removing || !p.caseId) return;
    const caseId = p.caseId;
    const doc = removing;
    setBusy(true);
    backend
      .deleteDocument(doc.doc_id)
      .then(() => {
        setRemoving(null);
        p.onDocumentDeleted(doc.doc_id);
        bus.emit(EVENT_DATA_MUTATED, { caseId });
      })
      .catch((e) => setNotice(tr(`删除失败：${failureText(e)}`, `Delete failed: ${failureText(e)}`, `削除に失敗しました：${failureText(e)}`)))
      .finally(() => setBusy(false));
  };

  const placeholder =
    scope === "filename"
      ? tr("搜文件名称 / 案号 / 目录…", "Search file names, case no.…", "ファイル名・事件番号・フォルダを検索…")
      : mode === "semantic"
        ? tr("语义搜意图：违约金 / 商业秘密…", "Semantic concept search…", "意味で探す：違約金／営業秘密…")
        : tr("搜正文：人名 / 金额 / 法律意图…", "Search content: names, amounts…", "本文を検索：人名・金額・法的意図…");

  // Pressing a tab keeps the focus in the search box.
  const keepFocus = (e: { preventDefault: () => void }) => e.preventDefault();
  const tab = (on: boolean) =>
    `rounded px-2 py-0.5 text-[11px] ${on ? "bg-[var(--km-accent-soft)] font-semibold text-[var(--km-accent)]" : "text-[var(--km-text-secondary)] hover:bg-black/5 dark:hover:bg-white/10"}`;

  const showIndexLine = scope === "content" && (focused || query !== "" || building) && status !== null && status.total_blocks > 0;

  let body: ReactNode;
  if (contentShowing) {
    body = <ContentHits {...{ search, trimmed, allNameMatches, pendingOnly, openHit }} onShowNames={() => {
      if (pendingOnly && !allNameMatches.some((s) => s.doc.pending_count > 0)) setPendingOnly(false);
      setScope("filename");
    }} onSwitchToNames={() => setScope("filename")} />;
  } else if (p.caseId && docCount === 0) {
    body = (
      <p className="px-3 py-6 text-center text-xs leading-5 text-[var(--km-text-secondary)]" id="km-sidebar-empty">
        {tr(
          "当前案件暂无证据文书，可通过右上角「增量扫描」或「拖入新件」导入。",
          "No documents yet. Click Incremental Scan or drag files into the top-right drop zone.",
          "この案件にはまだ証拠文書がありません。右上の「差分スキャン」または「新規ドロップ」から取り込めます。",
        )}
      </p>
    );
  } else if (nameFiltering && shown.length === 0) {
    body = (
      <NoNameMatch
        query={trimmed}
        hiddenByPending={pendingOnly ? allNameMatches.length : 0}
        onShowAll={() => setPendingOnly(false)}
        onSearchContents={() => setScope("content")}
      />
    );
  } else if (pendingOnly && base.length === 0) {
    body = (
      <div className="space-y-2 px-3 py-6 text-center text-xs text-[var(--km-text-secondary)]" id="km-sidebar-empty">
        <p>{tr("全部证据均已完成核对", "All documents verified", "すべての証拠を確認済みです")}</p>
        <button type="button" className="text-[var(--km-accent)] underline" onClick={() => setPendingOnly(false)}>
          {tr(`查看全部 ${docCount} 份文件`, `Show all ${docCount} documents`, `全 ${docCount} 件を表示`)}
        </button>
      </div>
    );
  } else {
    const toggleGroup = (key: string) => {
      if (nameFiltering) return;
      setCollapsed((c) => {
        const n = new Set(c);
        if (n.has(key)) n.delete(key);
        else n.add(key);
        return n;
      });
    };
    // Roving focus: one row of the tree is in the tab order, the arrow keys move between rows.
    const rowIds = new Set(rows.map((r) => r.id));
    const openRow = p.openDocId ? docRowId(p.openDocId) : null;
    const tabRow = activeRow && rowIds.has(activeRow) ? activeRow : openRow && rowIds.has(openRow) ? openRow : rows[0]?.id;
    const onTreeKey = (e: KeyboardEvent<HTMLDivElement>) => {
      const row = (e.target as HTMLElement).closest?.("[role=treeitem]");
      if (!row || row !== e.target) return; // keys inside a row's own buttons stay theirs
      const action = treeKeyAction(rows, row.getAttribute("data-row") ?? "", e.key);
      if (!action) return;
      e.preventDefault();
      if ("focus" in action) {
        setActiveRow(action.focus);
        treeRef.current?.querySelector<HTMLElement>(`[data-row="${CSS.escape(action.focus)}"]`)?.focus();
      } else if ("toggle" in action) {
        toggleGroup(action.toggle);
      } else {
        const s = shown.find((x) => x.doc.doc_id === action.open);
        if (s) p.onSelectDocument(s.doc.doc_id, s.doc.page_start ?? 1);
      }
    };
    body = (
      <div role="tree" aria-label={tr("证据文书", "Documents", "証拠文書")} id="km-tree" ref={treeRef} onKeyDown={onTreeKey}
        onFocus={(e) => {
          const id = (e.target as HTMLElement).getAttribute?.("data-row");
          if (id) setActiveRow(id);
        }}
      >
        {groups.map((g, gi) => {
          const isCollapsed = !nameFiltering && collapsed.has(g.key);
          const headId = groupRowId(g.key);
          // A flat tree: each heading (level 1) is followed by its documents (level 2).
          return (
            <div key={g.key} data-group={g.key}>
              <div role="treeitem" aria-level={1} aria-setsize={groups.length} aria-posinset={gi + 1} aria-expanded={!isCollapsed}
                aria-selected={false} data-row={headId} tabIndex={tabRow === headId ? 0 : -1}
                className="flex w-full cursor-pointer items-center gap-1 px-2 py-1 text-left text-[11px] font-semibold text-[var(--km-text-secondary)] outline-none hover:bg-black/5 focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-[var(--km-accent)] dark:hover:bg-white/10"
                data-group-header={g.key}
                onClick={() => toggleGroup(g.key)}
              >
                {isCollapsed ? <ChevronRight size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />}
                {byFolder && <Folder size={12} aria-hidden="true" />}
                <span className="min-w-0 flex-1 truncate" data-user-text="">
                  {nameFiltering ? <Marked text={g.label} query={trimmed} /> : g.label}
                </span>
                <span className="tabular-nums">{g.docs.length}</span>
              </div>
              {!isCollapsed &&
                g.docs.map((s, di) => (
                  <DocumentRow
                    key={s.doc.doc_id}
                    shown={s}
                    query={nameFiltering ? trimmed : ""}
                    open={s.doc.doc_id === p.openDocId}
                    tabbable={tabRow === docRowId(s.doc.doc_id)}
                    position={[di + 1, g.docs.length]}
                    onOpen={() => p.onSelectDocument(s.doc.doc_id, s.doc.page_start ?? 1)}
                    onEdit={() => setEditing({ doc: s.doc, title: s.doc.doc_title, type: (s.doc.doc_type ?? "").trim() || "other" })}
                    onRetranscribe={() => retranscribe(s.doc)}
                    onRemove={() => setRemoving(s.doc)}
                  />
                ))}
            </div>
          );
        })}
      </div>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col" data-scope={scope}>
      <div className="shrink-0 space-y-1.5 px-2 pb-2">
        <div className="relative flex items-center">
          <Search size={14} className="pointer-events-none absolute left-2 text-[var(--km-text-muted)]" aria-hidden="true" />
          <input
            ref={input}
            id="km-sidebar-search"
            type="text"
            value={query}
            disabled={!p.caseId}
            placeholder={placeholder}
            aria-label={placeholder}
            onChange={(e) => setQuery(e.target.value)}
            onFocus={() => setFocused(true)}
            onBlur={() => setFocused(false)}
            className="h-8 w-full rounded-md border border-[var(--km-border)] bg-[var(--km-surface)] pl-7 pr-12 text-xs outline-none focus:border-[var(--km-accent)] disabled:opacity-50"
          />
          {query ? (
            <button
              type="button"
              className="absolute right-1.5 rounded p-0.5 text-[var(--km-text-muted)] hover:bg-black/5 dark:hover:bg-white/10"
              title={tr("清空检索", "Clear search", "検索をクリア")}
              aria-label={tr("清空检索", "Clear search", "検索をクリア")}
              onMouseDown={keepFocus}
              onClick={() => setQuery("")}
              id="km-sidebar-clear"
            >
              <X size={13} aria-hidden="true" />
            </button>
          ) : (
            <kbd className="pointer-events-none absolute right-2 text-[10px] text-[var(--km-text-muted)]">{shortcutLabel("K")}</kbd>
          )}
        </div>
        <div className="flex flex-wrap items-center gap-1">
          <button type="button" className={tab(scope === "filename")} aria-pressed={scope === "filename"} data-scope-tab="filename" onMouseDown={keepFocus} onClick={() => setScope("filename")}
            title={tr("按文书名称、原始文件名或目录即时筛选", "Filter documents by title, filename, or folder", "文書名・元ファイル名・フォルダで即時に絞り込み")}>
            {tr("文件名", "Name", "名前")}
          </button>
          <button type="button" className={tab(scope === "content")} aria-pressed={scope === "content"} data-scope-tab="content" onMouseDown={keepFocus} onClick={() => setScope("content")}
            title={tr("全文检索证据正文、表格、印章与语义意图", "Search full-text blocks, tables, stamps, and concepts", "証拠の本文・表・印章・意味を全文検索")}>
            {tr("内容", "Content", "内容")}
          </button>
          <span className="mx-1 h-3 w-px bg-[var(--km-border)]" />
          {scope === "content" ? (
            (["hybrid", "exact", "semantic"] as const).map((m) => (
              <button key={m} type="button" className={tab(mode === m)} aria-pressed={mode === m} data-mode-tab={m} onMouseDown={keepFocus} onClick={() => setMode(m)}>
                {m === "hybrid" ? tr("混合", "Hybrid", "混合") : m === "exact" ? tr("精确", "Exact", "完全一致") : tr("语义", "Sem", "意味")}
              </button>
            ))
          ) : (
            <span className="text-[11px] text-[var(--km-text-muted)]" id="km-sidebar-name-count">
              {query ? tr(`命中 ${shown.length}/${base.length} 份`, `${shown.length}/${base.length} docs`, `該当 ${shown.length}/${base.length} 件`) : tr("即时筛目录", "Instant filter", "即時絞り込み")}
            </span>
          )}
        </div>
        {showIndexLine && status && (
          <div className="flex items-center gap-1 text-[11px]" id="km-sidebar-index">
            {status.indexed_blocks < status.total_blocks ? (
              <button type="button" className="flex items-center gap-1 rounded border border-[var(--km-border)] px-2 py-0.5" onMouseDown={keepFocus} onClick={buildIndex} disabled={building}>
                {building && <Loader2 size={11} className="animate-spin" aria-hidden="true" />}
                {tr("建立语义索引", "Build Index", "意味索引を作成")}
              </button>
            ) : (
              <span
                className="text-[var(--km-text-secondary)]"
                title={tr(
                  `本地向量已就绪 (${status.active_model || "builtin"} · ${status.indexed_blocks} 块)`,
                  `Local vectors ready (${status.active_model || "builtin"} · ${status.indexed_blocks} blocks)`,
                  `ローカルベクトル準備完了 (${status.active_model || "builtin"} · ${status.indexed_blocks} ブロック)`,
                )}
              >
                <span className="text-emerald-500">●</span> {tr("向量就绪", "Vectors", "ベクトル準備完了")}
              </span>
            )}
          </div>
        )}
      </div>
      {notice !== null && (
        <div className="mx-2 mb-2 flex shrink-0 items-start gap-2 rounded-md border border-amber-300 bg-amber-50 px-2 py-1.5 text-xs text-amber-900 dark:border-amber-700 dark:bg-amber-950/40 dark:text-amber-100" id="km-sidebar-notice" role="status">
          <span className="min-w-0 flex-1 break-all">{notice}</span>
          <button type="button" aria-label={tr("关闭", "Close", "閉じる")} title={tr("关闭", "Close", "閉じる")} onClick={() => setNotice(null)}>
            <X size={12} aria-hidden="true" />
          </button>
        </div>
      )}
      {scope === "content" && search.error !== null && (
        <div className="mx-2 mb-2 shrink-0" id="km-sidebar-search-error">
          <ErrorBox prefix={tr("检索失败：", "Search failed: ", "検索に失敗しました：")} error={search.error} />
        </div>
      )}
      {contentShowing && search.result && (
        <div className="flex shrink-0 items-center gap-1 px-3 pb-1 text-[11px] text-[var(--km-text-secondary)]" id="km-sidebar-summary">
          <span>{tr("命中", "Hits:", "該当")}</span>
          <b className="tabular-nums text-[var(--km-text)]" data-total-hits={search.result.total_hits}>{search.result.total_hits}</b>
          <span>{tr("处切片", "blocks", "ブロック")}</span>
          <span className="ml-auto">{tr(...effectiveModeLabel(search.result.effective_mode))}</span>
        </div>
      )}
      {!contentShowing && docCount > 0 && (
        <div className="flex shrink-0 items-center gap-1 px-3 pb-1 text-[11px] text-[var(--km-text-secondary)]" id="km-sidebar-header">
          <span className="min-w-0 flex-1 truncate" id="km-sidebar-count">
            {nameFiltering
              ? tr(`${shown.length}/${docCount} 份 · ${shownPages} 页`, `${shown.length}/${docCount} · ${shownPages}p`, `${shown.length}/${docCount} 件 · ${shownPages} 頁`)
              : pendingOnly
                ? tr(`待核 ${shown.length}/${docCount} 份`, `Pending ${shown.length}/${docCount}`, `要確認 ${shown.length}/${docCount} 件`)
                : tr(`${docCount} 份 · ${totalPages} 页`, `${docCount} docs · ${totalPages}p`, `${docCount} 件 · ${totalPages} 頁`)}
          </span>
          {hasPending && (
            <button type="button" className={tab(pendingOnly)} aria-pressed={pendingOnly} id="km-sidebar-pending" onClick={() => setPendingOnly((v) => !v)}
              title={tr("仅显示存在待核对项的文件", "Show only docs with pending items", "要確認項目のある文書だけを表示")}>
              {tr("仅待核", "Pending", "要確認のみ")}
            </button>
          )}
          <button
            type="button"
            className={`${tab(byFolder)} flex items-center gap-1`}
            aria-pressed={byFolder}
            id="km-sidebar-grouping"
            onClick={() => {
              setByFolder((v) => !v);
              setCollapsed(new Set());
            }}
            title={byFolder ? tr("切换为按文书类型分组", "Group by document type", "文書の種類でまとめる") : tr("切换为按原始目录分组", "Group by source folder", "元のフォルダでまとめる")}
          >
            {byFolder ? <Tags size={11} aria-hidden="true" /> : <FolderTree size={11} aria-hidden="true" />}
            {byFolder ? tr("按分类", "By Type", "種類別") : tr("目录树", "Folders", "フォルダ")}
          </button>
        </div>
      )}
      <div className="flex min-h-0 flex-1 flex-col overflow-auto" id="km-sidebar-list">{body}</div>
      {editing && (
        <Dialog
          title={tr("编辑文书元数据", "Edit Document Metadata", "文書情報の編集")}
          onClose={() => !busy && setEditing(null)}
          id="km-doc-edit"
          footer={
            <>
              <button type="button" className="rounded border border-[var(--km-border)] px-3 py-1 text-xs" onClick={() => setEditing(null)} disabled={busy}>
                {tr("取消", "Cancel", "キャンセル")}
              </button>
              <button type="button" className="rounded bg-[var(--km-accent)] px-3 py-1 text-xs text-white disabled:opacity-50" id="km-doc-edit-save" onClick={saveEdit} disabled={busy || !editing.title.trim()}>
                {busy ? tr("保存中…", "Saving…", "保存中…") : tr("保存", "Save", "保存")}
              </button>
            </>
          }
        >
          <label className="block text-xs font-medium">
            {tr("文书名称 *", "Document Title *", "文書名 *")}
            <input
              autoFocus
              className="mt-1 w-full rounded border border-[var(--km-border)] bg-transparent px-2 py-1 text-sm"
              value={editing.title}
              required
              id="km-doc-edit-title"
              onChange={(e) => setEditing({ ...editing, title: e.target.value })}
              onKeyDown={(e) => e.key === "Enter" && saveEdit()}
            />
          </label>
          <label className="mt-3 block text-xs font-medium">
            {tr("文书分类", "Document Category", "文書の種類")}
            <select className="mt-1 w-full rounded border border-[var(--km-border)] bg-transparent px-2 py-1 text-sm" value={editing.type} id="km-doc-edit-type" onChange={(e) => setEditing({ ...editing, type: e.target.value })}>
              {docTypeMenuOrder.map((t) => (
                <option key={t} value={t}>{`${docTypeLabel(t, lang)} (${t})`}</option>
              ))}
            </select>
          </label>
        </Dialog>
      )}
      {removing && (
        <Dialog
          title={tr("确认移除证据文书", "Remove Document from Case", "証拠文書の削除確認")}
          onClose={() => !busy && setRemoving(null)}
          id="km-doc-remove"
          footer={
            <>
              <button type="button" className="rounded border border-[var(--km-border)] px-3 py-1 text-xs" onClick={() => setRemoving(null)} disabled={busy}>
                {tr("取消", "Cancel", "キャンセル")}
              </button>
              <button type="button" className="rounded bg-rose-700 px-3 py-1 text-xs text-white disabled:opacity-50" id="km-doc-remove-confirm" onClick={confirmRemove} disabled={busy}>
                {busy ? tr("删除中…", "Deleting…", "削除中…") : tr("确认删除", "Remove", "削除する")}
              </button>
            </>
          }
        >
          <p className="break-all" data-user-text="">{`确定从本地证据库删除《${removing.doc_title}》（共 ${removing.page_count} 页）及其关联的索引与记录吗？`}</p>
          <p className="mt-2 text-xs text-[var(--km-text-secondary)]">
            {tr("磁盘上的原始文件不会被删除，后续可随时重新导入。", "Original files on disk will not be deleted and can be re-imported anytime.", "ディスク上の元ファイルは削除されず、いつでも取り込み直せます。")}
          </p>
        </Dialog>
      )}
    </div>
  );
}

interface ContentHitsProps {
  search: ReturnType<typeof useContentSearch>["state"];
  trimmed: string;
  allNameMatches: readonly ShownDocument[];
  pendingOnly: boolean;
  openHit: (hit: SearchHit) => void;
  onShowNames: () => void;
  onSwitchToNames: () => void;
}

/** No title matches the name filter; `hiddenByPending` matching documents are hidden by "pending only". */
export function NoNameMatch(p: { query: string; hiddenByPending: number; onShowAll: () => void; onSearchContents: () => void }) {
  const { tr } = useLanguage();
  const n = p.hiddenByPending;
  return (
    <div className="space-y-2 px-3 py-6 text-center text-xs text-[var(--km-text-secondary)]" id="km-sidebar-empty">
      <p>
        <span data-user-text="">{`未找到名称含「${p.query}」的文件`}</span>
      </p>
      {n > 0 && (
        <button type="button" className="text-[var(--km-accent)] underline" id="km-sidebar-show-all" onClick={p.onShowAll}>
          {tr(
            `取消「仅待核」可显示匹配的 ${n} 份文件`,
            `Turn off "Pending" to show the ${n} matching files`,
            `「要確認のみ」を解除すると一致する ${n} 件のファイルを表示します`,
          )}
        </button>
      )}
      <div>
        <button type="button" className="rounded border border-[var(--km-border)] px-2 py-1" id="km-sidebar-to-content" onClick={p.onSearchContents}>
          {tr("改搜全文内容 →", "Search in document contents →", "本文検索に切り替え →")}
        </button>
      </div>
    </div>
  );
}

function ContentHits({ search, trimmed, allNameMatches, openHit, onShowNames, onSwitchToNames }: ContentHitsProps) {
  const { tr, sectionTitle } = useLanguage();
  if (search.searching) {
    return (
      <p className="flex items-center justify-center gap-2 py-6 text-xs text-[var(--km-text-secondary)]" id="km-sidebar-searching">
        <Loader2 size={13} className="animate-spin" aria-hidden="true" />
        {tr("检索中…", "Searching…", "検索中…")}
      </p>
    );
  }
  const hits = search.result?.hits ?? [];
  if (search.result && hits.length === 0) {
    const n = allNameMatches.length;
    return (
      <div className="space-y-2 px-3 py-6 text-center text-xs text-[var(--km-text-secondary)]" id="km-sidebar-empty">
        <p>{tr("未找到匹配证据正文片段", "No matching evidence blocks found", "一致する本文ブロックは見つかりません")}</p>
        {n > 0 ? (
          <button type="button" className="rounded border border-[var(--km-border)] px-2 py-1" id="km-sidebar-view-names" onClick={onShowNames}>
            {tr(`查看名称匹配的 ${n} 份文件 →`, `View ${n} matching file name(s) →`, `名前が一致する ${n} 件を表示 →`)}
          </button>
        ) : (
          <button type="button" className="text-[var(--km-accent)] underline" onClick={onSwitchToNames}>
            {tr("切换为搜索文件名称", "Switch to file name search", "ファイル名検索に切り替え")}
          </button>
        )}
      </div>
    );
  }
  if (hits.length === 0) return null;
  return (
    <WindowedList
      id="km-sidebar-hits"
      className="min-h-0 flex-1 px-2"
      items={hits}
      rowHeight={HIT_CARD_HEIGHT}
      rowKey={(h, i) => `${i}:${h.block_id}`}
      renderRow={(h) => (
        <HitCard hit={h} onOpen={() => openHit(h)} section={sectionTitle(h.section_key)} untitled={tr("未知文书", "Untitled Doc", "無題の文書")}
          badge={h.match_source === "both" ? tr("精确+语义", "Exact+Sem", "完全一致+意味") : h.match_source === "semantic" ? `${tr("语义", "Sem", "意味")} ${Math.round((h.semantic_score ?? 0) * 100)}%` : null} />
      )}
      ariaLabel={tr("正文命中", "Content hits", "本文の該当箇所")}
      initialHeight={480}
      key={trimmed}
    />
  );
}

function HitCard({ hit, onOpen, section, untitled, badge }: { hit: SearchHit; onOpen: () => void; section: string; untitled: string; badge: string | null }) {
  return (
    <button
      type="button"
      className="mb-1.5 flex h-[104px] w-full flex-col rounded-md border border-[var(--km-border)] bg-[var(--km-surface)] px-2 py-1.5 text-left text-xs hover:border-[var(--km-accent)]"
      onClick={onOpen}
      data-hit-doc={hit.doc_id ?? ""}
      data-hit-page={hit.seq_page_num ?? ""}
      data-block-id={hit.block_id}
    >
      <span className="flex w-full items-center gap-1 font-medium">
        <span className="min-w-0 flex-1 truncate" data-user-text="">{hit.doc_title || untitled}</span>
        <span className="shrink-0 text-[var(--km-text-muted)]">P{hit.seq_page_num ?? "?"}</span>
      </span>
      <span className="mt-0.5 line-clamp-3 min-h-0 flex-1 break-all text-[var(--km-text-secondary)]" data-user-text="">{hit.snippet}</span>
      <span className="flex w-full items-center gap-1 text-[10px] text-[var(--km-text-muted)]">
        <span className="min-w-0 flex-1 truncate">
          {section}
          {hit.printed_page_label ? ` · ${hit.printed_page_label}` : ""}
        </span>
        {badge && <span className="shrink-0 rounded bg-[var(--km-accent-soft)] px-1 text-[var(--km-accent)]">{badge}</span>}
      </span>
    </button>
  );
}

function DocumentRow(p: {
  shown: ShownDocument;
  query: string;
  open: boolean;
  /** Whether this row is the tree's one row in the tab order. */
  tabbable: boolean;
  /** The row's place among its heading's documents: [position, count]. */
  position: [number, number];
  onOpen: () => void;
  onEdit: () => void;
  onRetranscribe: () => void;
  onRemove: () => void;
}) {
  const { tr } = useLanguage();
  const d = p.shown.doc;
  const Icon = KIND_ICONS[fileKind(d)];
  const secondLine = p.shown.match.inFileName && d.file_name;
  const action = (label: string, icon: LucideIcon, run: () => void, name: string) => {
    const I = icon;
    return (
      <button type="button" className="rounded p-0.5 hover:bg-[var(--km-border)]" title={label} aria-label={label} data-action={name}
        onClick={(e) => {
          e.stopPropagation();
          run();
        }}
      >
        <I size={12} aria-hidden="true" />
      </button>
    );
  };
  return (
    <div
      role="treeitem"
      aria-level={2}
      aria-posinset={p.position[0]}
      aria-setsize={p.position[1]}
      tabIndex={p.tabbable ? 0 : -1}
      data-doc-id={d.doc_id}
      data-row={docRowId(d.doc_id)}
      aria-current={p.open ? "true" : undefined}
      aria-selected={p.open}
      onClick={p.onOpen}
      className={`group relative flex cursor-pointer items-center gap-1.5 py-1 pl-5 pr-2 text-xs outline-none hover:bg-black/5 dark:hover:bg-white/10 focus-visible:ring-2 focus-visible:ring-[var(--km-accent)] ${secondLine ? "min-h-[42px]" : "h-[30px]"} ${p.open ? "bg-[var(--km-accent-soft)]" : ""}`}
    >
      {p.open && <span className="absolute left-0 top-1 bottom-1 w-[3px] rounded-r bg-[var(--km-accent)]" aria-hidden="true" />}
      <Icon size={13} className="shrink-0 text-[var(--km-text-muted)]" aria-hidden="true" data-kind={fileKind(d)} />
      {/* The tooltip quotes the lawyer's titles: it sits on the text it describes, marked as theirs. */}
      <span className="flex min-w-0 flex-1 flex-col" title={rowTooltip(d)} data-user-text="">
        <span className="truncate" data-user-text="" data-doc-title="">
          {p.shown.match.inTitle ? <Marked text={d.doc_title} query={p.query} /> : d.doc_title}
        </span>
        {secondLine && (
          <span className="truncate text-[10px] text-[var(--km-text-muted)]" data-user-text="" data-file-line="">
            <Marked text={d.file_name ?? ""} query={p.query} />
          </span>
        )}
      </span>
      <span className="flex shrink-0 items-center gap-1 text-[10px] text-[var(--km-text-muted)] group-hover:hidden group-focus-within:hidden">
        {d.low_confidence_pending_count > 0 ? (
          <span className="rounded-full bg-[#fbbf24] px-1 font-semibold text-[#451a03]">{d.low_confidence_pending_count}</span>
        ) : d.pending_count > 0 ? (
          <span className="h-1.5 w-1.5 rounded-full bg-amber-500" aria-label={tr("有待核对项", "Has pending items", "要確認項目あり")} role="img" />
        ) : null}
        <span className="tabular-nums">{d.page_count}p</span>
      </span>
      <span className="hidden shrink-0 items-center gap-0.5 group-hover:flex group-focus-within:flex">
        {action(tr("重命名 / 修改文书类别", "Rename / Change Type", "名前・種類の変更"), Pencil, p.onEdit, "edit")}
        {action(tr("重新解析此证据文件", "Re-transcribe this file", "このファイルを再解析"), RefreshCw, p.onRetranscribe, "retranscribe")}
        {action(tr("从本案移除此文书", "Remove from case", "この案件から削除"), Trash2, p.onRemove, "remove")}
      </span>
    </div>
  );
}
