// The two proposal panels of the organise view that change the case's
// documents before they are filed: smart split and merge (pages regrouped
// into standalone documents, edited, then applied) and semantic organisation
// (canonical titles and folders, applied to the case or exported). Their
// state lives in `useOrganizePanels`, beside the view's own, and is cleared
// when the case changes (the view is keyed by case).
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, Loader2, X } from "lucide-react";
import { openDialog } from "../backend/host";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { Readiness } from "../shared/readiness";
import type {
  DocumentSummary, FolderExportResult, JsonValue, OrganizeApplyResult, ProposalGroup, SemanticApplyResult, SemanticItem, SemanticPlan,
} from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { IconButton } from "../shared/ui/IconButton";
import { docTypeLabel, docTypeMenuOrder } from "../shared/vocab/evidence";
import { applyGroups, exportTarget, mergeGroup, mergeUp, SEMANTIC_SUFFIX, splitBefore, type OutputMode, type PreviewFocus } from "./logic";

const btn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2.5 py-1 text-xs hover:bg-[var(--km-hover)] disabled:opacity-50";
const primary = "inline-flex items-center gap-1 rounded-md bg-indigo-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-indigo-700 disabled:opacity-50";

export interface PanelInputs {
  caseId: string;
  documents: readonly DocumentSummary[];
  readiness: Readiness;
  template: string;
  folderLang: string;
  /** The side as commands send it ("na" when the template offers none). */
  side: string;
  minimal: boolean;
  includeSource: boolean;
  outputMode: OutputMode;
  caseName: string;
  sourceDir: string | null;
  setError: (e: string | null) => void;
  focusDoc: (docId: string, page?: number) => void;
  reloadProposal: () => Promise<void>;
  showExport: (r: FolderExportResult) => void;
  mergeSelection: readonly string[];
  endMerge: () => void;
}

export type SemanticRow = SemanticItem & { apply_rename: boolean };

/** Records the page sends as free JSON (the job reads them by key). */
const asJson = (v: unknown) => v as JsonValue;

const PRESETS: { label: readonly [string, string, string]; prompt: readonly [string, string, string] }[] = [
  {
    label: ["乱名图片/扫描件规范重命名+证明编组", "Smart Rename & Proof Grouping", "無意味な名前の画像・スキャンを正規化＋立証グループ化"],
    prompt: ["将所有无意义文件名规范重命名为「YYYYMMDD_文种_主体与核心事项」，按证明逻辑分组排序，并将同源草稿归入底稿目录", "Rename opaque files to YYYYMMDD_Type_Parties_Subject, cluster by proof logic, and separate editable drafts from signed scans", "意味のないファイル名を「YYYYMMDD_文書種別_主体と要点」に正規化し、立証の論理でグループ化・並べ替え、同じ元の草稿は草稿フォルダに分けてください"],
  },
  {
    label: ["按核心争议焦点新建专题目录", "Custom Folders by Dispute Issues", "主要な争点ごとにテーマフォルダを作成"],
    prompt: ["根据本案实质内容提炼核心争议焦点或交易阶段，新建对应的自定义专题文件夹进行归档与重命名", "Synthesize the core dispute issues or transaction stages and create custom thematic folders to organize all files", "本件の内容から主要な争点または取引の段階をまとめ、対応するテーマフォルダを作成して編綴・改名してください"],
  },
  {
    label: ["文献/教材按章节与主题整理", "Literature / Textbook Chapters", "文献・教材を章とテーマで整理"],
    prompt: ["按学术研究主题或教材知识模块新建专题文件夹，将文件规范重命名为「年份_作者或来源_核心主题」并提炼核心论点", "Create thematic research/chapter folders, rename files as Year_Author_CoreTopic, and summarize key contributions", "研究テーマまたは教材の単元ごとにフォルダを作成し、ファイル名を「年_著者または出典_主題」に正規化して要点をまとめてください"],
  },
];

