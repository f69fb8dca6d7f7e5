// The organise view: the filing proposal of the active case (every document
// placed into a numbered folder), with folder overrides, title edits and the
// latest of several versions, exported into standard folders on disk; the
// smart split and merge and the semantic organisation panels above the list;
// and the original page of the focused document on the right. The view holds
// only interface state: every change goes through a command, and held
// proposals, overrides and choices survive a failed one.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { ChevronLeft, ChevronRight, ExternalLink, FolderTree, Loader2, Pencil, RotateCw, Settings2, X, ZoomIn, ZoomOut } from "lucide-react";
import { openDialog } from "../backend/host";
import { bus, EVENT_DATA_MUTATED, EVENT_PREVIEW_EVIDENCE } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import { Markdown } from "../shared/Markdown";
import { fileManagerName } from "../shared/platform";
import { prefs } from "../shared/prefs";
import { computeReadiness } from "../shared/readiness";
import type { CaseSummary, DocumentPage, DocumentSummary, FilingProposal, FolderExportResult, JsonValue, SettingsView } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { failureText } from "../shared/ui/ErrorBox";
import { IconButton } from "../shared/ui/IconButton";
import { modalOpen } from "../shared/ui/keys";
import { useDismiss } from "../shared/ui/useDismiss";
import { partySideLabels } from "../shared/vocab/legal";
import { useImportQueue } from "../import/useImportQueue";
import type { ImportQueue } from "../import/queue";
import { CurrentKey, fallbackBlocks, isNativeMode, pageNeighbours, rotateClockwise } from "../reader/reader";
import { OverscrollPill, PageSheet } from "../reader/PageSheet";
import { isTypingTarget, releaseStrayFocus, stepZoom, toggleZoom } from "../reader/viewer";
import { useAnchoredZoom, usePageFlipGesture, usePanDrag } from "../reader/viewerHooks";
import { FolderAuditPanel } from "./FolderAuditPanel";
import {
  deriveTemplate, effectiveFolders, exportTarget, FOLDER_SUFFIX, folderCards, sentSide, sideOptions, toggleSelection, versionDocs,
  type OutputMode, type VersionChoice,
} from "./logic";
import type { PreviewFocus } from "./logic";
import { SemanticPanel, SplitPanel, useOrganizePanels } from "./OrganizePanels";

export interface OrganizeViewProps {
  caseId: string | null;
  activeCase: CaseSummary | null;
  documents: readonly DocumentSummary[];
  settings: SettingsView | null;
  queue: ImportQueue;
}

const btn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2.5 py-1 text-xs hover:bg-[var(--km-hover)] disabled:opacity-50";
const primary = "inline-flex items-center gap-1 rounded-md bg-indigo-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-indigo-700 disabled:opacity-50";

export function OrganizeView(props: OrganizeViewProps) {
  const { tr } = useLanguage();
  if (!props.caseId || !props.activeCase) {
    return <p className="p-6 text-sm text-[var(--km-text-secondary)]">{tr("请先在顶部选择一个案件", "Select a case dossier at the top first", "先に上部で案件を選択してください")}</p>;
  }
  // Keyed by case: another case starts from its own template, side and folder, with nothing held.
  return <OrganizeCase key={props.caseId} {...props} caseId={props.caseId} activeCase={props.activeCase} />;
}

