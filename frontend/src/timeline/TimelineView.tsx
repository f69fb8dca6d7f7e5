// The timeline: the case's facts in date order, one card per event with its
// date, time, type, title, summary, place, persons and source page; filters
// by type and by a person, and an AI re-extraction followed through its
// analysis events.
import { useEffect, useRef, useState } from "react";
import { Clock, FileText, Loader2, MapPin, Sparkles } from "lucide-react";
import { chipClass, dotClass } from "../shared/ui/chips";
import { bus, EVENT_DATA_MUTATED, EVENT_PREVIEW_EVIDENCE } from "../shared/bus";
import { backend, subscribeWhileMounted } from "../shared/client";
import { useLanguage } from "../shared/language";
import { computeReadiness } from "../shared/readiness";
import type { CaseSummary, SettingsView, TimelineEvent } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { useCaseData, useSettled } from "../shared/useCaseData";
import { timelineEventTypeLabel, timelineTypeFilters } from "../shared/vocab/evidence";
import { dateDisplay, TIMELINE_DEBOUNCE_MS, timelineTypeColour } from "./logic";

export interface TimelineViewProps {
  caseId: string | null;
  activeCase: CaseSummary | null;
  settings: SettingsView | null;
}

export function TimelineView({ caseId, activeCase, settings }: TimelineViewProps) {
  const { tr, lang } = useLanguage();
  const [type, setType] = useState("all");
  const [person, setPerson] = useState("");
  const [job, setJob] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const jobRef = useRef<string | null>(null);
  jobRef.current = job;
  // Set the moment a start is asked for, before the back end names the job,
  // so a second click cannot start a second extraction.
  const startingRef = useRef(false);
  const [starting, setStarting] = useState(false);

  // The list follows the case and, 140 ms after the last change, the filters;
  // it reloads whenever a view (or the extraction below) reports a change of
  // the case, and a later load drops an earlier answer.
  const filter = useSettled({ type, person }, TIMELINE_DEBOUNCE_MS);
  const list = useCaseData(
    caseId,
    (id) => backend.getCaseTimeline(id, { eventType: filter.type === "all" ? null : filter.type, personName: filter.person.trim() || null }),
    [filter.type, filter.person],
  );
  const events: readonly TimelineEvent[] = list.data ?? [];
  const loading = list.loading;
  const error = list.error;

  useEffect(
    () =>
      subscribeWhileMounted(() =>
        backend.onAnalysisEvent((ev) => {
          if (!jobRef.current || ev.job_id !== jobRef.current) return;
          setProgress(ev.message);
          if (ev.stage === "completed") {
            setJob(null);
            bus.emit(EVENT_DATA_MUTATED, { caseId: ev.case_id });
          } else if (ev.stage === "failed" || ev.stage === "cancelled") setJob(null);
        }),
      ),
    [],
  );

  if (!caseId) return <div className="p-6 text-sm text-[var(--km-text-secondary)]">{tr("请先选择案件", "Select a case first", "案件を選択してください")}</div>;

  const area = activeCase?.practice_area ?? "general";
  const readiness = computeReadiness(activeCase, settings, "llm", lang);
  const tooltip = readiness.ready
    ? settings?.advanced_mode && readiness.profile
      ? tr(`使用 ${readiness.profile.name} (${readiness.model}) 逐文书深度精抽四要素时间线与主体`, `Deep timeline & entity extraction via ${readiness.profile.name} (${readiness.model})`, `${readiness.profile.name} (${readiness.model}) で文書ごとにタイムラインと関係者を詳細抽出`)
      : tr("逐文书深度精抽四要素时间线与主体", "Deep AI extraction of timeline & entities across documents", "文書ごとにタイムラインと関係者を AI で詳細抽出")
    : (readiness.reason ?? "");

  const reExtract = () => {
    if (jobRef.current || startingRef.current) return;
    startingRef.current = true;
    setStarting(true);
    setProgress(tr("正在启动 AI 深度时间线抽取…", "Starting deep AI timeline extraction…", "AI による詳細なタイムライン抽出を開始しています…"));
    backend
      .startCaseAnalysis({ case_id: caseId, action: "extract_llm", thinking: "disabled" })
      .then(
        (id) => {
          jobRef.current = id;
          setJob(id);
        },
        (e) => setProgress(`${tr("抽取失败：", "Failed: ", "抽出に失敗しました：")}${failureText(e)}`),
      )
      .finally(() => {
        startingRef.current = false;
        setStarting(false);
      });
  };

  return (
    <div className="mx-auto flex max-w-[1100px] flex-col gap-3" id="km-timeline" data-count={events.length}>
      <div className="flex flex-wrap items-center gap-2">
        <div className="flex flex-wrap gap-1" id="km-timeline-types">
          {timelineTypeFilters(area).map((t) => (
            <button key={t} type="button" data-type={t} aria-pressed={type === t} onClick={() => setType(t)}
              className={`rounded-full border px-2.5 py-0.5 text-xs ${type === t ? "border-[var(--km-accent)] bg-[var(--km-accent)] text-[var(--km-accent-fg)]" : "border-[var(--km-border)]"}`}>
              {timelineEventTypeLabel(t, lang)}
            </button>
          ))}
        </div>
        <input className="ml-auto w-56 rounded border border-[var(--km-border)] bg-transparent px-2 py-1 text-xs" value={person} onChange={(e) => setPerson(e.target.value)}
          placeholder={tr("按涉案人物/主体筛选…", "Filter by party / person…", "関係者・人物で絞り込み…")} id="km-timeline-person" />
        <button type="button" disabled={job !== null || starting || !readiness.ready} title={tooltip} onClick={reExtract}
          className="inline-flex items-center gap-1.5 rounded-md border border-[var(--km-border)] px-2.5 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50">
          {job || starting ? <Loader2 size={13} className="animate-spin" aria-hidden="true" /> : <Sparkles size={13} aria-hidden="true" />}
          {tr("AI 深度重抽", "AI Deep Extract", "AI 詳細再抽出")}
        </button>
        <span className="text-xs text-[var(--km-text-secondary)]">{tr(`共 ${events.length} 条事实`, `${events.length} events`, `事実 ${events.length} 件`)}</span>
      </div>
      {progress !== null && (
        <div className="flex items-center gap-2 rounded-md bg-indigo-50 px-3 py-1.5 text-xs text-indigo-900 dark:bg-indigo-950/40 dark:text-indigo-100" role="status" id="km-timeline-progress">
          {job && <Loader2 size={13} className="animate-spin" aria-hidden="true" />}
          <span className="break-all">{progress}</span>
        </div>
      )}
      {error !== null ? (
        <div className="rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-xs text-rose-800 dark:bg-rose-950/40 dark:text-rose-200" role="alert" id="km-timeline-error">
          {tr("加载时间线失败：", "Failed to load timeline: ", "タイムラインの読み込みに失敗しました：")}
          <span className="break-all">{error}</span>
        </div>
      ) : loading && events.length === 0 ? (
        <div className="flex items-center gap-2 p-4 text-sm text-[var(--km-text-secondary)]">
          <Loader2 size={16} className="animate-spin" aria-hidden="true" />
          {tr("编排跨文书事实四要素时间线…", "Building cross-document chronology…", "文書を横断して事実のタイムラインを編成しています…")}
        </div>
      ) : events.length === 0 ? (
        <div className="p-4 text-sm text-[var(--km-text-secondary)]">{tr("当前筛选条件下暂无时间线事实事件", "No timeline events match the current filter", "現在の条件に一致するタイムラインの事実はありません")}</div>
      ) : (
        <ol className="relative flex flex-col gap-3 md:before:absolute md:before:bottom-0 md:before:left-[138px] md:before:top-0 md:before:w-px md:before:bg-[var(--km-border)]">
          {events.map((ev) => {
            const d = dateDisplay(ev);
            const colour = timelineTypeColour(ev.event_type);
            return (
              <li key={ev.id} className="relative flex flex-col gap-1 md:flex-row md:gap-6" data-event={ev.id}>
                <div className="flex shrink-0 flex-col items-start md:w-[126px] md:items-end">
                  <span className="font-mono text-xs font-semibold" title={d.raw ? `${tr("原文记载：", "Verbatim: ", "原文の記載：")}${d.raw}` : undefined} data-date-label="">{d.date}</span>
                  {ev.date_precision === "month" && <span className={chipClass("slate")}>{tr("仅年月", "Month", "年月のみ")}</span>}
                  {ev.date_precision === "year" && <span className={chipClass("slate")}>{tr("仅年份", "Year", "年のみ")}</span>}
                  {d.time && <span className="mt-0.5 inline-flex items-center gap-1 font-mono text-[11px] text-[var(--km-text-secondary)]"><Clock size={11} aria-hidden="true" />{d.time}</span>}
                </div>
                <span className={`absolute left-[134px] top-1.5 hidden md:inline-block ${dotClass(colour)} h-2.5 w-2.5`} />
                <div className="min-w-0 flex-1 rounded-lg border border-[var(--km-border)] bg-[var(--km-surface)] p-3 text-xs">
                  <div className="flex flex-wrap items-center gap-2">
                    <span className={chipClass(colour)}>{timelineEventTypeLabel(ev.event_type || "other", lang)}</span>
                    <span className="min-w-0 flex-1 font-semibold" data-user-text="">{ev.event_title}</span>
                    {ev.doc_id && (
                      <button type="button" className="inline-flex items-center gap-1 text-indigo-700 hover:underline dark:text-indigo-300" title={tr("弹出浮动窗查看原件", "Open original scan", "フローティング窓で原本を見る")}
                        onClick={() => bus.emit(EVENT_PREVIEW_EVIDENCE, { caseId, refs: [{ doc_id: ev.doc_id!, doc_title: ev.doc_title ?? "", page_no: ev.seq_page_num ?? 1, quote: ev.event_title ?? "" }], initialIndex: 0 })}>
                        <FileText size={12} aria-hidden="true" />
                        <span className="max-w-[160px] truncate">{ev.doc_title ? <span data-user-text="">{ev.doc_title}</span> : tr("查看原件", "Source", "原本を見る")}</span>
                        <span>· P{ev.seq_page_num ?? 1}</span>
                      </button>
                    )}
                  </div>
                  {ev.event_summary && <p className="mt-1.5 whitespace-pre-wrap text-[var(--km-text-secondary)]" data-user-text="">{ev.event_summary}</p>}
                  {(ev.event_location || ev.involved_persons.length > 0) && (
                    <div className="mt-2 flex flex-wrap items-center gap-1.5">
                      {ev.event_location && <span className="inline-flex items-center gap-1"><MapPin size={11} aria-hidden="true" /><span data-user-text="">{ev.event_location}</span></span>}
                      {ev.involved_persons.map((n) => (
                        <button key={n} type="button" className="rounded-full border border-[var(--km-border)] px-2 py-0.5 hover:bg-[var(--km-accent-soft)]" onClick={() => setPerson(n)} data-person-chip="">
                          <span data-user-text="">{n}</span>
                        </button>
                      ))}
                    </div>
                  )}
                </div>
              </li>
            );
          })}
        </ol>
      )}
    </div>
  );
}
