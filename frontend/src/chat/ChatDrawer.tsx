// The case chat: the lawyer asks about the active case and the assistant's
// answer streams in with its reasoning, the read-only tools it called and the
// pages it cites, which open in the floating preview. The conversation lives
// in the page's one conversation keeper (chatStore.ts), so the drawer can stay
// mounted while closed, and the court overlay's embedded drawer and the main
// window's share one history per case.
import { Children, cloneElement, isValidElement, memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactElement, type ReactNode } from "react";
import type { Components } from "react-markdown";
import { ChevronDown, ChevronRight, ExternalLink, Maximize2, Minimize2, Send, Square, Trash2, X } from "lucide-react";
import { bus, EVENT_PREVIEW_EVIDENCE } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage, type Tr } from "../shared/language";
import { Markdown } from "../shared/Markdown";
import { pagePlatform, shortcutLabel } from "../shared/platform";
import { prefs } from "../shared/prefs";
import { computeReadiness } from "../shared/readiness";
import type { CaseSummary, SettingsView } from "../shared/records";
import { IconButton } from "../shared/ui/IconButton";
import {
  composerSends, draggedWidth, groupDigits, shownDrawerWidth, skillTitle, splitCitations, toolLabel, widthButtonTarget,
  WIDTH_DEFAULT, WIDTH_SKILL, type ChatMessage, type SendKey,
} from "./chatLogic";
import { chatSessions, type CaseChat, type ChatSessions } from "./chatStore";
import { markdownTextComponents } from "../reader/highlight";

export interface ChatDrawerProps {
  open: boolean;
  activeCase: Pick<CaseSummary, "id" | "practice_area" | "security_level"> | null;
  settings: SettingsView | null;
  currentDocId: string | null;
  currentPageNo: number | null;
  onClose?: () => void;
  onOpenSettings: () => void;
  /** Set by the court overlay: no header, no drag edge, no fixed width. */
  embedded?: boolean;
  externalPrompt?: { seq: number; text: string } | null;
  /** The conversation keeper; the page's own unless a test gives one. */
  sessions?: ChatSessions;
}

const NO_CHAT: CaseChat = { messages: [], streaming: false, jobId: null, answerId: null };

/** Whether the page runs on an Apple platform (the send key's ⌘). */
const isApple = () => pagePlatform() === "mac";

