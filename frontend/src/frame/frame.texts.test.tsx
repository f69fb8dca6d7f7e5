// Every text of the frame in English and Japanese, tooltips and accessible
// names included, holds no Chinese: the frame is rendered in each language
// with a case whose counts show every badge, and the markup is checked by the
// same rule the review script applies to the text triples. A new view adds
// its own render here.
import type { ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { collectTexts, faultyTexts, foreignText } from "../../scripts/texts.mjs";
import { installFakeBridge, installFakeStorage } from "../shared/fakeBridge";
import { LanguageProvider } from "../shared/language";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec } from "../shared/records";
import { AppRoot } from "./AppRoot";
import { FloatingEvidencePreview } from "../reader/FloatingEvidencePreview";
import { ReaderView } from "../reader/ReaderView";
import { TranscriptPane, type TranscriptPaneProps } from "../reader/TranscriptPane";
import { NavigationRail } from "./NavigationRail";
import { StatusBar } from "./StatusBar";
import { useState } from "react";
import { ImportEntry } from "../import/ImportEntry";
import { ImportReviewDialog } from "../import/ImportReviewDialog";
import { ImportQueue, type ImportQueueBackend } from "../import/queue";
import { setCurrentLang } from "../shared/currentLang";
import { useLanguage } from "../shared/language";
import { CaseSwitcher } from "../cases/CaseSwitcher";
import { EditCaseDialog, MirrorBox } from "../cases/EditCaseDialog";
import { NewCaseDialog } from "../cases/NewCaseDialog";
import { TopBar } from "../cases/TopBar";
import { newCaseForm } from "../cases/caseForm";
import { mirrorControls } from "../cases/mirror";
import { CaseMirrorStatusRec } from "../shared/records";
import { ExportDialog, ExportResults } from "../export/ExportDialog";
import { EvidenceSidebar, NoNameMatch } from "../evidence/EvidenceSidebar";
import { CommandPalette } from "../evidence/CommandPalette";
import { DocumentSummaryRec, NativeDocPayloadRec } from "../shared/records";
import { NativeOriginalPreview } from "../preview/NativeOriginalPreview";
import { SheetOriginalView } from "../preview/SheetOriginalView";
import { TextOriginalView } from "../preview/TextOriginalView";
import { WordOriginalView } from "../preview/WordOriginalView";
import { OverviewView } from "../overview/OverviewView";
import { LedgersPanel } from "../overview/LedgersPanel";
import { GraphPanel } from "../overview/GraphPanel";
import { readCaseProfile } from "../overview/profile";
import { CaseOverviewRec } from "../shared/records";
import { TimelineView } from "../timeline/TimelineView";
import { AnomaliesView } from "../review/AnomaliesView";
import { PendingView } from "../review/PendingView";
import { SettingsDialog } from "../settings/SettingsDialog";
import SETTINGS_FIXTURE from "../shared/fixtures/get_settings.json";
import { AccountStatusRec, UpdateInfoRec } from "../shared/records";
import { AccountWindow } from "../account/AccountWindow";
import { QuickStartGuide } from "../account/QuickStartGuide";
import { UpdateBadge, UpdateDialog, type UpdateFlow } from "../account/UpdateDialog";
import { RedactionView } from "../redaction/RedactionView";
import { OrganizeView } from "../organize/OrganizeView";
import { FolderAuditPanel } from "../organize/FolderAuditPanel";
import { ChatDrawer } from "../chat/ChatDrawer";
import { ChatSessions } from "../chat/chatStore";
import { CourtOverlay, ExitDialog } from "../court/CourtOverlay";
import { initialTodos } from "../court/record";
import { SettingsViewRec } from "../shared/records";

beforeEach(() => {
  (globalThis as { document?: unknown }).document = { documentElement: { lang: "", classList: { toggle: () => undefined } }, title: "" };
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  delete (globalThis as { document?: unknown }).document;
});

