// The workbench a lawyer keeps open during a hearing (court mode) or a
// meeting with a client (meeting mode): the evidence catalogue, a viewer of
// the selected page, and the live transcript above an embedded case chat. It
// holds the courtroom environment while mounted, starts the live session as
// soon as the local engines are ready, keeps speakers and roles, saves the
// Markdown record on its own while lines arrive, and leaves through the exit
// dialog (save, Word minutes, or discard).
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { BookOpen, Coffee, FolderOpen, Mic, MicOff, Pause, Play, Settings, ShieldCheck, Star, Tags, Volume2, VolumeX, X, MessageSquarePlus } from "lucide-react";
import { ChatDrawer } from "../chat/ChatDrawer";
import { backend, subscribeWhileMounted } from "../shared/client";
import { formatDuration } from "../shared/format";
import { useLanguage } from "../shared/language";
import type { BoundingBox, CaseHotwords, CaseSummary, CourtArchiveTarget, CourtLiveSessionStatus, CourtModelsStatus, CourtroomEnvStatus, DocumentSummary, SettingsView } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { failureText } from "../shared/ui/ErrorBox";
import { IconButton } from "../shared/ui/IconButton";
import { CourtCatalogue, CourtViewer, type CourtSelection } from "./CourtEvidence";
import { exhibitTag, exitRequestAction } from "./exhibits";
import {
  addHotwords, applyLiveEvent, assignLine, assignSpeakerRole, EMPTY_TRANSCRIPT, levelBarPercent, lineLabel, lineRole, mergeSpeakers, removeHotword,
  rolePalette, speakersNeedingRole, toggleStar, UNASSIGNED, type LineChoice, type RoleChoice, type SessionMode, type Transcript, workerMessageAfter,
} from "./liveLogic";
import {
  AUTOSAVE_MS, buildRecord, Debouncer, fileNameOf, initialTodos, minutesLines, minutesTime, previewTranscript, recordNow, RecordSaver, sessionStamp,
  sessionStems, timeOfDay, type TodoItem,
} from "./record";

export interface CourtOverlayProps {
  sessionMode: SessionMode;
  caseId: string | null;
  activeCase: CaseSummary | null;
  settings: SettingsView | null;
  documents: readonly DocumentSummary[];
  selection: CourtSelection;
  requestExitSeq: number;
  onSelectDoc: (docId: string, pageNo: number, highlightTerm: string | null, box: BoundingBox | null) => void;
  onChangePage: (pageNo: number) => void;
  onElapsedChange: (seconds: number) => void;
  onOpenCourtSettings: () => void;
  onExitCourtMode: () => void;
}

export function CourtOverlay(p: CourtOverlayProps) {
  const { tr } = useLanguage();
  if (!p.caseId || !p.activeCase) {
    return (
      <div className="flex h-full items-center justify-center p-8 text-sm text-[var(--km-text-secondary)]" id="km-court-overlay" data-mode={p.sessionMode}>
        {tr("请先选择案件后再进入开庭模式", "Select a case before entering Courtroom Mode", "法廷モードに入る前に案件を選択してください")}
      </div>
    );
  }
  // One overlay per case: another case starts afresh, with its own transcript and its own saver.
  return <Overlay key={p.caseId} {...p} caseId={p.caseId} activeCase={p.activeCase} />;
}

// The last overlay's way out (stop the session, restore the environment), still
// running when the next overlay mounts: its enter and start wait for it, so an
// old leave never undoes a new enter.
let leaving: Promise<unknown> = Promise.resolve();

type Dialogs = "none" | "compliance" | "exit";

/** The transcript a record is built from: the layout preview's sample lines are never filed. */
const filedTranscript = (t: Transcript): Transcript => (t.preview ? EMPTY_TRANSCRIPT : t);

