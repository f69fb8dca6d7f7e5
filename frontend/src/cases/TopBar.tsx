// The top bar across the main column: the case switcher on the left with the
// case dialogs it opens, and the case-level actions on the right (import
// progress, compute badge, incremental scan, drop target, external AI,
// export, update badge, chat, meeting and court). It keeps the group list and
// one toast; everything it changes reaches the root through its callbacks.
import { CircleAlert, CircleCheck, Gavel, MessageSquare, Plug, FileOutput, TriangleAlert, Cpu, Users } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { openDialog } from "../backend/host";
import { ImportEntry } from "../import/ImportEntry";
import type { Notice } from "../import/flows";
import type { ImportQueue } from "../import/queue";
import { bus, EVENT_DATA_MUTATED, EVENT_OPEN_NEW_CASE } from "../shared/bus";
import { backend } from "../shared/client";
import { formatDuration } from "../shared/format";
import { useLanguage } from "../shared/language";
import { shortcutLabel } from "../shared/platform";
import type { AccountStatus, CaseSummary, SettingsView } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { lazyPart, OnceShown } from "../shared/later";
import { CaseSwitcher } from "./CaseSwitcher";
import type { CaseOperations } from "./caseOperations";
import { defaultSecurityLevel, newCaseForm, type CaseForm } from "./caseForm";
import { computeBadge } from "./computeBadge";
import { knownGroups } from "./switcher";
import "./topbar.css";


// The case dialogs are fetched when first opened.
const NewCaseDialog = lazyPart(() => import("./NewCaseDialog"), "NewCaseDialog");
const EditCaseDialog = lazyPart(() => import("./EditCaseDialog"), "EditCaseDialog");
export type SettingsEntry = "general" | "compute" | "mcp";
export type LiveSession = null | "court" | "meeting";

export interface TopBarProps {
  cases: CaseSummary[];
  activeCase: CaseSummary | null;
  settings: SettingsView | null;
  authStatus: AccountStatus | null;
  chatOpen: boolean;
  queue: ImportQueue;
  /** The root's update badge, shown with a separator after it; none when no update is offered. */
  updateBadge?: ReactNode;
  liveSession: LiveSession;
  sessionSeconds: number;
  operations: CaseOperations;
  onSelectCase: (id: string) => void;
  /** Re-read the cases, keeping this case (none: the current one). */
  onCaseChanged: (caseId?: string | null) => void;
  onToggleChat: () => void;
  onOpenImportDialog: () => void;
  onOpenExport: () => void;
  onOpenSettings: (entry: SettingsEntry) => void;
  onOpenAccount: () => void;
  onToggleMeeting: () => void;
  onToggleCourt: () => void;
}

/** How long a toast stays. */
export const TOAST_MS = 4200;

/** A native folder picker; null when cancelled or when the picker fails. */
export function pickFolder(title: string): Promise<string | null> {
  return openDialog({ directory: true, title, purpose: "case_folder" })
    .then((v) => (typeof v === "string" ? v : Array.isArray(v) ? (v[0] ?? null) : null))
    .catch(() => null);
}

const toolButton =
  "flex h-8 shrink-0 items-center gap-1 whitespace-nowrap rounded-md border border-[var(--km-border)] px-2 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50";
const ctaButton = "flex h-8 shrink-0 items-center gap-1 whitespace-nowrap rounded-md px-2.5 text-xs font-medium disabled:cursor-not-allowed";

// The edit dialog belongs to the case it opened for: when that case goes (deleted), so does the dialog.
type DialogState = { kind: "new"; form: CaseForm; key: number } | { kind: "edit"; caseId: string; key: number } | null;

/**
 * The top bar's notice. From 1280 px it is the text itself; below, where the
 * bar has no room for it, an icon whose tooltip is the text, the text kept
 * for screen readers, so the alert is still announced and still seen.
 */
export function TopToast({ notice }: { notice: Notice }) {
  const err = notice.kind === "err";
  const Icon = err ? CircleAlert : CircleCheck;
  return (
    <span
      className={`flex min-w-0 max-w-[320px] shrink-0 items-center text-xs xl:shrink ${err ? "text-rose-600" : "text-emerald-600"}`}
      role={err ? "alert" : "status"}
      id="km-top-toast"
      data-kind={notice.kind}
      title={notice.text}
    >
      <Icon size={15} className="xl:hidden" aria-hidden="true" data-compact="" />
      <span className="sr-only xl:not-sr-only xl:truncate">{notice.text}</span>
    </span>
  );
}

