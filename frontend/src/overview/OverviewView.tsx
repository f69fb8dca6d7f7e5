// The case overview: the profile card (name and number, practice area,
// trial stage and our party's appellation, the two extraction actions, the
// key elements, the procedural history, our clients and the three party
// columns), then the ledgers and the relationship graph. One state for the
// whole page: the overview and profile records and one notice bar that every
// action writes its outcome to.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Building2, Check, Gavel, Loader2, Lock, Pencil, Plus, Scale, Sparkles, Users, Wand2, X, ArrowLeftRight, UserMinus, Briefcase, Landmark } from "lucide-react";
import { bus, EVENT_CASE_CLIENTS_UPDATED, EVENT_DATA_MUTATED, EVENT_PREVIEW_EVIDENCE } from "../shared/bus";
import { backend, subscribeWhileMounted } from "../shared/client";
import { useLanguage, type Tr } from "../shared/language";
import { computeReadiness } from "../shared/readiness";
import type { CaseOverview, CasePerson, CaseSummary, SettingsView } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { useDismiss } from "../shared/ui/useDismiss";
import { useCaseData } from "../shared/useCaseData";
import {
  appellateRoleLabel, clientPartyRoleOptions, partyRoleLabel, practiceAreaProfile, practiceAreaProfiles, trialStageLabel, trialStageOptions,
  type PracticeArea,
} from "../shared/vocab/legal";
import { GraphPanel } from "./GraphPanel";
import { LedgersPanel } from "./LedgersPanel";
import {
  appellationForStage, caseValue, counterclaimSuffix, effectivePracticeArea, effectiveTrialStage, ourAppellation, partyGroups, previewRef,
  summaryDiffers, tagPrefixLabel, trialStageArgs,
} from "./logic";
import { firmOf, readCaseProfile, type CaseProfile, type DomainField } from "./profile";

export interface OverviewViewProps {
  caseId: string | null;
  activeCase: CaseSummary | null;
  settings: SettingsView | null;
  onOpenComputeSettings?: () => void;
  onOpenRedaction?: () => void;
  /** Changes the case's practice area (the shell saves it and reloads). */
  onChangePracticeArea?: (area: string) => Promise<void> | void;
  /** The shell reloads settings and cases, keeping the selection. */
  onCaseMutated: (caseId: string) => Promise<void> | void;
}

type Column = "left" | "right" | "third";
interface PersonForm { column: Column; personId: string | null; name: string; code: string; role: string; ourClient: boolean; saving: boolean }

const btn = "inline-flex items-center gap-1.5 rounded-md border border-[var(--km-border)] px-2.5 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:cursor-not-allowed disabled:opacity-50";

/** A link to a page of the dossier; disabled without a document. */
export function SourceLink(p: { docId: string | null | undefined; onOpen: () => void; children: ReactNode; className?: string; title?: string }) {
  return (
    <button type="button" className={`text-left underline-offset-2 hover:underline disabled:no-underline ${p.className ?? ""}`} disabled={!p.docId} onClick={p.onOpen} title={p.title}>
      {p.children}
    </button>
  );
}

