// The application root: owns the state the views share (settings, cases, the
// active case and its documents, the open document and page, the active
// view, drawers and the live session), loads it at start, keeps it current
// on bus and back-end events, and lays out the frame around the views.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend, subscribeWhileMounted } from "../shared/client";
import { bus, EVENT_DATA_MUTATED, EVENT_PREVIEW_EVIDENCE, EvidenceRef } from "../shared/bus";
import { useLanguage } from "../shared/language";
import { prefs, ThemeMode } from "../shared/prefs";
import type { AccountStatus, CaseSummary, DocumentSummary, SettingsView } from "../shared/records";
import { applySerif, applyTheme } from "../shared/theme";
import { useCaseData, type CaseDataState } from "../shared/useCaseData";
import { LaterView, lazyPart, OnceShown } from "../shared/later";
import { createImportQueue, handOffRetranscribe } from "../import/rootQueue";
import { CommandPalette } from "../evidence/CommandPalette";
import { EvidenceSidebar } from "../evidence/EvidenceSidebar";
import { FloatingEvidencePreview } from "../reader/FloatingEvidencePreview";
import { ReaderView } from "../reader/ReaderView";
import { clearHighlight, documentTarget, NO_TARGET, onReaderRequest, turnPage, type ReaderTarget } from "./navigation";
import { NavigationRail } from "./NavigationRail";
import { chooseAdvancedModeItem, describeAdvancedModeItem, isAdvancedModeAccelerator } from "./menu";
import { StatusBar } from "./StatusBar";
import { VIEWS, ViewId } from "./views";
import { TopBar } from "../cases/TopBar";
import { caseOperations } from "../cases/caseOperations";
import { tabForEntry, useSettingsOpener } from "../settings/useSettingsOpener";
import { UpdateBadge, useUpdateFlow } from "../account/UpdateDialog";
import { useFirstRun } from "../account/useFirstRun";
import { PageDialogHost } from "../shared/dialogs/PageDialogHost";

// The reader is the first screen; every other view, the live overlay, the
// chat drawer and the dialogs are fetched when first shown. The evidence
// preview stays in the first chunk: it answers Escape the moment it opens.
const OverviewView = lazyPart(() => import("../overview/OverviewView"), "OverviewView");
const TimelineView = lazyPart(() => import("../timeline/TimelineView"), "TimelineView");
const AnomaliesView = lazyPart(() => import("../review/AnomaliesView"), "AnomaliesView");
const PendingView = lazyPart(() => import("../review/PendingView"), "PendingView");
const RedactionView = lazyPart(() => import("../redaction/RedactionView"), "RedactionView");
const OrganizeView = lazyPart(() => import("../organize/OrganizeView"), "OrganizeView");
const CourtOverlay = lazyPart(() => import("../court/CourtOverlay"), "CourtOverlay");
const ChatDrawer = lazyPart(() => import("../chat/ChatDrawer"), "ChatDrawer");
const ImportReviewDialog = lazyPart(() => import("../import/ImportReviewDialog"), "ImportReviewDialog");
const ExportDialog = lazyPart(() => import("../export/ExportDialog"), "ExportDialog");
const SettingsDialog = lazyPart(() => import("../settings/SettingsDialog"), "SettingsDialog");
const AccountWindow = lazyPart(() => import("../account/AccountWindow"), "AccountWindow");
const UpdateDialog = lazyPart(() => import("../account/UpdateDialog"), "UpdateDialog");
const QuickStartGuide = lazyPart(() => import("../account/QuickStartGuide"), "QuickStartGuide");

/** The active case after a refresh: the preferred id, else the current one, if listed; else the first. */
export function chooseActiveCase(cases: Pick<CaseSummary, "id">[], preferred: string | null | undefined, current: string | null): string | null {
  for (const id of [preferred, current]) if (id && cases.some((c) => c.id === id)) return id;
  return cases[0]?.id ?? null;
}

/** The document to open after a document list read: the kept one if still listed, else the first. */
export function chooseOpenDocument(
  docs: Pick<DocumentSummary, "doc_id" | "page_start">[],
  keep: string | null,
): { docId: string | null; page: number } | null {
  if (keep && docs.some((d) => d.doc_id === keep)) return null;
  const first = docs[0];
  return first ? { docId: first.doc_id, page: startPage(first) } : { docId: null, page: 1 };
}

