// The one client of the back end: a method per command, filling in every
// optional argument so each command always receives all of its keys, and the
// eight back-end event subscriptions. Everything goes through the host bridge.
// Each method takes typed arguments and answers its record type: the answer is
// read through the record's shape (shared/records.ts), so a view sees exactly
// the keys the back end writes, and an answer of the wrong outer kind rejects
// with a text naming the command.
import { invoke, invokeListAnswer, listen } from "../backend/host";
import {
  AccountStatusRec, AnalysisEventRec, CaseRelocationRec, DroppedFilesStagedRec, BatchImportStartedRec, NativeDocPayloadRec, RebuildEmbeddingsResultRec, RegionOcrResultRec, CourtLiveSessionStatusRec, ExportReportResultRec, RedactionScanResultRec, RedactExportResultRec, RedactBackupResultRec, RestoreTextResultRec, RestoreFileResultRec, FilingProposalRec, FolderExportResultRec, FolderAuditResultRec, DossierCatalogsRec, OrganizeProposalRec, OrganizeApplyResultRec, SemanticPlanRec, SavedSemanticPlanRec, SemanticApplyResultRec, CaseAnomalyRec, CaseHotwordsRec, CaseMirrorStatusRec, CaseOverviewRec,
  CasePersonRec, CaseSummaryRec, ChatEventRec, CourtroomEnvStatusRec, DeliverableRec, DocumentPageRec,
  DocumentSummaryRec, EmbeddingStatusRec, IgnoredFileRec, ImportProgressRec, MirrorSyncResultRec, PageTranslationsRec,
  PendingVerificationRec, RedactionEntryRec, ScannedImportFileRec, SearchHitRec, SearchResultRec, SettingsViewRec, TimelineEventRec,
  UpdateInfoRec, LocalModelDiscoveryRec, ProfileTestResultRec, McpClientConfigsRec, McpSelfCheckReportRec,
  McpInstallAllResultRec, McpHttpStatusRec, CourtArchiveTargetRec, CourtLocalEngineProbeRec, CourtModelsStatusRec, CourtInputDeviceRec,
  OtaProgressRec, CourtModelDownloadProgressRec, type OtaProgress, type CourtModelDownloadProgress,
  type AnalysisEvent, type AnalysisRequest, type ApplyOrganizeRequest, type ApplySemanticOrganizeRequest,
  type AuditFolderRequest, type BatchImportRequest, type ChatEvent, type CorrectTermRequest, type DetectCatalogsRequest,
  type ExportFoldersRequest, type ExportReportRequest, type ExportSemanticFoldersRequest, type FrontendLogPayload,
  type GenerateCaseGraphRequest, type IgnoreFileInput, type ImportPdfRequest, type ImportProgress, type JsonObject,
  type JsonValue, type ProposeFilingRequest, type ProposeOrganizeRequest, type ProposeSemanticOrganizeRequest,
  type RebuildEmbeddingsRequest, type RedactExportRequest, type RegionOcrRequest, type SaveDeliverablePayload, type SearchResult,
  type SignedReleaseManifest, type StartChatRequest, type TestProfileRequest, type TranslatePageRequest,
  type UpdateSettingsPayload, type UpsertProfilePayload,
} from "./records";
import { decodeLenient, flag, int, json, list, readAnswer, readAnswerInSlices, text, type Field } from "./records/decode";

type Rec = Record<string, unknown>;

/** An answer that is null by contract (a delete, a log report). */
const nothing: Field<null> = { kind: "null", optional: false, decode: () => null };
/** A free JSON object written by a case-processing job and read by its view. */
const jobJson = json as Field<JsonObject>;
const texts = list(text);

function call<T>(command: string, args: Rec, answer: Field<T, boolean>): Promise<T> {
  return invoke<unknown>(command, args).then((v) => readAnswer(command, answer, v));
}

/** Subscribes `handler` to a back-end event; resolves to the unsubscribe function. */
function on<P>(event: string, payload: Field<P, boolean>, handler: (payload: P) => void): Promise<() => void> {
  return listen<unknown>(event, (p) => handler(decodeLenient(payload, p)));
}