const busyCase = decodeLenient(CaseSummaryRec, {
  id: "case_1", name: "Case", doc_count: 2, page_count: 9, block_count: 40, pending_count: 3,
  low_confidence_pending_count: 120, anomaly_count: 5, mcp_enabled: true, mcp_redact: true, redaction_enabled_count: 4,
});
const textPayload = decodeLenient(NativeDocPayloadRec, {
  kind: "text", file_name: "server.log", ext: "log", file_size: 30, encoding_label: "UTF-8", docx_base64: null, text_content: "Zhao Liu paid 80000\n\ndone", line_count: 3, sheets: null,
});
const sheetPayload = decodeLenient(NativeDocPayloadRec, {
  kind: "spreadsheet", file_name: "ledger.xlsx", ext: "xlsx", file_size: 900, encoding_label: null, docx_base64: null, text_content: null, line_count: null,
  sheets: [{ name: "Detail", total_rows: 3, total_cols: 2, truncated: false, header_row_idx: 0, col_widths_px: [90], rows: [["Payer", "Amount"], ["Zhao Liu", "-¥1,234.50"], ["Wang Wu", "a long note that is longer than twenty-four characters"]], merges: [] }],
});
const noop = () => undefined;
const treeDocs = [
  { doc_id: "d1", doc_title: "Loan agreement", doc_type: "contract", file_name: "loan.pdf", file_rel_path: "case/evidence/loan.pdf", page_count: 3, pending_count: 2, low_confidence_pending_count: 1 },
  { doc_id: "d2", doc_title: "Receipt", doc_type: "", file_name: "receipt.docx", file_rel_path: "case/receipt.docx", page_count: 1, pending_count: 1 },
].map((d) => decodeLenient(DocumentSummaryRec, d));

/**
 * The import dialog and top-bar entries over a queue holding every kind of
 * row: ticked, unticked, cloud-only, unpacked, folder-scan, running, done and
 * failed, with a batch under way or finished.
 */
function ImportFixture({ running, entry }: { running: boolean; entry?: boolean }) {
  const { lang } = useLanguage();
  setCurrentLang(lang);
  const [queue] = useState(() => {
    const never = () => new Promise<never>(() => undefined);
    const backend = { scanImportPaths: never, scanIncrementalCaseFolder: never, finalizeIncrementalSync: never, startBatchImport: never, cancelImportJob: never, onImportProgress: never } as unknown as ImportQueueBackend;
    const q = new ImportQueue({ backend, dataMutated: noop });
    const c = (path: string, extra: Record<string, unknown> = {}) => ({ path, file_name: path.slice(1), size_bytes: 2048, ...extra });
    q.enqueueIncrementalCandidates("case_1", [
      c("/a.pdf"), c("/b.mp4"), c("/c.pdf", { cloud_status: "cloud_only" }), c("/d.docx", { zip_source: "e.zip" }),
      c("/f.pdf", { zone: "subfolder", folder_display: "01" }), c("/g.pdf", { zone: "unsorted", folder_display: "root" }),
    ]);
    const items = q.getSnapshot().items;
    q.toggleItemSelected(items[1].item_id);
    if (running) {
      void q.startBatch("case_1");
      const job = { job_id: "", item_index: 0, item_total: 0, case_id: "case_1", file_name: "", event: "", page: null, elapsed_ms: null, message: null };
      q.handleProgress({ ...job, item_id: items[0].item_id, stage: "transcribing", total: 10, total_tokens: 12345 });
      q.handleProgress({ ...job, item_id: items[3].item_id, stage: "completed", total: 2, total_tokens: null });
      q.handleProgress({ ...job, item_id: items[4].item_id, stage: "failed", total: null, total_tokens: null });
    }
    return q;
  });
  if (entry) return <ImportEntry activeCase={busyCase} queue={queue} onOpenDialog={noop} refresh={noop} dataMutated={noop} />;
  return <ImportReviewDialog openModal activeCase={{ ...busyCase, source_dir: "/cases" }} settings={null} queue={queue} onClose={noop} />;
}

const readerBlocks = [
  { block_id: "b1", block_index: 1, section_key: "verbatim_text", block_type: "paragraph", content_text: "Loan [illegible] text", content_markdown: "", bbox: null, timestamp_start_ms: 5000, timestamp_end_ms: 9000 },
  { block_id: "b2", block_index: 2, section_key: null, block_type: "", content_text: "Receipt", content_markdown: "", bbox: null, timestamp_start_ms: null, timestamp_end_ms: null },
];
const readerPending = ["pending", "confirmed", "ignored"].map((status, i) => ({
  id: `pv_${i}`, case_id: "case_1", doc_id: "d1", doc_title: null, page_id: "p1", seq_page_num: 1, printed_page_label: null, overprint_num: null, image_rel_path: null,
  block_id: null, section_key: null, item_category: i === 0 ? "stamp_overlap" : "low_confidence", prompt_message: "Check the amount", status, lawyer_note: "seen", verified_at: null, block_excerpt: null,
}));
const transcript = (translation: TranscriptPaneProps["translation"], transMode: "translated" | "bilingual") => (
  <TranscriptPane
    blocks={readerBlocks} pending={readerPending} highlightTerm="loan" translation={translation} transMode={transMode} advancedMode pendingBusy={new Set(["pv_0"])}
    pendingError="boom" onChooseTarget={noop} onTranslate={noop} onTransMode={noop} onClearHighlight={noop} onOpenComputeSettings={noop} onSetPending={noop}
  />
);