/**
 * What the views get of the documents list: its documents, the reader's
 * target and the list's failure only while the list belongs to the active
 * case, and a target only when it names a listed document. Between a change
 * of case and the new list's answer (or when that answer failed) the views
 * see no documents and no open document, never the previous case's: a row
 * removed or a page asked then would reach the wrong case.
 */
export function caseView(
  listed: Pick<CaseDataState<readonly DocumentSummary[]>, "caseId" | "data" | "error">,
  activeCaseId: string | null,
  target: ReaderTarget,
): { documents: readonly DocumentSummary[]; target: ReaderTarget; error: string | null } {
  if (activeCaseId === null || listed.caseId !== activeCaseId) return { documents: [], target: NO_TARGET, error: null };
  const documents = listed.data ?? [];
  const open = target.docId !== null && documents.some((d) => d.doc_id === target.docId);
  return { documents, target: open ? target : NO_TARGET, error: listed.error };
}

/** The page a document opens at from a list: its first page, 1 when it has none. */
export function startPage(d: Pick<DocumentSummary, "page_start">): number {
  return d.page_start ?? 1;
}

/**
 * The sign-in status at start: `get_auth_status`, refreshed from the service
 * with the account sync when signed in (a failed sync keeps the first
 * answer). Null when the status cannot be read: treated as signed out.
 */
export function readAuthStatus(): Promise<AccountStatus | null> {
  return backend
    .getAuthStatus()
    .then((a) => (a.logged_in ? backend.authSyncAccount().catch(() => a) : a))
    .catch(() => null);
}