// Back-end event names; they must match the names the back end emits.
export const BACKEND_EVENTS = {
  importProgress: "import-progress",
  analysisEvent: "analysis-event",
  chatEvent: "chat-event",
  otaProgress: "ota-progress",
  advancedModeChanged: "advanced-mode-changed",
  courtDownloadProgress: "court-model-download-progress",
  courtLiveEvent: "court-live-event",
  courtMicLevel: "court-mic-level",
} as const;

/** An optional argument: left out or null, the client sends its default. */
type Opt<T> = T | null | undefined;

export interface SearchOptions {
  mode?: string; docId?: string | null; sectionKey?: string | null; limit?: number;
  /** Called with the answer's head (the hit count, no hits yet) as soon as it arrives, where the host streams answers. */
  onHead?: (head: SearchResult) => void;
}
export interface PendingFilter { status?: string | null; category?: string | null; docId?: string | null }
export interface TimelineFilter { eventType?: string | null; personName?: string | null }
export interface AnomalyFilter { status?: string | null; anomalyType?: string | null; severity?: string | null }
export interface ManualPersonInput {
  caseId: string; personId?: string | null; name: string; personRole: string;
  idCardOrCode?: string | null; contactInfo?: string | null; isOurClient?: boolean | null;
}
export interface RedactionEntryInput {
  caseId: string; id?: string | null; category: string; originalText: string; aliases: string[]; enabled: boolean;
}
export interface MarkdownDocxInput { caseId: string; docKind: string; title: string; contentMarkdown: string; outputPath?: string | null }
export interface MinutesUtterance {
  offset_sec: number; speaker_id: string; speaker_label: string; role_category: string; text: string; starred: boolean; lawyer_note: string;
}
export interface MeetingMinutesInput {
  caseId: string; mdFileStem: string; docxFileStem: string; markdownContent: string; existingMdPath?: string | null;
  recordingWavPath?: string | null; startedAt: string; endedAt: string; durationDisplay: string; utterances: MinutesUtterance[];
  autoOpenWord?: boolean;
}