/** The top bar, the switcher's list and the case dialogs in the states that show the most text. */
function CasesFixture({ part }: { part: "bar" | "session" | "list" | "empty-list" | "new" | "new-criminal" | "new-nonlit" | "edit" | "mirror" }) {
  const { lang } = useLanguage();
  setCurrentLang(lang);
  const [queue] = useState(() => new ImportQueue({ backend: { onImportProgress: () => new Promise<never>(() => undefined) } as unknown as ImportQueueBackend, dataMutated: noop }));
  const grouped = [{ ...busyCase, group_name: "Retainer", practice_area: "criminal", case_number: "(2026) No. 1" }, { ...busyCase, id: "case_2", name: "Other", practice_area: "civil" }];
  const ops = { createCase: () => new Promise<never>(noop), updateCase: () => new Promise<never>(noop), deleteCase: () => new Promise<never>(noop) };
  const never = () => new Promise<never>(() => undefined);
  const mirrorBackend = { setCaseSourceDir: never, syncCaseOfflineMirror: never, syncMirrorBackToSource: never, releaseCaseOfflineMirror: never, relocateCaseSourceDir: never, getCaseMirrorStatus: never, revealInFinder: never };
  const status = decodeLenient(CaseMirrorStatusRec, { case_id: "case_1", source_dir: "/nas/a", source_online: false, is_external_or_nas: true, local_mirror_dir: "/home/me/m", mirror_online: true, mirror_file_count: 3, mirror_total_bytes: 4096, unsynced_local_files: 2 });
  const form = (area: "general" | "criminal" | "non_litigation") => ({ ...newCaseForm("saas", "Retainer"), practiceArea: area });
  const dialog = { groups: ["Retainer"], authStatus: null, pickFolder: async () => null, onCreate: never, onCreated: noop, onClose: noop, onOpenAccount: noop };
  const switcher = { groups: ["Retainer", "Empty"], onSelectCase: noop, onOpenChange: noop, onNewCase: noop, onEditCase: noop, onCreateGroup: async () => true, onRenameGroup: noop, onDeleteGroup: noop, onMoveCase: noop, initiallyOpen: true };
  switch (part) {
    case "bar":
    case "session":
      return (
        <TopBar
          cases={grouped} activeCase={{ ...grouped[0], source_dir: "/nas/a" }} settings={null} authStatus={null} chatOpen={part === "bar"} queue={queue}
          liveSession={part === "session" ? "court" : null} sessionSeconds={3725} operations={ops} onSelectCase={noop} onCaseChanged={noop} onToggleChat={noop}
          onOpenImportDialog={noop} onOpenExport={noop} onOpenSettings={noop} onOpenAccount={noop} onToggleMeeting={noop} onToggleCourt={noop}
        />
      );
    case "list":
      return <CaseSwitcher cases={[...grouped, { ...busyCase, id: "case_3", group_name: "" }]} activeCase={grouped[0]} {...switcher} />;
    case "empty-list":
      return <CaseSwitcher cases={[]} activeCase={null} {...switcher} groups={[]} />;
    case "new":
      return <NewCaseDialog initial={form("general")} {...dialog} />;
    case "new-criminal":
      return <NewCaseDialog initial={{ ...form("criminal"), securityLevel: "local_only", trialStage: "second_instance", stageSource: "manual" }} {...dialog} />;
    case "new-nonlit":
      return <NewCaseDialog initial={form("non_litigation")} {...dialog} />;
    case "edit":
      return (
        <EditCaseDialog
          activeCase={{ ...grouped[0], source_dir: "/nas/a" }} groups={["Retainer"]} backend={mirrorBackend} pickFolder={async () => null}
          onSave={never} onDelete={never} onDone={noop} onCaseChanged={noop} onClose={noop}
        />
      );
    case "mirror":
      return <MirrorBox status={status} controls={mirrorControls(status, "sync_up", "/nas/a")} action="sync_up" message="✓" onRun={noop} onReveal={noop} />;
  }
}

