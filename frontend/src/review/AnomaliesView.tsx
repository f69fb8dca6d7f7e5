// The anomalies queue: the contradictions, gaps and risks the analysis jobs
// found, filtered by status, severity and type; the jobs that find them,
// followed and stopped; each finding's cited pages; adopt, dismiss or reopen
// with a note. A decision that fails leaves the finding as it was and says why.
import { useEffect, useRef, useState } from "react";
import { AlertOctagon, AlertTriangle, Eye, Loader2, ShieldAlert, Sparkles, Square, Zap } from "lucide-react";
import { chipClass } from "../shared/ui/chips";
import { bus, EVENT_DATA_MUTATED, EVENT_PREVIEW_EVIDENCE } from "../shared/bus";
import { backend, subscribeWhileMounted } from "../shared/client";
import { useLanguage } from "../shared/language";
import { computeReadiness } from "../shared/readiness";
import type { CaseAnomaly, CaseSummary, SettingsView } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { useCaseData } from "../shared/useCaseData";
import { useDecision } from "./useDecision";
import { ANOMALY_TYPES, anomalyViewTexts } from "../shared/vocab/evidence";
import { say } from "../shared/vocab/text";
import { anomalyTypeColour, keepSelection, noteArg, severityOf, SEVERITIES } from "./logic";

export interface AnomaliesViewProps {
  caseId: string | null;
  activeCase: CaseSummary | null;
  settings: SettingsView | null;
}

type Action = "analyze_rules" | "analyze_llm" | "full_ai_audit";
const btn = "inline-flex items-center gap-1.5 rounded-md border border-[var(--km-border)] px-2.5 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:cursor-not-allowed disabled:opacity-50";