function OrganizeCase({ caseId, activeCase, documents, settings, queue }: OrganizeViewProps & { caseId: string; activeCase: CaseSummary }) {
  const { tr, lang } = useLanguage();
  const { lastIncrementalResult } = useImportQueue(queue);
  const [splitPct, setSplitPctState] = useState(() => prefs.organizeSplitPct());
  const [template, setTemplate] = useState(() => deriveTemplate(activeCase));
  const [folderLang, setFolderLang] = useState(lang);
  const [langPicked, setLangPicked] = useState(false);
  const [side, setSide] = useState(() => activeCase.client_side || "na");
  const [minimal, setMinimal] = useState(false);
  const [includeSource, setIncludeSource] = useState(true);
  const [outputMode, setOutputMode] = useState<OutputMode>("subdir");
  const [proposal, setProposal] = useState<FilingProposal | null>(null);
  const [loading, setLoading] = useState(false);
  const [overrides, setOverrides] = useState<Record<string, string>>({});
  const [choices, setChoices] = useState<Record<string, VersionChoice>>({});
  const [exportResult, setExportResult] = useState<FolderExportResult | null>(null);
  const [exporting, setExporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [filingDir, setFilingDir] = useState<string | null>(activeCase.filing_dir);
  const [auditFolder, setAuditFolder] = useState<string | null>(activeCase.filing_dir);
  const [auditOpen, setAuditOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [titleEdit, setTitleEdit] = useState<{ docId: string; text: string; saving: boolean } | null>(null);
  const [mergeMode, setMergeMode] = useState(false);
  const [selection, setSelection] = useState<string[]>([]);
  const [focus, setFocus] = useState<PreviewFocus>({ docId: null, page: 1 });
  const listTop = useRef<HTMLDivElement>(null);
  const menuWrap = useRef<HTMLDivElement>(null);
  const view = useRef<HTMLDivElement>(null);
  const proposalKey = useRef(new CurrentKey());
  useDismiss(menuOpen, menuWrap, useCallback(() => setMenuOpen(false), []));

  // The folder language follows the interface language until the lawyer picks one.
  useEffect(() => {
    if (!langPicked) setFolderLang(lang);
  }, [lang, langPicked]);

  // The same case updated: its filing folder, and its side and template when it names them.
  const seen = useRef(activeCase);
  useEffect(() => {
    const before = seen.current;
    seen.current = activeCase;
    if (before === activeCase) return;
    setFilingDir(activeCase.filing_dir);
    if (activeCase.client_side) setSide(activeCase.client_side);
    if (activeCase.filing_profile) setTemplate(activeCase.filing_profile);
  }, [activeCase]);

  const profiles = proposal?.profiles ?? [];
  const sides = useMemo(() => sideOptions(template, profiles, lang), [template, profiles, lang]);
  const readiness = computeReadiness(activeCase, settings, "llm", lang);

  const loadProposal = useCallback((): Promise<void> => {
    const key = proposalKey.current;
    key.set(caseId, template, folderLang, side, minimal, Math.random());
    setLoading(true);
    setError(null);
    return key.follow(
      backend.proposeCaseFiling({ case_id: caseId, profile: template, lang: folderLang, side, minimal }),
      (p) => {
        setProposal(p);
        setOverrides({});
        setChoices({});
        setLoading(false);
      },
      (e) => {
        setError(failureText(e));
        setLoading(false);
      },
    );
  }, [caseId, template, folderLang, side, minimal]);

  useEffect(() => {
    void loadProposal();
  }, [loadProposal, lastIncrementalResult]);

  const scrollTop = () => listTop.current?.scrollIntoView?.({ behavior: "smooth", block: "start" });
  const focusDoc = useCallback((docId: string, page?: number) => {
    const d = documents.find((x) => x.doc_id === docId);
    setFocus({ docId, page: page ?? d?.page_start ?? 1 });
  }, [documents]);

  // The focused document stays while listed, else the first document is focused.
  useEffect(() => {
    setFocus((f) => {
      if (f.docId && documents.some((d) => d.doc_id === f.docId)) return f;
      const first = documents[0];
      return first ? { docId: first.doc_id, page: first.page_start ?? 1 } : { docId: null, page: 1 };
    });
  }, [documents]);

  const panels = useOrganizePanels({
    caseId, documents, readiness, template, folderLang, side: sentSide(side, sides), minimal, includeSource, outputMode, caseName: activeCase.name,
    sourceDir: activeCase.source_dir, setError, focusDoc, reloadProposal: loadProposal,
    showExport: (r) => {
      setExportResult(r);
      scrollTop();
    },
    mergeSelection: selection,
    endMerge: () => {
      setMergeMode(false);
      setSelection([]);
    },
  });

  const titles = useMemo(() => new Map((proposal?.items ?? []).map((i) => [i.doc_id, i.doc_title])), [proposal]);
  const fileNames = useMemo(() => new Map(documents.map((d) => [d.doc_id, d.file_name])), [documents]);
  const effective = useMemo(
    () => effectiveFolders(proposal?.items ?? [], proposal?.version_groups ?? [], choices, overrides),
    [proposal, choices, overrides],
  );
  const cards = useMemo(() => (proposal ? folderCards(proposal.folders, proposal.items, effective) : []), [proposal, effective]);

  // `record`: the export's folder becomes the case's filing folder, so the
  // main button then syncs it and the incremental scan files into it. Only a
  // case without one records it; an export to another place leaves it alone.
  const runExport = (target: string, record = false) => {
    setExportResult(null);
    setError(null);
    setExporting(true);
    backend
      .exportCaseFolders({
        case_id: caseId, target_dir: target, profile: template, lang: folderLang, side: sentSide(side, sides), minimal, include_source: includeSource,
        overrides: { folder_overrides: overrides, version_resolutions: choices as unknown as JsonValue },
      })
      .then((r) => {
        setExportResult(r);
        if (r.status !== "ok") return;
        setAuditFolder(r.target_dir);
        scrollTop();
        if (!record) return void bus.emit(EVENT_DATA_MUTATED, { caseId });
        return backend
          .setCaseFilingDir(caseId, r.target_dir)
          .then((c) => setFilingDir(c.filing_dir))
          .catch((e) => setError(failureText(e)))
          .finally(() => bus.emit(EVENT_DATA_MUTATED, { caseId }));
      })
      .catch((e) => setError(failureText(e)))
      .finally(() => setExporting(false));
  };
  const chooseAndExport = async (record: boolean) => {
    const chosen = await openDialog({
      directory: true, multiple: false, defaultPath: activeCase.source_dir ?? undefined,
      title: tr("选择生成标准案卷文件夹 (00–13) 的保存位置", "Choose destination for standard dossier folders (00–13)", "標準記録フォルダ (00–13) の保存先を選択"),
    }).catch(() => null);
    if (typeof chosen !== "string") return;
    runExport(exportTarget(chosen, outputMode, activeCase.name, FOLDER_SUFFIX), record);
  };
  const mainAction = () => {
    if (filingDir) runExport(filingDir);
    else void chooseAndExport(true);
  };

  const saveTitle = () => {
    if (!titleEdit) return;
    const t = titleEdit.text.trim();
    if (t === "") {
      setTitleEdit(null);
      return;
    }
    const item = proposal?.items.find((i) => i.doc_id === titleEdit.docId);
    setTitleEdit({ ...titleEdit, saving: true });
    backend
      .updateDocument(titleEdit.docId, t, item?.doc_type || "other")
      .then(() => {
        setProposal((p) => (p ? { ...p, items: p.items.map((i) => (i.doc_id === titleEdit.docId ? { ...i, doc_title: t } : i)) } : p));
        setTitleEdit(null);
      })
      .catch((e) => {
        setError(failureText(e));
        setTitleEdit((x) => (x ? { ...x, saving: false } : x));
      });
  };

  // Divider drag: the left pane's width in per cent, 28..72, stored as typed.
  const setSplitPct = (v: number) => {
    const c = Math.min(72, Math.max(28, v));
    setSplitPctState(c);
    prefs.setOrganizeSplitPct(c);
  };
  const startDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    const box = view.current?.getBoundingClientRect();
    if (!box) return;
    const move = (ev: MouseEvent) => setSplitPct(((ev.clientX - box.left) / box.width) * 100);
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      document.body.style.userSelect = "";
      document.body.style.cursor = "";
    };
    document.body.style.userSelect = "none";
    document.body.style.cursor = "col-resize";
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const multi = documents.filter((d) => d.page_count >= 3).length;
  const partyLabel = (id: string) => partySideLabels(lang).find((p) => p.id === id)?.label ?? "";
  const fm = fileManagerName();
  const folderOptions = proposal?.folders ?? [];
  const canExport = !exporting && !loading && proposal !== null && documents.length > 0;

  return (
    <div ref={view} className="flex h-full min-h-0 gap-0 text-sm" id="km-organize" data-loading={loading ? "1" : "0"}>
      <div className="flex min-h-0 flex-col gap-2 overflow-auto pr-3" style={{ width: `${splitPct}%` }}>
        <div ref={listTop} />
        <header className="flex flex-wrap items-baseline gap-2">
          <h2 className="text-base font-semibold">{tr("案卷整理与归档", "Dossier Organizer & Filing", "記録の整理と編綴")}</h2>
          <span className="text-xs text-[var(--km-text-secondary)]" id="km-organize-counts">
            {tr(`${documents.length} 份`, `${documents.length} docs`, `${documents.length} 件`)}
            {multi > 0 && tr(` · ${multi} 份多页卷`, ` · ${multi} multi-page`, ` · 複数ページ ${multi} 件`)}
            {panels.catalogs.length > 0 && tr(" · 含证据目录", " · index detected", " · 証拠目録あり")}
          </span>
          {filingDir && (
            <span className="flex min-w-0 items-center gap-1 text-xs">
              <code className="max-w-[260px] truncate" title={filingDir} data-user-text="">{filingDir}</code>
              <button type="button" className="underline" onClick={() => void backend.revealInFinder(filingDir).catch((e) => setError(failureText(e)))}>{tr("打开", "Open", "開く")}</button>
            </span>
          )}
        </header>

        <div className="flex flex-wrap items-center gap-2">
          {mergeMode ? (
            <>
              <button type="button" className={primary} disabled={selection.length < 2 || panels.splitting} onClick={() => void panels.merge()} id="km-organize-merge">
                {tr("合并", "Merge", "統合")} ({selection.length})
              </button>
              <button type="button" className={btn} onClick={() => { setMergeMode(false); setSelection([]); }}>{tr("取消", "Cancel", "キャンセル")}</button>
            </>
          ) : (
            <>
              <button type="button" className={btn} disabled={documents.length === 0 || panels.splitting || panels.applying} onClick={() => void panels.smartSplit(null)} id="km-organize-smart-split"
                title={tr("自动识别合订卷与散页，结合证据目录与智能语义拆分为独立文书", "Auto-detect combined PDF bundles & evidence schedules to split into standalone documents", "合本と散在ページを自動で見分け、証拠目録と意味解析で独立した文書に分割")}>
                {panels.splitting && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
                {panels.splitting ? tr("拆包中…", "Splitting…", "分割中…") : tr("智能拆包", "Smart Split", "スマート分割")}
              </button>
              <button type="button" className={btn} disabled={documents.length === 0 || panels.proposing || panels.applyingPlan} onClick={panels.semanticButton} id="km-organize-semantic"
                title={tr("深度读懂每份文件实质内容：乱名规范重命名、草稿/盖章件同源识别、证明逻辑编组与一句话自定义归档", "Understand file content semantically: smart rename, draft-vs-signed pairing, logical clustering & custom prompt filing", "各ファイルの内容を読み取り、名前の正規化・草稿と押印版の対応付け・立証の論理でのグループ化・一文での独自編綴を行います")}>
                {panels.proposing && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
                {panels.proposing ? tr("读卷理解中…", "Understanding…", "読解中…") : tr("语义整理", "Semantic Organize", "意味で整理")}
              </button>
            </>
          )}
          <button type="button" className={primary} disabled={!canExport} onClick={mainAction} id="km-organize-export">
            {exporting ? <Loader2 size={14} className="animate-spin" aria-hidden="true" /> : <FolderTree size={14} aria-hidden="true" />}
            {exporting ? tr("生成中…", "Generating…", "作成中…") : filingDir ? tr("同步标准夹", "Sync Folders", "標準フォルダを同期") : tr("生成标准夹", "Generate Folders", "標準フォルダを作成")}
          </button>
          <div className="relative" ref={menuWrap}>
            <IconButton icon={Settings2} iconSize={16} className={btn} id="km-organize-options"
              label={tr("归档模板、多语言、散页手动合并与目录体检", "Filing templates, folder language, manual merge & read-only audit", "編綴テンプレート・フォルダ言語・散在ページの手動統合・フォルダ点検")}
              aria-haspopup="dialog" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)} />
            {menuOpen && (
              <div className="absolute right-0 z-40 mt-1 flex w-[340px] flex-col gap-2 rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] p-3 text-xs shadow" id="km-organize-menu" role="group"
                aria-label={tr("整理与归档高级选项", "Advanced Filing Options", "整理と編綴の詳細設定")}>
                <div className="font-semibold">{tr("整理与归档高级选项", "Advanced Filing Options", "整理と編綴の詳細設定")}</div>
                <label className="flex items-center gap-2">
                  <span className="w-24 shrink-0">{tr("归档模板", "Template", "テンプレート")}</span>
                  <select className="min-w-0 flex-1 rounded border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-1 py-0.5" value={template} onChange={(e) => setTemplate(e.target.value)} id="km-organize-template">
                    {!profiles.some((p) => p.id === template) && <option value={template}>{template}</option>}
                    {profiles.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
                  </select>
                </label>
                {sides.length > 0 && (
                  <label className="flex items-center gap-2">
                    <span className="w-24 shrink-0">{tr("我方立场", "Client Side", "当方の立場")}</span>
                    <select className="min-w-0 flex-1 rounded border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-1 py-0.5" value={side} onChange={(e) => setSide(e.target.value)}>
                      {!sides.some((s) => s.id === side) && <option value={side}>{side}</option>}
                      {sides.map((s) => <option key={s.id} value={s.id}>{s.label}</option>)}
                    </select>
                  </label>
                )}
                <div className="flex items-center gap-2">
                  <span className="w-24 shrink-0">{tr("目录语言", "Folder Lang", "フォルダ言語")}</span>
                  {([["zh", "中文"], ["en", "EN"], ["ja", "日本語"]] as const).map(([id, label]) => (
                    <button key={id} type="button" aria-pressed={folderLang === id} className={`${btn} ${folderLang === id ? "border-indigo-500 bg-indigo-50 dark:bg-indigo-950/40" : ""}`}
                      onClick={() => { setFolderLang(id); setLangPicked(true); }}>{label}</button>
                  ))}
                </div>
                <div className="flex flex-col gap-1">
                  <span>{tr("建档方式", "Output Mode", "作成方法")}</span>
                  {([["subdir", tr("新建标准子目录（推荐）", "Create Subfolder (Recommended)", "標準サブフォルダを新規作成（推奨）")], ["in_place", tr("直接在所选目录内建档", "In-Place Inside Selected Folder", "選択したフォルダ内に直接作成")]] as const).map(([id, label]) => (
                    <label key={id} className="flex items-center gap-2">
                      <input type="radio" name="km-output-mode" checked={outputMode === id} onChange={() => setOutputMode(id)} />
                      {label}
                    </label>
                  ))}
                </div>
                <label className="flex items-center gap-2"><input type="checkbox" checked={includeSource} onChange={(e) => setIncludeSource(e.target.checked)} />{tr("同步导出原件及拆分后的子 PDF", "Include original & split sub-PDFs", "原本と分割後の PDF も書き出す")}</label>
                <label className="flex items-center gap-2"><input type="checkbox" checked={minimal} onChange={(e) => setMinimal(e.target.checked)} />{tr("精简模式（仅生成 9 个核心文件夹）", "Minimal mode (9 core folders only)", "簡易モード（主要 9 フォルダのみ）")}</label>
                <div className="flex flex-col items-start gap-1 border-t border-[var(--km-border)] pt-2">
                  <button type="button" className="hover:underline" onClick={() => { setMergeMode(true); setSelection([]); setMenuOpen(false); }} id="km-organize-merge-mode">{tr("手动勾选多份散页合并…", "Select scattered docs to merge…", "散在する文書を選んで統合…")}</button>
                  {filingDir && <button type="button" className="hover:underline" onClick={() => { setMenuOpen(false); void chooseAndExport(false); }}>{tr("另选其他位置生成标准文件夹…", "Export folders to another location…", "別の場所に標準フォルダを作成…")}</button>}
                  <button type="button" className="hover:underline" onClick={() => { setMenuOpen(false); setAuditOpen(true); }} id="km-organize-audit-open">{tr("案卷目录只读体检…", "Read-Only Folder Hygiene Audit…", "記録フォルダの読み取り専用点検…")}</button>
                </div>
              </div>
            )}
          </div>
        </div>

        {error !== null && (
          <div className="flex items-start gap-2 rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-xs text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200" role="alert" id="km-organize-error">
            <span className="min-w-0 flex-1 break-all">{error}</span>
            <IconButton icon={X} iconSize={14} label={tr("关闭", "Dismiss", "閉じる")} onClick={() => setError(null)} />
          </div>
        )}
        {panels.banners}
        {exportResult && (
          <div className={`flex items-start gap-2 rounded-md border px-3 py-2 text-xs ${exportResult.status === "ok" ? "border-emerald-300 bg-emerald-50 text-emerald-900 dark:bg-emerald-950/40 dark:text-emerald-200" : "border-amber-300 bg-amber-50 text-amber-900 dark:bg-amber-950/40 dark:text-amber-200"}`} id="km-organize-export-result" data-status={exportResult.status}>
            <div className="min-w-0 flex-1">
              {exportResult.status === "ok" ? (
                <>
                  <div className="font-semibold">{(() => {
                    const dirs = exportResult.created_dirs.length;
                    const n = exportResult.exported_docs;
                    return tr(`标准文件夹创建成功（共 ${dirs} 个目录，已归入 ${n} 份文书）`, `Standard folders created (${dirs} folders, ${n} docs filed)`, `標準フォルダを作成しました（フォルダ ${dirs} 個、文書 ${n} 件を編綴）`);
                  })()}</div>
                  {(exportResult.conflicts?.length ?? 0) > 0 && (() => {
                    const k = exportResult.conflicts!.length;
                    return <div id="km-organize-export-kept">{tr(`另有 ${k} 个文件不是本软件所写或已被改动，为保护原文件未覆盖`, `${k} files not written by this app or changed since were kept, not overwritten`, `本ソフトが書いていないか変更された ${k} 件のファイルは、元のファイルを守るため上書きしていません`)}</div>;
                  })()}
                  <div className="mt-1 flex items-center gap-2">
                    <code className="break-all" data-user-text="" id="km-organize-export-target">{exportResult.target_dir}</code>
                    <button type="button" className={btn} onClick={() => void backend.revealInFinder(exportResult.target_dir).catch((e) => setError(failureText(e)))}>{tr(`在${fm[0]}中打开`, `Show in ${fm[1]}`, `${fm[2]}で開く`)}</button>
                  </div>
                </>
              ) : (
                <div>{tr("目标目录已有不同命名规则的编号文件夹，为保护原文件未覆盖。", "Target directory already has numbered folders with a different naming scheme; untouched to protect existing files.", "保存先には命名規則の異なる番号付きフォルダが既にあるため、元のファイルを守るために上書きしていません。")}</div>
              )}
            </div>
            <IconButton icon={X} iconSize={14} label={tr("关闭", "Dismiss", "閉じる")} onClick={() => setExportResult(null)} />
          </div>
        )}

        <SplitPanel panels={panels} focus={focus} />
        <SemanticPanel panels={panels} focus={focus} />

        {proposal && proposal.version_groups.length > 0 && (
          <div className="rounded-md border border-[var(--km-border)] p-2 text-xs" id="km-organize-versions">
            <div className="mb-1 font-medium">{tr("检测到同名文书多版本（点击指定最新版）：", "Multiple versions detected (click to mark latest):", "同名文書の複数版を検出（クリックで最新版を指定）：")}</div>
            {proposal.version_groups.map((g) => {
              const latest = choices[g.group_id]?.latest_doc_id || g.latest_doc_id;
              return (
                <div key={g.group_id} className="flex flex-wrap items-center gap-1 py-0.5">
                  <span className="text-[var(--km-text-secondary)]" data-user-text="">{g.label}</span>
                  {versionDocs(g, titles, fileNames).map((d) => (
                    <button key={d.doc_id} type="button" className={`${btn} ${d.doc_id === latest ? "border-emerald-500 bg-emerald-50 dark:bg-emerald-950/40" : ""}`}
                      onClick={() => { focusDoc(d.doc_id); setChoices((c) => ({ ...c, [g.group_id]: { choice: "latest", latest_doc_id: d.doc_id } })); }}>
                      <span data-user-text="">{d.doc_title}</span>
                      {d.detail && <span className="ml-1 rounded bg-[var(--km-hover)] px-1 text-[10px] text-[var(--km-text-secondary)]" data-user-text="">{d.detail}</span>}
                      {d.doc_id === latest && tr("（最新）", " (Latest)", "（最新）")}
                    </button>
                  ))}
                </div>
              );
            })}
          </div>
        )}

        {loading && !proposal ? (
          <div className="flex items-center gap-2 p-4 text-xs text-[var(--km-text-secondary)]"><Loader2 size={14} className="animate-spin" aria-hidden="true" />{tr("正在自动归类本案文书…", "Classifying dossier documents…", "本件の文書を自動分類中…")}</div>
        ) : documents.length === 0 ? (
          <p className="p-4 text-xs text-[var(--km-text-secondary)]">{tr("本案暂无文书，请先通过右上角「增量扫描」或「拖入新件」添加案卷材料。", "No documents in this case yet: add files with Incremental Scan or Drop Files at the top right.", "本件にはまだ文書がありません。右上の「増分スキャン」または「ファイルをドロップ」で資料を追加してください。")}</p>
        ) : proposal ? (
          <div className="flex flex-col gap-2" id="km-organize-list">
            <p className="text-[11px] text-[var(--km-text-secondary)]">{tr("原目录原始文件名 100% 保持不动（保护证据原始留痕、杜绝文件占用冲突）；生成标准夹时，导出的分类副本会自动按下方规范文书标题重命名（01 目录同步留存原文件名底稿），点击文书右侧铅笔图标可微调导出名称。", "Raw source filenames remain 100% untouched; exported copies in folders 02–13 are automatically renamed to the normalized titles below (while folder 01 preserves raw filenames). Click the pencil icon to fine-tune any title.", "元フォルダのファイル名は一切変更しません（証拠の原状を守り、ファイルの使用中の衝突を防ぎます）。標準フォルダ作成時、書き出す分類コピーは下の正規化された文書名に自動で改名されます（01 フォルダには元のファイル名で保存）。鉛筆アイコンで書き出し名を調整できます。")}</p>
            {cards.map(({ folder, items }) => (
              <section key={folder.key} className="rounded-md border border-[var(--km-border)]" data-folder={folder.key}>
                <h3 className="flex items-center justify-between border-b border-[var(--km-border)] bg-[var(--km-hover)] px-2 py-1 text-xs font-semibold">
                  <span>{folder.display}</span>
                  <span className="font-normal text-[var(--km-text-secondary)]">{tr(`${items.length} 份`, `${items.length}`, `${items.length} 件`)}</span>
                </h3>
                {items.map((it) => {
                  const focused = focus.docId === it.doc_id;
                  const editing = titleEdit?.docId === it.doc_id;
                  return (
                    <div key={it.doc_id} className={`flex flex-col gap-0.5 border-b border-[var(--km-border)] px-2 py-1 text-xs last:border-b-0 ${focused ? "bg-indigo-50 dark:bg-indigo-950/30" : ""}`} data-doc={it.doc_id} onClick={() => focusDoc(it.doc_id)}>
                      <div className="flex items-center gap-2">
                        {mergeMode && (
                          <input type="checkbox" checked={selection.includes(it.doc_id)} onClick={(e) => e.stopPropagation()} onChange={() => setSelection((s) => toggleSelection(s, it.doc_id))}
                            aria-label={tr("选择合并", "Select to merge", "統合に選択")} />
                        )}
                        {editing ? (
                          <form className="flex min-w-0 flex-1 items-center gap-1" onClick={(e) => e.stopPropagation()} onSubmit={(e) => { e.preventDefault(); saveTitle(); }}>
                            <input className="min-w-0 flex-1 rounded border border-[var(--km-border-strong)] bg-transparent px-1" autoFocus value={titleEdit.text}
                              onChange={(e) => setTitleEdit({ ...titleEdit, text: e.target.value })} onKeyDown={(e) => e.key === "Escape" && setTitleEdit(null)}
                              aria-label={tr("文书标题", "Document title", "文書名")} />
                            <button type="submit" className={btn} disabled={titleEdit.saving}>{tr("保存名称", "Save title", "名前を保存")}</button>
                            <button type="button" className={btn} onClick={() => setTitleEdit(null)}>{tr("取消", "Cancel", "キャンセル")}</button>
                          </form>
                        ) : (
                          <span className={`min-w-0 flex-1 truncate ${focused ? "font-semibold" : ""}`} data-user-text="">{it.doc_title}</span>
                        )}
                        <span className="shrink-0 text-[var(--km-text-secondary)]">{it.page_count}p</span>
                        {it.submitting_party && <span className="hidden shrink-0 rounded bg-[var(--km-hover)] px-1 xl:inline">{partyLabel(it.submitting_party)}</span>}
                        {it.semantic_group && <span className="hidden shrink-0 rounded bg-violet-100 px-1 text-violet-800 xl:inline dark:bg-violet-950 dark:text-violet-200" data-user-text="">{it.semantic_group}</span>}
                        {!mergeMode && !editing && (
                          <IconButton icon={Pencil} iconSize={13} label={tr("微调文书标题与导出副本文件名（不改动原目录原文件名）", "Edit document title & exported copy filename (leaves raw file untouched)", "文書名と書き出しコピーのファイル名を調整（元のファイル名は変更しません）")}
                            onClick={(e) => { e.stopPropagation(); setTitleEdit({ docId: it.doc_id, text: it.doc_title, saving: false }); }} />
                        )}
                        {!mergeMode && it.page_count >= 4 && !it.is_split_subset && (
                          <button type="button" className={btn} disabled={panels.splitting || panels.applying} onClick={(e) => { e.stopPropagation(); void panels.smartSplit(it.doc_id); }}
                            title={tr("单独将此多页文档拆分为多份独立证据", "Split this multi-page PDF into standalone documents", "この複数ページ文書を独立した証拠に分割")} data-split={it.doc_id}>
                            {tr("拆分", "Split", "分割")}
                          </button>
                        )}
                        <select className={`max-w-[140px] shrink-0 rounded border px-1 py-0.5 ${overrides[it.doc_id] !== undefined ? "border-indigo-500 bg-indigo-50 dark:bg-indigo-950/40" : "border-[var(--km-border-strong)] bg-[var(--km-surface)]"}`}
                          value={effective.get(it.doc_id) ?? ""} aria-label={tr("归入文件夹", "Folder", "フォルダ")} onClick={(e) => e.stopPropagation()}
                          onChange={(e) => { const v = e.target.value; setOverrides((o) => ({ ...o, [it.doc_id]: v })); e.currentTarget.blur(); }}>
                          {folderOptions.map((f) => <option key={f.key} value={f.key}>{f.display}</option>)}
                        </select>
                      </div>
                      {(it.semantic_diff_note || it.semantic_summary) && (
                        <div className="truncate text-[11px] text-[var(--km-text-secondary)]" title={it.semantic_summary}>
                          {it.semantic_diff_note && <span className="text-amber-700">⚠ <span data-user-text="">{it.semantic_diff_note}</span> </span>}
                          <span data-user-text="">{it.semantic_summary}</span>
                        </div>
                      )}
                    </div>
                  );
                })}
              </section>
            ))}
          </div>
        ) : (
          <button type="button" className={btn} onClick={() => void loadProposal()}>{tr("重新加载归档目录", "Reload Filing Folders", "編綴フォルダを再読み込み")}</button>
        )}
      </div>

      <div role="separator" aria-orientation="vertical" className="w-1.5 shrink-0 cursor-col-resize rounded bg-[var(--km-border)] hover:bg-indigo-400" onMouseDown={startDrag} onDoubleClick={() => setSplitPct(50)}
        title={tr("左右拖拽调整整理列表与原件宽度（双击恢复 50% : 50%）", "Drag to resize organizer & original scan panes (double-click for 50/50)", "左右にドラッグして一覧と原本の幅を調整（ダブルクリックで 50% : 50%）")} />

      <OrganizePreview caseId={caseId} focus={focus} setFocus={setFocus} hasDocuments={documents.length > 0} />

      {auditOpen && (
        <Dialog title={tr("案卷目录只读体检", "Read-Only Folder Hygiene Audit", "記録フォルダの読み取り専用点検")} onClose={() => setAuditOpen(false)} widthClassName="w-[760px] max-w-full"
          footer={<button type="button" className={btn} id="km-audit-close" onClick={() => setAuditOpen(false)}>{tr("关闭", "Close", "閉じる")}</button>}>
          <FolderAuditPanel folder={auditFolder} />
        </Dialog>
      )}
    </div>
  );
}

/** The original page of the focused document: image or text, zoom, rotation, page turning, pop-out. */
function OrganizePreview({ caseId, focus, setFocus, hasDocuments }: { caseId: string; focus: PreviewFocus; setFocus: (f: PreviewFocus) => void; hasDocuments: boolean }) {
  const { tr } = useLanguage();
  const [page, setPage] = useState<DocumentPage | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const [pageLoading, setPageLoading] = useState(false);
  const [rotation, setRotation] = useState(0);
  const [viewport, setViewport] = useState<HTMLDivElement | null>(null);
  const pane = useRef<HTMLDivElement>(null);
  const key = useRef(new CurrentKey());
  const rebindKey = `${focus.docId}:${focus.page}`;
  const zoom = useAnchoredZoom({ container: viewport, rebindKey });
  const resetZoom = zoom.resetZoom;

  useEffect(() => {
    resetZoom();
    setRotation(0);
    pane.current?.scrollTo?.(0, 0);
    const k = key.current;
    k.set(caseId, focus.docId, focus.page);
    setImage(null);
    if (!focus.docId) {
      setPage(null);
      return;
    }
    setPageLoading(true);
    void k.follow(
      backend.getDocumentPage(caseId, focus.docId, focus.page),
      (p) => {
        setPage(p);
        setPageLoading(false);
        if (p.image_rel_path && !isNativeMode(p)) void k.follow(backend.readPageImageDataUrl(p.image_rel_path), setImage, () => setImage(null));
      },
      () => {
        setPage(null);
        setPageLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [caseId, focus.docId, focus.page]);

  const textPage = page !== null && (isNativeMode(page) || image === null);
  const nb = page ? pageNeighbours(page.seq_page_num, page.page_numbers_in_doc) : { prev: null, next: null };
  const position = page ? Math.max(1, page.page_numbers_in_doc.indexOf(page.seq_page_num) + 1) : 1;
  const count = page ? Math.max(1, page.page_numbers_in_doc.length) : 1;
  const turn = useCallback((to: number | null) => {
    if (to !== null && focus.docId) setFocus({ docId: focus.docId, page: to });
  }, [focus.docId, setFocus]);

  // ← and → turn the page, unless a modal or an editor has the keys.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!focus.docId || e.metaKey || e.ctrlKey || e.altKey || (e.key !== "ArrowLeft" && e.key !== "ArrowRight")) return;
      if (modalOpen() || document.querySelector("[data-km-preview-open]") || isTypingTarget(e.target)) return;
      if (document.activeElement instanceof HTMLSelectElement) document.activeElement.blur();
      e.preventDefault();
      e.stopPropagation();
      turn(e.key === "ArrowLeft" ? nb.prev : nb.next);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [focus.docId, nb.prev, nb.next, turn]);

  // Pulling past the top or bottom edge turns the page; a drag pans; a double click zooms.
  const flip = usePageFlipGesture({ container: viewport, prevPage: nb.prev, nextPage: nb.next, onFlip: (n) => turn(n), enabled: page !== null && !textPage, rebindKey });
  const pan = usePanDrag({ container: viewport, enabled: page !== null && !textPage, flip, onToggleZoom: (c) => zoom.applyZoomWithAnchor(toggleZoom(zoom.zoom, 1.8, 2, false), c) });

  const popOut = () => {
    if (!page) return;
    bus.emit(EVENT_PREVIEW_EVIDENCE, { caseId, refs: [{ doc_id: page.doc_id, doc_title: page.doc_title, page_no: page.seq_page_num, quote: "" }], initialIndex: 0 });
  };

  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col pl-3" id="km-organize-preview" data-doc={focus.docId ?? ""} data-page={page?.seq_page_num ?? ""}>
      <div className="flex flex-wrap items-center gap-1 border-b border-[var(--km-border)] pb-1 text-xs">
        <span className="min-w-0 flex-1 truncate font-medium" data-user-text={page ? "" : undefined}>
          {page ? page.doc_title : hasDocuments ? tr("选择左侧文书预览原件", "Select a document on the left", "左の文書を選ぶと原本を表示") : tr("暂无原件", "No documents", "原本はありません")}
        </span>
        {page && <span className="rounded bg-[var(--km-hover)] px-1">P{page.seq_page_num}</span>}
        <IconButton icon={ChevronLeft} iconSize={14} label={tr("上一页", "Previous page", "前のページ")} disabled={nb.prev === null} onClick={() => turn(nb.prev)} />
        <span>{position}/{count}</span>
        <IconButton icon={ChevronRight} iconSize={14} label={tr("下一页", "Next page", "次のページ")} disabled={nb.next === null} onClick={() => turn(nb.next)} />
        {page && !textPage && (
          <>
            <IconButton icon={ZoomOut} iconSize={14} label={tr("缩小", "Zoom out", "縮小")} onClick={() => zoom.setZoom((z) => stepZoom(z, -1, 0.25))} />
            <button type="button" className="px-1" onClick={() => zoom.setZoom(1)} id="km-organize-zoom">{Math.round(zoom.zoom * 100)}%</button>
            <IconButton icon={ZoomIn} iconSize={14} label={tr("放大", "Zoom in", "拡大")} onClick={() => zoom.setZoom((z) => stepZoom(z, 1, 0.25))} />
            <IconButton icon={RotateCw} iconSize={14} label={tr("顺时针旋转 90°", "Rotate 90°", "時計回りに 90° 回転")} onClick={() => setRotation(rotateClockwise)} />
          </>
        )}
        {page && <button type="button" className={btn} onClick={popOut}><ExternalLink size={12} aria-hidden="true" />{tr("浮动窗", "Pop-out", "別ウィンドウ")}</button>}
      </div>
      <div ref={pane} className="relative min-h-0 flex-1 overflow-auto" onWheel={() => releaseStrayFocus(pane.current)} onMouseDownCapture={() => releaseStrayFocus(pane.current)}>
        {pageLoading && !page ? (
          <p className="p-4 text-xs text-[var(--km-text-secondary)]">{tr("正在加载原件…", "Loading original scan…", "原本を読み込み中…")}</p>
        ) : !page ? (
          <p className="p-4 text-xs text-[var(--km-text-secondary)]">{tr("点击左侧列表中的任意文书，即可在此处查看对应原件", "Click any document on the left to preview its original scan here", "左の一覧の文書をクリックすると、ここに原本が表示されます")}</p>
        ) : textPage ? (
          <div className="p-3 text-sm" data-user-text="">
            {fallbackBlocks(page.blocks).map((b) => <Markdown key={b.block_id} text={b.content_markdown || b.content_text} />)}
          </div>
        ) : (
          <div className="absolute inset-0">
            <PageSheet
              viewport={setViewport} imageUrl={image ?? ""} imagePath={page.image_rel_path} alt={page.doc_title} zoom={zoom.zoom} rotation={rotation}
              offsetY={flip.overscroll?.offsetY ?? 0} cursor={pan.dragging ? "grabbing" : "grab"} handlers={pan.handlers} id="km-organize-scan"
            />
            <OverscrollPill overscroll={flip.overscroll} withProgress />
          </div>
        )}
      </div>
    </div>
  );
}

