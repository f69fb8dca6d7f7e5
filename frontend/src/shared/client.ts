// The one client of the back end: a method per command, filling in every
// optional argument so each command always receives all of its keys, and the
// eight back-end event subscriptions. Everything goes through the host bridge.
import { invoke, listen } from "../backend/host";

type Rec = Record<string, unknown>;

function call<T>(command: string, args: Rec): Promise<T> {
  return invoke<T>(command, args);
}

/** Subscribes `handler` to a back-end event; resolves to the unsubscribe function. */
function on<P>(event: string, handler: (payload: P) => void): Promise<() => void> {
  return listen<P>(event, handler);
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

export const backend = {

  // Settings and compute profiles
  getSettings: <T = unknown>() => call<T>("get_settings", {}),
  updateSettings: <T = unknown>(payload: unknown) => call<T>("update_settings", { payload }),
  upsertModelProfile: <T = unknown>(payload: unknown) => call<T>("upsert_model_profile", { payload }),
  selectModelProfile: <T = unknown>(profileId: unknown) => call<T>("select_model_profile", { profileId }),
  deleteModelProfile: <T = unknown>(profileId: unknown) => call<T>("delete_model_profile", { profileId }),
  discoverLocalModels: <T = unknown>(customBaseUrl?: unknown, profileId?: unknown) => call<T>("discover_local_models", { customBaseUrl: customBaseUrl ?? null, profileId: profileId ?? null }),
  testModelProfile: <T = unknown>(req: unknown) => call<T>("test_model_profile", { req }),

  // Cases and case groups
  listCases: <T = unknown>() => call<T>("list_cases", {}),
  createCase: <T = unknown>(name: unknown, caseNumber: unknown, securityLevel: unknown, practiceArea?: unknown, clientSide?: unknown, filingProfile?: unknown, sourceDir?: unknown, groupName?: unknown, trialStage?: unknown, trialStageSource?: unknown, clientPartyRole?: unknown) => call<T>("create_case", { name, caseNumber, securityLevel, practiceArea: practiceArea ?? "general", clientSide: clientSide ?? "na", filingProfile: filingProfile ?? null, sourceDir: sourceDir ?? null, groupName: groupName ?? null, trialStage: trialStage ?? null, trialStageSource: trialStageSource ?? null, clientPartyRole: clientPartyRole ?? null }),
  updateCase: <T = unknown>(caseId: unknown, name: unknown, caseNumber: unknown, securityLevel: unknown, practiceArea?: unknown, clientSide?: unknown, filingProfile?: unknown, sourceDir?: unknown, groupName?: unknown, trialStage?: unknown, trialStageSource?: unknown, clientPartyRole?: unknown) => call<T>("update_case", { caseId, name, caseNumber, securityLevel, practiceArea: practiceArea ?? null, clientSide: clientSide ?? null, filingProfile: filingProfile ?? null, sourceDir: sourceDir ?? null, groupName: groupName ?? null, trialStage: trialStage ?? null, trialStageSource: trialStageSource ?? null, clientPartyRole: clientPartyRole ?? null }),
  updateCaseTrialStage: <T = unknown>(caseId: unknown, trialStage: unknown, trialStageSource: unknown, clientPartyRole?: unknown, clientSide?: unknown) => call<T>("update_case_trial_stage", { caseId, trialStage, trialStageSource, clientPartyRole: clientPartyRole ?? null, clientSide: clientSide ?? null }),
  deleteCase: <T = unknown>(caseId: unknown) => call<T>("delete_case", { caseId }),
  listCaseGroups: <T = unknown>() => call<T>("list_case_groups", {}),
  createCaseGroup: <T = unknown>(name: unknown) => call<T>("create_case_group", { name }),
  renameCaseGroup: <T = unknown>(oldName: unknown, newName: unknown) => call<T>("rename_case_group", { oldName, newName }),
  deleteCaseGroup: <T = unknown>(name: unknown) => call<T>("delete_case_group", { name }),
  setCaseGroup: <T = unknown>(caseId: unknown, groupName?: unknown) => call<T>("set_case_group", { caseId, groupName: groupName ?? "" }),
  toggleCaseMcp: <T = unknown>(caseId: unknown, enabled: unknown) => call<T>("toggle_case_mcp", { caseId, enabled }),
  toggleCaseMcpRedact: <T = unknown>(caseId: unknown, enabled: unknown) => call<T>("toggle_case_mcp_redact", { caseId, enabled }),

  // Documents, pages and originals
  listDocuments: <T = unknown>(caseId: unknown) => call<T>("list_documents", { caseId }),
  updateDocument: <T = unknown>(docId: unknown, docTitle: unknown, docType: unknown) => call<T>("update_document", { docId, docTitle, docType }),
  deleteDocument: <T = unknown>(docId: unknown) => call<T>("delete_document", { docId }),
  getDocumentPage: <T = unknown>(caseId: unknown, docId: unknown, seqPageNum: unknown) => call<T>("get_document_page", { caseId, docId, seqPageNum }),
  readPageImageDataUrl: <T = unknown>(imageRelPath: unknown) => call<T>("read_page_image_data_url", { imageRelPath }),
  readDocNativeOriginal: <T = unknown>(caseId: unknown, docId: unknown) => call<T>("read_doc_native_original", { caseId, docId }),
  openDocInSystemApp: <T = unknown>(caseId: unknown, docId: unknown) => call<T>("open_doc_in_system_app", { caseId, docId }),
  ocrCroppedPageRegion: <T = unknown>(req: unknown) => call<T>("ocr_cropped_page_region", { req }),
  updatePageVerbatimBlock: <T = unknown>(caseId: unknown, pageId: unknown, mode: unknown, text: unknown) => call<T>("update_page_verbatim_block", { caseId, pageId, mode, text }),
  getPageTranslations: <T = unknown>(caseId: unknown, pageId: unknown, targetLang: unknown) => call<T>("get_page_translations", { caseId, pageId, targetLang }),
  translateDocumentPage: <T = unknown>(req: unknown) => call<T>("translate_document_page", { req }),
  resolveSourceFilePath: <T = unknown>(fileRelPath: unknown) => call<T>("resolve_source_file_path", { fileRelPath }),
  revealInFinder: <T = unknown>(path: unknown) => call<T>("reveal_in_finder", { path }),

  // Search and semantic index
  searchEvidence: <T = unknown>(caseId: unknown, query: unknown, o: Rec = {}) => call<T>("search_evidence", { caseId, query, mode: o.mode ?? "hybrid", docId: o.docId ?? null, sectionKey: o.sectionKey ?? null, limit: o.limit ?? 40 }),
  getEmbeddingStatus: <T = unknown>(caseId: unknown) => call<T>("get_embedding_status", { caseId }),
  rebuildCaseEmbeddings: <T = unknown>(req: unknown) => call<T>("rebuild_case_embeddings", { req }),

  // Review lists and case analysis
  listPendingVerifications: <T = unknown>(caseId: unknown, o: Rec = {}) => call<T>("list_pending_verifications", { caseId, status: o.status ?? null, category: o.category ?? null, docId: o.docId ?? null }),
  updatePendingVerification: <T = unknown>(id: unknown, status: unknown, lawyerNote: unknown) => call<T>("update_pending_verification", { id, status, lawyerNote }),
  getCaseTimeline: <T = unknown>(caseId: unknown, o: Rec = {}) => call<T>("get_case_timeline", { caseId, eventType: o.eventType ?? null, personName: o.personName ?? null }),
  getCaseOverview: <T = unknown>(caseId: unknown) => call<T>("get_case_overview", { caseId }),
  togglePersonClient: <T = unknown>(caseId: unknown, personId: unknown, isOurClient: unknown) => call<T>("toggle_person_client", { caseId, personId, isOurClient }),
  updatePersonRole: <T = unknown>(caseId: unknown, personId: unknown, personRole: unknown) => call<T>("update_person_role", { caseId, personId, personRole }),
  setDocumentEntityScope: <T = unknown>(caseId: unknown, docIds: unknown, status: unknown) => call<T>("set_document_entity_scope", { caseId, docIds, status }),
  upsertManualPerson: <T = unknown>(r: Rec) => call<T>("upsert_manual_person", { caseId: r.caseId, personId: r.personId ?? null, name: r.name, personRole: r.personRole, idCardOrCode: r.idCardOrCode ?? null, contactInfo: r.contactInfo ?? null, isOurClient: r.isOurClient ?? null }),
  unlockPersonRole: <T = unknown>(caseId: unknown, personId: unknown) => call<T>("unlock_person_role", { caseId, personId }),
  listAnomalies: <T = unknown>(caseId: unknown, o: Rec = {}) => call<T>("list_anomalies", { caseId, status: o.status ?? null, anomalyType: o.anomalyType ?? null, severity: o.severity ?? null }),
  updateAnomaly: <T = unknown>(id: unknown, status: unknown, lawyerNote: unknown) => call<T>("update_anomaly", { id, status, lawyerNote }),
  startCaseAnalysis: <T = unknown>(req: unknown) => call<T>("start_case_analysis", { req }),
  cancelAnalysis: <T = unknown>(jobId: unknown) => call<T>("cancel_analysis", { jobId }),
  correctCaseTerm: <T = unknown>(req: unknown) => call<T>("correct_case_term", { req }),
  getCaseProfile: <T = unknown>(caseId: unknown) => call<T>("get_case_profile", { caseId }),
  generateCaseGraph: <T = unknown>(req: unknown) => call<T>("generate_case_graph", { req }),

  // Project folders, offline mirror and import
  scanImportPaths: <T = unknown>(paths: unknown, caseId?: unknown) => call<T>("scan_import_paths", { paths, caseId: caseId ?? null }),
  setCaseSourceDir: <T = unknown>(caseId: unknown, sourceDir: unknown) => call<T>("set_case_source_dir", { caseId, sourceDir }),
  getCaseMirrorStatus: <T = unknown>(caseId: unknown) => call<T>("get_case_mirror_status", { caseId }),
  syncCaseOfflineMirror: <T = unknown>(caseId: unknown, customMirrorDir?: unknown) => call<T>("sync_case_offline_mirror", { caseId, customMirrorDir: customMirrorDir ?? null }),
  syncMirrorBackToSource: <T = unknown>(caseId: unknown) => call<T>("sync_mirror_back_to_source", { caseId }),
  releaseCaseOfflineMirror: <T = unknown>(caseId: unknown) => call<T>("release_case_offline_mirror", { caseId }),
  relocateCaseSourceDir: <T = unknown>(caseId: unknown, newSourceDir: unknown) => call<T>("relocate_case_source_dir", { caseId, newSourceDir }),
  listCaseIgnoredFiles: <T = unknown>(caseId: unknown) => call<T>("list_case_ignored_files", { caseId }),
  ignoreCaseFiles: <T = unknown>(caseId: unknown, items: unknown) => call<T>("ignore_case_files", { caseId, items }),
  unignoreCaseFile: <T = unknown>(caseId: unknown, fileHash: unknown) => call<T>("unignore_case_file", { caseId, fileHash }),
  stageDroppedFilesToCase: <T = unknown>(caseId: unknown, paths: unknown, fallbackSourceDir?: unknown) => call<T>("stage_dropped_files_to_case", { caseId, paths, fallbackSourceDir: fallbackSourceDir ?? null }),
  setCaseFilingDir: <T = unknown>(caseId: unknown, filingDir: unknown) => call<T>("set_case_filing_dir", { caseId, filingDir }),
  scanIncrementalCaseFolder: <T = unknown>(caseId: unknown, targetDir?: unknown) => call<T>("scan_incremental_case_folder", { caseId, targetDir: targetDir ?? null }),
  finalizeIncrementalSync: <T = unknown>(caseId: unknown, targetDir?: unknown) => call<T>("finalize_incremental_sync", { caseId, targetDir: targetDir ?? null }),
  startImportPdf: <T = unknown>(req: unknown) => call<T>("start_import_pdf", { req }),
  startBatchImport: <T = unknown>(req: unknown) => call<T>("start_batch_import", { req }),
  cancelImportJob: <T = unknown>(jobId: unknown) => call<T>("cancel_import_job", { jobId }),

  // Organisation and filing
  detectDossierCatalogs: <T = unknown>(req: unknown) => call<T>("detect_dossier_catalogs", { req }),
  proposeDossierOrganization: <T = unknown>(req: unknown) => call<T>("propose_dossier_organization", { req }),
  applyDossierOrganization: <T = unknown>(req: unknown) => call<T>("apply_dossier_organization", { req }),
  proposeCaseFiling: <T = unknown>(req: unknown) => call<T>("propose_case_filing", { req }),
  exportCaseFolders: <T = unknown>(req: unknown) => call<T>("export_case_folders", { req }),
  auditCaseFolder: <T = unknown>(req: unknown) => call<T>("audit_case_folder", { req }),
  proposeSemanticOrganization: <T = unknown>(req: unknown) => call<T>("propose_semantic_organization", { req }),
  getSavedSemanticPlan: <T = unknown>(caseId: unknown) => call<T>("get_saved_semantic_plan", { caseId }),
  applySemanticOrganization: <T = unknown>(req: unknown) => call<T>("apply_semantic_organization", { req }),
  exportSemanticFolders: <T = unknown>(req: unknown) => call<T>("export_semantic_folders", { req }),

  // Redaction
  listRedactionEntries: <T = unknown>(caseId: unknown) => call<T>("list_redaction_entries", { caseId }),
  upsertRedactionEntry: <T = unknown>(r: Rec) => call<T>("upsert_redaction_entry", { caseId: r.caseId, id: r.id ?? null, category: r.category, originalText: r.originalText, aliases: r.aliases, enabled: r.enabled }),
  toggleRedactionEntry: <T = unknown>(id: unknown, enabled: unknown) => call<T>("toggle_redaction_entry", { id, enabled }),
  toggleAllRedactionEntries: <T = unknown>(caseId: unknown, enabled: unknown, category?: unknown) => call<T>("toggle_all_redaction_entries", { caseId, enabled, category: category ?? null }),
  deleteRedactionEntry: <T = unknown>(id: unknown) => call<T>("delete_redaction_entry", { id }),
  scanCaseRedaction: <T = unknown>(caseId: unknown) => call<T>("scan_case_redaction", { caseId }),
  exportRedactedBundle: <T = unknown>(req: unknown) => call<T>("export_redacted_bundle", { req }),
  exportRedactionMapBackup: <T = unknown>(caseId: unknown, outputPath: unknown) => call<T>("export_redaction_map_backup", { caseId, outputPath }),
  restoreRedactedText: <T = unknown>(caseId: unknown, text: unknown) => call<T>("restore_redacted_text", { caseId, text }),
  restoreRedactedFile: <T = unknown>(caseId: unknown, inputPath: unknown, outputPath: unknown) => call<T>("restore_redacted_file", { caseId, inputPath, outputPath }),

  // Reports and deliverables
  exportCaseReport: <T = unknown>(req: unknown) => call<T>("export_case_report", { req }),
  listDeliverables: <T = unknown>(caseId: unknown) => call<T>("list_deliverables", { caseId }),
  saveDeliverable: <T = unknown>(payload: unknown) => call<T>("save_deliverable", { payload }),
  deleteDeliverable: <T = unknown>(id: unknown) => call<T>("delete_deliverable", { id }),
  generateDeliverableOutline: <T = unknown>(caseId: unknown, params: unknown, thinking?: unknown) => call<T>("generate_deliverable_outline", { caseId, params, thinking: thinking ?? "disabled" }),
  generateDeliverableDraft: <T = unknown>(caseId: unknown, deliverableId: unknown, params: unknown, thinking?: unknown) => call<T>("generate_deliverable_draft", { caseId, deliverableId, params, thinking: thinking ?? "disabled" }),
  reviseDeliverableDraft: <T = unknown>(caseId: unknown, deliverableId: unknown, instruction: unknown, thinking?: unknown) => call<T>("revise_deliverable_draft", { caseId, deliverableId, instruction, thinking: thinking ?? "disabled" }),
  exportDeliverableDocx: <T = unknown>(deliverableId: unknown, outputPath: unknown) => call<T>("export_deliverable_docx", { deliverableId, outputPath }),
  exportMarkdownDeliverableDocx: <T = unknown>(r: Rec) => call<T>("export_markdown_deliverable_docx", { caseId: r.caseId, docKind: r.docKind, title: r.title, contentMarkdown: r.contentMarkdown, outputPath: r.outputPath ?? null }),
  lintDeliverable: <T = unknown>(caseId: unknown, docKind: unknown, contentMarkdown: unknown, tableRows?: unknown) => call<T>("lint_deliverable", { caseId, docKind, contentMarkdown, tableRows: tableRows ?? null }),

  // Case chat
  startCaseChat: <T = unknown>(req: unknown) => call<T>("start_case_chat", { req }),
  cancelChat: <T = unknown>(jobId: unknown) => call<T>("cancel_chat", { jobId }),

  // External AI access (MCP)
  getMcpClientConfigs: <T = unknown>() => call<T>("get_mcp_client_configs", {}),
  testMcpServer: <T = unknown>() => call<T>("test_mcp_server", {}),
  installMcpConfig: <T = unknown>(clientId: unknown) => call<T>("install_mcp_config", { clientId }),
  installAllDetectedMcpConfigs: <T = unknown>() => call<T>("install_all_detected_mcp_configs", {}),
  uninstallMcpConfig: <T = unknown>(clientId: unknown) => call<T>("uninstall_mcp_config", { clientId }),
  getMcpHttpStatus: <T = unknown>() => call<T>("get_mcp_http_status", {}),
  startMcpHttpServer: <T = unknown>(port: unknown, allowLan: unknown) => call<T>("start_mcp_http_server", { port, allowLan }),
  stopMcpHttpServer: <T = unknown>() => call<T>("stop_mcp_http_server", {}),
  rotateMcpHttpToken: <T = unknown>() => call<T>("rotate_mcp_http_token", {}),

  // Court and meeting mode
  enterCourtroomEnv: <T = unknown>(sessionMode?: unknown) => call<T>("enter_courtroom_env", { sessionMode: sessionMode ?? null }),
  leaveCourtroomEnv: <T = unknown>() => call<T>("leave_courtroom_env", {}),
  setCourtroomSpeakerMuted: <T = unknown>(muted?: unknown) => call<T>("set_courtroom_speaker_muted", { muted: muted ?? null }),
  getCourtroomEnvStatus: <T = unknown>() => call<T>("get_courtroom_env_status", {}),
  previewCourtArchiveTarget: <T = unknown>(caseId: unknown, sessionMode?: unknown) => call<T>("preview_court_archive_target", { caseId, sessionMode: sessionMode ?? null }),
  saveCourtSessionTranscript: <T = unknown>(caseId: unknown, fileStem: unknown, markdownContent: unknown, existingPath?: unknown, sessionMode?: unknown) => call<T>("save_court_session_transcript", { caseId, fileStem, markdownContent, existingPath: existingPath ?? null, sessionMode: sessionMode ?? null }),
  deleteCourtSessionTranscript: <T = unknown>(caseId: unknown, savedPath: unknown, recordingWavPath?: unknown, sessionMode?: unknown) => call<T>("delete_court_session_transcript", { caseId, savedPath, recordingWavPath: recordingWavPath ?? null, sessionMode: sessionMode ?? null }),
  probeCourtLocalEngine: <T = unknown>() => call<T>("probe_court_local_engine", {}),
  getCourtModelsStatus: <T = unknown>() => call<T>("get_court_models_status", {}),
  startCourtModelsDownload: <T = unknown>() => call<T>("start_court_models_download", {}),
  cancelCourtModelsDownload: <T = unknown>() => call<T>("cancel_court_models_download", {}),
  removeCourtLocalModels: <T = unknown>() => call<T>("remove_court_local_models", {}),
  listCourtInputDevices: <T = unknown>() => call<T>("list_court_input_devices", {}),
  startCourtLiveSession: <T = unknown>(caseId: unknown, sessionMode?: unknown, recordWavStem?: unknown) => call<T>("start_court_live_session", { caseId, sessionMode: sessionMode ?? null, recordWavStem: recordWavStem ?? null }),
  stopCourtLiveSession: <T = unknown>() => call<T>("stop_court_live_session", {}),
  setCourtMicPaused: <T = unknown>(paused: unknown) => call<T>("set_court_mic_paused", { paused }),
  getCourtLiveSessionStatus: <T = unknown>() => call<T>("get_court_live_session_status", {}),
  setCourtLiveSpeakerRole: <T = unknown>(speakerId: unknown, roleCategory: unknown, label: unknown) => call<T>("set_court_live_speaker_role", { speakerId, roleCategory, label }),
  reassignCourtUtteranceSpeaker: <T = unknown>(utteranceId: unknown, targetSpeakerId: unknown, roleCategory: unknown, label: unknown) => call<T>("reassign_court_utterance_speaker", { utteranceId, targetSpeakerId, roleCategory, label }),
  getCaseHotwords: <T = unknown>(caseId: unknown) => call<T>("get_case_hotwords", { caseId }),
  updateCaseCustomHotwords: <T = unknown>(caseId: unknown, customHotwords: unknown) => call<T>("update_case_custom_hotwords", { caseId, customHotwords }),
  finalizeMeetingMinutesDocx: <T = unknown>(r: Rec) => call<T>("finalize_meeting_minutes_docx", { caseId: r.caseId, mdFileStem: r.mdFileStem, docxFileStem: r.docxFileStem, markdownContent: r.markdownContent, existingMdPath: r.existingMdPath ?? null, recordingWavPath: r.recordingWavPath ?? null, startedAt: r.startedAt, endedAt: r.endedAt, durationDisplay: r.durationDisplay, utterances: r.utterances, autoOpenWord: r.autoOpenWord ?? true }),

  // Account, updates and diagnostics
  getAuthStatus: <T = unknown>() => call<T>("get_auth_status", {}),
  authSetApiBaseUrl: <T = unknown>(url: unknown) => call<T>("auth_set_api_base_url", { url }),
  authSendOtp: <T = unknown>(email: unknown, apiBaseUrl?: unknown) => call<T>("auth_send_otp", { email, apiBaseUrl: apiBaseUrl ?? null }),
  authVerifyOtp: <T = unknown>(email: unknown, token: unknown, apiBaseUrl?: unknown) => call<T>("auth_verify_otp", { email, token, apiBaseUrl: apiBaseUrl ?? null }),
  authSyncAccount: <T = unknown>() => call<T>("auth_sync_account", {}),
  authLogout: <T = unknown>() => call<T>("auth_logout", {}),
  checkAppUpdate: <T = unknown>() => call<T>("check_app_update", {}),
  startAppUpdate: <T = unknown>(manifest: unknown) => call<T>("start_app_update", { manifest }),
  reportClientLog: <T = unknown>(payload: unknown) => call<T>("report_client_log", { payload }),

  // Back-end events: each handler receives the payload, never the envelope.
  onImportProgress: (h: (p: unknown) => void) => on(BACKEND_EVENTS.importProgress, h),
  onAnalysisEvent: (h: (p: unknown) => void) => on(BACKEND_EVENTS.analysisEvent, h),
  onChatEvent: (h: (p: unknown) => void) => on(BACKEND_EVENTS.chatEvent, h),
  onOtaProgress: (h: (p: unknown) => void) => on(BACKEND_EVENTS.otaProgress, h),
  onAdvancedModeChanged: (h: (enabled: boolean) => void) =>
    on<unknown>(BACKEND_EVENTS.advancedModeChanged, (p) => h(Boolean(p))),
  onCourtDownloadProgress: (h: (p: unknown) => void) => on(BACKEND_EVENTS.courtDownloadProgress, h),
  onCourtLiveEvent: (h: (p: unknown) => void) => on(BACKEND_EVENTS.courtLiveEvent, h),
  onCourtMicLevel: (h: (p: unknown) => void) => on(BACKEND_EVENTS.courtMicLevel, h),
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