export function AnomaliesView({ caseId, activeCase, settings }: AnomaliesViewProps) {
  const { tr, lang } = useLanguage();
  const [status, setStatus] = useState("open");
  const [severity, setSeverity] = useState("all");
  const [type, setType] = useState("all");
  const [items, setItems] = useState<CaseAnomaly[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const [job, setJob] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tokens, setTokens] = useState(0);
  const jobRef = useRef<string | null>(null);
  jobRef.current = job;
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  // Bumped whenever the case, a filter or a reload changes the list: a
  // decision answered after that must not put its older list back on screen.
  const listGeneration = useRef(0);
  const { updating, decisionError, setDecisionError, decide: decideOn } = useDecision({ items, status, listGeneration, setItems, setSelected });
  // Set the moment a start is asked for, before the back end names the job,
  // so a second click cannot start a second analysis.
  const startingRef = useRef(false);
  const [starting, setStarting] = useState(false);

  // The list follows the case and the filters, and reloads whenever a view
  // (or the analysis job below) reports a change of the case.
  const list = useCaseData(
    caseId,
    (id) => backend.listAnomalies(id, { status, anomalyType: type === "all" ? null : type, severity: severity === "all" ? null : severity }),
    [status, severity, type],
  );
  const loading = list.loading;
  useEffect(() => {
    listGeneration.current += 1;
  }, [caseId, status, severity, type]);
  // A list that arrives replaces the one on screen (a failed load leaves it).
  useEffect(() => {
    listGeneration.current += 1;
    const next = list.data ?? [];
    setItems(next);
    setSelected(keepSelection(next, selectedRef.current));
  }, [list.data]);

  useEffect(
    () =>
      subscribeWhileMounted(() =>
        backend.onAnalysisEvent((ev) => {
          if (!jobRef.current || ev.job_id !== jobRef.current) return;
          setProgress(ev.message);
          if (ev.total_tokens) setTokens(ev.total_tokens);
          if (ev.stage === "completed") {
            setJob(null);
            setError(null);
            bus.emit(EVENT_DATA_MUTATED, { caseId: ev.case_id });
          } else if (ev.stage === "failed") {
            setJob(null);
            setError(ev.message);
          } else if (ev.stage === "cancelled") {
            setJob(null);
            setProgress("排查任务已中止");
          }
        }),
      ),
    [],
  );

  const item = items.find((i) => i.id === selected) ?? null;
  useEffect(() => {
    setNote(item?.lawyer_note ?? "");
    setDecisionError(null);
  }, [item?.id, item?.lawyer_note]);

  if (!caseId) return <div className="p-6 text-sm text-[var(--km-text-secondary)]">{tr("请先选择案件", "Select a case first", "案件を選択してください")}</div>;

  const area = activeCase?.practice_area ?? "general";
  const texts = anomalyViewTexts(area, lang);
  const readiness = computeReadiness(activeCase, settings, "llm", lang);
  const aiTip = (plain: string) => (readiness.ready ? (settings?.advanced_mode && readiness.profile ? `${readiness.profile.name} (${readiness.model})` : plain) : (readiness.reason ?? ""));

  const start = (action: Action) => {
    if (jobRef.current || startingRef.current) return;
    startingRef.current = true;
    setStarting(true);
    setError(null);
    setTokens(0);
    setProgress(
      action === "analyze_rules"
        ? tr("正在执行本地离线规则体检…", "Running offline rule checks…", "ローカルのルール点検を実行しています…")
        : action === "analyze_llm"
          ? tr("正在启动 AI 跨证据矛盾排查…", "Running AI cross-evidence contradiction audit…", "AI による証拠間の矛盾点検を開始しています…")
          : tr("正在启动 AI 深度抽取 + 全量矛盾排查…", "Running deep AI extraction + full contradiction audit…", "AI 詳細抽出と全件の矛盾点検を開始しています…"),
    );
    backend
      .startCaseAnalysis({ case_id: caseId, action, thinking: "disabled" })
      .then(
        (id) => {
          jobRef.current = id;
          setJob(id);
        },
        (e) => setError(failureText(e)),
      )
      .finally(() => {
        startingRef.current = false;
        setStarting(false);
      });
  };

  const decide = (next: string) => {
    if (!item || !caseId) return;
    decideOn(caseId, () => backend.updateAnomaly(item.id, next, noteArg(note)), next);
  };

  const openRefs = (a: CaseAnomaly, index: number) => bus.emit(EVENT_PREVIEW_EVIDENCE, { caseId, refs: a.evidence_refs, initialIndex: index });
  const busy = job !== null || starting;
  const stripShown = job !== null || progress !== null || error !== null;
  const sevChip = (s: string) => {
    const k = severityOf(s);
    return <span className={chipClass(SEVERITIES[k].colour)}>{k === "high" ? <AlertOctagon size={11} aria-hidden="true" /> : null}{say(SEVERITIES[k].label, lang)}</span>;
  };
  const typeBadge = (t: string) => <span className={chipClass(anomalyTypeColour(t))}>{(texts.typeLabels as Record<string, string>)[t] ?? t}</span>;

  return (
    <div className="flex h-full min-h-0 flex-col gap-3" id="km-anomalies" data-count={items.length}>
      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <h2 className="text-base font-semibold">{texts.headerTitle}</h2>
          <p className="mt-0.5 text-xs text-[var(--km-text-secondary)]">{texts.headerSubtitle}</p>
        </div>
        <div className="flex flex-wrap gap-2">
          <button type="button" className={btn} disabled={busy} onClick={() => start("analyze_rules")} id="km-analyze-rules">
            <Zap size={13} aria-hidden="true" />{tr("规则快速体检（离线）", "Quick Rule Check (Offline)", "ルールによる簡易点検（オフライン）")}
          </button>
          <button type="button" className={btn} disabled={busy || !readiness.ready} title={aiTip(tr("跨卷宗交叉比对陈述、日期与金额矛盾", "Cross-examine contradictions across documents", "記録を横断して供述・日付・金額の矛盾を照合"))} onClick={() => start("analyze_llm")}>
            <ShieldAlert size={13} aria-hidden="true" />{tr("AI 矛盾排查", "AI Contradiction Audit", "AI 矛盾点検")}
          </button>
          <button type="button" className={btn} disabled={busy || !readiness.ready} title={aiTip(tr("先逐文书深度精抽事实要素，再全量排查证据矛盾", "Deep extract facts across docs, then run full contradiction audit", "文書ごとに事実を詳細抽出してから全件の矛盾を点検"))} onClick={() => start("full_ai_audit")}>
            <Sparkles size={13} aria-hidden="true" />{tr("深度抽取 + 全量排查", "Deep Extract + Full Audit", "詳細抽出 + 全件点検")}
          </button>
        </div>
      </div>
      {stripShown && (
        <div role={error ? "alert" : "status"} id="km-anomalies-strip"
          className={`flex items-center gap-2 rounded-md px-3 py-1.5 text-xs ${error ? "bg-rose-50 text-rose-800 dark:bg-rose-950/40 dark:text-rose-200" : job ? "bg-indigo-50 text-indigo-900 dark:bg-indigo-950/40 dark:text-indigo-100" : "bg-emerald-50 text-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200"}`}>
          {error ? <AlertTriangle size={13} aria-hidden="true" /> : job ? <Loader2 size={13} className="animate-spin" aria-hidden="true" /> : null}
          <span className="min-w-0 flex-1 break-all">{error ?? progress}{tokens > 0 ? ` (${tokens.toLocaleString()} tok)` : ""}</span>
          {job && <button type="button" className={btn} onClick={() => backend.cancelAnalysis(job).catch(() => undefined)}><Square size={11} aria-hidden="true" />{tr("中止", "Stop", "中止")}</button>}
        </div>
      )}
      <div className="flex min-h-0 flex-1 gap-3">
        <div className="flex w-[360px] shrink-0 flex-col gap-2 overflow-hidden">
          <div className="flex gap-1" role="tablist">
            {([["open", tr("待处理", "Open", "未処理")], ["confirmed", tr("已采纳", "Adopted", "採用済み")], ["dismissed", tr("已排除", "Dismissed", "除外済み")], ["all", tr("全部", "All", "すべて")]] as const).map(([id, label]) => (
              <button key={id} type="button" role="tab" aria-selected={status === id} data-status={id} onClick={() => setStatus(id)}
                className={`rounded-full border px-2.5 py-0.5 text-xs ${status === id ? "border-[var(--km-accent)] bg-[var(--km-accent)] text-[var(--km-accent-fg)]" : "border-[var(--km-border)]"}`}>{label}</button>
            ))}
          </div>
          <div className="flex items-center gap-1.5 text-xs">
            <select className="rounded border border-[var(--km-border)] bg-transparent px-1 py-0.5" value={severity} onChange={(e) => setSeverity(e.target.value)} aria-label={tr("全部级别", "All Severity", "すべての重大度")}>
              <option value="all">{tr("全部级别", "All Severity", "すべての重大度")}</option>
              {(Object.keys(SEVERITIES) as (keyof typeof SEVERITIES)[]).map((k) => <option key={k} value={k}>{say(SEVERITIES[k].label, lang)}</option>)}
            </select>
            <select className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-1 py-0.5" value={type} onChange={(e) => setType(e.target.value)} aria-label={tr("全部异常类型", "All Types", "すべての種類")}>
              <option value="all">{tr("全部异常类型", "All Types", "すべての種類")}</option>
              {ANOMALY_TYPES.map((t) => <option key={t} value={t}>{texts.typeLabels[t]}</option>)}
            </select>
            <span className="text-[var(--km-text-muted)]">{items.length}</span>
          </div>
          <ul className="min-h-0 flex-1 overflow-auto" id="km-anomaly-list">
            {loading && items.length === 0 ? (
              <li className="p-3 text-xs text-[var(--km-text-secondary)]">{tr("加载排查结果…", "Loading findings…", "点検結果を読み込んでいます…")}</li>
            ) : items.length === 0 ? (
              <li className="p-3 text-xs text-[var(--km-text-secondary)]">
                <div>{tr("当前筛选条件下暂无异常项", "No findings match the current filter", "現在の条件に一致する指摘はありません")}</div>
                <div className="mt-1 text-[var(--km-text-muted)]">{tr("可点击上方「规则快速体检」或「AI 矛盾排查」生成最新核查报告", "Run \"Quick Rule Check\" or \"AI Contradiction Audit\" above for a fresh report", "上の「ルールによる簡易点検」または「AI 矛盾点検」で最新の点検結果を作成できます")}</div>
              </li>
            ) : (
              items.map((a) => (
                <li key={a.id}>
                  <button type="button" data-anomaly={a.id} aria-current={a.id === selected ? "true" : undefined} onClick={() => setSelected(a.id)}
                    className={`mb-1.5 w-full rounded-lg border p-2.5 text-left text-xs ${a.id === selected ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)]" : "border-[var(--km-border)] hover:bg-[var(--km-accent-soft)]"}`}>
                    <div className="flex flex-wrap items-center gap-1">
                      {sevChip(a.severity)}
                      {typeBadge(a.anomaly_type)}
                      <span className={chipClass(a.detection_mode === "llm" ? "indigo" : "slate")}>{a.detection_mode === "llm" ? tr("AI 核查", "AI Audit", "AI 点検") : tr("规则", "Rule", "ルール")}</span>
                    </div>
                    <div className="mt-1 line-clamp-2 font-semibold" data-user-text="">{a.title}</div>
                    <div className="mt-0.5 line-clamp-2 text-[var(--km-text-secondary)]" data-user-text="">{a.description}</div>
                    <div className="mt-1 flex items-center gap-2 text-[var(--km-text-muted)]">
                      <span>{tr(`锚定 ${a.evidence_refs.length} 处原件页码`, `${a.evidence_refs.length} cited pages`, `原本の頁 ${a.evidence_refs.length} 箇所に紐づけ`)}</span>
                      {a.status === "confirmed" && <span className="text-emerald-700 dark:text-emerald-300">{tr("✓ 已采纳", "✓ Adopted", "✓ 採用済み")}</span>}
                      {a.status === "dismissed" && <span>{tr("— 已排除", "— Dismissed", "— 除外済み")}</span>}
                    </div>
                  </button>
                </li>
              ))
            )}
          </ul>
        </div>
        <div className="min-w-0 flex-1 overflow-auto" id="km-anomaly-detail">
          {!item ? (
            <div className="p-6 text-sm text-[var(--km-text-secondary)]">{tr("请在左侧选择一条矛盾或风险项查看详情与证据链", "Select a contradiction or risk item on the left to inspect its evidence chain", "左の一覧から矛盾・リスクの項目を選ぶと詳細と証拠の連鎖を表示します")}</div>
          ) : (
            <div className="flex flex-col gap-3" data-detail={item.id}>
              <div className="rounded-lg border border-[var(--km-border)] p-4 text-xs">
                <div className="flex flex-wrap items-center gap-1.5">
                  {sevChip(item.severity)}
                  {typeBadge(item.anomaly_type)}
                  <span className={chipClass(item.detection_mode === "llm" ? "indigo" : "slate")}>{item.detection_mode === "llm" ? tr("AI 跨文书交叉核查", "AI Cross-Document Audit", "AI による文書横断点検") : tr("本地确定性规则引擎", "Local Deterministic Rules", "ローカルの確定的ルール")}</span>
                </div>
                <h3 className="mt-2 text-sm font-semibold" data-user-text="">{item.title}</h3>
                <p className="mt-1 whitespace-pre-wrap text-[var(--km-text-secondary)]" data-user-text="">{item.description}</p>
              </div>
              <div className="rounded-lg border border-[var(--km-border)] p-4 text-xs">
                <div className="font-semibold">{tr(`锚定证据链（点击弹出浮动原件窗对照核验 · ${item.evidence_refs.length} 处）`, `Anchored Evidence Chain (${item.evidence_refs.length} cited pages)`, `紐づけた証拠の連鎖（クリックで原本をフローティング窓で照合 · ${item.evidence_refs.length} 箇所）`)}</div>
                <ul className="mt-2 flex flex-col gap-1" id="km-anomaly-refs">
                  {item.evidence_refs.map((r, i) => (
                    <li key={i} role="button" tabIndex={0} data-ref={i} onClick={() => openRefs(item, i)}
                      onKeyDown={(e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); openRefs(item, i); } }}
                      className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 hover:bg-[var(--km-accent-soft)]">
                      <span className="font-medium" data-user-text="">{r.doc_title || r.doc_id}</span>
                      <span className="font-mono">P{r.page_no}</span>
                      <span className="min-w-0 flex-1 truncate text-[var(--km-text-secondary)]" data-user-text="">{r.quote}</span>
                      <button type="button" className={btn} onClick={(e) => { e.stopPropagation(); openRefs(item, i); }}><Eye size={11} aria-hidden="true" />{tr("看原件", "Inspect", "原本を見る")}</button>
                    </li>
                  ))}
                </ul>
              </div>
              <div className="rounded-lg border border-[var(--km-border)] p-4 text-xs">
                <label className="font-semibold" htmlFor="km-anomaly-note">{texts.noteLabel}</label>
                <textarea id="km-anomaly-note" data-user-text="" rows={3} className="mt-1.5 w-full rounded border border-[var(--km-border)] bg-transparent p-2" placeholder={texts.notePlaceholder} value={note} onChange={(e) => setNote(e.target.value)} />
                <div className="mt-2 flex flex-wrap gap-2">
                  <button type="button" className={btn} disabled={updating} onClick={() => decide("confirmed")} id="km-anomaly-adopt">{texts.confirmBtnLabel}</button>
                  <button type="button" className={btn} disabled={updating} onClick={() => decide("dismissed")} id="km-anomaly-dismiss">{tr("标记误报 / 排除", "Dismiss False Positive", "誤検知として除外")}</button>
                  {item.status !== "open" && <button type="button" className={btn} disabled={updating} onClick={() => decide("open")} id="km-anomaly-reopen">{tr("恢复待处理", "Reopen", "未処理に戻す")}</button>}
                </div>
                {decisionError !== null && (
                  <div className="mt-2 break-all text-rose-700 dark:text-rose-300" role="alert" id="km-anomaly-decision-error">
                    {tr("保存失败：", "Save failed: ", "保存に失敗しました：")}{decisionError}
                  </div>
                )}
              </div>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