const views: [string, () => ReactElement][] = [
  ["the frame at start", () => <AppRoot />],
  [
    "the rail with every badge",
    () => (
      <NavigationRail
        activeView="pending" activeCase={busyCase} theme="dark" serif sidebarShown sidebarHiddenByView={false}
        onToggleSidebar={noop} onSelectView={noop} onToggleTheme={noop} onToggleSerif={noop} onOpenAccount={noop} onOpenSettings={noop}
      />
    ),
  ],
  [
    "the rail while a view hides the sidebar",
    () => (
      <NavigationRail
        activeView="organize" activeCase={{ ...busyCase, low_confidence_pending_count: 0, mcp_redact: false }} theme="light" serif={false}
        sidebarShown={false} sidebarHiddenByView onToggleSidebar={noop} onSelectView={noop} onToggleTheme={noop}
        onToggleSerif={noop} onOpenAccount={noop} onOpenSettings={noop}
      />
    ),
  ],
  [
    "the status bar with a case and an update",
    () => (
      <StatusBar
        activeCase={busyCase} advancedMode updateInfo={{ current_version: "0.6.6", latest_version: "0.7.0", update_available: true }}
        checking onOpenUpdate={noop} onSelectView={noop} onOpenComputeSettings={noop} onOpenGuide={noop} onSetAdvancedMode={noop}
      />
    ),
  ],
  [
    "the status bar without a case",
    () => (
      <StatusBar
        activeCase={null} advancedMode={false} updateInfo={null} checking={false} onOpenUpdate={noop} onSelectView={noop}
        onOpenComputeSettings={noop} onOpenGuide={noop} onSetAdvancedMode={noop}
      />
    ),
  ],
  ["the import dialog reviewing files", () => <ImportFixture running={false} />],
  ["the import dialog during a batch", () => <ImportFixture running />],
  ["the top bar's import entries", () => <ImportFixture running entry />],
  ["the top bar with a case", () => <CasesFixture part="bar" />],
  ["the top bar during a court session", () => <CasesFixture part="session" />],
  ["the case switcher's list with groups", () => <CasesFixture part="list" />],
  ["the case switcher without cases", () => <CasesFixture part="empty-list" />],
  ["the new-case dialog", () => <CasesFixture part="new" />],
  ["the new-case dialog for a criminal case", () => <CasesFixture part="new-criminal" />],
  ["the new-case dialog for a non-litigation matter", () => <CasesFixture part="new-nonlit" />],
  ["the edit-case dialog", () => <CasesFixture part="edit" />],
  ["the offline mirror box with a ready mirror", () => <CasesFixture part="mirror" />],
  ["the dossier tree with pending and low-confidence documents", () => <EvidenceSidebar caseId="case_1" documents={treeDocs} openDocId="d1" onSelectDocument={noop} onRetranscribe={noop} onDocumentDeleted={noop} />],
  ["the dossier tree of an empty case", () => <EvidenceSidebar caseId="case_1" documents={[]} openDocId={null} onSelectDocument={noop} onRetranscribe={noop} onDocumentDeleted={noop} />],
  ["the name filter matching only documents hidden by pending-only", () => <NoNameMatch query="借款" hiddenByPending={3} onShowAll={noop} onSearchContents={noop} />],
  [
    "the command palette open",
    () => (
      <CommandPalette open caseId="case_1" documents={treeDocs} theme="dark" serif onClose={noop} onSelectView={noop} onSelectDocument={noop} onToggleTheme={noop} onToggleSerif={noop} onToggleChat={noop} />
    ),
  ],
];