export function ChatDrawer(p: ChatDrawerProps) {
  const { tr, lang } = useLanguage();
  const sessions = p.sessions ?? chatSessions;
  const caseId = p.activeCase?.id ?? null;
  const chat = useSyncExternalStore(
    sessions.subscribe,
    () => (caseId ? sessions.get(caseId) : NO_CHAT),
    () => (caseId ? sessions.get(caseId) : NO_CHAT),
  );
  const [input, setInput] = useState("");
  const [thinking, setThinking] = useState<"disabled" | "enabled">("disabled");
  const [chosenWidth, setChosenWidth] = useState(() => prefs.chatWidth());
  const [containerWidth, setContainerWidth] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [traceOpen, setTraceOpen] = useState<Record<string, boolean>>({});
  const [activeSkill, setActiveSkill] = useState<string | null>(null);
  const [sendKey, setSendKey] = useState<SendKey>(() => prefs.chatSendKey(p.settings?.chat_send_key));
  const rootRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const lastPromptSeq = useRef<number | null>(null);
  const textRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => sessions.connect(), [sessions]);

  // The settings' send key replaces the local choice whenever it changes.
  useEffect(() => {
    const s = p.settings?.chat_send_key;
    if (s === "enter" || s === "mod_enter") setSendKey(s);
  }, [p.settings?.chat_send_key]);

  // A new case: no active skill, every trace panel back to its default.
  useEffect(() => {
    setActiveSkill(null);
    setTraceOpen({});
  }, [caseId]);

  // A drafting skill activated by an answer of this case.
  useEffect(
    () =>
      sessions.onSkill((c, kind) => {
        if (c !== caseId) return;
        setActiveSkill(kind);
        setChosenWidth((w) => {
          const next = w < 560 ? WIDTH_SKILL : w;
          if (next !== w) prefs.setChatWidth(next);
          return next;
        });
      }),
    [sessions, caseId],
  );

  // The container's width, for the largest width the drawer may take.
  useEffect(() => {
    const parent = rootRef.current?.parentElement;
    if (!p.open || p.embedded || !parent || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setContainerWidth(parent.clientWidth));
    ro.observe(parent);
    setContainerWidth(parent.clientWidth);
    return () => ro.disconnect();
  }, [p.open, p.embedded]);

  // The overlay's prompt goes into the input (not sent).
  useEffect(() => {
    const prompt = p.externalPrompt;
    if (!p.open || !prompt || prompt.text.trim() === "" || prompt.seq === lastPromptSeq.current) return;
    lastPromptSeq.current = prompt.seq;
    setInput(prompt.text);
    textRef.current?.focus();
  }, [p.open, p.externalPrompt]);

  // The end of the conversation in view after a new message, a stream's start or end, and on opening.
  useEffect(() => {
    if (p.open) endRef.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [chat.messages.length, chat.streaming, p.open]);

  const readiness = computeReadiness(p.activeCase, p.settings, "llm");
  const blocked = !readiness.ready && p.activeCase?.security_level === "local_only";
  const advanced = Boolean(p.settings?.advanced_mode);
  const windowWidth = typeof window !== "undefined" && typeof window.innerWidth === "number" ? window.innerWidth : 1440;
  const shownWidth = shownDrawerWidth(chosenWidth, containerWidth, windowWidth);
  const wide = shownWidth >= 540;
  const modelTag = readiness.model || p.settings?.llm_model || p.settings?.model || "deepseek-flash";
  const modCombo = isApple() ? "⌘+Enter" : "Ctrl+Enter";
  const modShort = isApple() ? "⌘↵" : "Ctrl+↵";
  const closeKey = shortcutLabel("j");

  const chooseWidth = (w: number) => {
    setChosenWidth(w);
    prefs.setChatWidth(w);
  };

  const send = () => {
    if (!caseId || blocked) return;
    const sent = sessions.send(caseId, input, {
      thinking,
      current_doc_id: p.currentDocId ?? null,
      current_page_no: p.currentDocId ? p.currentPageNo ?? null : null,
      deliverable_kind: null,
      // The language the interface shows now; the settings' copy lags behind a switch.
      ui_lang: lang,
    });
    if (sent) setInput("");
  };

  const flipSendKey = () => {
    const next: SendKey = sendKey === "enter" ? "mod_enter" : "enter";
    setSendKey(next);
    prefs.setChatSendKey(next);
    backend.updateSettings({ chat_send_key: next }).catch(() => undefined);
  };

  const startDrag = (e: React.MouseEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = shownWidth;
    const parentWidth = rootRef.current?.parentElement?.clientWidth ?? containerWidth;
    setDragging(true);
    const prevSelect = document.body.style.userSelect;
    const prevCursor = document.body.style.cursor;
    document.body.style.userSelect = "none";
    document.body.style.cursor = "col-resize";
    let last = startWidth;
    const move = (ev: MouseEvent) => {
      last = draggedWidth(startWidth, startX, ev.clientX, parentWidth, window.innerWidth);
      setChosenWidth(last);
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      document.body.style.userSelect = prevSelect;
      document.body.style.cursor = prevCursor;
      setDragging(false);
      prefs.setChatWidth(last);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  // Stable, so a streamed delta re-renders only the answer it changes.
  const openCitations = useCallback(
    (refs: { doc_id: string; doc_title: string; page_no: number }[], index: number) => {
      if (!caseId || refs.length === 0) return;
      bus.emit(EVENT_PREVIEW_EVIDENCE, { caseId, refs: refs.map((r) => ({ doc_id: r.doc_id, doc_title: r.doc_title, page_no: r.page_no, quote: "" })), initialIndex: index });
    },
    [caseId],
  );
  const toggleTrace = useCallback((id: string, streaming: boolean) => setTraceOpen((o) => ({ ...o, [id]: !(o[id] ?? streaming) })), []);

  const skillName = activeSkill ? skillTitle(activeSkill, p.activeCase?.practice_area, tr) ?? activeSkill : null;
  const skillBadge = skillName && (
    <span className="inline-flex items-center gap-1 rounded bg-violet-100 px-1.5 py-0.5 text-[11px] text-violet-800 dark:bg-violet-950/50 dark:text-violet-200" id="km-chat-skill" title={tr("已通过自然语言自动唤起内置文书技能（含规范校验与律师名片）", "Built-in legal drafting skill activated via natural language", "自然言語で内蔵の文書作成スキルを呼び出しました（形式チェックと弁護士情報を含む）")}>
      {skillName}
      <button type="button" className="underline" onClick={() => setActiveSkill(null)} id="km-chat-skill-off">
        {tr("切回普通问答", "Return to Q&A mode", "通常の質疑に戻す")}
      </button>
    </span>
  );
  const canClear = chat.messages.length > 0 && !chat.streaming && caseId !== null;
  const clearButton = canClear && (
    <IconButton icon={Trash2} label={tr("清空本案对话记录", "Clear chat history", "この案件の対話履歴を消去")} className="rounded p-1 hover:bg-[var(--km-accent-soft)]" iconSize={15} onClick={() => caseId && sessions.clear(caseId)} id="km-chat-clear" />
  );

  const style = p.embedded ? undefined : { width: shownWidth, transition: dragging ? undefined : "width 150ms ease" };
  return (
    <div
      ref={rootRef}
      id={p.embedded ? "km-chat-embedded" : "km-chat"}
      aria-hidden={p.open ? undefined : true}
      data-streaming={chat.streaming ? "1" : "0"}
      data-width={p.embedded ? undefined : shownWidth}
      className={`relative min-h-0 flex-col overflow-hidden text-sm ${p.open ? "flex" : "hidden"} ${p.embedded ? "h-full w-full" : "shrink-0 rounded-xl border border-[var(--km-border)] bg-[var(--km-surface)]"}`}
      style={style}
      aria-label={tr("对话", "Chat", "対話")}
    >
      {!p.embedded && (
        <div
          className="absolute inset-y-0 left-0 z-10 w-1.5 cursor-col-resize hover:bg-sky-400/50"
          role="separator"
          aria-orientation="vertical"
          title={tr("拖拽调整 AI 查证窗口宽度（双击恢复默认宽度）", "Drag to resize AI drawer (double-click to reset)", "ドラッグで AI 調査ウィンドウの幅を調整（ダブルクリックで既定幅）")}
          onMouseDown={startDrag}
          onDoubleClick={() => chooseWidth(WIDTH_DEFAULT)}
          id="km-chat-edge"
        />
      )}
      {!p.embedded && (
        <header className="flex shrink-0 items-center gap-2 border-b border-[var(--km-border)] px-3 py-2">
          <h2 className="text-sm font-semibold">{tr("对话", "Chat", "対話")}</h2>
          {skillBadge}
          <span className="ml-auto" />
          {advanced && (
            <span className="max-w-[10rem] truncate rounded bg-[var(--km-accent-soft)] px-1.5 py-0.5 font-mono text-[10px]" id="km-chat-model" title={readiness.profile ? `${readiness.profile.name} (${modelTag})` : undefined}>
              {modelTag}
            </span>
          )}
          {clearButton}
          <IconButton
            icon={wide ? Minimize2 : Maximize2}
            label={wide ? tr("恢复标准宽度 (430px)", "Standard width (430px)", "標準の幅に戻す (430px)") : tr("一键加宽对话栏 (620px)", "Widen chat drawer (620px)", "対話欄を広げる (620px)")}
            className="rounded p-1 hover:bg-[var(--km-accent-soft)]"
            iconSize={15}
            onClick={() => chooseWidth(widthButtonTarget(shownWidth, containerWidth, windowWidth))}
            id="km-chat-width"
          />
          <IconButton icon={X} label={tr(`收起对话栏 (${closeKey})`, `Close Chat (${closeKey})`, `対話欄を閉じる (${closeKey})`)} className="rounded p-1 hover:bg-[var(--km-accent-soft)]" iconSize={15} onClick={p.onClose} id="km-chat-close" />
        </header>
      )}
      <Notices readinessReason={readiness.ready ? null : readiness.reason} blocked={blocked} autoRouted={advanced && readiness.ready && readiness.autoRouted ? { name: readiness.profile?.name ?? "", model: readiness.model } : null} onOpenSettings={p.onOpenSettings} />
      <div className="min-h-0 flex-1 overflow-y-auto px-3 py-3" id="km-chat-log">
        {p.embedded && skillBadge && <div className="mb-2">{skillBadge}</div>}
        {!caseId ? (
          <p className="py-8 text-center text-[var(--km-text-secondary)]" id="km-chat-nocase">
            {tr("请先选择一个案件卷宗库", "Select a case dossier first", "先に案件記録を選択してください")}
          </p>
        ) : chat.messages.length === 0 ? (
          <p className="py-8 text-center text-[var(--km-text-secondary)]" id="km-chat-empty">
            {tr("用自然语言问我关于案件的任何问题", "Ask me anything about this case in natural language", "この案件について自然な言葉で何でも質問してください")}
          </p>
        ) : (
          <ol className="flex flex-col gap-3">
            {chat.messages.map((m) =>
              m.role === "user" ? (
                <li key={m.id} className="ml-auto max-w-[88%] whitespace-pre-wrap rounded-lg [background-image:var(--km-accent-gradient)] px-3 py-2 text-[var(--km-accent-fg)]" data-role="user" data-user-text="">
                  {m.content}
                </li>
              ) : (
                <Answer
                  key={m.id}
                  m={m}
                  tr={tr}
                  practiceArea={p.activeCase?.practice_area}
                  advanced={advanced}
                  traceOpen={traceOpen[m.id] ?? Boolean(m.streaming)}
                  onToggleTrace={toggleTrace}
                  onOpenCitations={openCitations}
                />
              ),
            )}
          </ol>
        )}
        <div ref={endRef} />
      </div>
      <footer className="shrink-0 border-t border-[var(--km-border)] p-2">
        <textarea
          ref={textRef}
          id="km-chat-input"
          rows={2}
          value={input}
          disabled={!caseId || blocked || chat.streaming}
          onChange={(e) => {
            setInput(e.target.value);
            const t = e.target;
            t.style.height = "auto";
            t.style.height = `${Math.min(220, Math.max(44, t.scrollHeight))}px`;
          }}
          onKeyDown={(e) => {
            if (composerSends({ key: e.key, shiftKey: e.shiftKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey, isComposing: e.nativeEvent.isComposing, keyCode: e.keyCode }, sendKey)) {
              e.preventDefault();
              send();
            }
            // Any other Enter breaks the line: the text area's own behaviour.
          }}
          placeholder={
            blocked
              ? tr("本地绝密模式已禁用公网对话", "Public cloud chat disabled in LOCAL_ONLY mode", "ローカル機密モードでは公衆網の対話は無効です")
              : tr("用自然语言问我关于案件的任何问题…", "Ask me anything about this case in natural language…", "この案件について自然な言葉で何でも質問してください…")
          }
          className="max-h-[220px] min-h-[44px] w-full resize-none overflow-y-auto rounded border border-[var(--km-border)] bg-transparent px-2 py-1.5 disabled:opacity-60"
        />
        <div className="mt-1.5 flex flex-wrap items-center gap-1.5 text-xs">
          <span className="inline-flex rounded border border-[var(--km-border)] p-0.5" role="group" id="km-chat-thinking">
            <button type="button" aria-pressed={thinking === "disabled"} onClick={() => setThinking("disabled")} className={`rounded px-1.5 py-0.5 ${thinking === "disabled" ? "bg-[var(--km-accent-soft)] font-medium" : ""}`} title={tr("极速响应（推荐日常查证）", "Fast response", "高速応答（日常の確認に推奨）")} data-thinking="disabled">
              {tr("极速", "Fast", "高速")}
            </button>
            <button type="button" aria-pressed={thinking === "enabled"} onClick={() => setThinking("enabled")} className={`rounded px-1.5 py-0.5 ${thinking === "enabled" ? "bg-[var(--km-accent-soft)] font-medium" : ""}`} title={tr("开启深度思考（适合复杂质证与矛盾推理）", "Deep reasoning for complex legal analysis", "深い推論を有効化（複雑な証拠意見や矛盾の推論向け）")} data-thinking="enabled">
              {tr("深度推理", "Deep Think", "深い推論")}
            </button>
          </span>
          <button
            type="button"
            id="km-chat-sendkey"
            data-send-key={sendKey}
            onClick={flipSendKey}
            className="rounded border border-[var(--km-border)] px-1.5 py-0.5"
            title={tr("点击切换按下 Enter 键的行为：直接发送 ⇄ 换行（⌘/Ctrl+Enter 发送）", "Toggle Enter key behavior: Send vs Newline (⌘/Ctrl+Enter to send)", "Enter キーの動作を切替：そのまま送信 ⇄ 改行（⌘/Ctrl+Enter で送信）")}
          >
            {sendKey === "enter" ? tr("↵ 发送", "↵ Send", "↵ 送信") : tr(`↵ 换行 · ${modShort} 发送`, `↵ Newline · ${modShort} Send`, `↵ 改行 · ${modShort} 送信`)}
          </button>
          <span className="ml-auto" />
          {p.embedded && clearButton}
          {chat.streaming ? (
            <button type="button" id="km-chat-stop" onClick={() => caseId && sessions.cancel(caseId)} className="inline-flex items-center gap-1 rounded bg-rose-600 px-2.5 py-1 text-white">
              <Square size={12} aria-hidden="true" />
              {tr("停止生成", "Stop generating", "生成を停止")}
            </button>
          ) : (
            <button
              type="button"
              id="km-chat-send"
              disabled={input.trim() === "" || !caseId || blocked}
              onClick={send}
              className="inline-flex items-center gap-1 rounded bg-sky-600 px-2.5 py-1 text-white disabled:opacity-50"
              title={sendKey === "enter" ? tr("发送 (Enter)", "Send (Enter)", "送信 (Enter)") : tr(`发送 (${modCombo})`, `Send (${modCombo})`, `送信 (${modCombo})`)}
            >
              <Send size={12} aria-hidden="true" />
              {tr("发送", "Send", "送信")}
            </button>
          )}
        </div>
      </footer>
    </div>
  );
}

function Notices({ readinessReason, blocked, autoRouted, onOpenSettings }: { readinessReason: string | null; blocked: boolean; autoRouted: { name: string; model: string } | null; onOpenSettings: () => void }) {
  const { tr } = useLanguage();
  if (readinessReason !== null) {
    return (
      <div className={`mx-3 mt-2 flex items-start gap-2 rounded-md border px-2.5 py-1.5 text-xs ${blocked ? "border-rose-300 bg-rose-50 text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200" : "border-amber-300 bg-amber-50 text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200"}`} id="km-chat-notready" data-blocked={blocked ? "1" : "0"}>
        <span className="min-w-0 flex-1">{readinessReason}</span>
        <button type="button" className="shrink-0 underline" onClick={onOpenSettings} id="km-chat-settings">
          {tr("前往设置", "Settings", "設定へ")}
        </button>
      </div>
    );
  }
  if (autoRouted) {
    return (
      <div className="mx-3 mt-2 rounded-md border border-emerald-300 bg-emerald-50 px-2.5 py-1.5 text-xs text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-chat-autorouted">
        {tr("已按保密级别自动切换本地算力：", "Auto-routed by security level: ", "機密レベルに応じてローカル計算資源へ自動切替：")}
        <b data-user-text="">{autoRouted.name}</b>
        <span data-user-text="">（{autoRouted.model}）</span>
      </div>
    );
  }
  return null;
}

const Answer = memo(function Answer(p: {
  m: ChatMessage;
  tr: Tr;
  practiceArea: unknown;
  advanced: boolean;
  traceOpen: boolean;
  onToggleTrace: (id: string, streaming: boolean) => void;
  onOpenCitations: (refs: { doc_id: string; doc_title: string; page_no: number }[], index: number) => void;
}) {
  const { m, tr } = p;
  const traces = m.toolTraces ?? [];
  const reasoning = m.reasoning ?? "";
  const skill = m.skillTitle || (m.deliverableKind ? skillTitle(m.deliverableKind, p.practiceArea, tr) : null) || (m.deliverableKind ? tr("专业法律文书", "Legal Submission", "専門法律文書") : null);
  const { onOpenCitations } = p;
  const components = useMemo(() => citeComponents((docId, pageNo, title) => onOpenCitations([{ doc_id: docId, doc_title: title, page_no: pageNo }], 0), tr), [onOpenCitations, tr]);
  const citations = m.citations ?? [];
  const deep = reasoning !== "" ? tr(" · 含深度推理", " · deep reasoning", " · 深い推論を含む") : "";
  return (
    <li className="flex flex-col gap-1.5" data-role="assistant" data-message-id={m.id} data-streaming={m.streaming ? "1" : "0"}>
      {skill && (
        <div className="text-xs text-violet-700 dark:text-violet-300" data-skill="">
          {tr("已调用内置文书技能：", "Drafting Skill: ", "内蔵の文書作成スキル：")}
          {skill}
        </div>
      )}
      {(traces.length > 0 || reasoning !== "" || m.streaming) && (
        <div className="rounded-md border border-[var(--km-border)] text-xs">
          <button type="button" className="flex w-full items-center gap-1 px-2 py-1 text-left text-[var(--km-text-secondary)]" aria-expanded={p.traceOpen} onClick={() => p.onToggleTrace(m.id, Boolean(m.streaming))} data-trace-toggle="">
            {p.traceOpen ? <ChevronDown size={12} aria-hidden="true" /> : <ChevronRight size={12} aria-hidden="true" />}
            {m.streaming
              ? traces.length > 0
                ? tr(`正在调取本地证据库（已调用 ${traces.length} 次工具）…`, `Querying local dossier (${traces.length} tool calls)…`, `ローカル証拠庫を照会中（ツール呼び出し ${traces.length} 回）…`)
                : tr("正在思考与查证…", "Analyzing dossier…", "思考と確認を実行中…")
              : tr(`已完成本地取证（调用 ${traces.length} 次只读工具${deep}）`, `Evidence verified (${traces.length} read-only calls${deep})`, `ローカルでの証拠確認が完了（読み取り専用ツール ${traces.length} 回${deep}）`)}
          </button>
          {p.traceOpen && (
            <div className="border-t border-[var(--km-border)] px-2 py-1.5" data-trace-panel="">
              <ul className="flex flex-col gap-0.5">
                {traces.map((t, i) => (
                  <li key={i} data-tool={t.tool}>
                    <span className="font-medium">{toolLabel(t.tool, tr)}</span> <span className="text-[var(--km-text-secondary)]" data-user-text="">{t.summary}</span>
                  </li>
                ))}
              </ul>
              {reasoning !== "" && (
                <div className="mt-1 max-h-[160px] overflow-y-auto whitespace-pre-wrap rounded bg-[var(--km-sidebar)] p-1.5 text-[var(--km-text-secondary)]" data-user-text="">
                  {reasoning}
                </div>
              )}
            </div>
          )}
        </div>
      )}
      {m.error ? (
        <div className="break-all rounded-md border border-rose-300 bg-rose-50 px-2.5 py-1.5 text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200" role="alert" data-answer-error="">
          {m.error}
        </div>
      ) : m.content !== "" ? (
        <div data-answer-content="">
          <Markdown text={m.content} components={components} />
        </div>
      ) : m.streaming ? (
        <p className="text-[var(--km-text-secondary)]">{tr("等待证据汇总输出…", "Synthesizing cited answer…", "引用付きの回答を作成中…")}</p>
      ) : null}
      {citations.length > 0 && (
        <div className="text-xs" data-citations="">
          <div className="mb-1 text-[var(--km-text-secondary)]">
            {tr("引用原件溯源", "Cited Source Pages", "引用元の原本")} ({citations.length})
          </div>
          <div className="flex flex-wrap gap-1">
            {citations.map((c, i) => (
              <button
                type="button"
                key={`${c.doc_id}_${c.page_no}_${i}`}
                className="inline-flex max-w-full items-center gap-1 rounded border border-[var(--km-border)] px-1.5 py-0.5 hover:bg-[var(--km-accent-soft)]"
                onClick={() => p.onOpenCitations(citations, i)}
                title={tr("弹出浮动窗查看原件（支持多引用页签对照）", "Open floating original scan preview", "フローティングウィンドウで原本を表示（複数引用のタブ対照に対応）")}
                data-cite-doc={c.doc_id}
                data-cite-page={c.page_no}
              >
                <span className="max-w-[12rem] truncate" data-user-text="">{c.doc_title}</span>
                <span>P{c.page_no}</span>
              </button>
            ))}
          </div>
        </div>
      )}
      {p.advanced && !m.streaming && (m.totalTokens !== undefined || m.elapsedMs !== undefined) && (
        <div className="text-[10px] text-[var(--km-text-secondary)]" data-usage="">
          {m.elapsedMs !== undefined && `${(m.elapsedMs / 1000).toFixed(1)}s`}
          {m.elapsedMs !== undefined && m.totalTokens !== undefined && " · "}
          {m.totalTokens !== undefined && `${groupDigits(m.totalTokens)} tok`}
          {m.totalTokens !== undefined && (m.cachedTokens ?? 0) > 0 && tr(` (缓存命中 ${groupDigits(m.cachedTokens!)})`, ` (cached ${groupDigits(m.cachedTokens!)})`, ` (キャッシュ ${groupDigits(m.cachedTokens!)})`)}
        </div>
      )}
    </li>
  );
});

/** Replaces every citation marker in the rendered text with a button that opens its page. */
function citeChildren(children: ReactNode, open: (docId: string, pageNo: number, title: string) => void, tr: Tr): ReactNode {
  return Children.map(children, (c) => {
    if (typeof c === "string") {
      const pieces = splitCitations(c);
      if (pieces.length === 1 && pieces[0].kind === "text") return c;
      return pieces.map((piece, i) =>
        piece.kind === "text" ? (
          piece.text
        ) : (
          <button
            type="button"
            key={i}
            className="mx-0.5 inline-flex items-center gap-0.5 rounded bg-sky-100 px-1 text-[0.85em] text-sky-800 hover:bg-sky-200 dark:bg-sky-950/50 dark:text-sky-200"
            title={tr(`点击弹出浮动窗查看原件：${piece.label}`, `Open the original in the floating preview: ${piece.label}`, `フローティングウィンドウで原本を表示：${piece.label}`)}
            data-cite-marker={piece.docId}
            data-cite-page={piece.pageNo}
            onClick={() => open(piece.docId, piece.pageNo, piece.title)}
          >
            <span data-user-text="">{piece.label}</span>
            <ExternalLink size={10} aria-hidden="true" />
          </button>
        ),
      );
    }
    if (isValidElement(c)) {
      const el = c as ReactElement<{ children?: ReactNode }>;
      if (typeof el.type !== "string" || el.props.children === undefined || el.type === "button") return el;
      return cloneElement(el, undefined, citeChildren(el.props.children, open, tr));
    }
    return c;
  });
}

/** The Markdown parts of an answer: citation buttons in paragraphs, list items, cells and quotations; tables scroll sideways. */
export function citeComponents(open: (docId: string, pageNo: number, title: string) => void, tr: Tr): Components {
  return markdownTextComponents((children) => citeChildren(children, open, tr));
}