export function OverviewView(props: OverviewViewProps) {
  const { tr, lang } = useLanguage();
  const { caseId, activeCase, settings } = props;
  const [extracting, setExtracting] = useState<null | "rules" | "llm">(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [areaMenu, setAreaMenu] = useState(false);
  const [areaBusy, setAreaBusy] = useState(false);
  const [stageOpen, setStageOpen] = useState(false);
  const [stageBusy, setStageBusy] = useState(false);
  const [clientBusy, setClientBusy] = useState<string | null>(null);
  const [form, setForm] = useState<PersonForm | null>(null);
  const [graphBusy, setGraphBusy] = useState(false);
  const [graphError, setGraphError] = useState<string | null>(null);
  const [resetKey, setResetKey] = useState(0);
  const caseRef = useRef(caseId);
  caseRef.current = caseId;
  const shellCase = activeCase && activeCase.id === caseId ? activeCase : null;
  const shellRef = useRef(shellCase);
  shellRef.current = shellCase;
  const mutatedRef = useRef(props.onCaseMutated);
  mutatedRef.current = props.onCaseMutated;

  // The overview and the profile follow the case and reload whenever a view
  // reports a change of it; a failed refresh keeps what is shown.
  const overviewData = useCaseData<CaseOverview>(caseId, (id) => backend.getCaseOverview(id));
  const profileData = useCaseData<CaseProfile>(caseId, (id) => backend.getCaseProfile(id).then(readCaseProfile));
  const overview = overviewData.data;
  const overviewError = overviewData.error;
  const loading = overviewData.loading;
  const profile = profileData.data;
  const profileLoading = profileData.loading;
  const reloadOverview = overviewData.reload;
  const reloadProfile = profileData.reload;
  const load = useCallback(() => Promise.all([reloadOverview(), reloadProfile()]).then(() => undefined), [reloadOverview, reloadProfile]);

  // An overview whose case summary differs from the shell's: the shell reads the case again.
  useEffect(() => {
    const o = overviewData.data;
    if (o && overviewData.caseId && summaryDiffers(shellRef.current, o.case_summary)) void mutatedRef.current(overviewData.caseId);
  }, [overviewData.data, overviewData.caseId]);

  // A change of case clears what belongs to the previous one.
  useEffect(() => {
    setNotice(null);
    setGraphError(null);
    setForm(null);
    setExtracting(null);
    setResetKey((k) => k + 1);
  }, [caseId]);

  const emitMutated = useCallback((id: string) => {
    bus.emit(EVENT_DATA_MUTATED, { caseId: id });
  }, []);

  // Extraction progress, whichever view started it.
  useEffect(() => {
    if (!caseId) return;
    return subscribeWhileMounted(() =>
      backend.onAnalysisEvent((ev) => {
        if (ev.case_id !== caseId || (ev.action !== "extract_rules" && ev.action !== "extract_llm")) return;
        if (ev.stage === "running") setNotice(ev.message);
        else if (ev.stage === "completed") {
          setExtracting(null);
          setNotice(ev.message);
          // The data-changed event below reloads the overview and the profile.
          void mutatedRef.current(caseId);
          bus.emit(EVENT_DATA_MUTATED, { caseId });
          bus.emit(EVENT_CASE_CLIENTS_UPDATED, { caseId });
        } else if (ev.stage === "failed" || ev.stage === "cancelled") {
          setExtracting(null);
          setNotice(ev.message);
        }
      }),
    );
  }, [caseId]);

  if (!caseId) return <Empty text={tr("请先选择或新建一个案件", "Select or create a case first", "案件を選択するか新規作成してください")} />;
  if (overviewError !== null)
    return (
      <div className="p-6 text-sm text-rose-700 dark:text-rose-300" role="alert" id="km-overview-error">
        {tr("读取案件概览失败：", "Failed to load overview: ", "案件概要の読み込みに失敗しました：")}
        <span className="break-all">{overviewError}</span>
      </div>
    );
  if (!overview)
    return (
      <div className="flex items-center gap-2 p-6 text-sm text-[var(--km-text-secondary)]">
        <Loader2 size={16} className="animate-spin" aria-hidden="true" />
        {tr("汇总案件诉讼要素与台账…", "Aggregating case elements & ledgers…", "案件の要素と台帳を集計しています…")}
      </div>
    );

  const summary = overview.case_summary;
  const caseArea = caseValue(shellCase, summary, "practice_area");
  const area = effectivePracticeArea(profile?.profile.practice_area, caseArea);
  const areaProfile = practiceAreaProfile(area, lang);
  const ts = profile?.profile.trial_system ?? null;
  const { stage, source } = effectiveTrialStage(profile, caseValue(shellCase, summary, "trial_stage"), caseValue(shellCase, summary, "trial_stage_source"), area);
  const appellationOptions = clientPartyRoleOptions(area, stage, lang);
  const appellation = ourAppellation(appellationOptions, caseValue(shellCase, summary, "client_party_role"), caseValue(shellCase, summary, "client_side"));
  const agentFirms = profile?.profile.agent_firms ?? {};
  const groups = partyGroups(overview.persons, area, agentFirms, overview.documents);
  const clients = overview.persons.filter((p) => p.is_our_client);
  const readiness = computeReadiness(shellCase ?? summary, settings, "llm", lang);
  const advanced = Boolean(settings?.advanced_mode);
  const securityLevel = shellCase?.security_level ?? summary.security_level;

  const preview = (docId: string | null | undefined, page?: number | null, quote?: string | null) => {
    if (!docId) return;
    bus.emit(EVENT_PREVIEW_EVIDENCE, { caseId, refs: [previewRef(overview.documents, docId, page, quote)], initialIndex: 0 });
  };

  const setPersons = (f: (ps: CasePerson[]) => CasePerson[]) => overviewData.update((o) => (o ? { ...o, persons: f(o.persons) } : o));

  const startExtraction = (mode: "rules" | "llm") => {
    if (extracting) return;
    setExtracting(mode);
    setNotice(mode === "rules" ? "正在执行本地离线规则主体重抽、案号回填与公章校准…" : "正在启动 AI 深度精抽全案主体与事实时间线…");
    backend.startCaseAnalysis({ case_id: caseId, action: mode === "rules" ? "extract_rules" : "extract_llm", thinking: "disabled" }).catch((e) => {
      setExtracting(null);
      setNotice(`抽取失败：${failureText(e)}`);
    });
  };

  const changeRole = (p: CasePerson, role: string) => {
    backend.updatePersonRole(caseId, p.id, role).then(
      () => {
        if (role === "excluded") {
          setPersons((ps) => ps.filter((x) => x.id !== p.id));
          setNotice("已屏蔽该误提主体（已写入人工防复活锁，后续重抽或增量扫描均不会再次出现）。");
        } else setPersons((ps) => ps.map((x) => (x.id === p.id ? { ...x, person_role: role, role_locked: true } : x)));
        emitMutated(caseId);
        bus.emit(EVENT_CASE_CLIENTS_UPDATED, { caseId });
      },
      (e) => setNotice(`调整主体角色失败：${failureText(e)}`),
    );
  };
  const unlock = (p: CasePerson) => {
    backend.unlockPersonRole(caseId, p.id).then(
      () => {
        setPersons((ps) => ps.map((x) => (x.id === p.id ? { ...x, role_locked: false } : x)));
        setNotice("已解除人工锁定，下次点击「规则重抽与校准」将恢复按文书自动识别。");
      },
      (e) => setNotice(`解除锁定失败：${failureText(e)}`),
    );
  };
  const toggleClient = (p: CasePerson) => {
    if (clientBusy) return;
    setClientBusy(p.id);
    const next = !p.is_our_client;
    backend
      .togglePersonClient(caseId, p.id, next)
      .then(
        () => {
          setPersons((ps) => ps.map((x) => (x.id === p.id ? { ...x, is_our_client: next } : x)));
          bus.emit(EVENT_CASE_CLIENTS_UPDATED, { caseId });
        },
        (e) => setNotice(`更新我方代理当事人失败：${failureText(e)}`),
      )
      .finally(() => setClientBusy(null));
  };

  const applyStage = (nextStage: string, nextSource: "manual" | "auto", appellationId: string, closeAfter: boolean) => {
    if (stageBusy) return;
    const { clientPartyRole, clientSide } = trialStageArgs(area, nextStage, appellationId, lang);
    setStageBusy(true);
    backend
      .updateCaseTrialStage(caseId, nextStage, nextSource, clientPartyRole, clientSide)
      .then(
        async () => {
          if (summary.doc_count > 0) backend.startCaseAnalysis({ case_id: caseId, action: "extract_rules", thinking: "disabled" }).catch(() => undefined);
          // The stage is saved: a refresh that fails afterwards shows its own
          // error where it loads and is no failed stage change.
          await Promise.resolve()
            .then(() => mutatedRef.current(caseId))
            .catch(() => undefined);
          await load().catch(() => undefined);
          emitMutated(caseId);
          if (closeAfter) setStageOpen(false);
        },
        // A lawyer must see that the stage did not change.
        (e) => setNotice(`切换审级失败：${failureText(e)}`),
      )
      .finally(() => setStageBusy(false));
  };

  const chooseArea = (a: string) => {
    const change = props.onChangePracticeArea;
    if (!change) return;
    setAreaBusy(true);
    Promise.resolve(change(a))
      .catch((e) => setNotice(`修正业务类型失败：${failureText(e)}`))
      .finally(() => setAreaBusy(false));
    setAreaMenu(false);
  };

  const openForm = (column: Column, p: CasePerson | null) => {
    const def = column === "left" ? "plaintiff" : column === "right" ? "defendant" : "third_party";
    setForm({ column, personId: p?.id ?? null, name: p?.name ?? "", code: p?.id_card_or_code ?? "", role: p?.person_role || def, ourClient: p?.is_our_client ?? false, saving: false });
  };
  const submitForm = () => {
    if (!form || form.saving || !form.name.trim()) return;
    setForm({ ...form, saving: true });
    backend
      .upsertManualPerson({
        caseId, personId: form.personId, name: form.name.trim(), personRole: form.role,
        idCardOrCode: form.code.trim() || null, contactInfo: null, isOurClient: form.column === "third" ? false : form.ourClient,
      })
      .then(
        (saved) => {
          setPersons((ps) => (ps.some((x) => x.id === saved.id) ? ps.map((x) => (x.id === saved.id ? saved : x)) : [...ps, saved]));
          setForm(null);
          emitMutated(caseId);
          bus.emit(EVENT_CASE_CLIENTS_UPDATED, { caseId });
        },
        (e) => {
          setNotice(`保存人工修整主体失败：${failureText(e)}`);
          setForm((f) => (f ? { ...f, saving: false } : f));
        },
      );
  };

  const generateGraph = (force: boolean) => {
    if (graphBusy) return;
    setGraphBusy(true);
    setGraphError(null);
    backend
      .generateCaseGraph({ case_id: caseId, thinking: "disabled", force })
      .then(
        (g) => {
          setGraphBusy(false);
          if (caseRef.current !== caseId) return;
          const graph = readCaseProfile({ graph: g }).graph;
          profileData.update((p) => (p ? { ...p, graph, is_stale: false } : { ...readCaseProfile({}), graph }));
          // The quiet reload: its failure keeps the graph just drawn.
          void reloadProfile();
        },
        (e) => {
          setGraphBusy(false);
          if (caseRef.current === caseId) setGraphError(failureText(e));
        },
      );
  };

  const aiTooltip = readiness.ready
    ? advanced && readiness.profile
      ? `${readiness.profile.name} (${readiness.model})`
      : tr("使用 AI 深度精抽全案要素与主体", "Deep AI extraction of case elements & parties", "AI で案件の要素と関係者を詳細に抽出")
    : (readiness.reason ?? "");

  const shared = { caseId, tr, area, preview, notice: setNotice };

  return (
    <div className="mx-auto flex max-w-[1280px] flex-col gap-4" id="km-overview" data-case={caseId} data-loading={loading || profileLoading ? "1" : "0"}>
      {/* Header: name and number, area, stage, extraction actions. */}
      <section className="rounded-xl border border-[var(--km-border)] bg-[var(--km-surface)] p-5">
        <div className="flex flex-wrap items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="truncate text-lg font-semibold" data-user-text="">{summary.name}</h2>
            {summary.case_number && <div className="mt-0.5 font-mono text-xs text-[var(--km-text-secondary)]" data-user-text="">{summary.case_number}</div>}
            <div className="mt-2 flex flex-wrap items-center gap-2">
              <AreaBadge
                label={`${profile?.profile.practice_area_inferred ? tr("自动识别 · ", "Auto · ", "自動判定 · ") : ""}${areaProfile.label}`}
                cls={areaProfile.badgeCls}
                disabled={areaBusy || !props.onChangePracticeArea}
                open={areaMenu}
                setOpen={setAreaMenu}
                heading={tr("修正案件 / 项目业务类型", "Set Practice Area", "案件・業務の種類を修正")}
                options={practiceAreaProfiles(lang).map((p) => ({ id: p.id, label: p.id === "general" ? tr("通用（自动识别）", "General (Auto-Detect)", "汎用（自動判定）") : p.label }))}
                checked={caseArea || "general"}
                onChoose={chooseArea}
              />
              {area !== "non_litigation" && (
                <StageChip
                  tr={tr}
                  text={`${ts ? `${lang === "en" ? ts.system_label_en || ts.system_label : lang === "ja" ? ts.system_label_ja || ts.system_label : ts.system_label} · ${stageName(ts.current_stage, ts.current_stage_label, lang)}` : trialStageLabel(stage, lang)}${appellation.id !== "na" ? ` · ${appellation.label}` : ""}`}
                  auto={source === "auto"}
                  tooltip={ts?.review_scope_summary || tr("点击随时切换审级与我方当事人称谓（或恢复由传票/诉状自动识别）", "Click to switch trial stage & party appellation anytime", "クリックで審級と当方当事者の呼称をいつでも切替（または書類から自動判定に戻す）")}
                  open={stageOpen}
                  setOpen={setStageOpen}
                >
                  <div className="text-xs font-semibold">{tr("切换审级与我方当事人称谓", "Trial Stage & Party Appellation", "審級と当方当事者の呼称")}</div>
                  {source === "manual" ? (
                    <button type="button" className="mt-2 text-xs text-indigo-700 underline disabled:opacity-50 dark:text-indigo-300" disabled={stageBusy} onClick={() => applyStage(ts?.inferred_stage || "first_instance", "auto", appellation.id, false)}>
                      {tr("恢复随传票/诉状自动识别", "Auto-detect from dossier", "記録から自動判定に戻す")}
                    </button>
                  ) : (
                    <div className="mt-2 text-xs text-emerald-700 dark:text-emerald-300">{tr("随传票/诉状自动识别中", "Auto-detect active", "記録から自動判定中")}</div>
                  )}
                  <div className="mt-3 text-[11px] font-medium text-[var(--km-text-secondary)]">{tr("1. 当前审级 / 程序阶段", "1. Trial Instance / Stage", "1. 現在の審級・手続段階")}</div>
                  <div className="mt-1 flex flex-wrap gap-1">
                    {trialStageOptions(area, lang).map((o) => (
                      <button key={o.id} type="button" disabled={stageBusy} aria-pressed={o.id === stage} className={`${btn} ${o.id === stage ? "bg-[var(--km-accent-soft)] font-semibold" : ""}`} onClick={() => applyStage(o.id, "manual", appellationForStage(area, o.id, appellation.id, lang), false)}>
                        {o.label}
                      </button>
                    ))}
                  </div>
                  {appellationOptions.length > 0 && (
                    <>
                      <div className="mt-3 text-[11px] font-medium text-[var(--km-text-secondary)]">{tr("2. 我方当事人法定称谓（联动 02/03 归档与起草立场）", "2. Our Party Appellation (links folders 02/03 & drafting)", "2. 当方当事者の呼称（02/03 編綴と起案の立場に連動）")}</div>
                      <div className="mt-1 flex flex-wrap gap-1">
                        {appellationOptions.map((o) => (
                          <button key={o.id} type="button" disabled={stageBusy} aria-pressed={o.id === appellation.id} className={`${btn} ${o.id === appellation.id ? "bg-[var(--km-accent-soft)] font-semibold" : ""}`} onClick={() => applyStage(stage, source, o.id, true)}>
                            {o.label}
                          </button>
                        ))}
                      </div>
                    </>
                  )}
                </StageChip>
              )}
            </div>
          </div>
          <div className="flex shrink-0 gap-2">
            <button type="button" className={btn} id="km-extract-rules" disabled={extracting !== null} onClick={() => startExtraction("rules")}>
              {extracting === "rules" ? <Loader2 size={14} className="animate-spin" aria-hidden="true" /> : <Wand2 size={14} aria-hidden="true" />}
              {tr("规则重抽与校准", "Rule Re-Extract", "ルール再抽出と校正")}
            </button>
            <button type="button" className={btn} id="km-extract-llm" disabled={extracting !== null || !readiness.ready} title={aiTooltip} onClick={() => startExtraction("llm")}>
              {extracting === "llm" ? <Loader2 size={14} className="animate-spin" aria-hidden="true" /> : <Sparkles size={14} aria-hidden="true" />}
              {tr("AI 深度精抽", "AI Deep Extract", "AI 詳細抽出")}
            </button>
          </div>
        </div>
        {notice !== null && (
          <div className="mt-3 flex items-start gap-2 rounded-md border border-indigo-200 bg-indigo-50 px-3 py-2 text-xs text-indigo-900 dark:border-indigo-800 dark:bg-indigo-950/40 dark:text-indigo-100" id="km-overview-notice" role="status">
            <span className="min-w-0 flex-1 break-all">{notice}</span>
            <button type="button" onClick={() => setNotice(null)} aria-label={tr("关闭", "Close", "閉じる")} title={tr("关闭", "Close", "閉じる")}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        )}
        {area === "criminal" && (
          <div className="mt-3 flex flex-wrap items-center gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-xs text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-100">
            <b>{tr("刑事案件涉密与脱敏建议：", "Criminal Defense Privacy Advisory: ", "刑事事件の秘密保持と匿名化の推奨：")}</b>
            <span className="min-w-0 flex-1">
              {securityLevel === "byok" || securityLevel === "saas"
                ? tr("当前案件正使用公有云模型连接，建议切换为本机离线模型或局域网模型，并使用「脱敏」功能保护人名与证件号。", "Cloud model active — prefer Local Offline or LAN models, and use Redaction to protect PII.", "現在この案件はクラウドのモデルに接続しています。ローカルまたは LAN のモデルに切り替え、「匿名化」で氏名と証明書番号を保護してください。")
                : tr("已启用本地/局域网算力边界；推荐使用「脱敏」功能对涉案人名与证件号进行可逆脱敏保护。", "Local/LAN boundary active; reversible Redaction is recommended before sharing any text.", "ローカル／LAN の計算境界が有効です。共有前に「匿名化」で氏名と証明書番号を可逆的に保護することを推奨します。")}
            </span>
            {props.onOpenComputeSettings && <button type="button" className={btn} onClick={props.onOpenComputeSettings}>{tr("本地 / 局域网模型", "Local / LAN Model", "ローカル／LAN モデル")}</button>}
            {props.onOpenRedaction && <button type="button" className={btn} onClick={props.onOpenRedaction}>{tr("前往脱敏功能", "Open Redaction", "匿名化を開く")}</button>}
          </div>
        )}
        <KeyElements tr={tr} lang={lang} area={area} profile={profile} loading={profileLoading} onTag={(t) => preview(t.doc_id, t.seq_page_num, t.text)} />
        {area !== "non_litigation" && ts && (ts.instance_chain.length >= 2 || (ts.current_stage !== "first_instance" && ts.review_scope_summary)) && (
          <div className="mt-3 rounded-md bg-[var(--km-accent-soft)] px-3 py-2 text-xs" id="km-procedural-history">
            <span className="font-semibold">{tr("审级流转脉络：", "Procedural History: ", "審級の流れ：")}</span>
            {ts.instance_chain.map((s, i) => (
              <span key={i}>
                {i > 0 && <span className="mx-1">➔</span>}
                <SourceLink docId={s.doc_id} onOpen={() => preview(s.doc_id, s.seq_page_num, s.case_number || s.court_name)} className={s.is_current ? "font-semibold" : ""}>
                  [{stageName(s.stage, s.stage_label, lang)}] {s.court_name} {s.case_number}
                </SourceLink>
              </span>
            ))}
            {ts.review_scope_summary && (
              <div className="mt-1">
                <span className="font-semibold">{tr("审级审查要点：", "Standard of Review: ", "審査の要点：")}</span>
                {ts.review_scope_summary}
              </div>
            )}
          </div>
        )}
        {/* Our clients. */}
        <div className="mt-3 flex flex-wrap items-center gap-2 text-xs" id="km-our-clients">
          <span className="font-semibold">{tr("我方代理当事人：", "Our Client(s): ", "当方の依頼者：")}</span>
          {clients.length === 0 ? (
            <span className="text-[var(--km-text-secondary)]">{tr("尚未勾选（可点击下方任意具体当事人右侧「我方代理」标记）", "None yet (click an \"Our Client\" pill beside any party below)", "未選択（下の当事者の右にある「当方依頼者」をクリック）")}</span>
          ) : (
            clients.map((c) => (
              <span key={c.id} className="inline-flex items-center gap-1 rounded-full border border-emerald-300 bg-emerald-50 px-2 py-0.5 text-emerald-800 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200">
                <span data-user-text="">{c.name}</span>
                {counterclaimSuffix(c.counterclaim_role, tr)}
                <Appellate role={c.appellate_role} area={area} lang={lang} />
                <span>({partyRoleLabel(area, c.person_role, lang).label})</span>
                <button type="button" disabled={clientBusy === c.id} onClick={() => toggleClient(c)} aria-label={tr("移除", "Remove", "外す")} title={tr("移除", "Remove", "外す")}>
                  <X size={12} aria-hidden="true" />
                </button>
              </span>
            ))
          )}
          {clients.length > 0 && (
            <span className="ml-auto text-[var(--km-text-secondary)]">
              {tr(`对话起草文书时将自动锁定上述 ${clients.length} 位当事人的立场`, `AI drafting automatically adopts the stance of these ${clients.length} client(s)`, `対話で起案する際は上記 ${clients.length} 名の当事者の立場に自動で固定されます`)}
            </span>
          )}
        </div>
        {/* The three party columns. */}
        <div className="mt-4 grid gap-3 md:grid-cols-3" id="km-party-columns">
          {(["left", "right", "third"] as const).map((col) => {
            const cols = areaProfile.partyColumns;
            const title = col === "left" ? cols.leftTitle : col === "right" ? cols.rightTitle : cols.thirdTitle;
            const empty = col === "left" ? cols.leftEmpty : col === "right" ? cols.rightEmpty : cols.thirdEmpty;
            const list = col === "left" ? groups.plaintiffs : col === "right" ? groups.defendants : [...groups.counsel, ...groups.thirds];
            const accent = col === "left" ? "border-t-emerald-500" : col === "right" ? "border-t-rose-500" : "border-t-slate-400";
            return (
              <div key={col} className={`rounded-lg border border-t-4 border-[var(--km-border)] ${accent} p-3`} data-column={col}>
                <div className="flex items-center justify-between text-xs font-semibold">
                  <span>{title} ({list.length})</span>
                  <button type="button" className="inline-flex items-center gap-1 text-[var(--km-text-secondary)] hover:text-[var(--km-text)]" onClick={() => openForm(col, null)}>
                    <Plus size={12} aria-hidden="true" />
                    {tr("添加", "Add", "追加")}
                  </button>
                </div>
                {form?.column === col && (
                  <PersonFormBox tr={tr} form={form} setForm={setForm} submit={submitForm} persons={overview.persons} />
                )}
                <ul className="mt-2 flex flex-col gap-1.5">
                  {list.length === 0 && <li className="text-xs text-[var(--km-text-muted)]">{empty}</li>}
                  {list.map((p) => (
                    <PartyRow
                      key={p.id} p={p} col={col} area={area} lang={lang} tr={tr} firm={firmOf(agentFirms, p.name)} busy={clientBusy === p.id}
                      onOpen={() => preview(p.first_seen_doc_id, 1, p.name)} onUnlock={() => unlock(p)} onEdit={() => openForm(col, p)}
                      onRole={(r) => changeRole(p, r)} onClient={() => toggleClient(p)}
                    />
                  ))}
                </ul>
              </div>
            );
          })}
        </div>
      </section>
      <LedgersPanel
        key={`ledgers-${resetKey}`} {...shared} overview={overview} profile={profile} profileLoading={profileLoading}
        onReload={() => load()} onCaseMutated={() => mutatedRef.current(caseId)} onRole={changeRole} onUnlock={unlock}
      />
      <GraphPanel
        caseId={caseId} caseName={summary.name} caseNumber={summary.case_number ?? ""} area={area} readiness={profile?.readiness ?? null}
        graph={profile?.graph ?? null} isStale={profile?.is_stale ?? false} generating={graphBusy} error={graphError}
        llmReady={readiness.ready} llmTooltip={readiness.ready ? (advanced && readiness.profile ? `${readiness.profile.name} (${readiness.model})` : null) : (readiness.reason ?? "")}
        onGenerate={generateGraph} onJump={(docId, page) => preview(docId, page, null)}
      />
    </div>
  );
}

function Empty({ text }: { text: string }) {
  return <div className="p-6 text-sm text-[var(--km-text-secondary)]">{text}</div>;
}

function Appellate({ role, area, lang }: { role: string | null; area: PracticeArea; lang: "zh" | "en" | "ja" }) {
  const label = appellateRoleLabel(role, area, lang);
  return label ? <span className="rounded bg-violet-100 px-1 text-[10px] text-violet-800 dark:bg-violet-950 dark:text-violet-200">{label}</span> : null;
}

function AreaBadge(p: {
  label: string; cls: string; disabled: boolean; open: boolean; setOpen: (o: boolean) => void; heading: string;
  options: { id: string; label: string }[]; checked: string; onChoose: (id: string) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(p.open, ref, () => p.setOpen(false));
  return (
    <div className="relative" ref={ref}>
      <button type="button" className={`rounded-full border px-2.5 py-0.5 text-xs ${p.cls}`} disabled={p.disabled} aria-haspopup="menu" aria-expanded={p.open} onClick={() => p.setOpen(!p.open)} title="点击可手动修正业务类型（如自动识别有误，可随时更改）" id="km-area-badge">
        {p.label}
      </button>
      {p.open && (
        <div role="menu" className="absolute left-0 top-full z-30 mt-1 w-56 rounded-md border border-[var(--km-border)] bg-[var(--km-surface)] p-1 text-xs shadow-lg">
          <div className="px-2 py-1 font-semibold text-[var(--km-text-secondary)]">{p.heading}</div>
          {p.options.map((o) => (
            <button key={o.id} type="button" role="menuitemradio" aria-checked={o.id === p.checked} className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-[var(--km-accent-soft)]" onClick={() => p.onChoose(o.id)}>
              <span className="w-3">{o.id === p.checked && <Check size={12} aria-hidden="true" />}</span>
              {o.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function StageChip(p: { tr: Tr; text: string; auto: boolean; tooltip: string; open: boolean; setOpen: (o: boolean) => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(p.open, ref, () => p.setOpen(false));
  return (
    <div className="relative" ref={ref}>
      <button type="button" className="inline-flex max-w-[360px] items-center gap-1 rounded-full border border-[var(--km-border)] px-2.5 py-0.5 text-xs" title={p.tooltip} aria-expanded={p.open} onClick={() => p.setOpen(!p.open)} id="km-stage-chip">
        <Scale size={12} aria-hidden="true" />
        <span className="truncate">{p.text}</span>
        {p.auto && <span className="rounded bg-emerald-100 px-1 text-[10px] text-emerald-800 dark:bg-emerald-950 dark:text-emerald-200">{p.tr("自动", "Auto", "自動")}</span>}
      </button>
      {p.open && <div className="absolute left-0 top-full z-30 mt-1 w-[420px] rounded-md border border-[var(--km-border)] bg-[var(--km-surface)] p-3 shadow-lg" id="km-stage-popover">{p.children}</div>}
    </div>
  );
}

/** A stage as the interface names it: the profile's label in Chinese, the stage group's label otherwise. */
function stageName(stage: string, label: string, lang: "zh" | "en" | "ja"): string {
  return lang === "zh" || !stage ? label : trialStageLabel(stage, lang);
}

const ELEMENT_TITLES: Record<string, readonly [string, string]> = {
  deal_type: ["Transaction / Matter Type", "取引・案件類型"],
  deal_value: ["Transaction Value", "取引金額"],
  intermediaries: ["Advisors & Intermediaries", "関与専門家・アドバイザー"],
  cause_of_action: ["Cause of Action / Charge", "事件名・請求類型"],
  court_name: ["Court / Authority", "管轄裁判所・機関"],
  judges: ["Bench & Clerks", "裁判官・書記官"],
  loan_principal: ["Loan Principal", "貸付元本"],
  interest_rate: ["Agreed Interest Rate", "約定利率"],
  loan_term: ["Loan Term", "貸付期間"],
  lending_date: ["Date Lent", "貸付日"],
  demand_date: ["Date Repayment Demanded", "返済催告日"],
  goods: ["Goods Sold", "売買目的物"],
  price: ["Price / Amount Due", "代金"],
  delivery: ["Delivery", "引渡し"],
  defects: ["Quality Objections", "品質異議"],
  hire_date: ["Date Hired", "入社日"],
  monthly_wage: ["Monthly Wage", "月額賃金"],
  termination_date: ["Date Employment Ended", "労働契約解除日"],
  termination_reason: ["Reason for Termination", "解除理由"],
  dispute_amounts: ["Amounts Claimed & Awarded", "請求額・認容額"],
};

/**
 * The key elements: the profile's fields, else three defaults by practice
 * area. All of the profile's fields are shown, three to a row: its first
 * three are the row the defaults fill, the rest the matter's own elements
 * (a loan's principal, rate, term and dates), which a lawyer needs as much.
 */
export function keyElementFields(area: PracticeArea, profile: CaseProfile | null): DomainField[] {
  const fields = profile?.profile.domain_fields ?? [];
  if (fields.length > 0) return fields;
  const f = (key: string, label: string, empty_hint: string, value: string | null = null, tags: DomainField["tags"] = []): DomainField => ({ key, label, value, empty_hint, tags });
  if (area === "non_litigation")
    return [
      f("deal_type", "项目 / 交易类型", "暂未从文件识别项目类型"),
      f("deal_value", "交易标的金额", "暂未识别合同对价或资金流水"),
      f("intermediaries", "中介与服务机构", "暂未识别律所、会所或评估机构"),
    ];
  const p = profile?.profile;
  return [
    f("cause_of_action", "案件案由", "暂未从卷宗识别案由", p?.cause_of_action || null),
    f("court_name", "审理法院 / 受理机构", "暂未从卷宗识别审理法院", p?.court_name || null),
    f("judges", "审判人员与书记员", "暂未识别审判组织成员", null, (p?.judges ?? []).map((j) => ({ prefix: j.role, text: j.name, doc_id: j.doc_id, seq_page_num: j.seq_page_num }))),
  ];
}

function KeyElements(p: { tr: Tr; lang: "zh" | "en" | "ja"; area: PracticeArea; profile: CaseProfile | null; loading: boolean; onTag: (t: DomainField["tags"][number]) => void }) {
  const icons = [Gavel, Landmark, Users];
  const tier = p.profile?.profile.trial_system?.current_court_tier_label ?? "";
  return (
    <div className="mt-4 grid gap-3 md:grid-cols-3" id="km-key-elements">
      {keyElementFields(p.area, p.profile).map((f, i) => {
        const Icon = icons[i] ?? Briefcase;
        const own = ELEMENT_TITLES[f.key];
        const title = p.lang === "zh" || !own ? f.label : p.lang === "en" ? own[0] : own[1];
        return (
          <div key={f.key + i} className="rounded-lg border border-[var(--km-border)] p-3" data-key={f.key}>
            <div className="flex items-center gap-1.5 text-[11px] font-semibold text-[var(--km-text-secondary)]">
              <Icon size={13} aria-hidden="true" />
              <span data-user-text={p.lang !== "zh" && !own ? "" : undefined}>{title}</span>
            </div>
            <div className="mt-1.5 text-sm">
              {f.tags.length > 0 ? (
                <div className="flex flex-wrap gap-1">
                  {f.tags.map((t, j) => (
                    <button key={j} type="button" disabled={!t.doc_id} onClick={() => p.onTag(t)} className="rounded border border-[var(--km-border)] px-1.5 py-0.5 text-xs hover:bg-[var(--km-accent-soft)]">
                      {t.prefix && <span className="text-[var(--km-text-secondary)]" data-user-text={tagPrefixLabel(t.prefix, p.lang) === t.prefix ? "" : undefined}>{tagPrefixLabel(t.prefix, p.lang)} </span>}
                      <span data-user-text="">{t.text}</span>
                    </button>
                  ))}
                </div>
              ) : f.value ? (
                <span>
                  <span data-user-text="">{f.value}</span>
                  {(f.key === "court_name" || f.key === "admin_agency_court") && tier && <span className="ml-1.5 rounded bg-[var(--km-accent-soft)] px-1 text-[10px]" data-user-text="">{tier}</span>}
                </span>
              ) : p.loading ? (
                <span className="text-[var(--km-text-muted)]">{p.tr("识别中…", "Analyzing…", "判定中…")}</span>
              ) : (
                <span className="text-[var(--km-text-muted)]">{p.lang === "zh" ? f.empty_hint : p.tr("暂未识别", "Not identified yet", "未判定")}</span>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}

function PartyRow(p: {
  p: CasePerson; col: Column; area: PracticeArea; lang: "zh" | "en" | "ja"; tr: Tr; firm: string | null; busy: boolean;
  onOpen: () => void; onUnlock: () => void; onEdit: () => void; onRole: (r: string) => void; onClient: () => void;
}) {
  const { p: person, tr } = p;
  const role = person.person_role ?? "";
  const roleLabel = partyRoleLabel(p.area, role, p.lang);
  const name = (
    <SourceLink docId={person.first_seen_doc_id} onOpen={p.onOpen} className="font-medium">
      <span data-user-text="">{person.name}</span>
      {counterclaimSuffix(person.counterclaim_role, tr)}
    </SourceLink>
  );
  const clientPill = (
    <button type="button" disabled={p.busy} onClick={p.onClient} aria-pressed={person.is_our_client} className={`ml-auto shrink-0 rounded-full border px-2 py-0.5 text-[10px] ${person.is_our_client ? "border-emerald-600 bg-emerald-600 text-white" : "border-emerald-300 text-emerald-700 dark:text-emerald-300"}`}>
      {tr("我方代理", "Our Client", "当方依頼者")}
    </button>
  );
  const hoverBtn = "rounded p-0.5 text-[var(--km-text-secondary)] hover:bg-[var(--km-accent-soft)]";
  const remove = (
    <button type="button" className={hoverBtn} onClick={() => p.onRole("other")} aria-label={tr("移出该栏", "Remove from column", "この欄から外す")} title={tr("移出该栏", "Remove from column", "この欄から外す")}>
      <UserMinus size={12} aria-hidden="true" />
    </button>
  );
  const isThirdRow = p.col === "third" && role !== "agent";
  return (
    <li className="group flex items-start gap-1.5 rounded-md px-1.5 py-1 text-xs hover:bg-[var(--km-accent-soft)]" data-person={person.id}>
      {isThirdRow && <span className={`shrink-0 rounded px-1 text-[10px] ${roleLabel.cls}`}>{roleLabel.label}</span>}
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-1">
          {name}
          {p.col !== "third" || isThirdRow ? <Appellate role={person.appellate_role} area={p.area} lang={p.lang} /> : null}
          {p.col === "third" && role === "agent" && (p.firm ? <span className="text-[var(--km-text-secondary)]" data-user-text="">({p.firm})</span> : <span className={`rounded px-1 text-[10px] ${roleLabel.cls}`}>{roleLabel.label}</span>)}
          {person.role_locked && p.col !== "third" && (
            <button type="button" className={hoverBtn} onClick={p.onUnlock} aria-label={tr("已人工锁定（点击解锁）", "Locked (click to unlock)", "手動で固定済み（クリックで解除）")} title={tr("已人工锁定（点击解锁）", "Locked (click to unlock)", "手動で固定済み（クリックで解除）")}>
              <Lock size={11} aria-hidden="true" />
            </button>
          )}
        </div>
        {p.col !== "third" && person.id_card_or_code && <div className="font-mono text-[10px] text-[var(--km-text-secondary)]" data-user-text="">{person.id_card_or_code}</div>}
      </div>
      <span className="hidden shrink-0 items-center gap-0.5 group-hover:flex group-focus-within:flex">
        {p.col !== "third" && (
          <>
            <button type="button" className={hoverBtn} onClick={p.onEdit} aria-label={tr("编辑", "Edit", "編集")} title={tr("编辑", "Edit", "編集")}>
              <Pencil size={12} aria-hidden="true" />
            </button>
            <button type="button" className={hoverBtn} onClick={() => p.onRole(p.col === "left" ? "defendant" : "plaintiff")} aria-label={tr("移到对方一栏", "Move to the other side", "相手側の欄へ移す")} title={tr("移到对方一栏", "Move to the other side", "相手側の欄へ移す")}>
              <ArrowLeftRight size={12} aria-hidden="true" />
            </button>
          </>
        )}
        {remove}
      </span>
      {(p.col !== "third" || role === "third_party" || role === "guarantor") && clientPill}
    </li>
  );
}

function PersonFormBox(p: { tr: Tr; form: PersonForm; setForm: (f: PersonForm | null) => void; submit: () => void; persons: readonly CasePerson[] }) {
  const { tr, form } = p;
  const set = (patch: Partial<PersonForm>) => p.setForm({ ...form, ...patch });
  const third = form.column === "third";
  const picks = !third && form.personId === null ? p.persons.filter((x) => !x.person_role || x.person_role === "other").slice(0, 5) : [];
  const input = "w-full rounded border border-[var(--km-border)] bg-transparent px-2 py-1 text-xs";
  return (
    <form className="mt-2 flex flex-col gap-1.5 rounded-md border border-[var(--km-border)] p-2" onSubmit={(e) => { e.preventDefault(); p.submit(); }} data-person-form={form.column}>
      {third && (
        <select className={input} value={form.role} onChange={(e) => set({ role: e.target.value })} aria-label={tr("角色", "Role", "役割")}>
          <option value="third_party">{tr("第三人", "Third Party", "第三者")}</option>
          <option value="agent">{tr("代理人/辩护人", "Counsel", "代理人・弁護人")}</option>
          <option value="guarantor">{tr("担保人", "Guarantor", "保証人")}</option>
          <option value="legal_rep">{tr("法定代表人", "Legal Rep.", "法定代表者")}</option>
        </select>
      )}
      <input
        autoFocus className={input} value={form.name} onChange={(e) => set({ name: e.target.value })}
        placeholder={third ? tr("姓名或机构名称", "Name or entity", "氏名または団体名") : form.column === "left" ? tr("输入原告姓名或单位全称", "Enter plaintiff / claimant name", "原告の氏名または正式名称を入力") : tr("输入被告姓名或单位全称", "Enter defendant / respondent name", "被告の氏名または正式名称を入力")}
      />
      <input className={input} value={form.code} onChange={(e) => set({ code: e.target.value })} placeholder={third ? tr("证件号 / 执业证号（选填）", "ID / Bar No. (optional)", "証明書番号・登録番号（任意）") : tr("证件号 / 信用代码（选填）", "ID / Corporate No. (optional)", "証明書番号・法人番号（任意）")} />
      {picks.length > 0 && (
        <div className="flex flex-wrap items-center gap-1 text-[10px]">
          <span>{tr("快速选入：", "Pick: ", "候補から選択：")}</span>
          {picks.map((x) => (
            <button key={x.id} type="button" className="rounded border border-[var(--km-border)] px-1" onClick={() => set({ name: x.name, code: x.id_card_or_code ?? "" })} data-user-text="">
              {x.name}
            </button>
          ))}
        </div>
      )}
      {!third && (
        <label className="flex items-center gap-1 text-xs">
          <input type="checkbox" checked={form.ourClient} onChange={(e) => set({ ourClient: e.target.checked })} />
          {tr("设为我方代理", "Our Client", "当方依頼者に設定")}
        </label>
      )}
      <div className="flex justify-end gap-1.5">
        <button type="button" className={btn} onClick={() => p.setForm(null)}>{tr("取消", "Cancel", "キャンセル")}</button>
        <button type="submit" className={btn} disabled={form.saving || !form.name.trim()}>
          <Building2 size={12} aria-hidden="true" />
          {form.saving ? tr("保存中…", "Saving…", "保存中…") : tr("保存并锁定", "Save & Lock", "保存して固定")}
        </button>
      </div>
    </form>
  );
}