views.push(
  ["the reader without a document", () => <ReaderView caseId="case_1" activeCase={busyCase} settings={null} docId={null} pageNo={1} highlightTerm={null} focusBbox={null} onChangePage={noop} onClearHighlight={noop} onOpenComputeSettings={noop} />],
  ["the reader loading a page", () => <ReaderView caseId="case_1" activeCase={busyCase} settings={null} docId="d1" pageNo={1} highlightTerm="x" focusBbox={null} onChangePage={noop} onClearHighlight={noop} onOpenComputeSettings={noop} />],
  ["the transcript with a complete translation, bilingual", () => transcript({ target: "en", map: { b1: "Loan" }, complete: true, model: "m", translating: false, error: null }, "bilingual")],
  ["the transcript translating", () => transcript({ target: "ja", map: {}, complete: false, model: null, translating: true, error: null }, "translated")],
  ["the transcript with a translation failure", () => transcript({ target: "en", map: {}, complete: false, model: null, translating: false, error: "no model" }, "translated")],
  ["the native preview loading", () => <NativeOriginalPreview caseId="case_1" docId="d_native" pageNo={1} />],
  ["a spreadsheet original with a selected cell", () => <SheetOriginalView payload={sheetPayload} pageNo={2} printedPageLabel="Detail 第 1–2 行" zoom={1} highlightTerm="Zhao" onOpenExternal={noop} />],
  ["a Markdown original", () => <TextOriginalView payload={{ ...textPayload, kind: "markdown", ext: "md", file_name: "note.md" }} pageNo={1} totalPages={1} zoom={1} highlightTerm={null} onOpenExternal={noop} />],
  ["a log original with its encoding", () => <TextOriginalView payload={textPayload} pageNo={2} totalPages={3} zoom={1} highlightTerm="paid" onOpenExternal={noop} />],
  ["a Word original", () => <WordOriginalView payload={{ ...textPayload, kind: "docx", ext: "docx", file_name: "receipt.docx", docx_base64: "UEsDBA==", text_content: null }} pageNo={1} totalPages={1} zoom={1} onOpenExternal={noop} />],
  ["the floating preview with two references", () => <FloatingEvidencePreview caseId="case_1" refs={[{ doc_id: "d1", doc_title: "Loan", page_no: 1, quote: "" }, { doc_id: "d2", doc_title: "", page_no: 3, quote: "x" }]} initialIndex={0} onClose={noop} />],
);

// The chat drawer over a stored conversation: a question, a finished answer
// with a skill, traces, reasoning, a citation marker, citations and usage, and
// an answer still streaming; in a case that may not chat, the blocked notice.
const chatSessionsWith = (caseId: string) => {
  const never = () => new Promise<never>(() => undefined);
  const stored = [
    { id: "u_1", role: "user", content: "借款多少？" },
    {
      id: "a_2", role: "assistant", content: "See [[cite:d1|2|Loan P2]] and\n\n| a | b |\n|---|---|\n| [[cite:d2\\|1\\|Receipt P1]] | x |", reasoning: "thinking",
      toolTraces: [{ round: 1, tool: "search_evidence", args: "{}", summary: "2 hits" }, { round: 2, tool: "other_tool", args: "", summary: "..." }],
      citations: [{ doc_id: "d1", doc_title: "Loan", page_no: 2 }], totalTokens: 12345, cachedTokens: 200, elapsedMs: 4200, deliverableKind: "complaint",
    },
    { id: "u_3", role: "user", content: "继续" },
    { id: "a_4", role: "assistant", content: "", streaming: true },
  ];
  return new ChatSessions({ startCaseChat: never, cancelChat: never, onChatEvent: never }, { read: (c) => (c === caseId ? stored : null), write: noop, clear: noop });
};
const chatSettings = decodeLenient(SettingsViewRec, { advanced_mode: true, chat_send_key: "mod_enter", profiles: [] });
views.push(
  ["the chat drawer with a conversation", () => <ChatDrawer open activeCase={busyCase} settings={chatSettings} currentDocId="d1" currentPageNo={1} onClose={noop} onOpenSettings={noop} sessions={chatSessionsWith("case_1")} />],
  ["the chat drawer embedded, blocked in a local-only case", () => <ChatDrawer open embedded activeCase={{ ...busyCase, security_level: "local_only" }} settings={null} currentDocId={null} currentPageNo={null} onOpenSettings={noop} sessions={chatSessionsWith("case_1")} />],
  ["the chat drawer without a case", () => <ChatDrawer open activeCase={null} settings={null} currentDocId={null} currentPageNo={null} onOpenSettings={noop} sessions={chatSessionsWith("none")} />],
);