/** Whether a key-down is the window shortcut for `letter` (Ctrl or Command, any case). */
export function isShortcut(e: { ctrlKey: boolean; metaKey: boolean; key: string }, letter: string): boolean {
  return (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === letter;
}

export function AppRoot() {
  const { tr, lang } = useLanguage();
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [cases, setCases] = useState<CaseSummary[]>([]);
  const [activeCaseId, setActiveCaseId] = useState<string | null>(null);
  const [activeView, setActiveView] = useState<ViewId>("reader");
  const [pendingFocus, setPendingFocus] = useState(0);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [chatOpen, setChatOpen] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [liveSession, setLiveSession] = useState<null | "court" | "meeting">(null);
  // The live mode's elapsed seconds (the top bar shows them) and its exit request counter.
  const [sessionSeconds, setSessionSeconds] = useState(0);
  const [exitRequest, setExitRequest] = useState(0);
  const [theme, setTheme] = useState<ThemeMode>(() => prefs.themeMode());
  const [serif, setSerif] = useState<boolean>(() => prefs.serifProse());
  // What the reader shows: document, page, and the term and hit box to mark.
  const [target, setTarget] = useState<ReaderTarget>(NO_TARGET);
  const [preview, setPreview] = useState<{ caseId: string; refs: EvidenceRef[]; index: number } | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [authStatus, setAuthStatus] = useState<AccountStatus | null>(null);
  const [authChecked, setAuthChecked] = useState(false);
  // The application's one import queue and whether its review dialog is open.
  const [importQueue] = useState(createImportQueue);
  const [importOpen, setImportOpen] = useState(false);
  // The settings dialog: which tab each opening shows.
  const settingsDialog = useSettingsOpener();
  // The account window (opening it closes the settings), the update flow and the first-run guide.
  const [accountOpen, setAccountOpen] = useState(false);
  const openAccount = () => {
    settingsDialog.close();
    setAccountOpen(true);
  };
  const updates = useUpdateFlow();
  const guide = useFirstRun(settings, cases.length, authChecked, authStatus, setSettings);
  const [exportOpen, setExportOpen] = useState(false);
  const activeRef = useRef<string | null>(null);
  activeRef.current = activeCaseId;
  const openDocRef = useRef<string | null>(null);
  openDocRef.current = target.docId;
  // The active case's documents, tagged with the case they were read for;
  // reloaded whenever a view reports a change of that case on the bus.
  const listed = useCaseData(activeCaseId, (id) => backend.listDocuments(id));
  const shown = caseView(listed, activeCaseId, target);
  const documents = shown.documents;

  // Theme and prose font: applied to the document element and stored on every change.
  // (main.tsx applies the stored values before the first render.)
  useEffect(() => {
    applyTheme(theme);
    prefs.setThemeMode(theme);
  }, [theme]);
  useEffect(() => {
    applySerif(serif);
    prefs.setSerifProse(serif);
  }, [serif]);

  const refresh = useCallback((preferred?: string | null) => {
    return Promise.all([backend.getSettings(), backend.listCases()])
      .then(([s, list]) => {
        setSettings(s);
        setCases(list);
        setStartError(null);
        setActiveCaseId(chooseActiveCase(list, preferred, activeRef.current));
      })
      .catch((e) => setStartError(String(e)));
  }, []);

  useEffect(() => importQueue.connect(), [importQueue]);

  // Start: refresh, sign-in status, bus and back-end subscriptions, shortcuts.
  useEffect(() => {
    refresh();
    let cancelled = false;
    // The sign-in status, refreshed from the service when signed in; either
    // answer or a failure marks it checked (a failure reads as signed out).
    readAuthStatus().then((a) => {
      if (cancelled) return;
      setAuthStatus(a);
      setAuthChecked(true);
    });
    const offFocus = onReaderRequest(
      () => activeRef.current,
      (t) => {
        setTarget(t);
        setActiveView("reader");
      },
    );
    const offPreview = bus.on(EVENT_PREVIEW_EVIDENCE, (e) => {
      if (e.refs && e.refs.length > 0) setPreview({ caseId: e.caseId, refs: e.refs, index: e.initialIndex ?? 0 });
    });
    const offMutated = bus.on(EVENT_DATA_MUTATED, () => {
      backend
        .listCases()
        .then((list) => !cancelled && setCases(list))
        .catch(() => undefined);
    });
    const offAdvanced = subscribeWhileMounted(() =>
      backend.onAdvancedModeChanged((on) => {
        setSettings((s) => (s ? { ...s, advanced_mode: on } : s));
        backend
          .getSettings()
          .then((s) => !cancelled && setSettings(s))
          .catch(() => undefined);
      }),
    );
    const onKey = (e: KeyboardEvent) => {
      // The application menu's accelerator; in the window GTK takes it first.
      if (isAdvancedModeAccelerator(e)) void chooseAdvancedModeItem().catch(() => undefined);
      else if (isShortcut(e, "k")) setPaletteOpen((o) => !o);
      else if (isShortcut(e, "b")) setSidebarOpen((o) => !o);
      else if (isShortcut(e, "j")) setChatOpen((o) => !o);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      cancelled = true;
      offFocus();
      offPreview();
      offMutated();
      offAdvanced();
      window.removeEventListener("keydown", onKey);
    };
  }, [refresh]);

  // A change of case closes the evidence preview; with no case nothing is open.
  useEffect(() => {
    setPreview(null);
    if (!activeCaseId) setTarget(NO_TARGET);
  }, [activeCaseId]);

  // Each list read for the active case: the open document stays if listed, else the first opens.
  useEffect(() => {
    if (listed.data === null || listed.caseId !== activeRef.current) return;
    const next = chooseOpenDocument(listed.data, openDocRef.current);
    if (next) setTarget(next.docId ? documentTarget(next.docId, next.page) : NO_TARGET);
  }, [listed.data, listed.caseId]);

  // A plain open of a document from a list: nothing highlighted.
  const openDocument = (docId: string, pageNo: number) => {
    setTarget(documentTarget(docId, pageNo));
    setActiveView("reader");
  };
  const selectView = (v: ViewId) => {
    setActiveView(v);
    if (v === "pending") setPendingFocus((n) => n + 1);
  };
  // The window's menu item follows the interface language and the setting.
  const advancedOn = Boolean(settings?.advanced_mode);
  useEffect(() => {
    void describeAdvancedModeItem(tr, advancedOn).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `tr` follows `lang`
  }, [lang, advancedOn]);
  const setAdvancedMode = (on: boolean) => {
    backend
      .updateSettings({ advanced_mode: on })
      .then((s) => setSettings(s))
      .catch(() => undefined);
  };

  // The case dialogs' create, update and delete; a new case hands its folder to the import queue.
  const operations = caseOperations({
    backend,
    queue: importQueue,
    refresh,
    closeDocument: () => setTarget(NO_TARGET),
    openImportDialog: () => setImportOpen(true),
    dataMutated: (caseId) => bus.emit(EVENT_DATA_MUTATED, { caseId }),
  });

  // A live mode's toggle: it enters the mode, and pressed again asks the overlay to leave.
  const toggleLive = (mode: "court" | "meeting") => {
    if (liveSession === mode) setExitRequest((n) => n + 1);
    else if (liveSession === null) {
      setSessionSeconds(0);
      setExitRequest(0);
      setLiveSession(mode);
    }
  };

  const activeCase = cases.find((c) => c.id === activeCaseId) ?? null;
  const hiddenByView = activeView === "organize" || liveSession !== null;
  const sidebarShown = sidebarOpen && !hiddenByView;
  const view = VIEWS.find((v) => v.id === activeView)!;

  return (
    <div
      className="flex h-screen flex-col overflow-hidden bg-[var(--km-sidebar)] text-[var(--km-text)]"
      id="km-frame"
      data-loaded={settings ? "1" : "0"}
      data-auth={authChecked ? (authStatus?.logged_in ? "signed-in" : "signed-out") : "unchecked"}
    >
      {startError !== null && (
        <div className="flex items-center gap-3 bg-rose-600 px-4 py-1.5 text-sm text-white" id="km-start-error" role="alert">
          <span className="break-all">
            {tr(
              `本地 SQLite 证据库连接异常：${startError}`,
              `Local SQLite vault connection error: ${startError}`,
              `ローカル SQLite 保管庫の接続エラー：${startError}`,
            )}
          </span>
          <button type="button" className="ml-auto rounded bg-white/20 px-2 py-0.5" onClick={() => refresh()} id="km-start-retry">
            {tr("重试", "Retry", "再試行")}
          </button>
        </div>
      )}
      {shown.error !== null && (
        <div className="flex items-center gap-3 bg-rose-600 px-4 py-1.5 text-sm text-white" id="km-documents-error" role="alert">
          <span className="break-all">
            {tr(
              `读取案卷文件列表失败：${shown.error}`,
              `Reading the case's documents failed: ${shown.error}`,
              `記録の文書一覧の読み込みに失敗しました：${shown.error}`,
            )}
          </span>
          <button type="button" className="ml-auto rounded bg-white/20 px-2 py-0.5" onClick={() => listed.reload()} id="km-documents-retry">
            {tr("重试", "Retry", "再試行")}
          </button>
        </div>
      )}
      <div className="flex min-h-0 flex-1 gap-2 pb-1 pr-2">
        <NavigationRail
          activeView={activeView}
          activeCase={activeCase}
          theme={theme}
          serif={serif}
          sidebarShown={sidebarShown}
          sidebarHiddenByView={hiddenByView}
          onToggleSidebar={() => setSidebarOpen((o) => !o)}
          onSelectView={selectView}
          onToggleTheme={() => setTheme((t) => (t === "dark" ? "light" : "dark"))}
          onToggleSerif={() => setSerif((s) => !s)}
          onOpenAccount={openAccount}
          onOpenSettings={() => settingsDialog.open("vlm")}
        />
        {sidebarShown && (
          <aside className="flex w-[264px] shrink-0 flex-col overflow-hidden py-2 text-sm" id="km-sidebar" aria-label={tr("案卷目录", "Dossier", "記録目録")}>
            <EvidenceSidebar
              caseId={activeCaseId}
              documents={documents}
              openDocId={shown.target.docId}
              onSelectDocument={openDocument}
              onRetranscribe={(path) => {
                // The dialog imports into the active case: open it only if the file's case still is.
                const caseId = activeRef.current;
                return handOffRetranscribe(importQueue, path, () => activeRef.current === caseId && setImportOpen(true));
              }}
              onDocumentDeleted={(docId) => {
                if (openDocRef.current === docId) setTarget(NO_TARGET);
              }}
            />
          </aside>
        )}
        <div className="flex min-w-0 flex-1 flex-col gap-2 pt-2">
          <TopBar
            cases={cases}
            activeCase={activeCase}
            settings={settings}
            authStatus={authStatus}
            chatOpen={chatOpen}
            queue={importQueue}
            liveSession={liveSession}
            sessionSeconds={sessionSeconds}
            operations={operations}
            onSelectCase={(id) => {
              setActiveCaseId(id);
              setTarget((t) => ({ ...t, highlightTerm: null, focusBbox: null, blockId: null }));
            }}
            onCaseChanged={(id) => void refresh(id)}
            onToggleChat={() => setChatOpen((o) => !o)}
            onOpenImportDialog={() => setImportOpen(true)}
            onOpenExport={() => setExportOpen(true)}
            onOpenSettings={(entry) => settingsDialog.open(...tabForEntry(entry))}
            onOpenAccount={openAccount}
            updateBadge={updates.info?.update_available ? <UpdateBadge flow={updates} /> : null}
            onToggleMeeting={() => toggleLive("meeting")}
            onToggleCourt={() => toggleLive("court")}
          />
          <div className="flex min-h-0 flex-1 gap-2">
            <main
              className={`min-w-0 flex-1 rounded-xl border border-[var(--km-border)] bg-[var(--km-surface)] shadow-[var(--km-panel-shadow)] ${liveSession !== null || activeView === "reader" ? "overflow-hidden" : activeView === "organize" ? "overflow-hidden p-4" : "overflow-auto p-6"}`}
              id="km-main"
              data-view={activeView}
              data-open-doc={shown.target.docId ?? ""}
              data-open-page={shown.target.pageNo}
            >
              {/* One boundary per view: the view left goes at once, never kept hidden beside the one loading. */}
              <LaterView key={liveSession ?? activeView}>
              {liveSession !== null ? (
                <CourtOverlay
                  key={`${liveSession}:${activeCaseId ?? ""}`}
                  sessionMode={liveSession}
                  caseId={activeCaseId}
                  activeCase={activeCase}
                  settings={settings}
                  documents={documents}
                  selection={shown.target}
                  requestExitSeq={exitRequest}
                  onSelectDoc={(docId, pageNo, highlightTerm, box) => setTarget({ ...documentTarget(docId, pageNo), highlightTerm: highlightTerm?.trim() ? highlightTerm : null, focusBbox: box })}
                  onChangePage={(n) => setTarget((t) => turnPage(t, n))}
                  onElapsedChange={setSessionSeconds}
                  onOpenCourtSettings={() => settingsDialog.open("court")}
                  onExitCourtMode={() => {
                    setLiveSession(null);
                    setSessionSeconds(0);
                    setExitRequest(0);
                  }}
                />
              ) : activeView === "reader" ? (
                <ReaderView
                  caseId={activeCaseId}
                  activeCase={activeCase}
                  settings={settings}
                  docId={shown.target.docId}
                  pageNo={shown.target.pageNo}
                  highlightTerm={shown.target.highlightTerm}
                  focusBbox={shown.target.focusBbox}
                  onChangePage={(n) => setTarget((t) => turnPage(t, n))}
                  onClearHighlight={() => setTarget(clearHighlight)}
                  onOpenComputeSettings={() => settingsDialog.open("vlm", true)}
                />
              ) : activeView === "redaction" ? (
                <RedactionView caseId={activeCaseId} activeCase={activeCase} onCaseChanged={() => void refresh(activeRef.current)} onOpenMcpSettings={() => settingsDialog.open("mcp")} />
              ) : activeView === "organize" ? (
                <OrganizeView caseId={activeCaseId} activeCase={activeCase} documents={documents} settings={settings} queue={importQueue} />
              ) : activeView === "overview" ? (
                <OverviewView
                  caseId={activeCaseId}
                  activeCase={activeCase}
                  settings={settings}
                  onOpenComputeSettings={() => settingsDialog.open("vlm", true)}
                  onOpenRedaction={() => selectView("redaction")}
                  onChangePracticeArea={(area) => {
                    const c = activeCase;
                    if (!c) return;
                    return backend.updateCase(c.id, c.name, c.case_number, c.security_level, area).then(async () => {
                      await refresh(c.id);
                      bus.emit(EVENT_DATA_MUTATED, { caseId: c.id });
                    });
                  }}
                  onCaseMutated={(id) => refresh(id)}
                />
              ) : activeView === "timeline" ? (
                <TimelineView caseId={activeCaseId} activeCase={activeCase} settings={settings} />
              ) : activeView === "anomalies" ? (
                <AnomaliesView caseId={activeCaseId} activeCase={activeCase} settings={settings} />
              ) : activeView === "pending" ? (
                <PendingView caseId={activeCaseId} activeCase={activeCase} focusCounter={pendingFocus} />
              ) : (
                <>
                  <h2 className="text-base font-semibold">{tr(...view.label)}</h2>
                  <p className="mt-1 text-sm text-[var(--km-text-secondary)]">{tr(...view.tooltip)}</p>
                </>
              )}
              </LaterView>
            </main>
            {/* Kept mounted once opened: a streaming answer and its storing go on while closed. */}
            <OnceShown when={chatOpen && liveSession === null}>
            <ChatDrawer
              open={chatOpen && liveSession === null}
              activeCase={activeCase}
              settings={settings}
              currentDocId={shown.target.docId}
              currentPageNo={shown.target.docId ? shown.target.pageNo : null}
              onClose={() => setChatOpen(false)}
              onOpenSettings={() => settingsDialog.open("vlm", true)}
            />
            </OnceShown>
          </div>
        </div>
      </div>
      <StatusBar
        activeCase={activeCase}
        advancedMode={Boolean(settings?.advanced_mode)}
        updateInfo={updates.info}
        checking={updates.checking}
        onOpenUpdate={() => {
          updates.setOpen(true);
          void updates.check("manual");
        }}
        onSelectView={selectView}
        onOpenComputeSettings={() => settingsDialog.open("vlm", true)}
        onOpenGuide={guide.show}
        onSetAdvancedMode={setAdvancedMode}
      />
      {activeCase && (
        <OnceShown when={importOpen}>
          <ImportReviewDialog openModal={importOpen} activeCase={activeCase} settings={settings} queue={importQueue} onClose={() => setImportOpen(false)} />
        </OnceShown>
      )}
      {activeCase && (
        <OnceShown when={exportOpen}>
          <ExportDialog openModal={exportOpen} activeCase={activeCase} onCaseMutated={() => void refresh(activeCase.id)} onClose={() => setExportOpen(false)} />
        </OnceShown>
      )}
      <PageDialogHost />
      <OnceShown when={settingsDialog.opening.open}>
      <SettingsDialog
        openModal={settingsDialog.opening.open}
        initialTab={settingsDialog.opening.tab}
        focusCaseCompute={settingsDialog.opening.focusCaseCompute}
        launchSeq={settingsDialog.opening.launchSeq}
        settings={settings}
        cases={cases}
        activeCase={activeCase}
        onClose={settingsDialog.close}
        onSaved={(s) => {
          setSettings(s);
          backend.listCases().then(setCases).catch(() => undefined);
        }}
        onCaseChanged={() => refresh(activeRef.current)}
      />
      </OnceShown>
      <OnceShown when={accountOpen}>
      <AccountWindow
        open={accountOpen}
        status={authStatus}
        settings={settings}
        onStatusChanged={setAuthStatus}
        onSettingsSaved={(s) => {
          setSettings(s);
          backend.listCases().then(setCases).catch(() => undefined);
        }}
        onClose={() => setAccountOpen(false)}
      />
      </OnceShown>
      <OnceShown when={updates.open}>
        <UpdateDialog flow={updates} />
      </OnceShown>
      <OnceShown when={guide.open}>
        <QuickStartGuide open={guide.open} status={authStatus} caseCount={cases.length} onStatusChanged={setAuthStatus} onDone={guide.done} />
      </OnceShown>
      <CommandPalette
        open={paletteOpen}
        caseId={activeCaseId}
        documents={documents}
        theme={theme}
        serif={serif}
        onClose={() => setPaletteOpen(false)}
        onSelectView={selectView}
        onSelectDocument={openDocument}
        onToggleTheme={() => setTheme((t) => (t === "dark" ? "light" : "dark"))}
        onToggleSerif={() => setSerif((v) => !v)}
        onToggleChat={() => setChatOpen((o) => !o)}
      />
      {preview && (
        <div id="km-preview-slot" data-count={preview.refs.length}>
          <FloatingEvidencePreview caseId={preview.caseId} refs={preview.refs} initialIndex={preview.index} onClose={() => setPreview(null)} />
        </div>
      )}
      {shown.target.highlightTerm && <span hidden data-highlight={shown.target.highlightTerm} />}
    </div>
  );
}