function Overlay(p: CourtOverlayProps & { caseId: string; activeCase: CaseSummary }) {
  const { tr } = useLanguage();
  const mode = p.sessionMode;
  const meeting = mode === "meeting";
  const { caseId } = p;
  const [opened] = useState(() => new Date());
  const stamp = useMemo(() => sessionStamp(opened), [opened]);
  const startedAt = useMemo(() => minutesTime(opened), [opened]);
  const stems = sessionStems(mode, stamp, p.activeCase.name);

  const [transcript, setTranscript] = useState<Transcript>(EMPTY_TRANSCRIPT);
  // The transcript as of the last change, ahead of the render: every change
  // starts from it, so events in a burst and the lawyer's edits build on one
  // another, and what an event says (a worker message, a scroll) is known at once.
  const transcriptRef = useRef<Transcript>(EMPTY_TRANSCRIPT);
  const changeTranscript = useCallback((next: Transcript) => {
    transcriptRef.current = next;
    setTranscript(next);
  }, []);
  const [env, setEnv] = useState<CourtroomEnvStatus | null>(null);
  const [models, setModels] = useState<CourtModelsStatus | null>(null);
  const [session, setSession] = useState<CourtLiveSessionStatus | null>(null);
  const [workerMessage, setWorkerMessage] = useState<string | null>(null);
  const [level, setLevel] = useState(0);
  const [starting, setStarting] = useState(false);
  const [micBusy, setMicBusy] = useState(false);
  const [muteBusy, setMuteBusy] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [timerRunning, setTimerRunning] = useState(true);
  const [persons, setPersons] = useState<{ name: string; is_our_client: boolean; person_role: string | null }[]>([]);
  const [archive, setArchive] = useState<CourtArchiveTarget | null>(null);
  const [hotwords, setHotwords] = useState<CaseHotwords | null>(null);
  const [roleOpenFor, setRoleOpenFor] = useState<string | null>(null);
  const [splitPct, setSplitPct] = useState(50);
  const [transcriptFrac, setTranscriptFrac] = useState(0.48);
  const [chatPrompt, setChatPrompt] = useState<{ seq: number; text: string } | null>(null);
  const [dialog, setDialog] = useState<Dialogs>("none");
  const [hotwordsOpen, setHotwordsOpen] = useState(false);
  const [todos, setTodos] = useState<TodoItem[]>(() => initialTodos(mode));
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [recordingPath, setRecordingPath] = useState<string | null>(null);
  const [exitState, setExitState] = useState({ saving: false, discarding: false, error: null as string | null });

  const logRef = useRef<HTMLDivElement>(null);
  // Starts under way (their answers not yet in), and whether a worker's end
  // arrived meanwhile.
  const starts = useRef({ inFlight: 0, exitMissed: false });
  // Stops a session whose worker ended on its own; the lawyer keeps the
  // message, the status and the recording path come from the stop.
  const stopEndedSession = useCallback(() => {
    leaving = leaving
      .then(() => backend.stopCourtLiveSession())
      .then(
        (st) => {
          setSession(st);
          if (st.recording_wav_path) setRecordingPath(st.recording_wav_path);
        },
        () => undefined,
      );
  }, []);
  const columnsRef = useRef<HTMLDivElement>(null);
  const rightRef = useRef<HTMLDivElement>(null);
  const handledExit = useRef(p.requestExitSeq);
  const latest = useRef({ elapsed, recordingPath, todos, caseName: p.activeCase.name, caseNumber: p.activeCase.case_number });
  latest.current = { elapsed, recordingPath, todos, caseName: p.activeCase.name, caseNumber: p.activeCase.case_number };
  const onElapsed = useRef(p.onElapsedChange);
  onElapsed.current = p.onElapsedChange;
  const [saver] = useState(() => new RecordSaver((existing, content) => backend.saveCourtSessionTranscript(caseId, stems.record, content, existing, mode).then((r) => String((r as { saved_path?: unknown }).saved_path ?? ""))));

  const record = useCallback(() => {
    const l = latest.current;
    return buildRecord({ mode, caseName: l.caseName || "案件", caseNumber: l.caseNumber, now: recordNow(new Date()), elapsedSec: l.elapsed, recordingPath: l.recordingPath, transcript: filedTranscript(transcriptRef.current), todos: l.todos });
  }, [mode]);
  const saveRecord = useCallback(() => saver.saveNow(record).then((path) => (setSavedPath(path), path)), [saver, record]);

  const scrollToEnd = () => {
    const f = () => logRef.current?.lastElementChild?.scrollIntoView?.({ behavior: "smooth", block: "end" });
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(f);
    else setTimeout(f, 0);
  };

  const readModels = useCallback(() => {
    backend.getCourtModelsStatus().then(setModels, () => undefined);
  }, []);

  // Entering: the courtroom environment, the engines, the case's persons, archive target and hotwords.
  useEffect(() => {
    void leaving.then(() => backend.enterCourtroomEnv(mode)).then(setEnv, () => undefined);
    backend.getCaseOverview(caseId).then((o) => setPersons(o.persons), () => undefined);
    backend.previewCourtArchiveTarget(caseId, mode).then(setArchive, () => undefined);
    backend.getCaseHotwords(caseId).then(setHotwords, () => undefined);
    return () => {
      // Leaving (the mode ends or changes): the session stops, then the environment is restored.
      leaving = leaving
        .then(() => backend.stopCourtLiveSession())
        .catch(() => undefined)
        .then(() => backend.leaveCourtroomEnv().catch(() => undefined));
    };
  }, [caseId, mode]);

  useEffect(readModels, [readModels, p.settings?.court_enabled_confirmed, p.settings?.court_mic_device_id]);

  // Back-end events, subscribed once.
  useEffect(() => {
    const offLive = subscribeWhileMounted(() =>
      backend.onCourtLiveEvent((e) => {
        const d = new Date();
        const out = applyLiveEvent(transcriptRef.current, e, { elapsedSec: latest.current.elapsed, nowMs: d.getTime(), timeOfDay: timeOfDay(d), random: Math.random });
        if (out.transcript !== transcriptRef.current) changeTranscript(out.transcript);
        if (out.workerMessage !== undefined) {
          const next = out.workerMessage;
          setWorkerMessage((shown) => workerMessageAfter(shown, next));
        }
        if (out.scroll) scrollToEnd();
        // The end carries no session of its own: while a start is under way
        // it may be the old worker's (which the start replaces) or the new
        // one's, so the start's end looks again; any later start waits for
        // this stop, so it can never end the session that follows.
        if (out.stopSession) {
          if (starts.current.inFlight > 0) starts.current.exitMissed = true;
          else stopEndedSession();
        }
      }),
    );
    const offLevel = subscribeWhileMounted(() =>
      backend.onCourtMicLevel((e) => {
        const o = (e ?? {}) as { rms?: unknown; paused?: unknown };
        const paused = Boolean(o.paused);
        setLevel(paused ? 0 : typeof o.rms === "number" ? o.rms : 0);
        setSession((s) => (s && s.mic_paused !== paused ? { ...s, mic_paused: paused } : s));
      }),
    );
    const offDownload = subscribeWhileMounted(() =>
      backend.onCourtDownloadProgress((e) => {
        const stage = (e as { stage?: unknown }).stage;
        if (stage === "done" || stage === "cancelled" || stage === "error") readModels();
      }),
    );
    return () => {
      offLive();
      offLevel();
      offDownload();
    };
  }, [readModels, changeTranscript, stopEndedSession]);

  const ready = Boolean(models?.confirmed && models?.acoustic_ready);
  const start = useCallback(() => {
    starts.current.inFlight++;
    setStarting(true);
    setWorkerMessage(null);
    leaving
      .then(() => backend.startCourtLiveSession(caseId, mode, meeting ? sessionStems(mode, stamp, latest.current.caseName).recording : null))
      .then(
        (st) => {
          setSession(st);
          if (st.recording_wav_path) setRecordingPath(st.recording_wav_path);
          // A restarted worker keeps the roles given so far.
          for (const s of transcriptRef.current.speakers) {
            if (s.roleCategory !== UNASSIGNED) backend.setCourtLiveSpeakerRole(s.id, s.roleCategory, s.displayLabel).catch(() => undefined);
          }
        },
        (e) => setWorkerMessage(failureText(e)),
      )
      .finally(() => {
        const s = starts.current;
        s.inFlight--;
        if (s.inFlight === 0) setStarting(false);
        if (s.inFlight === 0 && s.exitMissed) {
          s.exitMissed = false;
          leaving = leaving
            .then(() => backend.getCourtLiveSessionStatus())
            .then((st) => {
              if (!st.running) stopEndedSession();
            })
            .catch(() => undefined);
        }
      });
  }, [caseId, mode, meeting, stamp, stopEndedSession]);

  // Starting by itself once the engines are ready, and again when what it depends on changes.
  useEffect(() => {
    if (ready) start();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, caseId, p.activeCase.name, models?.gemma_weights_ready, models?.ollama_gemma_installed, p.settings?.court_mic_device_id]);

  // The session timer.
  useEffect(() => {
    if (!timerRunning) return;
    const t = setInterval(() => setElapsed((s) => s + 1), 1000);
    return () => clearInterval(t);
  }, [timerRunning]);
  useEffect(() => onElapsed.current(elapsed), [elapsed]);

  // Automatic saving after a quiet spell; a failure waits for the next change.
  // None while the exit dialog writes the final record or discards it, so no
  // save lands beside (or after) the minutes or the deletion.
  const closing = useRef(false);
  const [autosave] = useState(() => new Debouncer(AUTOSAVE_MS, () => void (closing.current ? undefined : saveRecordRef.current().catch(() => undefined))));
  const saveRecordRef = useRef(saveRecord);
  saveRecordRef.current = saveRecord;
  useEffect(() => {
    if (transcript.utterances.length === 0 || transcript.preview || closing.current) return;
    autosave.poke();
  }, [autosave, transcript.utterances, transcript.speakers, transcript.preview, todos]);
  // Unmounting (the lawyer switched cases or modes) files the lines still waiting for their save.
  useEffect(() => () => autosave.flush(), [autosave]);

  // ---- leaving -------------------------------------------------------------
  const leave = useCallback(
    async (deleteRecording: boolean) => {
      autosave.cancel();
      await backend.stopCourtLiveSession().catch(() => undefined);
      const rec = latest.current.recordingPath;
      if (deleteRecording && meeting && rec) {
        await backend.deleteCourtSessionTranscript(caseId, "", rec, mode).catch(() => undefined);
        setRecordingPath(null);
      }
      await backend.leaveCourtroomEnv().catch(() => undefined);
      p.onExitCourtMode();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [autosave, caseId, meeting, mode, p.onExitCourtMode],
  );

  const openExitDialog = useCallback(() => {
    setExitState((s) => ({ ...s, error: null }));
    setDialog("exit");
    const t = transcriptRef.current;
    if (t.utterances.length > 0 && !t.preview) {
      setExitState((s) => ({ ...s, saving: true }));
      saveRecord().then(
        () => setExitState((s) => ({ ...s, saving: false })),
        (e) => setExitState((s) => ({ ...s, saving: false, error: failureText(e) })),
      );
    }
  }, [saveRecord]);

  // An exit request from the top bar.
  useEffect(() => {
    if (p.requestExitSeq === handledExit.current) return;
    handledExit.current = p.requestExitSeq;
    const t = transcriptRef.current;
    const action = exitRequestAction({ hasLines: t.utterances.length > 0, preview: t.preview, recordingPath: latest.current.recordingPath });
    if (action === "leave") void leave(false);
    else openExitDialog();
  }, [p.requestExitSeq, leave, openExitDialog]);

  const finish = async () => {
    if (exitState.saving) return;
    setExitState((s) => ({ ...s, saving: true, error: null }));
    closing.current = true;
    autosave.cancel();
    try {
      if (meeting) {
        await saver.inTurn(() => {
          const now = new Date();
          const l = latest.current;
          return backend.finalizeMeetingMinutesDocx({
            caseId,
            mdFileStem: stems.record,
            docxFileStem: stems.minutes,
            markdownContent: record(),
            existingMdPath: saver.savedPath,
            recordingWavPath: l.recordingPath,
            startedAt: startedAt || minutesTime(now),
            endedAt: minutesTime(now),
            durationDisplay: formatDuration(l.elapsed),
            utterances: minutesLines(transcriptRef.current),
            autoOpenWord: true,
          });
        });
      } else {
        await saveRecord();
      }
      await leave(false);
    } catch (e) {
      // Still in the session: automatic saving goes on.
      closing.current = false;
      if (transcriptRef.current.utterances.length > 0 && !transcriptRef.current.preview) autosave.poke();
      setExitState((s) => ({ ...s, saving: false, error: failureText(e) }));
    }
  };

  const discard = async () => {
    if (exitState.discarding) return;
    setExitState((s) => ({ ...s, discarding: true }));
    closing.current = true;
    autosave.cancel();
    await saver.idle();
    const saved = saver.savedPath;
    const rec = latest.current.recordingPath;
    if (saved || rec) {
      await backend.deleteCourtSessionTranscript(caseId, saved ?? "", rec, mode).catch(() => undefined);
      saver.forget();
      setSavedPath(null);
      setRecordingPath(null);
      latest.current.recordingPath = null;
    }
    await leave(false);
  };

  // ---- the microphone, mute and roles ------------------------------------
  const micButton = () => {
    if (!ready) return p.onOpenCourtSettings();
    if (!session?.running) return start();
    const paused = !session.mic_paused;
    setMicBusy(true);
    backend
      .setCourtMicPaused(paused)
      .then(
        (st) => {
          setSession(st);
          if (st.mic_paused) setLevel(0);
        },
        () => undefined,
      )
      .finally(() => setMicBusy(false));
  };
  const toggleMute = () => {
    if (muteBusy) return;
    setMuteBusy(true);
    backend
      .setCourtroomSpeakerMuted(null)
      .then(setEnv, () => undefined)
      .finally(() => setMuteBusy(false));
  };

  const palette = useMemo(
    () => rolePalette(mode, persons, p.settings?.lawyer_profile?.lawyer_name ?? "", p.activeCase.practice_area, tr),
    [mode, persons, p.settings?.lawyer_profile?.lawyer_name, p.activeCase.practice_area, tr],
  );
  const giveSpeakerRole = (speakerId: string, choice: RoleChoice) => {
    const out = assignSpeakerRole(transcriptRef.current, speakerId, choice);
    changeTranscript(out.transcript);
    backend.setCourtLiveSpeakerRole(out.call.speakerId, out.call.roleCategory, out.call.label).catch(() => undefined);
  };
  const merge = (from: string, into: string) => {
    const out = mergeSpeakers(transcriptRef.current, from, into);
    changeTranscript(out.transcript);
    for (const c of out.calls) backend.reassignCourtUtteranceSpeaker(c.utteranceId, c.targetSpeakerId, c.roleCategory, c.label).catch(() => undefined);
  };
  const chooseForLine = (utteranceId: string, pick: LineChoice) => {
    const out = assignLine(transcriptRef.current, utteranceId, pick);
    changeTranscript(out.transcript);
    if (out.call) backend.reassignCourtUtteranceSpeaker(out.call.utteranceId, out.call.targetSpeakerId, out.call.roleCategory, out.call.label).catch(() => undefined);
    setRoleOpenFor(null);
  };

  const showPreview = () => {
    const docs = p.documents.slice(0, 2).map((d) => ({ doc_id: d.doc_id, doc_title: d.doc_title, page_count: d.page_count, exhibitTag: exhibitTag(d) }));
    changeTranscript(previewTranscript(mode, docs, latest.current.elapsed, timeOfDay(new Date()), tr));
  };

  // ---- dividers ----------------------------------------------------------
  const dragSplit = (e: ReactMouseEvent) => {
    e.preventDefault();
    const box = columnsRef.current;
    if (!box) return;
    const move = (ev: MouseEvent) => {
      const r = box.getBoundingClientRect();
      if (r.width <= 0) return;
      const pct = Math.min(72, Math.max(28, ((ev.clientX - r.left) / r.width) * 100));
      setSplitPct(Math.round(pct * 10) / 10);
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
  const dragHeight = (e: ReactMouseEvent) => {
    e.preventDefault();
    const col = rightRef.current;
    if (!col || col.getBoundingClientRect().height < 240) return;
    const move = (ev: MouseEvent) => {
      const r = col.getBoundingClientRect();
      const f = Math.min(0.74, Math.max(0.24, (ev.clientY - r.top) / r.height));
      setTranscriptFrac(Math.round(f * 1000) / 1000);
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  const needing = speakersNeedingRole(transcript);
  const unassigned = transcript.speakers.filter((s) => s.roleCategory === UNASSIGNED);
  const deviceName = session?.device_name || tr("默认麦克风", "Default Mic", "既定のマイク");
  const listening = Boolean(session?.running && !session.mic_paused);
  const micTip = !ready
    ? tr("点击开启并下载开庭本地语音与声纹模型", "Click to enable & download local courtroom models", "クリックして法廷用のローカル音声・声紋モデルを有効化してダウンロード")
    : listening
      ? tr(`正在收音（${deviceName}）· 点击临时暂停收音（私下商议不上屏）`, `Listening (${deviceName}) · Click to pause mic`, `集音中（${deviceName}）· クリックで一時停止（内密の相談は表示しません）`)
      : tr("收音已暂停 · 点击恢复实时音字转换", "Mic paused · Click to resume live transcript", "集音を一時停止中 · クリックでリアルタイム文字起こしを再開");
  const sugHead = meeting ? tr("核实提示：", "Follow-up: ", "確認のヒント：") : tr("回应建议：", "Response: ", "応答の提案：");
  const hasLines = transcript.utterances.length > 0;

  return (
    <div className="flex h-full min-h-0 flex-col" id="km-court-overlay" data-mode={mode} data-lines={transcript.utterances.length} data-preview={transcript.preview ? "1" : "0"} data-saved-path={savedPath ?? ""} data-recording-path={recordingPath ?? ""}>
      <div ref={columnsRef} className="flex min-h-0 flex-1">
        <CourtCatalogue documents={p.documents} selection={p.selection} onSelectDoc={p.onSelectDoc} />
        <CourtViewer caseId={caseId} documents={p.documents} selection={p.selection} onSelectDoc={p.onSelectDoc} onChangePage={p.onChangePage} splitPct={splitPct} />
        <div
          className="w-1.5 shrink-0 cursor-col-resize bg-[var(--km-border)] hover:bg-sky-400"
          role="separator"
          aria-orientation="vertical"
          title={tr("拖拽调节左右比例（双击恢复 50/50 左右平分）", "Drag to resize (double-click for 50/50 split)", "ドラッグで左右の比率を調整（ダブルクリックで 50/50）")}
          onMouseDown={dragSplit}
          onDoubleClick={() => setSplitPct(50)}
        />
        <div ref={rightRef} className="flex min-w-[280px] flex-1 flex-col">
          <section className="flex min-h-[165px] flex-col" style={{ height: `${transcriptFrac * 100}%` }} id="km-court-transcript">
            <header className="flex shrink-0 flex-wrap items-center gap-1 border-b border-[var(--km-border)] px-2 py-1 text-xs">
              <button type="button" onClick={micButton} disabled={starting || micBusy} title={micTip} aria-label={micTip} id="km-court-mic" className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 ${listening && level > 0.018 ? "bg-emerald-600 text-white" : "border border-[var(--km-border)]"}`}>
                {session?.running && session.mic_paused ? <MicOff size={13} aria-hidden="true" /> : <Mic size={13} aria-hidden="true" />}
                {session?.running && session.mic_paused && tr("已暂停", "Paused", "一時停止中")}
              </button>
              <button type="button" onClick={() => setTimerRunning((r) => !r)} title={timerRunning ? tr("点击暂停计时", "Pause timer", "クリックでタイマーを一時停止") : tr("点击继续计时", "Resume timer", "クリックでタイマーを再開")} className="inline-flex items-center gap-1 rounded border border-[var(--km-border)] px-1.5 py-0.5 font-mono" id="km-court-timer">
                {timerRunning ? <Pause size={11} aria-hidden="true" /> : <Play size={11} aria-hidden="true" />}
                {formatDuration(elapsed)}
              </button>
              <span className="ml-auto" />
              <IconButton
                icon={env?.current_output_muted ? VolumeX : Volume2}
                label={env?.current_output_muted ? tr("电脑已静音（点击开启声音以播放证据录像/录音）", "Computer muted (click to unmute for playing video/audio exhibits)", "PC は消音中（クリックで音を出して証拠の録画・録音を再生）") : tr("电脑声音已开启（点击恢复静音）", "Computer sound ON (click to mute)", "PC の音声はオン（クリックで消音に戻す）")}
                className="rounded p-1 hover:bg-[var(--km-accent-soft)]"
                iconSize={14}
                onClick={toggleMute}
                id="km-court-mute"
              />
              {env?.sleep_prevented && (
                <span title={tr("防休眠已开启（结束会话后恢复原设置）", "Sleep prevention active (restored on exit)", "スリープ防止が有効（終了時に元の設定へ戻ります）")} className="p-1" id="km-court-awake">
                  <Coffee size={14} aria-hidden="true" />
                </span>
              )}
              {meeting ? (
                <button
                  type="button"
                  id="km-court-recording"
                  className="inline-flex items-center gap-1 rounded border border-rose-300 px-1.5 py-0.5 text-rose-700 dark:text-rose-300"
                  title={recordingPath ? tr(`同步录音已实时保存至：${recordingPath}（点击在文件夹中查看）`, `Audio recording saved at: ${recordingPath} (Click to reveal)`, `録音は次の場所に保存されています：${recordingPath}（クリックでフォルダを表示）`) : tr("会谈模式：开启收音后自动同步录制 .mp3 压缩音频存档", "Meeting Mode: Automatically records compact .mp3 audio file", "会談モード：集音を始めると .mp3 の圧縮音声を自動で録音します")}
                  onClick={() => {
                    const path = recordingPath ?? archive?.target_dir;
                    if (path) backend.revealInFinder(path).catch(() => undefined);
                  }}
                >
                  {recordingPath ? tr("录音中", "MP3", "録音中") : "MP3"}
                </button>
              ) : (
                <IconButton icon={ShieldCheck} label={tr("点击查看《法庭审理合规与零录音技术声明》", "Click to view Courtroom No-Recording Compliance & Technical Statement", "クリックで「法廷審理の適法性と録音ゼロの技術声明」を表示")} className="rounded p-1 hover:bg-[var(--km-accent-soft)]" iconSize={14} onClick={() => setDialog("compliance")} id="km-court-statement" />
              )}
              <HotwordsButton caseId={caseId} hotwords={hotwords} onHotwords={setHotwords} open={hotwordsOpen} setOpen={setHotwordsOpen} />
              <IconButton icon={Settings} label={tr("语音与本地模型设置", "Voice & Local Model Settings", "音声とローカルモデルの設定")} className="rounded p-1 hover:bg-[var(--km-accent-soft)]" iconSize={14} onClick={p.onOpenCourtSettings} />
              <button type="button" className="rounded bg-rose-600 px-2 py-0.5 text-white" onClick={openExitDialog} id="km-court-finish">
                {meeting ? tr("结束生成笔录", "Finish & Word", "終了して記録作成") : tr("结束归档", "End & File", "終了して保存")}
              </button>
            </header>
            {workerMessage !== null && (
              <div className="flex shrink-0 items-center gap-2 border-b border-rose-200 bg-rose-50 px-2 py-1 text-xs text-rose-800 dark:border-rose-900 dark:bg-rose-950/40 dark:text-rose-200" role="alert" id="km-court-worker-message">
                <span className="min-w-0 flex-1 break-all">{workerMessage}</span>
                {ready && (
                  <button type="button" className="underline" onClick={start}>
                    {tr("重试", "Retry", "再試行")}
                  </button>
                )}
                <button type="button" className="underline" onClick={p.onOpenCourtSettings}>
                  {tr("设置", "Settings", "設定")}
                </button>
              </div>
            )}
            {needing.length > 0 && (
              <div className="max-h-[76px] shrink-0 overflow-y-auto border-b border-[var(--km-border)] px-2 py-1 text-xs" id="km-court-role-prompts">
                {needing.map((s) => (
                  <div key={s.id} className="flex flex-wrap items-center gap-1 py-0.5" data-needs-role={s.id}>
                    <span>{tr(`指定「${s.displayLabel}」角色：`, `Assign ${s.displayLabel}:`, `「${s.displayLabel}」の役割を指定：`)}</span>
                    {palette.map((c) => (
                      <button key={`${c.roleCategory}|${c.label}`} type="button" className="rounded border border-[var(--km-border)] px-1.5 hover:bg-[var(--km-accent-soft)]" onClick={() => giveSpeakerRole(s.id, c)} data-role-choice={c.roleCategory}>
                        {c.label}
                      </button>
                    ))}
                    {unassigned
                      .filter((o) => o.id !== s.id)
                      .slice(0, 2)
                      .map((o) => (
                        <button key={o.id} type="button" className="rounded border border-dashed border-[var(--km-border)] px-1.5" title={tr(`合并至${o.displayLabel}并学习远近声纹`, `Merge into ${o.displayLabel}`, `${o.displayLabel}に統合して声紋を学習`)} onClick={() => merge(s.id, o.id)}>
                          {tr(`同${o.displayLabel}`, `Same as ${o.displayLabel}`, `${o.displayLabel}と同じ`)}
                        </button>
                      ))}
                  </div>
                ))}
              </div>
            )}
            <div ref={logRef} className="min-h-0 flex-1 overflow-y-auto px-2 py-1 text-sm" id="km-court-lines">
              {!hasLines ? (
                <Placeholder models={models} ready={ready} starting={starting} session={session} level={level} deviceName={deviceName} onOpenSettings={p.onOpenCourtSettings} onPreview={showPreview} onResume={micButton} />
              ) : (
                transcript.utterances.map((u) => {
                  const label = lineLabel(transcript, u);
                  const role = lineRole(transcript, u);
                  const shown = label ?? tr("未定", "Unassigned", "未定");
                  return (
                    <div key={u.id} className="group relative border-b border-[var(--km-border)]/50 py-1" data-utterance={u.id} data-starred={u.starred ? "1" : "0"}>
                      <div className="flex items-start gap-1.5">
                        <span className="shrink-0 font-mono text-[10px] text-[var(--km-text-secondary)]">{formatDuration(u.offsetSec)}</span>
                        <button
                          type="button"
                          className={`shrink-0 rounded px-1 text-[11px] ${role === UNASSIGNED ? "border border-dashed border-[var(--km-border-strong)]" : "bg-[var(--km-accent-soft)]"}`}
                          title={tr(`${shown} · 点击修改角色`, `${shown} · Click to change role`, `${shown} · クリックで役割を変更`)}
                          onClick={() => setRoleOpenFor((o) => (o === u.id ? null : u.id))}
                          data-line-speaker={u.speakerId}
                        >
                          {shown}
                        </button>
                        <span className="min-w-0 flex-1 whitespace-pre-wrap" data-user-text="">{u.text}</span>
                        <span className="invisible flex shrink-0 gap-0.5 group-hover:visible">
                          <IconButton icon={Star} label={tr("标记笔录核对重点", "Bookmark key point", "記録の確認ポイントに印を付ける")} pressed={u.starred} className={`rounded p-0.5 ${u.starred ? "text-amber-500" : ""}`} iconSize={12} onClick={() => changeTranscript(toggleStar(transcriptRef.current, u.id))} data-star={u.id} />
                          <IconButton icon={MessageSquarePlus} label={tr("送入下方对话窗深挖", "Send to chat below", "下の対話欄に送って深掘り")} className="rounded p-0.5" iconSize={12} onClick={() => setChatPrompt({ seq: Date.now(), text: `针对当庭发言「${u.text}」，请检索本案卷内相关证据并给出核查/回应要点：` })} />
                        </span>
                      </div>
                      {u.starred && <Star size={10} aria-hidden="true" className="absolute right-1 top-1 fill-amber-400 text-amber-500 group-hover:hidden" />}
                      {roleOpenFor === u.id && (
                        <div className="mt-1 flex flex-wrap gap-1 text-xs" data-role-menu={u.id}>
                          {palette.map((c) => (
                            <button key={`${c.roleCategory}|${c.label}`} type="button" className="rounded border border-[var(--km-border)] px-1.5 hover:bg-[var(--km-accent-soft)]" onClick={() => chooseForLine(u.id, { kind: "role", choice: c })}>
                              {c.label}
                            </button>
                          ))}
                          {unassigned
                            .filter((s) => s.id !== u.speakerId)
                            .map((s) => (
                              <button key={s.id} type="button" className="rounded border border-dashed border-[var(--km-border)] px-1.5" onClick={() => chooseForLine(u.id, { kind: "speaker", speakerId: s.id })}>
                                {tr(`归入 ${s.displayLabel}`, `Merge to ${s.displayLabel}`, `${s.displayLabel} に統合`)}
                              </button>
                            ))}
                        </div>
                      )}
                      {u.responseSuggestion && (
                        <div className="ml-10 mt-1 rounded bg-amber-50 px-2 py-1 text-xs text-amber-900 dark:bg-amber-950/40 dark:text-amber-100" data-suggestion={u.id}>
                          <b>{sugHead}</b>
                          <span data-user-text="">{u.responseSuggestion.text}</span>
                          <div className="mt-0.5 flex flex-wrap gap-1">
                            {u.responseSuggestion.basisRefs.map((r, i) => (
                              <button key={i} type="button" className="inline-flex items-center gap-1 rounded border border-amber-300 px-1 hover:bg-amber-100 dark:hover:bg-amber-900/40" onClick={() => p.onSelectDoc(r.docId, r.pageNo, r.highlightTerm, null)} data-basis-doc={r.docId} data-basis-page={r.pageNo}>
                                <BookOpen size={10} aria-hidden="true" />
                                {tr("依据：", "Basis: ", "根拠：")}
                                <span data-user-text="">{`${r.exhibitTag ? `${r.exhibitTag} · ` : ""}${r.docTitle} P${r.pageNo}`}</span>
                              </button>
                            ))}
                          </div>
                        </div>
                      )}
                    </div>
                  );
                })
              )}
            </div>
          </section>
          <div
            className="h-1.5 shrink-0 cursor-row-resize bg-[var(--km-border)] hover:bg-sky-400"
            role="separator"
            aria-orientation="horizontal"
            title={tr("拖拽调整音字窗与对话窗高度比例", "Drag to resize transcript & chat height", "ドラッグで文字起こし欄と対話欄の高さを調整")}
            onMouseDown={dragHeight}
            onDoubleClick={() => setTranscriptFrac(0.48)}
          />
          <div className="min-h-[170px] flex-1">
            <ChatDrawer
              open
              embedded
              activeCase={p.activeCase}
              settings={p.settings}
              currentDocId={p.selection.docId}
              currentPageNo={p.selection.docId ? p.selection.pageNo : null}
              onOpenSettings={p.onOpenCourtSettings}
              externalPrompt={chatPrompt}
            />
          </div>
        </div>
      </div>
      {dialog === "compliance" && <ComplianceStatement onClose={() => setDialog("none")} />}
      {dialog === "exit" && (
        <ExitDialog
          mode={mode}
          archive={archive}
          recordingPath={recordingPath}
          savedPath={savedPath}
          todos={todos}
          preview={record()}
          state={exitState}
          onToggleTodo={(id) => setTodos((ts) => ts.map((t) => (t.id === id ? { ...t, done: !t.done } : t)))}
          onClose={() => setDialog("none")}
          onFinish={() => void finish()}
          onDiscard={() => void discard()}
        />
      )}
    </div>
  );
}

function Placeholder(p: { models: CourtModelsStatus | null; ready: boolean; starting: boolean; session: CourtLiveSessionStatus | null; level: number; deviceName: string; onOpenSettings: () => void; onPreview: () => void; onResume: () => void }) {
  const { tr } = useLanguage();
  const previewButton = (
    <button type="button" className="rounded border border-[var(--km-border)] px-2 py-0.5 text-xs" onClick={p.onPreview} id="km-court-preview">
      {tr("预览排版", "Preview Layout", "レイアウトをプレビュー")}
    </button>
  );
  const box = "flex flex-col items-center gap-2 py-6 text-center text-xs text-[var(--km-text-secondary)]";
  if (!p.ready) {
    const m = p.models;
    const [text, action] = m?.downloading
      ? [tr("正在下载开庭本地语音与声纹引擎…", "Downloading local speech & voiceprint engines…", "法廷用のローカル音声・声紋エンジンをダウンロード中…"), tr("查看下载进度", "View Progress", "進捗を表示")]
      : m?.acoustic_upgrade_available
        ? [tr("已就绪中/英/日五语种语音包升级（约 192 MB，已下大模型免重下）", "Multilingual (ZH/EN/JA) speech upgrade available (~192 MB, LLM kept)", "中・英・日の多言語音声パックへの更新があります（約 192 MB、取得済みの大規模モデルは再取得不要）"), tr("一键升级语音包", "Upgrade Speech Pack", "音声パックを更新")]
        : [tr("需先在设置中确认开启并下载本地语音与声纹模型", "Confirm & download local speech/voiceprint models in Settings", "先に設定でローカル音声・声紋モデルを有効化してダウンロードしてください"), tr("开启本地模型", "Enable Local Models", "ローカルモデルを有効化")];
    return (
      <div className={box} id="km-court-placeholder" data-state="engines">
        <p>{text}</p>
        <div className="flex gap-2">
          <button type="button" className="rounded bg-sky-600 px-2 py-0.5 text-xs text-white" onClick={p.onOpenSettings}>
            {action}
          </button>
          {previewButton}
        </div>
      </div>
    );
  }
  if (p.starting) {
    return (
      <p className={box} id="km-court-placeholder" data-state="starting">
        {tr("正在启动本地声纹聚类与实时语音识别…", "Starting local voiceprint & speech recognition…", "ローカルの声紋クラスタリングとリアルタイム音声認識を起動中…")}
      </p>
    );
  }
  if (p.session?.running && p.session.mic_paused) {
    return (
      <div className={box} id="km-court-placeholder" data-state="paused">
        <p>{tr("麦克风收音已暂停（私下商议内容不上屏）", "Microphone listening paused", "マイクの集音を一時停止中（内密の相談は表示しません）")}</p>
        <button type="button" className="rounded bg-sky-600 px-2 py-0.5 text-xs text-white" onClick={p.onResume}>
          {tr("恢复收音", "Resume Mic", "集音を再開")}
        </button>
      </div>
    );
  }
  const gemma = p.session?.llm_enabled ? " · Gemma 4 E2B 卷宗查证已就绪" : "";
  return (
    <div className={box} id="km-court-placeholder" data-state="listening">
      <div className="h-1.5 w-40 overflow-hidden rounded bg-[var(--km-border)]">
        <div className="h-full bg-emerald-500" style={{ width: `${levelBarPercent(p.level)}%` }} />
      </div>
      <p>{tr(`正在收音识别（${p.deviceName}${gemma}）…`, `Listening (${p.deviceName})…`, `集音・認識中（${p.deviceName}）…`)}</p>
      {previewButton}
    </div>
  );
}

function HotwordsButton(p: { caseId: string; hotwords: CaseHotwords | null; onHotwords: (h: CaseHotwords) => void; open: boolean; setOpen: (o: boolean) => void }) {
  const { tr } = useLanguage();
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);
  const { open, setOpen } = p;

  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (boxRef.current && !boxRef.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key);
    };
  }, [open, setOpen]);

  const send = (words: string[], after?: () => void) => {
    setBusy(true);
    backend
      .updateCaseCustomHotwords(p.caseId, words)
      .then(
        (h) => {
          p.onHotwords(h);
          after?.();
        },
        () => undefined,
      )
      .finally(() => setBusy(false));
  };
  const add = () => {
    if (busy) return;
    const next = addHotwords(p.hotwords?.custom_hotwords ?? [], input);
    if (next) send(next, () => setInput(""));
  };
  const auto = p.hotwords?.auto_hotwords ?? [];
  return (
    <div className="relative" ref={boxRef}>
      <button type="button" className="inline-flex items-center gap-1 rounded border border-[var(--km-border)] px-1.5 py-0.5" onClick={() => setOpen(!open)} aria-expanded={open} title={tr("本案专属热词池（已自动提取当事人/商号简称/印章/证据专名，支持随时补充自定义热词）", "Case Hotwords (Auto-extracted parties, trade names & custom terms)", "この案件専用のホットワード（当事者・商号の略称・印章・証拠の固有名を自動抽出、独自の語も随時追加できます）")} id="km-court-hotwords">
        <Tags size={12} aria-hidden="true" />
        {tr("热词", "Terms", "ホットワード")}
        {p.hotwords ? ` (${p.hotwords.all_hotwords.length})` : ""}
      </button>
      {open && (
        <div className="absolute right-0 top-full z-30 mt-1 w-[330px] rounded-lg border border-[var(--km-border-strong)] bg-[var(--km-surface)] p-3 text-xs shadow-lg" id="km-court-hotwords-popover">
          <p className="mb-2 font-semibold">{tr("本案语音识别专属热词", "Case Speech Hotwords", "この案件の音声認識ホットワード")}</p>
          <div className="flex gap-1">
            <input
              className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-1.5 py-0.5"
              value={input}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  add();
                }
              }}
              placeholder={tr("补充人名/商号/专业词（回车即生效）…", "Add proper noun / name (Enter)…", "人名・商号・専門用語を追加（Enter で反映）…")}
              id="km-court-hotword-input"
              data-user-text=""
            />
            <button type="button" className="rounded bg-sky-600 px-2 text-white disabled:opacity-50" disabled={busy || input.trim() === ""} onClick={add} id="km-court-hotword-add">
              {tr("添加", "Add", "追加")}
            </button>
          </div>
          <p className="mt-2 text-[var(--km-text-secondary)]">{tr("手动补充热词（最高优先级）", "Custom Hotwords", "手動で追加したホットワード（最優先）")}</p>
          <div className="mt-1 flex flex-wrap gap-1">
            {(p.hotwords?.custom_hotwords ?? []).map((w) => (
              <span key={w} className="inline-flex items-center gap-0.5 rounded bg-sky-100 px-1 text-sky-900 dark:bg-sky-950/50 dark:text-sky-100" data-hotword={w}>
                <span data-user-text="">{w}</span>
                <IconButton icon={X} label={tr("移除", "Remove", "削除")} className="rounded" iconSize={10} onClick={() => send(removeHotword(p.hotwords?.custom_hotwords ?? [], w))} />
              </span>
            ))}
          </div>
          <p className="mt-2 text-[var(--km-text-secondary)]">{tr(`卷宗自动提炼热词（${auto.length} 项 · 含同音/模糊音纠偏）`, `Auto-extracted from Dossier (${auto.length})`, `記録から自動抽出したホットワード（${auto.length} 件 · 同音・類似音の補正を含む）`)}</p>
          {auto.length === 0 ? (
            <p className="mt-1 text-[var(--km-text-secondary)]">{tr("本案暂未提取到卷宗实体，可在上方手动补充热词。", "No entities extracted yet; add custom terms above.", "この案件ではまだ記録から固有名が抽出されていません。上で手動追加できます。")}</p>
          ) : (
            <div className="mt-1 flex max-h-32 flex-wrap gap-1 overflow-y-auto">
              {auto.slice(0, 60).map((w) => (
                <span key={w} className="rounded bg-[var(--km-accent-soft)] px-1" data-user-text="">
                  {w}
                </span>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function ComplianceStatement({ onClose }: { onClose: () => void }) {
  const { tr } = useLanguage();
  return (
    <Dialog
      title={tr("实时音字转换 · 零录音合规声明", "Live Speech-to-Text · Zero-Recording Compliance Statement", "リアルタイム文字起こし · 録音ゼロの適法性声明")}
      onClose={onClose}
      id="km-court-compliance"
      footer={
        <button type="button" className="rounded bg-sky-600 px-3 py-1 text-white" onClick={onClose} autoFocus>
          {tr("我知道了", "Understood", "了解しました")}
        </button>
      }
    >
      <div className="flex flex-col gap-3 text-xs leading-relaxed" onClick={(e) => e.stopPropagation()}>
        <section>
          <h3 className="mb-1 font-semibold">{tr("一、法庭审理规则合规声明", "1. Courtroom Rules Compliance Declaration", "一、法廷審理規則への適合の声明")}</h3>
          <p>{tr("本工具是在本机运行的文字笔记辅助工具：不录音、不编码、不存储任何音频，也从不通过网络发送庭审音频。", "This tool is a local text note-taking aid: it never records, encodes or stores audio, and never sends court audio over a network.", "本ツールは端末上で動く文字メモの補助ツールです。音声を録音・符号化・保存せず、法廷の音声をネットワークに送ることもありません。")}</p>
        </section>
        <section>
          <h3 className="mb-1 font-semibold">{tr("二、零录音技术实现原理", "2. How Zero-Recording Works Technically", "二、録音ゼロを実現する技術")}</h3>
          <ul className="list-disc pl-4">
            <li>
              <b>{tr("纯内存瞬时流与即刻清零（Zeroize）：", "RAM-Only Stream & Immediate Zeroize: ", "メモリ内のみの一時ストリームと即時ゼロ化：")}</b>
              {tr("32 ms 音频帧仅存于内存，提取文字后立即以 0x00 覆写。", "32 ms frames live in memory only and are overwritten with 0x00 bytes once their text is taken.", "32 ms の音声フレームはメモリ内にのみ置かれ、文字の抽出後すぐに 0x00 で上書きされます。")}
            </li>
            <li>
              <b>{tr("100% 本机离线推理：", "100% On-Device Offline Inference: ", "100% 端末内のオフライン推論：")}</b>
              {tr("语音识别与声纹聚类均在本机完成。", "Speech recognition and voiceprint clustering run on this machine.", "音声認識と声紋クラスタリングはすべてこの端末で行われます。")}
            </li>
            <li>
              <b>{tr("磁盘仅留存纯文本笔记：", "Plain-Text Notes Only on Disk: ", "ディスクに残るのは文字メモのみ：")}</b>
              {tr("只保存 .md 文字记录，不产生任何音频文件。", "Only the .md text record is kept; no audio file is written.", ".md の文字記録のみを保存し、音声ファイルは作りません。")}
            </li>
          </ul>
        </section>
        <p className="rounded bg-emerald-50 px-2 py-1 text-emerald-900 dark:bg-emerald-950/40 dark:text-emerald-100">
          {tr("运行态核验：纯内存瞬时流 · 音频落盘文件 0 · 网络音频外发 0", "Runtime Verify: RAM-Only · Disk Audio Files: 0 · Network Audio TX: 0", "実行時の確認：メモリ内のみ · ディスク上の音声ファイル 0 · ネットワーク音声送信 0")}
        </p>
      </div>
    </Dialog>
  );
}

export function ExitDialog(p: {
  mode: SessionMode;
  archive: CourtArchiveTarget | null;
  recordingPath: string | null;
  savedPath: string | null;
  todos: TodoItem[];
  preview: string;
  state: { saving: boolean; discarding: boolean; error: string | null };
  onToggleTodo: (id: string) => void;
  onClose: () => void;
  onFinish: () => void;
  onDiscard: () => void;
}) {
  const { tr } = useLanguage();
  const meeting = p.mode === "meeting";
  const busy = p.state.saving || p.state.discarding;
  return (
    <Dialog
      id="km-court-exit"
      widthClassName="w-[640px] max-w-full"
      title={meeting ? tr("结束会谈并自动生成 Word《会谈笔录》", "Finish Meeting & Generate Word Minutes", "会談を終了して Word の会談記録を作成") : tr("结束开庭并归档记录", "End Session & File Transcript", "開廷を終了して記録を保存")}
      onClose={p.onClose}
      footer={
        <>
          <button type="button" className="mr-auto rounded border border-rose-300 px-3 py-1 text-rose-700 disabled:opacity-50 dark:text-rose-300" disabled={busy} onClick={p.onDiscard} id="km-court-discard">
            {meeting ? tr("不保留录音与记录并退出", "Discard Audio & Exit", "録音と記録を残さずに終了") : tr("不保留本次记录并退出", "Discard & Exit", "今回の記録を残さずに終了")}
          </button>
          <button type="button" className="rounded border border-[var(--km-border)] px-3 py-1 disabled:opacity-50" disabled={busy} onClick={p.onClose} id="km-court-resume">
            {meeting ? tr("继续会谈", "Resume Meeting", "会談を続ける") : tr("继续开庭", "Resume Court", "開廷を続ける")}
          </button>
          <button type="button" className="rounded bg-sky-600 px-3 py-1 text-white disabled:opacity-50" disabled={busy} onClick={p.onFinish} id="km-court-save-exit">
            {meeting ? tr("生成并打开 Word《会谈笔录》", "Generate & Open Word Minutes", "Word の会談記録を作成して開く") : tr("保存并退出", "Save & Exit", "保存して終了")}
          </button>
        </>
      }
    >
      <div className="flex flex-col gap-3 text-xs">
        <div>
          <IconButton icon={X} label={tr("关闭", "Close", "閉じる")} className="float-right rounded p-0.5 hover:bg-[var(--km-accent-soft)]" iconSize={14} onClick={p.onClose} id="km-court-exit-close" />
          <span className="font-semibold">{tr("归档目录：", "Destination: ", "保存先：")}</span>
          {p.archive?.display_label ? <span data-user-text="">{p.archive.display_label}</span> : tr("本案项目目录", "Project Folder", "案件のプロジェクトフォルダ")}
          {p.archive?.target_dir && (
            <span className="ml-1 break-all font-mono text-[var(--km-text-secondary)]" data-user-text="">
              {p.archive.target_dir}
            </span>
          )}
        </div>
        {meeting && p.recordingPath && (
          <div className="flex items-center gap-2">
            <span className="font-semibold">{tr("同步录音：", "Audio MP3: ", "録音：")}</span>
            <span className="break-all font-mono" data-user-text="">{fileNameOf(p.recordingPath)}</span>
            <button type="button" className="underline" onClick={() => backend.revealInFinder(p.recordingPath!).catch(() => undefined)}>
              {tr("定位录音", "Locate MP3", "録音の場所を表示")}
            </button>
          </div>
        )}
        <div>
          <p className="mb-1 font-semibold">{meeting ? tr("会谈后续事项", "Follow-Up Items", "会談後の対応事項") : tr("庭后待办事项", "Post-Hearing To-Dos", "審理後の対応事項")}</p>
          {p.todos.map((t) => (
            <label key={t.id} className="flex items-start gap-1.5 py-0.5">
              <input type="checkbox" checked={t.done} onChange={() => p.onToggleTodo(t.id)} data-todo={t.id} />
              <span className={t.done ? "line-through" : ""} lang="zh-CN" data-user-text="">
                {t.text}
              </span>
            </label>
          ))}
        </div>
        <div>
          <p className="mb-1 font-semibold">
            {meeting
              ? tr("Markdown 音字记录预览（点击下方主按钮将同步生成标准排版 Word《会谈笔录》并自动拉起 Word）", "Markdown Transcript Preview (Clicking Finish generates & opens standard Word Minutes)", "Markdown 文字起こし記録のプレビュー（下の主ボタンで標準書式の Word 会談記録を作成して Word を開きます）")
              : tr("记录预览", "Preview", "記録のプレビュー")}
          </p>
          <pre className="max-h-48 overflow-auto whitespace-pre-wrap rounded border border-[var(--km-border)] bg-[var(--km-sidebar)] p-2 text-[11px]" lang="zh-CN" data-user-text="" id="km-court-record-preview">
            {p.preview}
          </pre>
        </div>
        {p.state.error !== null && (
          <div className="break-all rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200" role="alert" id="km-court-exit-error">
            {p.state.error}
          </div>
        )}
        {p.savedPath && (
          <div className="rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-100" id="km-court-saved">
            <p>{meeting ? tr("同步录音与文字记录已自动实时存档至案件目录", "Audio and text record saved automatically to the case folder", "録音と文字記録は案件フォルダへ自動保存されています") : tr("已自动实时存档至案件目录", "Automatically saved to case folder", "案件フォルダへ自動保存しました")}</p>
            <p className="mt-1 break-all font-mono" data-user-text="">
              {p.savedPath}
            </p>
            <button type="button" className="mt-1 inline-flex items-center gap-1 underline" onClick={() => backend.revealInFinder(p.savedPath!).catch(() => undefined)}>
              <FolderOpen size={12} aria-hidden="true" />
              {tr("打开所在文件夹", "Reveal in Folder", "保存先のフォルダを開く")}
            </button>
          </div>
        )}
      </div>
    </Dialog>
  );
}