// The export dialog for a case and a transactional matter, and its results:
// a report and a bundle with leak warnings and a backup, and a scan that
// left nothing to redact.
const exportResults = {
  reportResult: { case_id: "case_1", report: "timeline", format: "docx", output_path: "/out/r.docx", size_bytes: 5300, section_count: 1, row_count: 12 },
  bundleResult: {
    case_id: "case_1", export_mode: "single_md", output_path: "/out/b.md", size_bytes: 800, docs_exported: 2, pages_exported: 9, total_replacements: 31,
    unique_tokens_used: 4, enabled_rules: 4, residual_warnings: ["page 3: 11010519491231002X"],
  },
  backup: { case_id: "case_1", output_path: "/out/map.json", entry_count: 4, size_bytes: 300 },
  busy: false, onBackup: noop, onReveal: noop,
};
views.push(
  ["the export dialog", () => <ExportDialog openModal activeCase={busyCase} onCaseMutated={noop} onClose={noop} />],
  ["the export dialog of a transactional matter without rules", () => <ExportDialog openModal activeCase={{ ...busyCase, practice_area: "non_litigation", redaction_enabled_count: 0 }} onCaseMutated={noop} onClose={noop} />],
  ["the export results with leak warnings and a backup", () => <ExportResults {...exportResults} nothingToRedact={null} />],
  ["the export results of a clean bundle and of a scan that found nothing", () => <ExportResults {...exportResults} reportResult={null} backup={null} bundleResult={{ ...exportResults.bundleResult, residual_warnings: [] }} nothingToRedact={{ case_id: "case_1", added: 0, updated: 0, total_entries: 0, enabled_entries: 0, scanned_blocks: 40 }} />],
);

views.push(
  ["the redaction view", () => <RedactionView caseId="case_1" activeCase={busyCase} onCaseChanged={noop} onOpenMcpSettings={noop} />],
  ["the organise view with documents", () => <OrganizeView caseId="case_1" activeCase={{ ...busyCase, filing_dir: "/cases/filed" }} documents={treeDocs} settings={null} queue={new ImportQueue({ backend: { onImportProgress: () => new Promise<never>(noop) } as unknown as ImportQueueBackend, dataMutated: noop })} />],
  ["the organise view of an empty case", () => <OrganizeView caseId="case_1" activeCase={busyCase} documents={[]} settings={null} queue={new ImportQueue({ backend: { onImportProgress: () => new Promise<never>(noop) } as unknown as ImportQueueBackend, dataMutated: noop })} />],
  ["the folder audit before an audit", () => <FolderAuditPanel folder="/cases/filed" />],
);

const dialogSettings = { ...decodeLenient(SettingsViewRec, SETTINGS_FIXTURE), advanced_mode: true, has_asr_api_key: true, asr_api_key_masked: "sk-a••••9f3c" };
const settingsDialog = (tab: "vlm" | "mcp" | "court", advanced: boolean) => (
  <SettingsDialog
    openModal initialTab={tab} settings={advanced ? dialogSettings : { ...dialogSettings, advanced_mode: false }} cases={[busyCase]} activeCase={busyCase}
    onClose={noop} onSaved={noop} onCaseChanged={noop}
  />
);
views.push(
  ["the settings dialog's compute tab", () => settingsDialog("vlm", false)],
  ["the settings dialog's compute tab in advanced mode", () => settingsDialog("vlm", true)],
  ["the settings dialog's external AI tab", () => settingsDialog("mcp", true)],
  ["the settings dialog's courtroom tab", () => settingsDialog("court", true)],
);

// The court and meeting overlay as it opens (engines not yet read), without a
// case, and its exit dialog with a saved record, a recording and an error.
const courtProps = {
  caseId: "case_1", activeCase: busyCase, settings: chatSettings, documents: treeDocs, selection: { docId: "d1", pageNo: 1, highlightTerm: null, focusBbox: null },
  requestExitSeq: 0, onSelectDoc: noop, onChangePage: noop, onElapsedChange: noop, onOpenCourtSettings: noop, onExitCourtMode: noop,
};
const exitDialog = (mode: "court" | "meeting") => (
  <ExitDialog
    mode={mode} archive={{ target_dir: "/cases/a/court_records", target_kind: "project", display_label: "Project", has_bound_project_dir: true }}
    recordingPath="/cases/a/meeting_records/x.mp3" savedPath="/cases/a/court_records/x.md" todos={initialTodos(mode)} preview="# 《案件》庭审记录与复盘"
    state={{ saving: false, discarding: false, error: "disk full" }} onToggleTodo={noop} onClose={noop} onFinish={noop} onDiscard={noop}
  />
);
views.push(
  ["the court overlay opening", () => <CourtOverlay sessionMode="court" {...courtProps} />],
  ["the meeting overlay opening", () => <CourtOverlay sessionMode="meeting" {...courtProps} />],
  ["the court overlay without a case", () => <CourtOverlay sessionMode="court" {...courtProps} caseId={null} activeCase={null} />],
  ["the court exit dialog", () => exitDialog("court")],
  ["the meeting exit dialog", () => exitDialog("meeting")],
);