export const backend = {

  // Settings and compute profiles
  getSettings: () => call("get_settings", {}, SettingsViewRec),
  updateSettings: (payload: UpdateSettingsPayload) => call("update_settings", { payload }, SettingsViewRec),
  upsertModelProfile: (payload: UpsertProfilePayload) => call("upsert_model_profile", { payload }, SettingsViewRec),
  selectModelProfile: (profileId: string) => call("select_model_profile", { profileId }, SettingsViewRec),
  deleteModelProfile: (profileId: string) => call("delete_model_profile", { profileId }, SettingsViewRec),
  discoverLocalModels: (customBaseUrl?: Opt<string>, profileId?: Opt<string>) => call("discover_local_models", { customBaseUrl: customBaseUrl ?? null, profileId: profileId ?? null }, LocalModelDiscoveryRec),
  testModelProfile: (req: TestProfileRequest) => call("test_model_profile", { req }, ProfileTestResultRec),

  // Cases and case groups
  listCases: () => call("list_cases", {}, list(CaseSummaryRec)),
  createCase: (name: string, caseNumber: Opt<string>, securityLevel: string, practiceArea?: Opt<string>, clientSide?: Opt<string>, filingProfile?: Opt<string>, sourceDir?: Opt<string>, groupName?: Opt<string>, trialStage?: Opt<string>, trialStageSource?: Opt<string>, clientPartyRole?: Opt<string>) => call("create_case", { name, caseNumber: caseNumber ?? null, securityLevel, practiceArea: practiceArea ?? "general", clientSide: clientSide ?? "na", filingProfile: filingProfile ?? null, sourceDir: sourceDir ?? null, groupName: groupName ?? null, trialStage: trialStage ?? null, trialStageSource: trialStageSource ?? null, clientPartyRole: clientPartyRole ?? null }, CaseSummaryRec),
  updateCase: (caseId: string, name: string, caseNumber: Opt<string>, securityLevel: string, practiceArea?: Opt<string>, clientSide?: Opt<string>, filingProfile?: Opt<string>, sourceDir?: Opt<string>, groupName?: Opt<string>, trialStage?: Opt<string>, trialStageSource?: Opt<string>, clientPartyRole?: Opt<string>) => call("update_case", { caseId, name, caseNumber: caseNumber ?? null, securityLevel, practiceArea: practiceArea ?? null, clientSide: clientSide ?? null, filingProfile: filingProfile ?? null, sourceDir: sourceDir ?? null, groupName: groupName ?? null, trialStage: trialStage ?? null, trialStageSource: trialStageSource ?? null, clientPartyRole: clientPartyRole ?? null }, CaseSummaryRec),
  updateCaseTrialStage: (caseId: string, trialStage: string, trialStageSource: string, clientPartyRole?: Opt<string>, clientSide?: Opt<string>) => call("update_case_trial_stage", { caseId, trialStage, trialStageSource, clientPartyRole: clientPartyRole ?? null, clientSide: clientSide ?? null }, CaseSummaryRec),
  deleteCase: (caseId: string) => call("delete_case", { caseId }, nothing),
  listCaseGroups: () => call("list_case_groups", {}, texts),
  createCaseGroup: (name: string) => call("create_case_group", { name }, texts),
  renameCaseGroup: (oldName: string, newName: string) => call("rename_case_group", { oldName, newName }, texts),
  deleteCaseGroup: (name: string) => call("delete_case_group", { name }, texts),
  setCaseGroup: (caseId: string, groupName?: Opt<string>) => call("set_case_group", { caseId, groupName: groupName ?? "" }, CaseSummaryRec),
  toggleCaseMcp: (caseId: string, enabled: boolean) => call("toggle_case_mcp", { caseId, enabled }, flag),
  toggleCaseMcpRedact: (caseId: string, enabled: boolean) => call("toggle_case_mcp_redact", { caseId, enabled }, flag),

  // Documents, pages and originals
  /** One page of a folder of this machine for the in-page file dialogs (free JSON, read by shared/dialogs). */
  listHostFolder: (a: { path?: string; showHidden?: boolean; includeFiles?: boolean; extensions?: string[]; prefix?: string; offset?: number; limit?: number; caseFolderRules?: boolean }) =>
    call("list_host_folder", { path: a.path ?? null, showHidden: a.showHidden ?? false, includeFiles: a.includeFiles ?? false, extensions: a.extensions ?? [], prefix: a.prefix ?? "", offset: a.offset ?? 0, limit: a.limit ?? 200, caseFolderRules: a.caseFolderRules ?? false }, jobJson),
  makeHostFolder: (path: string, name: string) => call("make_host_folder", { path, name }, jobJson),
  listDocuments: (caseId: string) => call("list_documents", { caseId }, list(DocumentSummaryRec)),
  updateDocument: (docId: string, docTitle: string, docType: string) => call("update_document", { docId, docTitle, docType }, DocumentSummaryRec),
  deleteDocument: (docId: string) => call("delete_document", { docId }, text),
  getDocumentPage: (caseId: string, docId: string, seqPageNum: number) => call("get_document_page", { caseId, docId, seqPageNum }, DocumentPageRec),
  readPageImageDataUrl: (imageRelPath: string) => call("read_page_image_data_url", { imageRelPath }, text),
  readDocNativeOriginal: (caseId: string, docId: string) => call("read_doc_native_original", { caseId, docId }, NativeDocPayloadRec),
  openDocInSystemApp: (caseId: string, docId: string) => call("open_doc_in_system_app", { caseId, docId }, text),
  ocrCroppedPageRegion: (req: RegionOcrRequest) => call("ocr_cropped_page_region", { req }, RegionOcrResultRec),
  updatePageVerbatimBlock: (caseId: string, pageId: string, mode: "append" | "replace", content: string) => call("update_page_verbatim_block", { caseId, pageId, mode, text: content }, DocumentPageRec),
  getPageTranslations: (caseId: string, pageId: string, targetLang: string) => call("get_page_translations", { caseId, pageId, targetLang }, PageTranslationsRec),
  translateDocumentPage: (req: TranslatePageRequest) => call("translate_document_page", { req }, PageTranslationsRec),
  resolveSourceFilePath: (fileRelPath: string) => call("resolve_source_file_path", { fileRelPath }, text),
  revealInFinder: (path: string) => call("reveal_in_finder", { path }, json),

  // Search and semantic index
  // An answer of every hit can hold tens of thousands: its hits are read in slices, the page getting its turn between them.
  searchEvidence: (caseId: string, query: string, o: SearchOptions = {}) =>
    invokeListAnswer<unknown>(
      "search_evidence",
      { caseId, query, mode: o.mode ?? "hybrid", docId: o.docId ?? null, sectionKey: o.sectionKey ?? null, limit: o.limit ?? 40 },
      "hits",
      o.onHead && ((h) => o.onHead?.(decodeLenient(SearchResultRec, h))),
    ).then((v) => readAnswerInSlices("search_evidence", SearchResultRec, "hits", SearchHitRec, v)),
  getEmbeddingStatus: (caseId: string) => call("get_embedding_status", { caseId }, EmbeddingStatusRec),
  rebuildCaseEmbeddings: (req: RebuildEmbeddingsRequest) => call("rebuild_case_embeddings", { req }, RebuildEmbeddingsResultRec),

  // Review lists and case analysis
  listPendingVerifications: (caseId: string, o: PendingFilter = {}) => call("list_pending_verifications", { caseId, status: o.status ?? null, category: o.category ?? null, docId: o.docId ?? null }, list(PendingVerificationRec)),
  updatePendingVerification: (id: string, status: string, lawyerNote: Opt<string>) => call("update_pending_verification", { id, status, lawyerNote: lawyerNote ?? null }, PendingVerificationRec),
  getCaseTimeline: (caseId: string, o: TimelineFilter = {}) => call("get_case_timeline", { caseId, eventType: o.eventType ?? null, personName: o.personName ?? null }, list(TimelineEventRec)),
  getCaseOverview: (caseId: string) => call("get_case_overview", { caseId }, CaseOverviewRec),
  togglePersonClient: (caseId: string, personId: string, isOurClient: boolean) => call("toggle_person_client", { caseId, personId, isOurClient }, flag),
  updatePersonRole: (caseId: string, personId: string, personRole: string) => call("update_person_role", { caseId, personId, personRole }, nothing),
  setDocumentEntityScope: (caseId: string, docIds: string[], status: string) => call("set_document_entity_scope", { caseId, docIds, status }, json),
  upsertManualPerson: (r: ManualPersonInput) => call("upsert_manual_person", { caseId: r.caseId, personId: r.personId ?? null, name: r.name, personRole: r.personRole, idCardOrCode: r.idCardOrCode ?? null, contactInfo: r.contactInfo ?? null, isOurClient: r.isOurClient ?? null }, CasePersonRec),
  unlockPersonRole: (caseId: string, personId: string) => call("unlock_person_role", { caseId, personId }, nothing),
  listAnomalies: (caseId: string, o: AnomalyFilter = {}) => call("list_anomalies", { caseId, status: o.status ?? null, anomalyType: o.anomalyType ?? null, severity: o.severity ?? null }, list(CaseAnomalyRec)),
  updateAnomaly: (id: string, status: string, lawyerNote: Opt<string>) => call("update_anomaly", { id, status, lawyerNote: lawyerNote ?? null }, CaseAnomalyRec),
  startCaseAnalysis: (req: AnalysisRequest) => call("start_case_analysis", { req }, text),
  cancelAnalysis: (jobId: string) => call("cancel_analysis", { jobId }, json),
  correctCaseTerm: (req: CorrectTermRequest) => call("correct_case_term", { req }, jobJson),
  getCaseProfile: (caseId: string) => call("get_case_profile", { caseId }, jobJson),
  generateCaseGraph: (req: GenerateCaseGraphRequest) => call("generate_case_graph", { req }, jobJson),

  // Project folders, offline mirror and import
  scanImportPaths: (paths: string[], caseId?: Opt<string>) => call("scan_import_paths", { paths, caseId: caseId ?? null }, list(ScannedImportFileRec)),
  setCaseSourceDir: (caseId: string, sourceDir: string) => call("set_case_source_dir", { caseId, sourceDir }, CaseSummaryRec),
  getCaseMirrorStatus: (caseId: string) => call("get_case_mirror_status", { caseId }, CaseMirrorStatusRec),
  syncCaseOfflineMirror: (caseId: string, customMirrorDir?: Opt<string>) => call("sync_case_offline_mirror", { caseId, customMirrorDir: customMirrorDir ?? null }, MirrorSyncResultRec),
  syncMirrorBackToSource: (caseId: string) => call("sync_mirror_back_to_source", { caseId }, MirrorSyncResultRec),
  releaseCaseOfflineMirror: (caseId: string) => call("release_case_offline_mirror", { caseId }, CaseSummaryRec),
  relocateCaseSourceDir: (caseId: string, newSourceDir: string) => call("relocate_case_source_dir", { caseId, newSourceDir }, CaseRelocationRec),
  listCaseIgnoredFiles: (caseId: string) => call("list_case_ignored_files", { caseId }, list(IgnoredFileRec)),
  ignoreCaseFiles: (caseId: string, items: IgnoreFileInput[]) => call("ignore_case_files", { caseId, items }, list(IgnoredFileRec)),
  unignoreCaseFile: (caseId: string, fileHash: string) => call("unignore_case_file", { caseId, fileHash }, list(IgnoredFileRec)),
  stageDroppedFilesToCase: (caseId: string, paths: string[], fallbackSourceDir?: Opt<string>) => call("stage_dropped_files_to_case", { caseId, paths, fallbackSourceDir: fallbackSourceDir ?? null }, DroppedFilesStagedRec),
  setCaseFilingDir: (caseId: string, filingDir: string) => call("set_case_filing_dir", { caseId, filingDir }, CaseSummaryRec),
  scanIncrementalCaseFolder: (caseId: string, targetDir?: Opt<string>) => call("scan_incremental_case_folder", { caseId, targetDir: targetDir ?? null }, jobJson),
  finalizeIncrementalSync: (caseId: string, targetDir?: Opt<string>) => call("finalize_incremental_sync", { caseId, targetDir: targetDir ?? null }, jobJson),
  startImportPdf: (req: ImportPdfRequest) => call("start_import_pdf", { req }, json),
  startBatchImport: (req: BatchImportRequest) => call("start_batch_import", { req }, BatchImportStartedRec),
  cancelImportJob: (jobId: string) => call("cancel_import_job", { jobId }, flag),

  // Organisation and filing
  detectDossierCatalogs: (req: DetectCatalogsRequest) => call("detect_dossier_catalogs", { req }, DossierCatalogsRec),
  proposeDossierOrganization: (req: ProposeOrganizeRequest) => call("propose_dossier_organization", { req }, OrganizeProposalRec),
  applyDossierOrganization: (req: ApplyOrganizeRequest) => call("apply_dossier_organization", { req }, OrganizeApplyResultRec),
  proposeCaseFiling: (req: ProposeFilingRequest) => call("propose_case_filing", { req }, FilingProposalRec),
  exportCaseFolders: (req: ExportFoldersRequest) => call("export_case_folders", { req }, FolderExportResultRec),
  auditCaseFolder: (req: AuditFolderRequest) => call("audit_case_folder", { req }, FolderAuditResultRec),
  proposeSemanticOrganization: (req: ProposeSemanticOrganizeRequest) => call("propose_semantic_organization", { req }, SemanticPlanRec),
  getSavedSemanticPlan: (caseId: string) => call("get_saved_semantic_plan", { caseId }, SavedSemanticPlanRec),
  applySemanticOrganization: (req: ApplySemanticOrganizeRequest) => call("apply_semantic_organization", { req }, SemanticApplyResultRec),
  exportSemanticFolders: (req: ExportSemanticFoldersRequest) => call("export_semantic_folders", { req }, FolderExportResultRec),

  // Redaction
  listRedactionEntries: (caseId: string) => call("list_redaction_entries", { caseId }, list(RedactionEntryRec)),
  upsertRedactionEntry: (r: RedactionEntryInput) => call("upsert_redaction_entry", { caseId: r.caseId, id: r.id ?? null, category: r.category, originalText: r.originalText, aliases: r.aliases, enabled: r.enabled }, RedactionEntryRec),
  toggleRedactionEntry: (id: string, enabled: boolean) => call("toggle_redaction_entry", { id, enabled }, flag),
  toggleAllRedactionEntries: (caseId: string, enabled: boolean, category?: Opt<string>) => call("toggle_all_redaction_entries", { caseId, enabled, category: category ?? null }, int),
  deleteRedactionEntry: (id: string) => call("delete_redaction_entry", { id }, nothing),
  scanCaseRedaction: (caseId: string) => call("scan_case_redaction", { caseId }, RedactionScanResultRec),
  exportRedactedBundle: (req: RedactExportRequest) => call("export_redacted_bundle", { req }, RedactExportResultRec),
  exportRedactionMapBackup: (caseId: string, outputPath: string) => call("export_redaction_map_backup", { caseId, outputPath }, RedactBackupResultRec),
  restoreRedactedText: (caseId: string, redacted: string) => call("restore_redacted_text", { caseId, text: redacted }, RestoreTextResultRec),
  restoreRedactedFile: (caseId: string, inputPath: string, outputPath: string) => call("restore_redacted_file", { caseId, inputPath, outputPath }, RestoreFileResultRec),

  // Reports and deliverables
  exportCaseReport: (req: ExportReportRequest) => call("export_case_report", { req }, ExportReportResultRec),
  listDeliverables: (caseId: string) => call("list_deliverables", { caseId }, list(DeliverableRec)),
  saveDeliverable: (payload: SaveDeliverablePayload) => call("save_deliverable", { payload }, DeliverableRec),
  deleteDeliverable: (id: string) => call("delete_deliverable", { id }, nothing),
  generateDeliverableOutline: (caseId: string, params: JsonValue, thinking?: Opt<string>) => call("generate_deliverable_outline", { caseId, params, thinking: thinking ?? "disabled" }, json),
  generateDeliverableDraft: (caseId: string, deliverableId: string, params: JsonValue, thinking?: Opt<string>) => call("generate_deliverable_draft", { caseId, deliverableId, params, thinking: thinking ?? "disabled" }, json),
  reviseDeliverableDraft: (caseId: string, deliverableId: string, instruction: string, thinking?: Opt<string>) => call("revise_deliverable_draft", { caseId, deliverableId, instruction, thinking: thinking ?? "disabled" }, json),
  exportDeliverableDocx: (deliverableId: string, outputPath: string) => call("export_deliverable_docx", { deliverableId, outputPath }, json),
  exportMarkdownDeliverableDocx: (r: MarkdownDocxInput) => call("export_markdown_deliverable_docx", { caseId: r.caseId, docKind: r.docKind, title: r.title, contentMarkdown: r.contentMarkdown, outputPath: r.outputPath ?? null }, json),
  lintDeliverable: (caseId: string, docKind: string, contentMarkdown: string, tableRows?: JsonValue) => call("lint_deliverable", { caseId, docKind, contentMarkdown, tableRows: tableRows ?? null }, json),

  // Case chat
  startCaseChat: (req: StartChatRequest) => call("start_case_chat", { req }, text),
  cancelChat: (jobId: string) => call("cancel_chat", { jobId }, json),

  // External AI access (MCP)
  getMcpClientConfigs: () => call("get_mcp_client_configs", {}, McpClientConfigsRec),
  testMcpServer: () => call("test_mcp_server", {}, McpSelfCheckReportRec),
  installMcpConfig: (clientId: string) => call("install_mcp_config", { clientId }, text),
  installAllDetectedMcpConfigs: () => call("install_all_detected_mcp_configs", {}, McpInstallAllResultRec),
  uninstallMcpConfig: (clientId: string) => call("uninstall_mcp_config", { clientId }, text),
  getMcpHttpStatus: () => call("get_mcp_http_status", {}, McpHttpStatusRec),
  startMcpHttpServer: (port: number, allowLan: boolean) => call("start_mcp_http_server", { port, allowLan }, McpHttpStatusRec),
  stopMcpHttpServer: () => call("stop_mcp_http_server", {}, McpHttpStatusRec),
  rotateMcpHttpToken: () => call("rotate_mcp_http_token", {}, McpHttpStatusRec),

  // Court and meeting mode
  enterCourtroomEnv: (sessionMode?: Opt<string>) => call("enter_courtroom_env", { sessionMode: sessionMode ?? null }, CourtroomEnvStatusRec),
  leaveCourtroomEnv: () => call("leave_courtroom_env", {}, CourtroomEnvStatusRec),
  setCourtroomSpeakerMuted: (muted?: Opt<boolean>) => call("set_courtroom_speaker_muted", { muted: muted ?? null }, CourtroomEnvStatusRec),
  getCourtroomEnvStatus: () => call("get_courtroom_env_status", {}, CourtroomEnvStatusRec),
  previewCourtArchiveTarget: (caseId: string, sessionMode?: Opt<string>) => call("preview_court_archive_target", { caseId, sessionMode: sessionMode ?? null }, CourtArchiveTargetRec),
  saveCourtSessionTranscript: (caseId: string, fileStem: string, markdownContent: string, existingPath?: Opt<string>, sessionMode?: Opt<string>) => call("save_court_session_transcript", { caseId, fileStem, markdownContent, existingPath: existingPath ?? null, sessionMode: sessionMode ?? null }, jobJson),
  deleteCourtSessionTranscript: (caseId: string, savedPath: string, recordingWavPath?: Opt<string>, sessionMode?: Opt<string>) => call("delete_court_session_transcript", { caseId, savedPath, recordingWavPath: recordingWavPath ?? null, sessionMode: sessionMode ?? null }, flag),
  probeCourtLocalEngine: () => call("probe_court_local_engine", {}, CourtLocalEngineProbeRec),
  getCourtModelsStatus: () => call("get_court_models_status", {}, CourtModelsStatusRec),
  startCourtModelsDownload: () => call("start_court_models_download", {}, CourtModelsStatusRec),
  cancelCourtModelsDownload: () => call("cancel_court_models_download", {}, flag),
  removeCourtLocalModels: () => call("remove_court_local_models", {}, CourtModelsStatusRec),
  listCourtInputDevices: () => call("list_court_input_devices", {}, list(CourtInputDeviceRec)),
  startCourtLiveSession: (caseId: string, sessionMode?: Opt<string>, recordWavStem?: Opt<string>) => call("start_court_live_session", { caseId, sessionMode: sessionMode ?? null, recordWavStem: recordWavStem ?? null }, CourtLiveSessionStatusRec),
  stopCourtLiveSession: () => call("stop_court_live_session", {}, CourtLiveSessionStatusRec),
  setCourtMicPaused: (paused: boolean) => call("set_court_mic_paused", { paused }, CourtLiveSessionStatusRec),
  getCourtLiveSessionStatus: () => call("get_court_live_session_status", {}, CourtLiveSessionStatusRec),
  setCourtLiveSpeakerRole: (speakerId: string, roleCategory: string, label: string) => call("set_court_live_speaker_role", { speakerId, roleCategory, label }, flag),
  reassignCourtUtteranceSpeaker: (utteranceId: string, targetSpeakerId: string, roleCategory: string, label: string) => call("reassign_court_utterance_speaker", { utteranceId, targetSpeakerId, roleCategory, label }, flag),
  getCaseHotwords: (caseId: string) => call("get_case_hotwords", { caseId }, CaseHotwordsRec),
  updateCaseCustomHotwords: (caseId: string, customHotwords: string[]) => call("update_case_custom_hotwords", { caseId, customHotwords }, CaseHotwordsRec),
  finalizeMeetingMinutesDocx: (r: MeetingMinutesInput) => call("finalize_meeting_minutes_docx", { caseId: r.caseId, mdFileStem: r.mdFileStem, docxFileStem: r.docxFileStem, markdownContent: r.markdownContent, existingMdPath: r.existingMdPath ?? null, recordingWavPath: r.recordingWavPath ?? null, startedAt: r.startedAt, endedAt: r.endedAt, durationDisplay: r.durationDisplay, utterances: r.utterances, autoOpenWord: r.autoOpenWord ?? true }, jobJson),

  // Account, updates and diagnostics
  getAuthStatus: () => call("get_auth_status", {}, AccountStatusRec),
  authSetApiBaseUrl: (url: string) => call("auth_set_api_base_url", { url }, AccountStatusRec),
  authSendOtp: (email: string, apiBaseUrl?: Opt<string>) => call("auth_send_otp", { email, apiBaseUrl: apiBaseUrl ?? null }, jobJson),
  authVerifyOtp: (email: string, token: string, apiBaseUrl?: Opt<string>) => call("auth_verify_otp", { email, token, apiBaseUrl: apiBaseUrl ?? null }, AccountStatusRec),
  authSyncAccount: () => call("auth_sync_account", {}, AccountStatusRec),
  authLogout: () => call("auth_logout", {}, AccountStatusRec),
  checkAppUpdate: () => call("check_app_update", {}, UpdateInfoRec),
  startAppUpdate: (manifest: SignedReleaseManifest) => call("start_app_update", { manifest }, json),
  reportClientLog: (payload: FrontendLogPayload) => call("report_client_log", { payload }, nothing),

  // Back-end events: each handler receives the payload, never the envelope.
  onImportProgress: (h: (p: ImportProgress) => void) => on(BACKEND_EVENTS.importProgress, ImportProgressRec, h),
  onAnalysisEvent: (h: (p: AnalysisEvent) => void) => on(BACKEND_EVENTS.analysisEvent, AnalysisEventRec, h),
  onChatEvent: (h: (p: ChatEvent) => void) => on(BACKEND_EVENTS.chatEvent, ChatEventRec, h),
  onOtaProgress: (h: (p: OtaProgress) => void) => on(BACKEND_EVENTS.otaProgress, OtaProgressRec, h),
  onAdvancedModeChanged: (h: (enabled: boolean) => void) => on(BACKEND_EVENTS.advancedModeChanged, json, (p) => h(Boolean(p))),
  onCourtDownloadProgress: (h: (p: CourtModelDownloadProgress) => void) => on(BACKEND_EVENTS.courtDownloadProgress, CourtModelDownloadProgressRec, h),
  onCourtLiveEvent: (h: (p: JsonValue) => void) => on(BACKEND_EVENTS.courtLiveEvent, json, h),
  onCourtMicLevel: (h: (p: JsonValue) => void) => on(BACKEND_EVENTS.courtMicLevel, json, h),
};

export type BackendClient = typeof backend;

/**
 * Runs `subscribe` for an effect and returns the effect's cleanup: a
 * subscription that resolves after the cleanup is ended at once, so no
 * handler outlives its view. A failed subscription is ignored.
 */
export function subscribeWhileMounted(subscribe: () => Promise<() => void>): () => void {
  let stop: (() => void) | null = null;
  let ended = false;
  subscribe()
    .then((f) => (ended ? f() : (stop = f)))
    .catch(() => undefined);
  return () => {
    ended = true;
    stop?.();
    stop = null;
  };
}