export function TopBar(p: TopBarProps) {
  const { tr } = useLanguage();
  const [listedGroups, setListedGroups] = useState<string[]>([]);
  const [toast, setToast] = useState<Notice | null>(null);
  const [dialog, setDialog] = useState<DialogState>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const c = p.activeCase;

  const showToast = useCallback((n: Notice) => {
    if (timer.current) clearTimeout(timer.current);
    setToast(n);
    timer.current = setTimeout(() => setToast(null), TOAST_MS);
  }, []);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  useEffect(() => setToast(null), [c?.id]);

  // The group list: at mount, when the number of cases changes and when the
  // drop-down opens or closes; a failed read keeps the list shown.
  const readGroups = useCallback(() => {
    backend
      .listCaseGroups()
      .then(setListedGroups)
      .catch(() => undefined);
  }, []);
  useEffect(readGroups, [readGroups, p.cases.length]);

  const groups = knownGroups(listedGroups, p.cases);
  const groupsRef = useRef(groups);
  groupsRef.current = groups;

  const fail = (zh: string, en: string, ja: string) => (e: unknown) => showToast({ kind: "err", text: `${tr(zh, en, ja)}${failureText(e)}` });

  const stateRef = useRef({ settings: p.settings, activeCase: c });
  stateRef.current = { settings: p.settings, activeCase: c };
  const openNewCase = useCallback((group: string | null) => {
    const { settings, activeCase } = stateRef.current;
    const g = group ?? (activeCase?.group_name ?? "").trim();
    setDialog({ kind: "new", form: newCaseForm(defaultSecurityLevel(settings), g), key: Date.now() });
  }, []);
  useEffect(() => bus.on(EVENT_OPEN_NEW_CASE, () => openNewCase(null)), [openNewCase]);

  const createGroup = (name: string) =>
    backend.createCaseGroup(name).then(
      (list) => (setListedGroups(list), true),
      (e) => (fail("新建分组失败：", "Creating the group failed: ", "グループの作成に失敗しました：")(e), false),
    );
  const renameGroup = (oldName: string, newName: string) =>
    backend.renameCaseGroup(oldName, newName).then((list) => {
      setListedGroups(list);
      p.onCaseChanged(c?.id ?? null);
    }, fail("重命名分组失败：", "Renaming the group failed: ", "グループ名の変更に失敗しました："));
  const deleteGroup = (name: string) =>
    backend.deleteCaseGroup(name).then((list) => {
      setListedGroups(list);
      p.onCaseChanged(c?.id ?? null);
    }, fail("解散分组失败：", "Removing the group failed: ", "グループの解散に失敗しました："));
  const moveCase = (caseId: string, group: string | null) =>
    backend.setCaseGroup(caseId, group).then(() => {
      readGroups();
      p.onCaseChanged(c?.id ?? caseId);
    }, fail("移动案件失败：", "Moving the case failed: ", "案件の移動に失敗しました："));

  const badge = computeBadge(c, p.settings, p.authStatus);
  const mounted = p.cases.filter((k) => k.mcp_enabled).length;
  const inMeeting = p.liveSession === "meeting";
  const inCourt = p.liveSession === "court";
  const chatKey = shortcutLabel("J");
  const elapsed = formatDuration(p.sessionSeconds);

  const chatTip = inMeeting
    ? tr("会谈模式下对话窗口已固定在右下栏", "Chat is docked in bottom-right during Meeting Mode", "会談モード中はチャットが右下に固定されています")
    : inCourt
      ? tr("开庭模式下对话窗口已固定在右下栏", "Chat is docked in bottom-right during Courtroom Mode", "法廷モード中はチャットが右下に固定されています")
      : p.chatOpen
        ? tr(`收起对话 (${chatKey})`, `Close AI Chat (${chatKey})`, `チャットを閉じる (${chatKey})`)
        : tr(`打开全案查证与文书起草对话 (${chatKey})`, `Open AI Evidence Chat & Drafting (${chatKey})`, `証拠確認と書面起案のチャットを開く (${chatKey})`);
  const meetingTip = inCourt
    ? tr("请先结束开庭模式后再开启会谈模式", "Exit Courtroom Mode before starting Meeting Mode", "会談モードを始める前に法廷モードを終了してください")
    : inMeeting
      ? tr("结束会谈并自动生成打开 Word《会谈笔录》", "Finish meeting & open Word Meeting Minutes", "会談を終了し、Word の会談記録を作成して開く")
      : tr("开启当事人会谈模式（同步录音 + 实时音字转换 + 自动生成标准 Word《会谈笔录》）", "Start Client Meeting Mode (Audio recording + Live transcript + Word Minutes)", "依頼者との会談モードを開始（録音 + リアルタイム文字起こし + Word の会談記録）");
  const courtTip = inMeeting
    ? tr("请先结束会谈模式后再开启开庭模式", "Exit Meeting Mode before starting Courtroom Mode", "法廷モードを始める前に会談モードを終了してください")
    : inCourt
      ? tr("退出开庭模式并恢复之前音量与休眠设置", "Exit Courtroom Mode and restore audio & sleep settings", "法廷モードを終了し、音量とスリープの設定を元に戻す")
      : tr("开启开庭模式（严格零录音纯内存音字转换）", "Enter Courtroom Mode (Zero-recording RAM speech-to-text)", "法廷モードを開始（録音なし・メモリ内のみの文字起こし）");

  const sessionButton = (kind: "meeting" | "court") => {
    const running = p.liveSession === kind;
    const other = p.liveSession !== null && !running;
    const Icon = kind === "meeting" ? Users : Gavel;
    return (
      <button
        type="button"
        id={`km-${kind}-button`}
        className={`${ctaButton} ${running ? "km-court-cta-active w-[130px] justify-center" : "km-chat-cta"}`}
        disabled={!c || other}
        title={kind === "meeting" ? meetingTip : courtTip}
        aria-label={kind === "meeting" ? meetingTip : courtTip}
        aria-pressed={running}
        onClick={kind === "meeting" ? p.onToggleMeeting : p.onToggleCourt}
      >
        {running ? (
          <>
            <span className="km-court-cursor" aria-hidden="true" />
            {kind === "meeting" ? tr("会谈中", "Meeting", "会談中") : tr("开庭中", "In Court", "開廷中")}
            <span className="font-mono">{elapsed}</span>
          </>
        ) : (
          <>
            <Icon size={13} aria-hidden="true" />
            <span className="km-topbar-label-cta hidden xl:inline">{kind === "meeting" ? tr("会谈模式", "Meeting", "会談モード") : tr("开庭模式", "Courtroom", "法廷モード")}</span>
          </>
        )}
      </button>
    );
  };

  // Labels give way to their icons (the tooltips keep the words) when the
  // bar cannot hold them: longer languages, long case names, a narrow window.
  // Level 1 drops the tool buttons' labels, level 2 the call-to-action ones
  // too; each level remembers the width it needed, to step back down.
  const bar = useRef<HTMLElement>(null);
  const [compact, setCompact] = useState(0);
  const needed = useRef<number[]>([0, 0]);
  const fit = useCallback(() => {
    const el = bar.current;
    if (!el) return;
    setCompact((level) => {
      if (el.scrollWidth > el.clientWidth + 1 && level < 2) {
        needed.current[level] = el.scrollWidth;
        return level + 1;
      }
      if (level > 0 && el.clientWidth >= needed.current[level - 1]) return level - 1;
      return level;
    });
  }, []);
  useLayoutEffect(fit);
  useEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, [fit]);

  return (
    <header ref={bar} data-compact={compact} className="relative flex h-10 shrink-0 items-center gap-2 px-1 text-sm" id="km-top-bar">
      <CaseSwitcher
        cases={p.cases}
        activeCase={c}
        groups={groups}
        onSelectCase={p.onSelectCase}
        onOpenChange={readGroups}
        onNewCase={openNewCase}
        onEditCase={() => c && setDialog({ kind: "edit", caseId: c.id, key: Date.now() })}
        onCreateGroup={createGroup}
        onRenameGroup={(o, n) => void renameGroup(o, n)}
        onDeleteGroup={(n) => void deleteGroup(n)}
        onMoveCase={(id, g) => void moveCase(id, g)}
      />
      <div className="ml-auto flex min-w-0 items-center gap-1.5">
        {toast && <TopToast notice={toast} />}
        <ImportEntry
          activeCase={c}
          queue={p.queue}
          onOpenDialog={p.onOpenImportDialog}
          refresh={(id) => p.onCaseChanged(id)}
          dataMutated={(caseId) => bus.emit(EVENT_DATA_MUTATED, { caseId })}
          onNotice={showToast}
          afterChip={
            badge && (
              <button
                type="button"
                className={`flex h-8 w-8 shrink-0 items-center justify-center rounded-md border ${badge.ready ? "border-[var(--km-border)] text-[var(--km-text-secondary)]" : "border-amber-300 bg-amber-50 text-amber-700 dark:border-amber-700 dark:bg-amber-950/40 dark:text-amber-200"}`}
                title={badge.tooltip}
                aria-label={badge.tooltip}
                onClick={() => p.onOpenSettings("compute")}
                id="km-compute-badge"
                data-ready={badge.ready ? "1" : "0"}
              >
                {badge.ready ? <Cpu size={14} aria-hidden="true" /> : <TriangleAlert size={14} aria-hidden="true" />}
              </button>
            )
          }
        />
        <button
          type="button"
          className={`${toolButton} relative`}
          onClick={() => p.onOpenSettings("mcp")}
          id="km-external-ai"
          title={
            mounted > 0
              ? tr(`一键挂载与管理外部 AI（已开放 ${mounted} 个案件给 Claude / Cursor / WorkBuddy / Kimi）`, `Manage External AI MCP (${mounted} cases mounted)`, `外部 AI の接続と管理（${mounted} 件の案件を Claude / Cursor / WorkBuddy / Kimi に公開中）`)
              : tr("连接本机外部 AI（Claude / Cursor / WorkBuddy / Kimi 等），授权只读查阅案卷", "Connect External AI (Claude / Cursor / WorkBuddy / Kimi) via local MCP", "この PC の外部 AI（Claude / Cursor / WorkBuddy / Kimi など）に接続し、記録の読み取りを許可")
          }
        >
          <Plug size={13} aria-hidden="true" />
          <span className="km-topbar-label hidden xl:inline">{tr("接外部AI", "External AI", "外部AI接続")}</span>
          {mounted > 0 && <span className="absolute right-0.5 top-0.5 h-1.5 w-1.5 rounded-full bg-emerald-500" data-badge="dot-ok" />}
        </button>
        <button
          type="button"
          className={toolButton}
          disabled={!c}
          onClick={p.onOpenExport}
          id="km-export"
          title={tr("导出证据目录、全案脱敏卷宗、时间线、流水台账与综合报告 (Word / MD / CSV)", "Export Exhibit Catalog, Redacted Bundle, Timeline, Ledger & Master Report", "証拠目録・匿名化記録・時系列・取引台帳・総合報告を出力 (Word / MD / CSV)")}
        >
          <FileOutput size={13} aria-hidden="true" />
          <span className="km-topbar-label hidden xl:inline">{tr("导出", "Export", "出力")}</span>
        </button>
        {p.updateBadge && (
          <>
            {p.updateBadge}
            <span className="h-5 w-px bg-[var(--km-border-strong)]" aria-hidden="true" />
          </>
        )}
        <button
          type="button"
          className={`${ctaButton} km-chat-cta ${p.chatOpen ? "km-chat-cta-active" : ""}`}
          disabled={!c || p.liveSession !== null}
          onClick={p.onToggleChat}
          id="km-chat-button"
          title={chatTip}
          aria-label={chatTip}
          aria-pressed={p.chatOpen}
        >
          <MessageSquare size={13} aria-hidden="true" />
          <span className="km-topbar-label-cta hidden xl:inline">{tr("对话", "Chat", "チャット")}</span>
        </button>
        {sessionButton("meeting")}
        {sessionButton("court")}
      </div>
      {dialog?.kind === "new" && (
        <OnceShown when>
        <NewCaseDialog
          key={dialog.key}
          initial={dialog.form}
          groups={groups}
          authStatus={p.authStatus}
          pickFolder={pickFolder}
          onCreate={(s) => p.operations.createCase(s)}
          onCreated={() => {
            readGroups();
            setDialog(null);
          }}
          onClose={() => setDialog(null)}
          onOpenAccount={p.onOpenAccount}
        />
        </OnceShown>
      )}
      {dialog?.kind === "edit" && c?.id === dialog.caseId && (
        <OnceShown when>
        <EditCaseDialog
          key={dialog.key}
          activeCase={c}
          groups={groups}
          backend={backend}
          pickFolder={pickFolder}
          onSave={(id, s) => p.operations.updateCase(id, s)}
          onDelete={(id) => p.operations.deleteCase(id)}
          onDone={() => {
            readGroups();
            setDialog(null);
          }}
          onCaseChanged={(id) => p.onCaseChanged(id)}
          onClose={() => setDialog(null)}
        />
        </OnceShown>
      )}
    </header>
  );
}