// The case views: the overview's halves over a case holding a person of every
// column, a held and a scoped document, a transaction, a seal and a place;
// the graph drawn, deferred and not yet made; the review queues at start.
const caseOverview = decodeLenient(CaseOverviewRec, {
  case_summary: { ...busyCase, low_confidence_pending_count: 2 },
  persons: ["plaintiff", "defendant", "agent", "third_party", "other"].map((r, i) => ({ id: `per_${i}`, name: `Person ${i}`, person_role: r, is_our_client: i === 0, role_locked: i < 2, id_card_or_code: "91X", first_seen_doc_id: "d1", first_seen_doc_title: "Loan" })),
  stamps: [{ stamp_id: "s1", entity_name: "Acme Ltd", stamp_type: "company", color: "red", overlapping_text: "50000", is_cross_page: true, doc_id: "d1", doc_title: "Loan", seq_page_num: 2 }],
  transactions: [{ transaction_id: "t1", trans_date: "2024-03-05", payer_name: "Zhang", payee_name: "Li", amount_cents: 5000000, summary: "transfer", doc_id: "d1", seq_page_num: 1 }],
  total_finance_cents: 5000000,
  documents: [
    { doc_id: "d1", doc_title: "Statute book", doc_type: "other", page_count: 3, pending_count: 1, low_confidence_pending_count: 1, entity_scope_status: "auto", pending_entity_count: 40, pending_entity_preview: ["A", "B", "C", "D", "E", "F", "G"] },
    { doc_id: "d2", doc_title: "Guide", doc_type: "contract", page_count: 1, pending_count: 1, entity_scope_status: "auto", pending_entity_count: 12, pending_entity_preview: ["H"] },
    { doc_id: "d3", doc_title: "Reference", doc_type: "contract", page_count: 1, entity_scope_status: "excluded" },
  ],
});
const caseProfile = readCaseProfile({
  profile: { locations: [{ category: "court", location: "Court A", context: "venue", doc_id: "d1", doc_title: "Loan", seq_page_num: 1 }, { category: "odd", location: "Home" }] },
  readiness: { can_generate: false, reasons: ["few parties"], hints: ["import more"], score: 20, doc_count: 1, person_count: 1, core_doc_count: 0 },
});
const drawnGraph = readCaseProfile({
  graph: {
    status: "ready", ready: true, summary: "Loan dispute", quality_score: 80, missing_info: [], updated_at: "t",
    nodes: [{ id: "a", label: "Zhang", subtitle: "lender", category: "plaintiff" }, { id: "b", label: "Li", subtitle: "", category: "defendant" }, { id: "c", label: "Court", subtitle: "", category: "court" }, { id: "d", label: "Wang", subtitle: "", category: "party" }],
    edges: [{ source: "a", target: "b", relation: "loan", category: "money", amount_yuan: "50000", evidence_note: "receipt", doc_id: "d1", doc_title: "Receipt", page_no: 1 }, { source: "b", target: "a", relation: "claim", category: null }],
  },
}).graph;
const ledgers = (area: "civil" | "non_litigation") => {
  const Fixture = () => {
    const { tr } = useLanguage();
    return <LedgersPanel caseId="case_1" tr={tr} area={area} overview={caseOverview} profile={caseProfile} profileLoading={false} preview={noop} notice={noop} onReload={noop} onCaseMutated={noop} onRole={noop} onUnlock={noop} />;
  };
  return <Fixture />;
};
const graphPanel = (graph: typeof drawnGraph, readiness = caseProfile.readiness) => (
  <GraphPanel caseId="case_1" caseName="Case" caseNumber="(2026) 1" area="civil" readiness={readiness} graph={graph} isStale generating={false} error="boom" llmReady={false} llmTooltip="no model" onGenerate={noop} onJump={noop} />
);
views.push(
  ["the overview loading", () => <OverviewView caseId="case_1" activeCase={busyCase} settings={null} onCaseMutated={noop} />],
  ["the ledgers with every kind of row", () => ledgers("civil")],
  ["the ledgers of a non-litigation matter", () => ledgers("non_litigation")],
  ["the relationship graph drawn", () => graphPanel(drawnGraph)],
  ["the relationship graph deferred", () => graphPanel(readCaseProfile({ graph: { status: "insufficient_evidence", missing_info: ["no transfer"] } }).graph)],
  ["the relationship graph before its first run", () => graphPanel(null)],
  ["the relationship graph not yet made, materials enough", () => graphPanel(null, null)],
  ["the timeline at start", () => <TimelineView caseId="case_1" activeCase={busyCase} settings={null} />],
  ["the anomalies queue at start", () => <AnomaliesView caseId="case_1" activeCase={busyCase} settings={null} />],
  ["the pending queue at start", () => <PendingView caseId="case_1" activeCase={busyCase} focusCounter={0} />],
);