export function useOrganizePanels(p: PanelInputs) {
  const { tr, lang } = useLanguage();
  const [catalogs, setCatalogs] = useState<string[]>([]);
  const [groups, setGroups] = useState<ProposalGroup[]>([]);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [title, setTitle] = useState("");
  const [organizeResult, setOrganizeResult] = useState<OrganizeApplyResult | null>(null);
  const [splitting, setSplitting] = useState(false);
  const [applying, setApplying] = useState(false);
  const [semanticOpen, setSemanticOpen] = useState(false);
  const [instruction, setInstruction] = useState("");
  const [plan, setPlan] = useState<SemanticPlan | null>(null);
  const [items, setItems] = useState<SemanticRow[]>([]);
  const [semanticResult, setSemanticResult] = useState<SemanticApplyResult | null>(null);
  const [proposing, setProposing] = useState(false);
  const [applyingPlan, setApplyingPlan] = useState(false);
  const [exportingPlan, setExportingPlan] = useState(false);
  const busyRef = useRef({ split: false, propose: false });
  const inputs = useRef(p);
  inputs.current = p;
  const catalogGen = useRef(0);

  // Catalogues: looked for whenever the document list changes; a late answer is dropped.
  useEffect(() => {
    const mine = ++catalogGen.current;
    if (p.documents.length === 0) {
      setCatalogs([]);
      return;
    }
    backend
      .detectDossierCatalogs({ case_id: p.caseId, doc_ids: null })
      .then((r) => mine === catalogGen.current && setCatalogs(r.catalogs.map((c) => c.catalog_id).filter((id) => id !== "")))
      .catch(() => mine === catalogGen.current && setCatalogs([]));
  }, [p.caseId, p.documents]);

  // The plan on screen: a saved one never replaces it, and an answer older
  // than the latest proposal (saved or proposed) is dropped.
  const planGen = useRef(0);
  const heldPlan = useRef<SemanticPlan | null>(null);
  heldPlan.current = plan;

  // A saved plan with custom folders comes back when the case is opened or
  // its document count changes, while no plan is held.
  const docCount = p.documents.length;
  useEffect(() => {
    if (docCount === 0 || heldPlan.current) return;
    let live = true;
    const mine = planGen.current;
    backend
      .getSavedSemanticPlan(p.caseId)
      .then((r) => {
        if (!live || mine !== planGen.current || heldPlan.current || !r.plan || !r.plan.use_custom_folders) return;
        setPlan(r.plan);
        setInstruction(r.plan.instruction ?? "");
        setItems(r.plan.items.map((i) => ({ ...i, apply_rename: i.recommend_rename })));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [p.caseId, docCount]);

  const afterApply = async () => {
    bus.emit(EVENT_DATA_MUTATED, { caseId: p.caseId });
    await inputs.current.reloadProposal();
  };

  const smartSplit = async (docId: string | null) => {
    if (busyRef.current.split) return;
    busyRef.current.split = true;
    setSplitting(true);
    p.setError(null);
    setOrganizeResult(null);
    const mode = p.readiness.ready ? "llm" : "rules";
    const req = {
      case_id: p.caseId, doc_ids: docId ? [docId] : null, thinking: "disabled", use_catalog: catalogs.length > 0,
      catalog_ids: catalogs.length > 0 ? catalogs : null, split_granularity: "document", explicit_party: "",
    };
    try {
      let answer;
      try {
        answer = await backend.proposeDossierOrganization({ ...req, mode });
      } catch (e) {
        if (mode !== "llm") throw e;
        answer = await backend.proposeDossierOrganization({ ...req, mode: "rules" });
      }
      const got = answer.proposals;
      setGroups(got);
      setExpanded(new Set());
      const first = got[0]?.pages[0];
      if (first) p.focusDoc(first.source_doc_id, first.seq_page_num);
      const n = got.length;
      setTitle(docId
        ? tr(`单卷拆分预览（共拆为 ${n} 份文书）`, `Single-bundle split preview (${n} docs)`, `単一記録の分割プレビュー（${n} 件に分割）`)
        : tr(`全案智能拆包与合并预览（共整理为 ${n} 份文书）`, `Smart Split & Merge Preview (${n} docs)`, `全件スマート分割・統合プレビュー（${n} 件に整理）`));
    } catch (e) {
      p.setError(failureText(e));
    } finally {
      busyRef.current.split = false;
      setSplitting(false);
    }
  };

  const merge = async () => {
    const selection = [...p.mergeSelection];
    if (selection.length < 2 || busyRef.current.split) return;
    p.setError(null);
    try {
      const answer = await backend.proposeDossierOrganization({ case_id: p.caseId, doc_ids: selection, mode: "rules" });
      const docs = p.documents.map((d) => ({ doc_id: d.doc_id, doc_title: d.doc_title, doc_type: d.doc_type }));
      const g = mergeGroup(answer.proposals, selection, docs, Date.now());
      if (!g) {
        p.setError(tr("所选文书没有可合并的页面。", "The selected documents have no pages to merge.", "選択した文書に統合できるページがありません。"));
        return;
      }
      setGroups([g]);
      setExpanded(new Set());
      setTitle(tr(`散页合并预览（${selection.length} 合 1）`, `Merge Preview (${selection.length} → 1)`, `散在ページ統合プレビュー（${selection.length} → 1）`));
      p.endMerge();
      p.focusDoc(g.pages[0].source_doc_id, g.pages[0].seq_page_num);
    } catch (e) {
      p.setError(failureText(e));
    }
  };

  const applySplit = async () => {
    if (groups.length === 0 || applying) return;
    setApplying(true);
    p.setError(null);
    try {
      const r = await backend.applyDossierOrganization({ case_id: p.caseId, groups: applyGroups(groups) });
      setOrganizeResult(r);
      setGroups([]);
      await afterApply();
    } catch (e) {
      p.setError(failureText(e));
    } finally {
      setApplying(false);
    }
  };

  const propose = async (prompt?: string) => {
    if (busyRef.current.propose) return;
    busyRef.current.propose = true;
    setProposing(true);
    setSemanticOpen(true);
    p.setError(null);
    setSemanticResult(null);
    const text = (prompt ?? instruction).trim();
    const mine = ++planGen.current;
    try {
      const got = await backend.proposeSemanticOrganization({
        case_id: p.caseId, mode: p.readiness.ready ? "auto" : "rules", instruction: text, profile: p.template, lang: p.folderLang, side: p.side,
        minimal: p.minimal, thinking: "disabled",
      });
      if (mine !== planGen.current) return;
      setPlan(got);
      setItems(got.items.map((i) => ({ ...i, apply_rename: i.recommend_rename })));
      if (got.items[0]) p.focusDoc(got.items[0].doc_id);
    } catch (e) {
      p.setError(failureText(e));
    } finally {
      busyRef.current.propose = false;
      setProposing(false);
    }
  };

  const semanticButton = () => {
    if (!semanticOpen && !plan) void propose();
    else setSemanticOpen((o) => !o);
  };

  const closePlan = () => {
    ++planGen.current;
    setSemanticOpen(false);
    setPlan(null);
    setItems([]);
  };

  const applyPlan = async () => {
    if (!plan || items.length === 0 || applyingPlan) return;
    setApplyingPlan(true);
    p.setError(null);
    try {
      const r = await backend.applySemanticOrganization({
        case_id: p.caseId, items: asJson(items), apply_renames: true, lock_standard_folders: !plan.use_custom_folders, use_custom_folders: plan.use_custom_folders,
      });
      setSemanticResult(r);
      if (!plan.use_custom_folders) closePlan();
      await afterApply();
    } catch (e) {
      p.setError(failureText(e));
    } finally {
      setApplyingPlan(false);
    }
  };

  const exportPlan = async () => {
    if (!plan || exportingPlan || applyingPlan) return;
    const chosen = await openDialog({
      directory: true, multiple: false, defaultPath: p.sourceDir ?? undefined,
      title: tr("选择导出语义整理文件夹的保存位置", "Choose destination for semantic organized folders", "意味で整理したフォルダの保存先を選択"),
    }).catch(() => null);
    if (typeof chosen !== "string") return;
    setExportingPlan(true);
    p.setError(null);
    try {
      const r = await backend.exportSemanticFolders({
        case_id: p.caseId, target_dir: exportTarget(chosen, p.outputMode, p.caseName, SEMANTIC_SUFFIX),
        custom_folders: asJson(plan.use_custom_folders ? plan.custom_folders : plan.folders), items: asJson(items),
        plan_summary: plan.plan_summary, instruction: plan.instruction, include_source: p.includeSource,
      });
      p.showExport(r);
    } catch (e) {
      p.setError(failureText(e));
    } finally {
      setExportingPlan(false);
    }
  };

  const banners: ReactNode = (
    <>
      {organizeResult && (
        <div className="flex items-center gap-2 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-xs text-emerald-900 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-organize-split-result">
          <span className="flex-1">{tr(`已整理为 ${organizeResult.docs_after} 份独立文书，归档列表已自动刷新。`, `Organized into ${organizeResult.docs_after} standalone documents.`, `独立した文書 ${organizeResult.docs_after} 件に整理し、編綴一覧を更新しました。`)}</span>
          <button type="button" className={btn} onClick={() => setOrganizeResult(null)}>{tr("收起", "Dismiss", "閉じる")}</button>
        </div>
      )}
      {semanticResult && (
        <div className="flex items-center gap-2 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-xs text-emerald-900 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-organize-semantic-result">
          <span className="flex-1">{tr(`已完成 ${semanticResult.updated_docs} 份文件的语义画像写入（规范重命名 ${semanticResult.renamed_docs} 份）。`, `Applied semantic profiles to ${semanticResult.updated_docs} files (${semanticResult.renamed_docs} renamed).`, `${semanticResult.updated_docs} 件のファイルに意味情報を書き込みました（正規化した改名 ${semanticResult.renamed_docs} 件）。`)}</span>
          <button type="button" className={btn} onClick={() => setSemanticResult(null)}>{tr("收起", "Dismiss", "閉じる")}</button>
        </div>
      )}
    </>
  );

  return {
    lang, catalogs, groups, setGroups, expanded, setExpanded, title, splitting, applying, smartSplit, merge, applySplit, banners,
    semanticOpen, instruction, setInstruction, plan, items, setItems, proposing, applyingPlan, exportingPlan, propose, semanticButton, closePlan,
    applyPlan, exportPlan, focusDoc: p.focusDoc, hasDocuments: p.documents.length > 0,
  };
}

type Panels = ReturnType<typeof useOrganizePanels>;

export function SplitPanel({ panels: s, focus }: { panels: Panels; focus: PreviewFocus }) {
  const { tr, lang } = useLanguage();
  if (s.groups.length === 0) return null;
  const update = (i: number, patch: Partial<ProposalGroup>) => s.setGroups((gs) => gs.map((g, j) => (j === i ? { ...g, ...patch } : g)));
  const parties: [string, string][] = [
    ["", tr("归属：自动", "Party: Auto", "帰属：自動")],
    ["plaintiff", tr("原告方", "Plaintiff", "原告側")],
    ["defendant", tr("被告方", "Defendant", "被告側")],
    ["third_party", tr("第三人", "Third Party", "第三者")],
  ];
  return (
    <div className="rounded-md border border-indigo-300 p-2 text-xs" id="km-organize-split-panel" data-groups={s.groups.length}>
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-semibold">{s.title}</span>
        <span className="flex-1 text-[var(--km-text-secondary)]">{tr("点击任意行可在右侧对照查看原件扫描页，确认后点击「确认应用」。", "Click any row to inspect its original scan on the right, then click Apply.", "行をクリックすると右側で原本を確認できます。確認後「適用」を押してください。")}</span>
        <button type="button" className={btn} disabled={s.applying} onClick={() => s.setGroups([])}>{tr("放弃", "Discard", "破棄")}</button>
        <button type="button" className={primary} disabled={s.applying} onClick={() => void s.applySplit()} id="km-organize-split-apply">
          {s.applying && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
          {s.applying ? tr("应用中…", "Applying…", "適用中…") : tr("确认应用", "Apply", "適用")}
        </button>
      </div>
      <div className="mt-2 max-h-[360px] overflow-auto">
        {s.groups.map((g, i) => {
          const open = s.expanded.has(g.group_id);
          const first = g.pages[0];
          return (
            <div key={g.group_id} className="border-t border-[var(--km-border)] py-1" data-group={g.group_id}>
              <div className="flex items-center gap-1" onClick={() => first && s.focusDoc(first.source_doc_id, first.seq_page_num)}>
                <IconButton icon={open ? ChevronDown : ChevronRight} iconSize={14} label={open ? tr("收起页面", "Hide pages", "ページを隠す") : tr("展开页面", "Show pages", "ページを表示")}
                  onClick={(e) => { e.stopPropagation(); s.setExpanded((x) => { const n = new Set(x); if (n.has(g.group_id)) n.delete(g.group_id); else n.add(g.group_id); return n; }); }} />
                <span>#{i + 1}</span>
                <input className="min-w-0 flex-1 rounded border border-[var(--km-border-strong)] bg-transparent px-1" value={g.suggested_title} onClick={(e) => e.stopPropagation()}
                  onChange={(e) => update(i, { suggested_title: e.target.value })} aria-label={tr("文书标题", "Document title", "文書名")} />
                <select className="rounded border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-1" value={g.submitting_party} onClick={(e) => e.stopPropagation()}
                  onChange={(e) => update(i, { submitting_party: e.target.value })} aria-label={tr("提交方", "Submitting party", "提出者")}>
                  {parties.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
                </select>
                <select className="rounded border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-1" value={g.suggested_doc_type || "other"} onClick={(e) => e.stopPropagation()}
                  onChange={(e) => update(i, { suggested_doc_type: e.target.value })} aria-label={tr("文书类型", "Document type", "文書種別")}>
                  {docTypeMenuOrder.map((t) => <option key={t} value={t}>{docTypeLabel(t, lang)}</option>)}
                </select>
                <span className="shrink-0">{g.pages.length}p</span>
                {i > 0 && <button type="button" className={btn} onClick={(e) => { e.stopPropagation(); s.setGroups((gs) => mergeUp(gs, i)); }}>{tr("并入上份", "Merge Up", "前と統合")}</button>}
              </div>
              {open && (
                <div className="ml-6 mt-1 flex flex-col">
                  {g.pages.map((pg, k) => (
                    <div key={pg.page_id}>
                      {k > 0 && (
                        <button type="button" className="my-0.5 w-full border-t border-dashed border-indigo-300 text-center text-[10px] text-indigo-600 hover:bg-indigo-50" data-cut={`${g.group_id}:${k}`}
                          onClick={() => s.setGroups((gs) => splitBefore(gs, i, k, Date.now()))}>{tr("在此页前切开", "Split before this page", "このページの前で分割")}</button>
                      )}
                      <button type="button" className={`flex w-full items-center gap-2 rounded px-1 text-left ${focus.docId === pg.source_doc_id && focus.page === pg.seq_page_num ? "bg-indigo-50 dark:bg-indigo-950/40" : ""}`}
                        onClick={() => s.focusDoc(pg.source_doc_id, pg.seq_page_num)}>
                        <span className="shrink-0">P{pg.seq_page_num}</span>
                        <span className="min-w-0 flex-1 truncate" data-user-text="">{pg.excerpt || pg.source_doc_title}</span>
                        <span className="shrink-0 text-indigo-600">{tr("右栏查看 →", "Preview →", "右で表示 →")}</span>
                      </button>
                    </div>
                  ))}
                </div>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function SemanticPanel({ panels: s, focus }: { panels: Panels; focus: PreviewFocus }) {
  const { tr, lang } = useLanguage();
  if (!s.semanticOpen && !s.plan) return null;
  const plan = s.plan;
  const pick = (t: readonly [string, string, string]) => (lang === "en" ? t[1] : lang === "ja" ? t[2] : t[0]);
  const update = (i: number, patch: Partial<(typeof s.items)[number]>) => s.setItems((xs) => xs.map((x, j) => (j === i ? { ...x, ...patch } : x)));
  return (
    <div className="rounded-md border border-violet-300 p-2 text-xs" id="km-organize-semantic-panel">
      <div className="flex items-center gap-2">
        <span className="flex-1 font-semibold">{tr("文件语义理解与智能整理（读懂实质内容 · 规范重命名 · 同源底稿识别 · 按需定制）", "Semantic File Understanding & Smart Organization", "ファイルの意味理解とスマート整理（内容の読解・名前の正規化・同源草稿の識別・個別指定）")}</span>
        <IconButton icon={X} iconSize={14} label={tr("收起面板", "Close panel", "パネルを閉じる")} onClick={s.closePlan} />
      </div>
      <div className="mt-2 flex items-center gap-2">
        <input className="min-w-0 flex-1 rounded border border-[var(--km-border-strong)] bg-transparent px-2 py-1" value={s.instruction} onChange={(e) => s.setInstruction(e.target.value)}
          onKeyDown={(e) => { if (e.key === "Enter" && !e.nativeEvent.isComposing) void s.propose(); }}
          placeholder={tr("可选输入一句话整理要求（如：按本案争议焦点新建目录分组 / 按年份_作者_主题重命名文献）…", "Optional prompt (e.g., Group into custom folders by key dispute issues / Rename as Date_Party_Subject)…", "任意で整理の指示を一文で（例：本件の争点ごとにフォルダを作成／年_著者_主題で文献を改名）…")}
          aria-label={tr("整理要求", "Instruction", "整理の指示")} />
        <button type="button" className={primary} disabled={s.proposing || !s.hasDocuments} onClick={() => void s.propose()} id="km-organize-semantic-propose">
          {s.proposing && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
          {s.proposing ? tr("理解中…", "Analyzing…", "解析中…") : tr("开始理解整理", "Analyze & Propose", "解析して提案")}
        </button>
      </div>
      <div className="mt-1 flex flex-wrap items-center gap-1">
        <span className="text-[var(--km-text-secondary)]">{tr("快捷指令：", "Presets:", "クイック指示：")}</span>
        {PRESETS.map((pr, i) => (
          <button key={i} type="button" className={btn} disabled={s.proposing} onClick={() => { const text = pick(pr.prompt); s.setInstruction(text); void s.propose(text); }}>{pick(pr.label)}</button>
        ))}
      </div>
      {!plan && s.proposing && <p className="mt-2 text-[var(--km-text-secondary)]">{tr("正在逐份阅读文件首尾正文、印章流水与同源关系…", "Reading document contents, seals, flows & cross-format counterparts…", "各ファイルの本文・印章・取引履歴・同源関係を読み取り中…")}</p>}
      {plan && (
        <div className="mt-2 flex flex-col gap-2">
          <div className="flex flex-wrap items-center gap-2">
            <span className="rounded bg-violet-100 px-1.5 py-0.5 text-violet-800 dark:bg-violet-950 dark:text-violet-200">{plan.mode_used === "llm" ? tr("AI 深度语义理解", "LLM Deep Semantics", "AI による深い意味理解") : tr("本地零Token语义引擎", "Local 0-Token Semantics", "ローカル 0 トークン意味エンジン")}</span>
            {plan.use_custom_folders && <span className="rounded bg-amber-100 px-1.5 py-0.5 text-amber-900">{tr(`自定义专题目录 (${plan.custom_folders.length})`, `Custom Folders (${plan.custom_folders.length})`, `カスタムフォルダ (${plan.custom_folders.length})`)}</span>}
            <span className="min-w-0 flex-1" data-user-text="">{plan.plan_summary}</span>
            <button type="button" className={btn} disabled={s.exportingPlan || s.applyingPlan} onClick={() => void s.exportPlan()} id="km-organize-semantic-export"
              title={tr("按当前语义目录结构与规范新文件名导出到电脑文件夹（自动备份原始文件）", "Export to a folder on this computer with the semantic folders and new names (originals kept)", "現在の意味フォルダ構成と新しいファイル名でパソコンのフォルダに書き出します（元のファイルは自動で残します）")}>
              {s.exportingPlan && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
              {tr("导出语义文件夹…", "Export Semantic Folders…", "意味フォルダを書き出す…")}
            </button>
            <button type="button" className={primary} disabled={s.applyingPlan} onClick={() => void s.applyPlan()} id="km-organize-semantic-apply">
              {s.applyingPlan ? tr("写库中…", "Applying…", "書き込み中…") : tr("确认应用到本案", "Apply to Case", "本件に適用")}
            </button>
          </div>
          {plan.cross_format_pairs.length > 0 && (
            <div className="rounded border border-[var(--km-border)] p-2">
              <div className="font-medium">{tr(`检出 ${plan.cross_format_pairs.length} 组跨格式同源文件（Word底稿 ⇄ 盖章扫描件 / 重扫件）：`, `Detected ${plan.cross_format_pairs.length} cross-format counterpart pair(s):`, `形式の異なる同源ファイルを ${plan.cross_format_pairs.length} 組検出（Word 草稿 ⇄ 押印スキャン／再スキャン）：`)}</div>
              {plan.cross_format_pairs.map((pair, i) => (
                <div key={i} className="flex flex-wrap items-center gap-1">
                  <button type="button" className="hover:underline" onClick={() => s.focusDoc(pair.signed_doc_id)}>《<span data-user-text="">{pair.signed_title}</span>》</button>
                  ⇄
                  <button type="button" className="hover:underline" onClick={() => s.focusDoc(pair.draft_doc_id)}>《<span data-user-text="">{pair.draft_title}</span>》</button>
                  <span>({Math.round(pair.similarity * 100)}%)</span>
                  {pair.diff_note && <span className="text-amber-700">⚠ <span data-user-text="">{pair.diff_note}</span></span>}
                </div>
              ))}
            </div>
          )}
          <div className="max-h-[400px] overflow-auto">
            {s.items.map((it, i) => (
              <div key={it.doc_id} className={`flex flex-col gap-0.5 border-t border-[var(--km-border)] px-1 py-1 ${focus.docId === it.doc_id ? "bg-violet-50 dark:bg-violet-950/30" : ""}`} onClick={() => s.focusDoc(it.doc_id)} data-item={it.doc_id}>
                <div className="flex items-center gap-2">
                  <label className="flex shrink-0 items-center gap-1" title={tr("勾选则在应用时采用建议的规范文书名称", "Use the suggested canonical title when applying", "適用時に提案された正規の文書名を使う")} onClick={(e) => e.stopPropagation()}>
                    <input type="checkbox" checked={it.apply_rename} onChange={(e) => update(i, { apply_rename: e.target.checked })} />
                    {tr("改名", "Rename", "改名")}
                  </label>
                  {it.original_title !== it.canonical_title && <span className="max-w-[160px] truncate text-[var(--km-text-secondary)] line-through" data-user-text="">{it.original_title}</span>}
                  <input className="min-w-0 flex-1 rounded border border-[var(--km-border-strong)] bg-transparent px-1" value={it.canonical_title} onClick={(e) => e.stopPropagation()}
                    onChange={(e) => update(i, { canonical_title: e.target.value, apply_rename: true })} aria-label={tr("规范文书名称", "Canonical title", "正規の文書名")} />
                  <select className="max-w-[150px] rounded border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-1" value={it.target_folder_key} onClick={(e) => e.stopPropagation()}
                    onChange={(e) => { const key = e.target.value; update(i, { target_folder_key: key, target_folder_display: plan.folders.find((f) => f.key === key)?.display ?? it.target_folder_display }); }}
                    aria-label={tr("归入文件夹", "Folder", "フォルダ")}>
                    {!plan.folders.some((f) => f.key === it.target_folder_key) && <option value={it.target_folder_key}>{it.target_folder_display || it.target_folder_key}</option>}
                    {plan.folders.map((f) => <option key={f.key} value={f.key}>{f.display}</option>)}
                  </select>
                </div>
                <div className="flex flex-wrap gap-1">
                  {it.semantic_group && <span className="rounded bg-violet-100 px-1 text-violet-800 dark:bg-violet-950 dark:text-violet-200" data-user-text="">{it.semantic_group}</span>}
                  {it.parent_doc_title && <span className="rounded bg-[var(--km-hover)] px-1">↳ {tr("关联合同/主件：", "Master: ", "関連する主文書：")}<span data-user-text="">{it.parent_doc_title}</span></span>}
                  {it.semantic_rel_badge && <span className="rounded bg-sky-100 px-1 text-sky-800" data-user-text="">{it.semantic_rel_badge}</span>}
                  {it.semantic_diff_note && <span className="rounded bg-amber-100 px-1 text-amber-900">⚠ <span data-user-text="">{it.semantic_diff_note}</span></span>}
                </div>
                {it.semantic_summary && <div className="text-[var(--km-text-secondary)]">{tr("实质摘要：", "Summary: ", "内容の要約：")}<span data-user-text="">{it.semantic_summary}</span></div>}
                {it.proof_purpose && <div className="text-[var(--km-text-secondary)]">{tr("证明目的：", "Purpose: ", "立証趣旨：")}<span data-user-text="">{it.proof_purpose}</span></div>}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