// The account window signed out and in, the update dialog offering a forced
// release, installing and up to date, the update badge and the guide.
const signedIn = decodeLenient(AccountStatusRec, { logged_in: true, email: "lawyer@example.com", api_base_url: "https://api.kestrelmound.com", gateway_mode: "auto", gateway_region_label: "Global" });
const release = decodeLenient(UpdateInfoRec, {
  current_version: "0.6.6", latest_version: "0.7.0", update_available: true, force_update: true, release_notes: "Fixes", dmg_size_bytes: 52428800, published_at: 1760000000,
  manifest: { payload_b64: "e30=", signature_b64: "", alg: "ed25519", key_id: "k" },
});
const flow = (patch: Partial<UpdateFlow>): UpdateFlow => ({
  info: release, checking: false, checkError: null, installing: false, progress: null, actionError: null, open: true, setOpen: noop, check: async () => undefined, start: async () => undefined, ...patch,
});
const installing = { stage: "downloading", downloaded_bytes: 1, total_bytes: 2, percent: 40, message: "正在初始化安全更新通道…", error: null };
views.push(
  ["the account window signed out", () => <AccountWindow open status={null} settings={dialogSettings} onStatusChanged={noop} onSettingsSaved={noop} onClose={noop} />],
  ["the account window signed in", () => <AccountWindow open status={signedIn} settings={dialogSettings} onStatusChanged={noop} onSettingsSaved={noop} onClose={noop} />],
  ["the update dialog offering a forced release", () => <UpdateDialog flow={flow({ actionError: "bad" })} />],
  ["the update dialog installing", () => <UpdateDialog flow={flow({ installing: true, progress: installing, info: { ...release, force_update: false } })} />],
  ["the update dialog up to date", () => <UpdateDialog flow={flow({ info: { ...release, update_available: false, manifest: null }, checkError: "offline" })} />],
  ["the update badge installing", () => <UpdateBadge flow={flow({ installing: true, progress: installing })} />],
  ["the quick start guide signed out", () => <QuickStartGuide open status={null} caseCount={0} onStatusChanged={noop} onDone={noop} />],
  ["the quick start guide signed in", () => <QuickStartGuide open status={signedIn} caseCount={2} onStatusChanged={noop} onDone={noop} />],
);

/** The markup without the text of elements marked as the lawyer's own words (a query, a case name), which stay as typed. */
const withoutUserText = (markup: string) =>
  markup
    .replace(/(<(\w+)[^>]*\sdata-user-text=""[^>]*>)[^<]*(<\/\2>)/g, "$1$3")
    .replace(/<input\b[^>]*\sdata-user-text=""[^>]*>/g, (tag) => tag.replace(/\svalue="[^"]*"/, ' value=""'));

describe.each(["en", "ja"] as const)("in %s", (lang) => {
  it.each(views)("%s holds no Chinese text", (_name, view) => {
    installFakeStorage({ km_ui_lang_v1: lang });
    installFakeBridge();
    const markup = renderToStaticMarkup(<LanguageProvider>{view()}</LanguageProvider>);
    expect(markup.length).toBeGreaterThan(100);
    expect(foreignText(withoutUserText(markup), lang)).toEqual([]);
  });
});

describe("the rule itself", () => {
  it.each([
    ["Local SQLite vault ready", "en", []],
    ["切换界面语言（中文 / English / 日本語）", "en", ["切换界面语言（  / English /  ）"]],
    ["Switch Interface Language (中文 / English / 日本語)", "en", []],
    ["記録目録を隠す (Ctrl+B)", "ja", []],
    ["收起案卷目录 (Ctrl+B)", "ja", ["收起案卷目录 (Ctrl+B)"]],
    ["証拠の矛盾と欠落の点検", "ja", []],
    ["证据矛盾与缺口排查", "ja", ["证据矛盾与缺口排查"]],
  ])("%j in %s", (text, lang, want) => expect(foreignText(text, lang as "en")).toEqual(want));

  // Parsing every source file takes seconds when the whole suite runs at
  // once; the bound is for a hung parse, not a speed target.
  it("every text triple of the front end passes it", () => {
    const triples = collectTexts();
    expect(triples.length).toBeGreaterThan(300);
    expect(faultyTexts(triples)).toEqual([]);
  }, 60_000);
});
