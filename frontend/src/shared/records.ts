// The records the back end answers and the request records the front end
// sends, each written once as a shape (shared/records/decode.ts) from which its
// type is derived. Keys are the back end's own: a view that reads `d.id` of a
// document fails to build. The contract tests hold these shapes to the back
// end's field tables and to answers captured from the real program, so when a
// record there changes, a test here fails.
import {
  flag, int, json, list, optFlag, optInt, optional, optReal, optText, orNull, real, record, text,
  type JsonObject, type JsonValue, type RecordOf,
} from "./records/decode";

export type { JsonObject, JsonValue };

// ---------------------------------------------------------------------------
// Case-database records.

export const CaseSummaryRec = record("CaseSummary", {
  id: text,
  name: text,
  case_number: optText,
  practice_area: text,
  trial_stage: text,
  trial_stage_source: text,
  client_side: text,
  client_party_role: text,
  filing_profile: optText,
  source_dir: optText,
  filing_dir: optText,
  local_mirror_dir: optText,
  mirror_synced_at: optText,
  group_name: text,
  security_level: text,
  mcp_enabled: flag,
  mcp_redact: flag,
  redaction_enabled_count: int,
  redaction_total_count: int,
  redaction_clean_scanned: flag,
  created_at: optText,
  doc_count: int,
  page_count: int,
  block_count: int,
  pending_count: int,
  low_confidence_pending_count: int,
  stamp_count: int,
  finance_count: int,
  person_count: int,
  event_count: int,
  anomaly_count: int,
});
export type CaseSummary = RecordOf<typeof CaseSummaryRec>;

export const DocumentSummaryRec = record("DocumentSummary", {
  doc_id: text,
  doc_title: text,
  doc_type: optText,
  page_start: optInt,
  page_end: optInt,
  markdown_rel_path: optText,
  file_name: optText,
  file_rel_path: optText,
  page_count: int,
  pending_count: int,
  low_confidence_pending_count: int,
  entity_scope_status: text,
  pending_entity_count: int,
  pending_entity_preview: list(text),
});
export type DocumentSummary = RecordOf<typeof DocumentSummaryRec>;

/** A block's rectangle: fractions of the page when x2 and y2 are both at most 1.05, else pixels. */
export const BoundingBoxRec = record("BoundingBox", { x1: real, y1: real, x2: real, y2: real });
export type BoundingBox = RecordOf<typeof BoundingBoxRec>;

export const PageBlockRec = record("PageBlock", {
  block_id: text,
  block_index: int,
  section_key: optText,
  block_type: text,
  content_text: text,
  content_markdown: text,
  bbox: orNull(BoundingBoxRec),
  timestamp_start_ms: optInt,
  timestamp_end_ms: optInt,
});
export type PageBlock = RecordOf<typeof PageBlockRec>;

export const PendingVerificationRec = record("PendingVerification", {
  id: text,
  case_id: text,
  doc_id: optText,
  doc_title: optText,
  page_id: optText,
  seq_page_num: optInt,
  printed_page_label: optText,
  overprint_num: optText,
  image_rel_path: optText,
  block_id: optText,
  section_key: optText,
  item_category: text,
  prompt_message: text,
  status: text,
  lawyer_note: optText,
  verified_at: optText,
  block_excerpt: optText,
});
export type PendingVerification = RecordOf<typeof PendingVerificationRec>;

export const SearchHitRec = record("SearchHit", {
  block_id: text,
  doc_id: optText,
  doc_title: optText,
  doc_type: optText,
  seq_page_num: optInt,
  printed_page_label: optText,
  overprint_num: optText,
  image_rel_path: optText,
  section_key: optText,
  block_type: text,
  bm25_score: optReal,
  semantic_score: optReal,
  match_source: text,
  bbox: orNull(BoundingBoxRec),
  snippet: text,
});
export type SearchHit = RecordOf<typeof SearchHitRec>;

export const TimelineEventRec = record("TimelineEvent", {
  id: text,
  event_date_raw: optText,
  event_date_sort: optText,
  date_precision: text,
  event_time: optText,
  event_location: optText,
  involved_persons: list(text),
  event_title: text,
  event_summary: optText,
  event_type: optText,
  doc_id: optText,
  doc_title: optText,
  seq_page_num: optInt,
  printed_page_label: optText,
  block_id: text,
});
export type TimelineEvent = RecordOf<typeof TimelineEventRec>;

export const BlockTranslationRec = record("BlockTranslation", {
  block_id: text,
  translated_markdown: text,
  model_used: optText,
  updated_at: optText,
});
export type BlockTranslation = RecordOf<typeof BlockTranslationRec>;

export const CasePersonRec = record("CasePerson", {
  id: text,
  name: text,
  id_card_or_code: optText,
  person_role: optText,
  counterclaim_role: optText,
  appellate_role: optText,
  contact_info: optText,
  first_seen_doc_id: optText,
  first_seen_doc_title: optText,
  is_our_client: flag,
  role_locked: flag,
});
export type CasePerson = RecordOf<typeof CasePersonRec>;

export const CaseStampRec = record("CaseStamp", {
  stamp_id: text,
  entity_name: text,
  stamp_type: optText,
  color: optText,
  overlapping_text: optText,
  is_cross_page: flag,
  doc_id: optText,
  doc_title: optText,
  seq_page_num: optInt,
});
export type CaseStamp = RecordOf<typeof CaseStampRec>;

export const FinanceTransactionRec = record("FinanceTransaction", {
  transaction_id: text,
  trans_date: optText,
  trans_ref: optText,
  direction: optText,
  payer_name: optText,
  payer_account: optText,
  payee_name: optText,
  payee_account: optText,
  amount_cents: int,
  currency: optText,
  summary: optText,
  doc_id: optText,
  doc_title: optText,
  seq_page_num: optInt,
});
export type FinanceTransaction = RecordOf<typeof FinanceTransactionRec>;

/** One passage a finding cites (also what the evidence preview opens). */
export const AnomalyRefRec = record("AnomalyRef", { doc_id: text, doc_title: text, page_no: int, quote: text });
export type AnomalyRef = RecordOf<typeof AnomalyRefRec>;

export const CaseAnomalyRec = record("CaseAnomaly", {
  id: text,
  case_id: text,
  anomaly_type: text,
  severity: text,
  title: text,
  description: text,
  evidence_refs: list(AnomalyRefRec),
  detection_mode: text,
  status: text,
  lawyer_note: optText,
  created_at: optText,
  updated_at: optText,
});
export type CaseAnomaly = RecordOf<typeof CaseAnomalyRec>;

export const RedactionEntryRec = record("RedactionEntry", {
  id: text,
  case_id: text,
  category: text,
  original_text: text,
  aliases: list(text),
  token: text,
  enabled: flag,
  source: text,
  hit_count: int,
});
export type RedactionEntry = RecordOf<typeof RedactionEntryRec>;

export const DeliverableRec = record("Deliverable", {
  id: text,
  case_id: text,
  doc_kind: text,
  title: text,
  stance: text,
  client_party: optText,
  opposing_party: optText,
  court_stage: text,
  strategy_note: optText,
  outline: json,
  content_markdown: text,
  table_rows: json,
  lint: json,
  status: text,
  model_id: optText,
  total_tokens: int,
  version_no: int,
  created_at: optText,
  updated_at: optText,
});
export type Deliverable = RecordOf<typeof DeliverableRec>;

export const IgnoredFileRec = record("IgnoredFile", {
  case_id: text,
  file_hash: text,
  file_name: text,
  file_path: text,
  created_at: optText,
});
export type IgnoredFile = RecordOf<typeof IgnoredFileRec>;

export const ScannedImportFileRec = record("ScannedImportFile", {
  path: text,
  file_name: text,
  ext: text,
  size_bytes: int,
  sha256: text,
  zip_source: optText,
  cloud_status: optText,
  cloud_stub_path: optText,
});
export type ScannedImportFile = RecordOf<typeof ScannedImportFileRec>;

export const DocumentPageRec = record("DocumentPage", {
  case_id: text,
  doc_id: text,
  doc_title: text,
  doc_type: optText,
  page_id: text,
  seq_page_num: int,
  total_doc_pages: int,
  page_numbers_in_doc: list(int),
  printed_page_label: optText,
  overprint_num: optText,
  image_rel_path: text,
  width: int,
  height: int,
  orientation: int,
  reading_direction: text,
  source_file_name: optText,
  source_file_rel_path: optText,
  source_ext: optText,
  blocks: list(PageBlockRec),
  pending_verifications: list(PendingVerificationRec),
});
export type DocumentPage = RecordOf<typeof DocumentPageRec>;

export const CaseOverviewRec = record("CaseOverview", {
  case_summary: CaseSummaryRec,
  persons: list(CasePersonRec),
  stamps: list(CaseStampRec),
  transactions: list(FinanceTransactionRec),
  total_finance_cents: int,
  documents: list(DocumentSummaryRec),
});
export type CaseOverview = RecordOf<typeof CaseOverviewRec>;

export const SearchResultRec = record("SearchResult", {
  case_id: text,
  query: text,
  effective_mode: text,
  total_hits: int,
  hits: list(SearchHitRec),
});
export type SearchResult = RecordOf<typeof SearchResultRec>;

export const EmbeddingStatusRec = record("EmbeddingStatus", {
  case_id: text,
  active_model: optText,
  dimensions: int,
  indexed_blocks: int,
  total_blocks: int,
});
export type EmbeddingStatus = RecordOf<typeof EmbeddingStatusRec>;

export const CaseMirrorStatusRec = record("CaseMirrorStatus", {
  case_id: text,
  source_dir: optText,
  source_online: flag,
  is_external_or_nas: flag,
  local_mirror_dir: optText,
  mirror_online: flag,
  mirror_synced_at: optText,
  mirror_file_count: int,
  mirror_total_bytes: int,
  unsynced_local_files: int,
});
export type CaseMirrorStatus = RecordOf<typeof CaseMirrorStatusRec>;

export const MirrorSyncResultRec = record("MirrorSyncResult", {
  copied_files: int,
  unchanged_files: int,
  skipped_cloud_only: int,
  pushed_to_source: int,
  pulled_from_source: int,
  conflict_renamed: int,
  copied_bytes: int,
  case_summary: CaseSummaryRec,
  status: CaseMirrorStatusRec,
});
export type MirrorSyncResult = RecordOf<typeof MirrorSyncResultRec>;

export const PageTranslationsRec = record("PageTranslations", {
  case_id: text,
  page_id: text,
  target_lang: text,
  cached: flag,
  complete: flag,
  model_used: optText,
  items: list(BlockTranslationRec),
});
export type PageTranslations = RecordOf<typeof PageTranslationsRec>;

/** What moving a case's project folder reports (the old folder is left as it was). */
export const CaseRelocationRec = record("CaseRelocation", {
  case_summary: CaseSummaryRec,
  copied_bytes: int,
  copied_files: int,
  new_source_dir: text,
  skipped_cloud_only: int,
});
export type CaseRelocation = RecordOf<typeof CaseRelocationRec>;

/**
 * What dropping files on a case did. When the case has no folder to copy
 * into, only the counts (all 0) and `needs_source_dir` true come back; the
 * rest then reads as empty. `scan` is the incremental scan of the folder.
 */
export const DroppedFilesStagedRec = record("DroppedFilesStaged", {
  already_in_folder: int,
  copied_files: int,
  dedup_skipped: int,
  needs_source_dir: flag,
  routed_to_offline_mirror: flag,
  scan: json,
  source_dir: text,
});
export type DroppedFilesStaged = RecordOf<typeof DroppedFilesStagedRec>;

// ---------------------------------------------------------------------------
// Settings, account, updates and court records.

export const ComputeProfileViewRec = record("ModelProfileView", {
  id: text,
  name: text,
  mode: text,
  provider: text,
  base_url: text,
  has_api_key: flag,
  api_key_masked: text,
  vlm_model: text,
  llm_model: text,
  requires_api_key: flag,
  network_scope: text,
});
export type ComputeProfileView = RecordOf<typeof ComputeProfileViewRec>;

export const LawyerProfileRec = record("LawyerProfile", {
  law_firm_cn: text,
  law_firm_en: text,
  law_firm_address: text,
  law_firm_phone: text,
  lawyer_name: text,
  lawyer_title: text,
  lawyer_license_no: text,
  lawyer_phone: text,
});
export type LawyerProfile = RecordOf<typeof LawyerProfileRec>;

export const SettingsViewRec = record("SettingsView", {
  ui_lang: text,
  chat_send_key: text,
  compute_routing_mode: text,
  llm_profile_id: optText,
  vault_root: text,
  db_path: text,
  python_path: text,
  provider: text,
  model: text,
  llm_model: text,
  base_url: text,
  has_api_key: flag,
  api_key_masked: text,
  dpi: int,
  local_ocr: text,
  tile_grid: text,
  tile_overlap: real,
  thinking: text,
  workers: int,
  max_tokens: int,
  active_profile_id: text,
  auto_route_by_security: flag,
  cn_compliance_lock: flag,
  telemetry_enabled: flag,
  advanced_mode: flag,
  onboarding_completed: flag,
  profiles: list(ComputeProfileViewRec),
  asr_provider: text,
  asr_base_url: text,
  asr_model: text,
  has_asr_api_key: flag,
  asr_api_key_masked: text,
  lawyer_profile: LawyerProfileRec,
  court_enabled_confirmed: flag,
  court_auto_mute: flag,
  court_prevent_sleep: flag,
  court_engine_mode: text,
  court_local_model_id: text,
  court_mic_device_id: text,
});
export type SettingsView = RecordOf<typeof SettingsViewRec>;

export const AccountStatusRec = record("AccountStatus", {
  logged_in: flag,
  device_hash: text,
  device_name: text,
  platform: text,
  api_base_url: text,
  gateway_mode: text,
  detected_country: optText,
  gateway_region_label: text,
  account: json,
  email: optText,
});
export type AccountStatus = RecordOf<typeof AccountStatusRec>;

export const ReleaseManifestPayloadRec = record("ReleaseManifestPayload", {
  v: int,
  platform: text,
  version: text,
  min_supported_version: text,
  release_notes: text,
  download_urls: list(text),
  dmg_size_bytes: int,
  dmg_sha256: text,
  published_at: int,
});
export type ReleaseManifestPayload = RecordOf<typeof ReleaseManifestPayloadRec>;

export const SignedReleaseManifestRec = record("SignedReleaseManifest", {
  payload_b64: text,
  signature_b64: text,
  alg: text,
  key_id: text,
  payload: optional(ReleaseManifestPayloadRec),
});
export type SignedReleaseManifest = RecordOf<typeof SignedReleaseManifestRec>;

/** The update check's answer; the update is offered when `update_available`. */
export const UpdateInfoRec = record("UpdateInfo", {
  current_version: text,
  latest_version: optText,
  update_available: flag,
  force_update: flag,
  release_notes: optText,
  dmg_size_bytes: optInt,
  published_at: optInt,
  gateway_used: optText,
  prefer_cn_mirrors: flag,
  manifest: orNull(SignedReleaseManifestRec),
  checked_at: int,
});
export type UpdateInfo = RecordOf<typeof UpdateInfoRec>;

export const CaseHotwordsRec = record("CaseHotwords", {
  custom_hotwords: list(text),
  auto_hotwords: list(text),
  all_hotwords: list(text),
});
export type CaseHotwords = RecordOf<typeof CaseHotwordsRec>;

export const CourtroomEnvStatusRec = record("CourtroomEnvStatus", {
  active: flag,
  muted_by_guard: flag,
  current_output_muted: optFlag,
  prev_output_muted: optFlag,
  sleep_prevented: flag,
});
export type CourtroomEnvStatus = RecordOf<typeof CourtroomEnvStatusRec>;

export const QueuedImportItemRec = record("QueuedImportItem", { item_id: text, pdf_path: text, file_name: text });
export type QueuedImportItem = RecordOf<typeof QueuedImportItemRec>;

/** The start of an import batch: its job id and the items in the order they will run. */
export const BatchImportStartedRec = record("BatchImportStarted", { job_id: text, case_id: text, items: list(QueuedImportItemRec) });
export type BatchImportStarted = RecordOf<typeof BatchImportStartedRec>;

export const CourtLiveSessionStatusRec = record("CourtLiveSessionStatus", {
  running: flag,
  mic_paused: flag,
  device_name: text,
  llm_enabled: flag,
  llm_endpoint: optText,
  session_mode: text,
  recording_wav_path: optText,
  recorded_bytes: int,
});
export type CourtLiveSessionStatus = RecordOf<typeof CourtLiveSessionStatusRec>;

export const ExportReportResultRec = record("ExportReportResult", {
  case_id: text,
  report: text,
  format: text,
  output_path: text,
  size_bytes: int,
  section_count: int,
  row_count: int,
});
export type ExportReportResult = RecordOf<typeof ExportReportResultRec>;

export const RebuildEmbeddingsResultRec = record("RebuildEmbeddingsResult", {
  case_id: text,
  provider: text,
  model_id: text,
  dimensions: int,
  total_blocks: int,
  indexed_blocks: int,
  skipped_cached: int,
  elapsed_ms: int,
});
export type RebuildEmbeddingsResult = RecordOf<typeof RebuildEmbeddingsResultRec>;

/** The text read from a drawn region of a page; `ok` false with `error` when nothing could be read. */
export const RegionOcrResultRec = record("RegionOcrResult", {
  ok: flag,
  engine: text,
  text: text,
  mean_confidence: real,
  char_count: int,
  error: optText,
});
export type RegionOcrResult = RecordOf<typeof RegionOcrResultRec>;

export const NativeSheetRec = record("NativeSheetData", {
  name: text,
  total_rows: int,
  total_cols: int,
  truncated: flag,
  header_row_idx: int,
  col_widths_px: list(int),
  rows: list(list(text)),
  merges: list(json),
});
export type NativeSheet = RecordOf<typeof NativeSheetRec>;

/** An original shown in the page: text or Markdown, spreadsheet sheets, or a Word file as Base64 (by `kind`). */
export const NativeDocPayloadRec = record("NativeDocPayload", {
  kind: text,
  file_name: text,
  ext: text,
  file_size: int,
  encoding_label: optText,
  docx_base64: optText,
  text_content: optText,
  line_count: optInt,
  sheets: orNull(list(NativeSheetRec)),
});
export type NativeDocPayload = RecordOf<typeof NativeDocPayloadRec>;

/** What a redaction scan of a case found and how many rules are enabled after it. */
export const RedactionScanResultRec = record("RedactionScanResult", {
  case_id: text,
  added: int,
  updated: int,
  total_entries: int,
  enabled_entries: int,
  scanned_blocks: int,
});
export type RedactionScanResult = RecordOf<typeof RedactionScanResultRec>;

/** A written redacted bundle, with the leak check's warnings about what may still be in it. */
export const RedactExportResultRec = record("RedactExportResult", {
  case_id: text,
  export_mode: text,
  output_path: text,
  size_bytes: int,
  docs_exported: int,
  pages_exported: int,
  total_replacements: int,
  unique_tokens_used: int,
  enabled_rules: int,
  residual_warnings: list(text),
});
export type RedactExportResult = RecordOf<typeof RedactExportResultRec>;

/** A written backup of the token map. */
export const RedactBackupResultRec = record("RedactBackupResult", {
  case_id: text,
  output_path: text,
  entry_count: int,
  size_bytes: int,
});
export type RedactBackupResult = RecordOf<typeof RedactBackupResultRec>;

/** Real names put back into a pasted text, with the tokens no rule knows. */
export const RestoreTextResultRec = record("RestoreTextResult", {
  restored_text: text,
  exact_replacements: int,
  fuzzy_replacements: int,
  unique_tokens_restored: int,
  unresolved_tokens: list(text),
});
export type RestoreTextResult = RecordOf<typeof RestoreTextResultRec>;

/** A restored copy of a file; `output_path` is where it was written (never over an existing file). */
export const RestoreFileResultRec = record("RestoreFileResult", {
  case_id: text,
  input_path: text,
  output_path: text,
  format: text,
  exact_replacements: int,
  fuzzy_replacements: int,
  unresolved_tokens: list(text),
  size_bytes: int,
});
export type RestoreFileResult = RecordOf<typeof RestoreFileResultRec>;

// ---------------------------------------------------------------------------
// Filing and organisation answers: free JSON written by the case-processing
// scripts (no field table on the back end), read leniently by these shapes.

export const FilingFolderRec = record("FilingFolder", { key: text, display: text });
export type FilingFolder = RecordOf<typeof FilingFolderRec>;

export const FilingItemRec = record("FilingItem", {
  doc_id: text,
  doc_title: text,
  doc_type: text,
  page_count: int,
  is_split_subset: flag,
  target_key: text,
  submitting_party: text,
  semantic_group: text,
  semantic_summary: text,
  semantic_diff_note: text,
});
export type FilingItem = RecordOf<typeof FilingItemRec>;

/** Versions of one document; `docs` holds doc ids or {doc_id, doc_title} records, as the script writes them. */
export const FilingVersionGroupRec = record("FilingVersionGroup", {
  group_id: text,
  label: text,
  docs: list(json),
  latest_doc_id: text,
  suggested_target_key: text,
  old_target_key: text,
});
export type FilingVersionGroup = RecordOf<typeof FilingVersionGroupRec>;

export const FilingProfileRec = record("FilingProfile", { id: text, name: text, group: text });
export type FilingProfile = RecordOf<typeof FilingProfileRec>;

export const FilingProposalRec = record("FilingProposal", {
  profile_id: text,
  profile_name: text,
  folders: list(FilingFolderRec),
  items: list(FilingItemRec),
  version_groups: list(FilingVersionGroupRec),
  profiles: list(FilingProfileRec),
});
export type FilingProposal = RecordOf<typeof FilingProposalRec>;

/** A folder export (standard or semantic): "ok", or "conflicts" when the target holds numbered folders of another naming scheme; `created_dirs` lists the folders made. */
export const FolderExportResultRec = record("FolderExportResult", {
  status: text,
  target_dir: text,
  created_dirs: list(json),
  exported_docs: int,
  // Files of the lawyer's left where the export would write (status "ok"), or
  // the other scheme's folders that refused it (status "conflicts").
  conflicts: optional(list(json)),
});
export type FolderExportResult = RecordOf<typeof FolderExportResultRec>;

export const FolderAuditResultRec = record("FolderAuditResult", {
  target_dir: text,
  report_path: optText,
  issue_total: int,
  profile_name: text,
  lang: text,
  total_files_scanned: int,
  conflicts: list(json),
  missing_folders: list(json),
  missing_work_subdirs: list(json),
  loose_files: list(json),
  duplicate_groups: list(json),
  naming_issues: list(json),
  empty_folders: list(json),
});
export type FolderAuditResult = RecordOf<typeof FolderAuditResultRec>;

export const DossierCatalogRec = record("DossierCatalog", { catalog_id: text });
export const DossierCatalogsRec = record("DossierCatalogs", { catalogs: list(DossierCatalogRec) });
export type DossierCatalogs = RecordOf<typeof DossierCatalogsRec>;

export const ProposalPageRec = record("ProposalPage", {
  page_id: text,
  source_doc_id: text,
  source_doc_title: text,
  seq_page_num: int,
  excerpt: text,
});
export type ProposalPage = RecordOf<typeof ProposalPageRec>;

export const ProposalGroupRec = record("ProposalGroup", {
  group_id: text,
  suggested_title: text,
  suggested_doc_type: text,
  confidence: real,
  submitting_party: text,
  party_reason: text,
  material_role: text,
  evidence_no: text,
  bundle_parent: text,
  pages: list(ProposalPageRec),
});
export type ProposalGroup = RecordOf<typeof ProposalGroupRec>;

export const OrganizeProposalRec = record("OrganizeProposal", { proposals: list(ProposalGroupRec) });
export type OrganizeProposal = RecordOf<typeof OrganizeProposalRec>;

export const OrganizeApplyResultRec = record("OrganizeApplyResult", { docs_after: int });
export type OrganizeApplyResult = RecordOf<typeof OrganizeApplyResultRec>;

export const CrossFormatPairRec = record("CrossFormatPair", {
  signed_doc_id: text,
  signed_title: text,
  draft_doc_id: text,
  draft_title: text,
  similarity: real,
  diff_note: text,
});
export type CrossFormatPair = RecordOf<typeof CrossFormatPairRec>;

export const SemanticItemRec = record("SemanticItem", {
  doc_id: text,
  original_title: text,
  canonical_title: text,
  recommend_rename: flag,
  target_folder_key: text,
  target_folder_display: text,
  semantic_group: text,
  parent_doc_title: text,
  semantic_rel_badge: text,
  semantic_diff_note: text,
  semantic_summary: text,
  proof_purpose: text,
});
export type SemanticItem = RecordOf<typeof SemanticItemRec>;

export const SemanticPlanRec = record("SemanticPlan", {
  mode_used: text,
  use_custom_folders: flag,
  custom_folders: list(json),
  folders: list(FilingFolderRec),
  plan_summary: text,
  instruction: text,
  cross_format_pairs: list(CrossFormatPairRec),
  items: list(SemanticItemRec),
});
export type SemanticPlan = RecordOf<typeof SemanticPlanRec>;

export const SavedSemanticPlanRec = record("SavedSemanticPlan", { plan: orNull(SemanticPlanRec) });

export const SemanticApplyResultRec = record("SemanticApplyResult", { updated_docs: int, renamed_docs: int });
export type SemanticApplyResult = RecordOf<typeof SemanticApplyResultRec>;

// ---------------------------------------------------------------------------
// Compute probes, external AI access and court engines.

/** What the connection test of a compute profile found; `vision_ok` is null when no vision probe ran. */
export const ProfileTestResultRec = record("ProfileTestResult", {
  ok: flag,
  text_ok: flag,
  summary: text,
  text_model: text,
  text_elapsed_ms: optInt,
  text_error: optText,
  vision_ok: optFlag,
  vision_model: text,
  vision_elapsed_ms: optInt,
  vision_error: optText,
  allowed_security_levels: list(text),
});
export type ProfileTestResult = RecordOf<typeof ProfileTestResultRec>;

export const DiscoveredModelRec = record("DiscoveredModel", { id: text, is_vision_hint: flag, size_mb: optReal });
export type DiscoveredModel = RecordOf<typeof DiscoveredModelRec>;
export const DiscoveredEndpointRec = record("DiscoveredEndpoint", {
  label: text,
  base_url: text,
  provider: text,
  reachable: flag,
  elapsed_ms: int,
  models: list(DiscoveredModelRec),
  error: optText,
});
export type DiscoveredEndpoint = RecordOf<typeof DiscoveredEndpointRec>;
/** The model servers found on this machine and at a typed endpoint. */
export const LocalModelDiscoveryRec = record("LocalModelDiscovery", { endpoints: list(DiscoveredEndpointRec) });
export type LocalModelDiscovery = RecordOf<typeof LocalModelDiscoveryRec>;

export const McpClientEntryRec = record("McpClientEntry", {
  id: text,
  name: text,
  subtitle: text,
  format: text,
  config_path: optText,
  config_snippet: text,
  steps: list(text),
  can_auto_install: flag,
  detected: flag,
  installed: flag,
  cli_install_cmd: optText,
});
export type McpClientEntry = RecordOf<typeof McpClientEntryRec>;
export const McpClientConfigsRec = record("McpClientConfigs", {
  server_key: text,
  command: text,
  args: list(text),
  cwd: text,
  db_path: text,
  cli_command_line: text,
  clients: list(McpClientEntryRec),
});
export type McpClientConfigs = RecordOf<typeof McpClientConfigsRec>;

/** The local MCP HTTP service; `token` is the one secret the page is given (to share the service). */
export const McpHttpStatusRec = record("McpHttpStatus", {
  running: flag,
  port: int,
  allow_lan: flag,
  token: text,
  local_url: text,
  lan_ip: optText,
  lan_url: optText,
  sse_local_url: text,
  sse_lan_url: optText,
  share_mcp_json: text,
  share_sse_json: text,
  claude_http_cmd: text,
  recent_logs: list(json),
  token_persistent: flag,
});
export type McpHttpStatus = RecordOf<typeof McpHttpStatusRec>;

export const McpAuthorizedCaseRec = record("McpAuthorizedCase", {
  id: text,
  name: text,
  doc_count: int,
  page_count: int,
  mcp_redact: flag,
  redaction_rules_count: int,
  redaction_status: text,
});
export const McpSelfCheckReportRec = record("McpSelfCheckReport", {
  ok: flag,
  protocol_version: text,
  server_name: text,
  server_version: text,
  tools_count: int,
  tool_names: list(text),
  authorized_cases: list(McpAuthorizedCaseRec),
  total_cases_in_db: int,
  elapsed_ms: int,
  error: optText,
});
export type McpSelfCheckReport = RecordOf<typeof McpSelfCheckReportRec>;

export const McpInstallAllResultRec = record("McpInstallAllResult", { count: int, installed: list(text), failed: list(text) });
export type McpInstallAllResult = RecordOf<typeof McpInstallAllResultRec>;

export const CourtInputDeviceRec = record("CourtInputDevice", { id: text, name: text, is_default: flag });
export type CourtInputDevice = RecordOf<typeof CourtInputDeviceRec>;

export const CourtArchiveTargetRec = record("CourtArchiveTarget", { target_dir: text, target_kind: text, display_label: text, has_bound_project_dir: flag });
export type CourtArchiveTarget = RecordOf<typeof CourtArchiveTargetRec>;

export const CourtLocalEngineProbeRec = record("CourtLocalEngineProbe", {
  confirmed: flag,
  model_id: text,
  ollama_reachable: flag,
  model_installed: flag,
  pull_command: text,
});
export type CourtLocalEngineProbe = RecordOf<typeof CourtLocalEngineProbeRec>;

export const CourtModelsStatusRec = record("CourtModelsStatus", {
  confirmed: flag,
  platform: text,
  models_dir: text,
  acoustic_ready: flag,
  acoustic_upgrade_available: flag,
  llama_runtime_ready: flag,
  gemma_weights_ready: flag,
  ollama_reachable: flag,
  ollama_gemma_installed: flag,
  all_ready: flag,
  downloading: flag,
  disk_usage_bytes: int,
  total_download_bytes: int,
});
export type CourtModelsStatus = RecordOf<typeof CourtModelsStatusRec>;

// ---------------------------------------------------------------------------
// Event payloads.

export const ImportProgressRec = record("ImportProgress", {
  job_id: text,
  item_id: text,
  item_index: int,
  item_total: int,
  case_id: text,
  file_name: text,
  stage: text,
  event: text,
  page: optInt,
  total: optInt,
  elapsed_ms: optInt,
  total_tokens: optInt,
  message: optText,
});
export type ImportProgress = RecordOf<typeof ImportProgressRec>;

export const AnalysisEventRec = record("AnalysisEventPayload", {
  job_id: text,
  case_id: text,
  action: text,
  stage: text,
  message: text,
  done: optInt,
  total: optInt,
  total_tokens: optInt,
});
export type AnalysisEvent = RecordOf<typeof AnalysisEventRec>;

export const ChatCitationRec = record("ChatCitation", { doc_id: text, doc_title: text, page_no: int, label: text });
export type ChatCitation = RecordOf<typeof ChatCitationRec>;
export const ChatToolTraceRec = record("ChatToolTrace", { round: int, tool: text, args: text, summary: text });
export type ChatToolTrace = RecordOf<typeof ChatToolTraceRec>;

export const ChatEventRec = record("ChatEventPayload", {
  job_id: text,
  case_id: text,
  event: text,
  content: optText,
  reasoning: optText,
  round: optInt,
  tool: optText,
  args: optText,
  summary: optText,
  citations: orNull(list(ChatCitationRec)),
  tool_traces: orNull(list(ChatToolTraceRec)),
  total_tokens: optInt,
  cached_tokens: optInt,
  elapsed_ms: optInt,
  message: optText,
  deliverable_kind: optText,
  skill_title: optText,
});
export type ChatEvent = RecordOf<typeof ChatEventRec>;

export const CourtModelDownloadProgressRec = record("CourtModelDownloadProgress", {
  stage: text,
  label: text,
  downloaded_bytes: int,
  total_bytes: int,
  percent: real,
  speed_bps: real,
  error: optText,
});
export type CourtModelDownloadProgress = RecordOf<typeof CourtModelDownloadProgressRec>;

export const OtaProgressRec = record("OtaProgress", {
  stage: text,
  downloaded_bytes: int,
  total_bytes: int,
  percent: real,
  message: text,
  error: optText,
});
export type OtaProgress = RecordOf<typeof OtaProgressRec>;

// ---------------------------------------------------------------------------
// Request records (keys a caller may leave out are optional).

const oText = optional(text);
const oFlag = optional(flag);
const oInt = optional(int);
const oReal = optional(real);
const oTexts = optional(list(text));
const oJson = optional(json);

export const ImportPdfRequestRec = record("ImportPdfRequest", { case_id: text, pdf_path: text, pages: oText, replace: oFlag });
export type ImportPdfRequest = RecordOf<typeof ImportPdfRequestRec>;

export const BatchImportItemInputRec = record("BatchImportItemInput", {
  item_id: oText,
  pdf_path: text,
  pages: oText,
  replace: oFlag,
  submitting_party: oText,
  party_reason: oText,
  material_role: oText,
  pinned_folder_key: oText,
});
export type BatchImportItemInput = RecordOf<typeof BatchImportItemInputRec>;

export const BatchImportRequestRec = record("BatchImportRequest", { case_id: text, items: list(BatchImportItemInputRec), resume: oFlag });
export type BatchImportRequest = RecordOf<typeof BatchImportRequestRec>;

export const IgnoreFileInputRec = record("IgnoreFileInput", { file_hash: oText, file_name: text, file_path: oText });
export type IgnoreFileInput = RecordOf<typeof IgnoreFileInputRec>;

export const RegionOcrRequestRec = record("RegionOcrRequest", {
  case_id: text,
  page_id: text,
  /** x1, y1, x2, y2 as fractions of the shown page. */
  norm_rect: list(real),
  rotation_deg: oInt,
});
export type RegionOcrRequest = Omit<RecordOf<typeof RegionOcrRequestRec>, "norm_rect"> & { norm_rect: [number, number, number, number] };

export const TranslatePageRequestRec = record("TranslatePageRequest", { case_id: text, doc_id: text, page_no: int, target_lang: text, force: oFlag });
export type TranslatePageRequest = RecordOf<typeof TranslatePageRequestRec>;

export const AnalysisRequestRec = record("AnalysisRequest", { case_id: text, action: text, thinking: oText });
export type AnalysisRequest = RecordOf<typeof AnalysisRequestRec>;

export const ExportReportRequestRec = record("ExportReportRequest", { case_id: text, report: text, format: text, output_path: text });
export type ExportReportRequest = RecordOf<typeof ExportReportRequestRec>;

export const RebuildEmbeddingsRequestRec = record("RebuildEmbeddingsRequest", {
  case_id: text,
  provider: oText,
  model: oText,
  base_url: oText,
  api_key: oText,
  force: oFlag,
});
export type RebuildEmbeddingsRequest = RecordOf<typeof RebuildEmbeddingsRequestRec>;

export const RedactExportRequestRec = record("RedactExportRequest", { case_id: text, mode: text, output_path: text, include_summary: oFlag });
export type RedactExportRequest = RecordOf<typeof RedactExportRequestRec>;

export const CorrectTermRequestRec = record("CorrectTermRequest", { case_id: text, wrong_text: text, correct_text: text });
export type CorrectTermRequest = RecordOf<typeof CorrectTermRequestRec>;

export const GenerateCaseGraphRequestRec = record("GenerateCaseGraphRequest", { case_id: text, thinking: oText, force: oFlag });
export type GenerateCaseGraphRequest = RecordOf<typeof GenerateCaseGraphRequestRec>;

export const ProposeFilingRequestRec = record("ProposeFilingRequest", { case_id: text, profile: oText, lang: oText, side: oText, minimal: oFlag });
export type ProposeFilingRequest = RecordOf<typeof ProposeFilingRequestRec>;

export const ExportFoldersRequestRec = record("ExportFoldersRequest", {
  case_id: text,
  target_dir: text,
  profile: oText,
  lang: oText,
  side: oText,
  minimal: oFlag,
  include_source: oFlag,
  overrides: oJson,
});
export type ExportFoldersRequest = RecordOf<typeof ExportFoldersRequestRec>;

export const AuditFolderRequestRec = record("AuditFolderRequest", { target_dir: text, lang: oText, write_report: oFlag });
export type AuditFolderRequest = RecordOf<typeof AuditFolderRequestRec>;

export const DetectCatalogsRequestRec = record("DetectCatalogsRequest", { case_id: text, doc_ids: oTexts });
export type DetectCatalogsRequest = RecordOf<typeof DetectCatalogsRequestRec>;

export const ProposeOrganizeRequestRec = record("ProposeOrganizeRequest", {
  case_id: text,
  doc_ids: oTexts,
  mode: text,
  thinking: oText,
  use_catalog: oFlag,
  catalog_ids: oTexts,
  split_granularity: oText,
  explicit_party: oText,
});
export type ProposeOrganizeRequest = RecordOf<typeof ProposeOrganizeRequestRec>;

export const OrganizeGroupInputRec = record("OrganizeGroupInput", {
  title: text,
  doc_type: text,
  confidence: oReal,
  page_ids: list(text),
  submitting_party: oText,
  party_reason: oText,
  material_role: oText,
  evidence_no: oText,
  bundle_parent: oText,
});
export type OrganizeGroupInput = RecordOf<typeof OrganizeGroupInputRec>;

export const ApplyOrganizeRequestRec = record("ApplyOrganizeRequest", { case_id: text, groups: list(OrganizeGroupInputRec) });
export type ApplyOrganizeRequest = RecordOf<typeof ApplyOrganizeRequestRec>;

export const ProposeSemanticOrganizeRequestRec = record("ProposeSemanticOrganizeRequest", {
  case_id: text,
  mode: oText,
  instruction: oText,
  profile: oText,
  lang: oText,
  side: oText,
  minimal: oFlag,
  thinking: oText,
});
export type ProposeSemanticOrganizeRequest = RecordOf<typeof ProposeSemanticOrganizeRequestRec>;

export const ApplySemanticOrganizeRequestRec = record("ApplySemanticOrganizeRequest", {
  case_id: text,
  items: json,
  apply_renames: oFlag,
  lock_standard_folders: oFlag,
  use_custom_folders: oFlag,
});
export type ApplySemanticOrganizeRequest = RecordOf<typeof ApplySemanticOrganizeRequestRec>;

export const ExportSemanticFoldersRequestRec = record("ExportSemanticFoldersRequest", {
  case_id: text,
  target_dir: text,
  custom_folders: json,
  items: json,
  plan_summary: oText,
  instruction: oText,
  include_source: oFlag,
});
export type ExportSemanticFoldersRequest = RecordOf<typeof ExportSemanticFoldersRequestRec>;

export const ChatHistoryMessageRec = record("ChatHistoryMessage", { role: text, content: text });
export type ChatHistoryMessage = RecordOf<typeof ChatHistoryMessageRec>;

export const StartChatRequestRec = record("StartChatRequest", {
  case_id: text,
  messages: list(ChatHistoryMessageRec),
  thinking: oText,
  current_doc_id: oText,
  current_page_no: oInt,
  deliverable_kind: oText,
  ui_lang: oText,
});
export type StartChatRequest = RecordOf<typeof StartChatRequestRec>;

export const SaveDeliverablePayloadRec = record("SaveDeliverablePayload", {
  id: oText,
  case_id: text,
  doc_kind: text,
  title: text,
  stance: oText,
  client_party: oText,
  opposing_party: oText,
  court_stage: oText,
  strategy_note: oText,
  outline: oJson,
  content_markdown: oText,
  table_rows: oJson,
  lint: oJson,
  status: oText,
});
export type SaveDeliverablePayload = RecordOf<typeof SaveDeliverablePayloadRec>;

export const FrontendLogPayloadRec = record("FrontendLogPayload", {
  case_id: oText,
  severity: text,
  category: text,
  event_name: text,
  error_code: oText,
  message: text,
  detail_json: oJson,
});
export type FrontendLogPayload = RecordOf<typeof FrontendLogPayloadRec>;

const LawyerProfilePatchRec = record("LawyerProfile", {
  law_firm_cn: oText,
  law_firm_en: oText,
  law_firm_address: oText,
  law_firm_phone: oText,
  lawyer_name: oText,
  lawyer_title: oText,
  lawyer_license_no: oText,
  lawyer_phone: oText,
});

/** A settings patch: only the keys sent change (a rejected value is ignored by the back end). */
export const UpdateSettingsPayloadRec = record("UpdateSettingsPayload", {
  ui_lang: oText,
  chat_send_key: oText,
  compute_routing_mode: oText,
  active_profile_id: oText,
  llm_profile_id: oText,
  db_path: oText,
  provider: oText,
  model: oText,
  llm_model: oText,
  base_url: oText,
  api_key: oText,
  dpi: oInt,
  local_ocr: oText,
  tile_grid: oText,
  tile_overlap: oReal,
  thinking: oText,
  workers: oInt,
  max_tokens: oInt,
  auto_route_by_security: oFlag,
  cn_compliance_lock: oFlag,
  telemetry_enabled: oFlag,
  advanced_mode: oFlag,
  onboarding_completed: oFlag,
  asr_provider: oText,
  asr_base_url: oText,
  asr_model: oText,
  asr_api_key: oText,
  lawyer_profile: optional(LawyerProfilePatchRec),
  court_enabled_confirmed: oFlag,
  court_auto_mute: oFlag,
  court_prevent_sleep: oFlag,
  court_engine_mode: oText,
  court_local_model_id: oText,
  court_mic_device_id: oText,
});
export type UpdateSettingsPayload = RecordOf<typeof UpdateSettingsPayloadRec>;

export const UpsertProfilePayloadRec = record("UpsertProfilePayload", {
  id: oText,
  name: oText,
  mode: oText,
  provider: oText,
  base_url: oText,
  api_key: oText,
  clear_api_key: oFlag,
  vlm_model: oText,
  llm_model: oText,
  requires_api_key: oFlag,
  activate: oFlag,
});
export type UpsertProfilePayload = RecordOf<typeof UpsertProfilePayloadRec>;

export const TestProfileRequestRec = record("TestProfileRequest", {
  profile_id: oText,
  base_url: text,
  api_key: oText,
  vlm_model: text,
  llm_model: oText,
  test_vision: oFlag,
});
export type TestProfileRequest = RecordOf<typeof TestProfileRequestRec>;

/** Every shape above, for the contract tests. */
export const ALL_RECORDS = [
  CaseSummaryRec, DocumentSummaryRec, BoundingBoxRec, PageBlockRec, PendingVerificationRec, SearchHitRec, TimelineEventRec,
  BlockTranslationRec, CasePersonRec, CaseStampRec, FinanceTransactionRec, AnomalyRefRec, CaseAnomalyRec, RedactionEntryRec,
  DeliverableRec, IgnoredFileRec, ScannedImportFileRec, DocumentPageRec, CaseOverviewRec, SearchResultRec, EmbeddingStatusRec,
  CaseMirrorStatusRec, MirrorSyncResultRec, PageTranslationsRec, CaseRelocationRec, DroppedFilesStagedRec, ComputeProfileViewRec, LawyerProfileRec, SettingsViewRec,
  AccountStatusRec, ReleaseManifestPayloadRec, SignedReleaseManifestRec, UpdateInfoRec, CaseHotwordsRec, CourtroomEnvStatusRec,
  RebuildEmbeddingsResultRec, RegionOcrResultRec, NativeSheetRec, NativeDocPayloadRec, QueuedImportItemRec, BatchImportStartedRec, CourtLiveSessionStatusRec, ExportReportResultRec,
  RedactionScanResultRec, RedactExportResultRec, RedactBackupResultRec, RestoreTextResultRec, RestoreFileResultRec,
  ImportProgressRec, AnalysisEventRec, ChatCitationRec, ChatToolTraceRec, ChatEventRec, ImportPdfRequestRec,
  BatchImportItemInputRec, BatchImportRequestRec, IgnoreFileInputRec, RegionOcrRequestRec, TranslatePageRequestRec,
  AnalysisRequestRec, ExportReportRequestRec, RebuildEmbeddingsRequestRec, RedactExportRequestRec, CorrectTermRequestRec,
  GenerateCaseGraphRequestRec, ProposeFilingRequestRec, ExportFoldersRequestRec, AuditFolderRequestRec,
  DetectCatalogsRequestRec, ProposeOrganizeRequestRec, OrganizeGroupInputRec, ApplyOrganizeRequestRec,
  ProposeSemanticOrganizeRequestRec, ApplySemanticOrganizeRequestRec, ExportSemanticFoldersRequestRec,
  ChatHistoryMessageRec, StartChatRequestRec, SaveDeliverablePayloadRec, FrontendLogPayloadRec, UpdateSettingsPayloadRec,
  UpsertProfilePayloadRec, TestProfileRequestRec, ProfileTestResultRec, DiscoveredModelRec, DiscoveredEndpointRec,
  LocalModelDiscoveryRec, McpClientEntryRec, McpClientConfigsRec, McpHttpStatusRec, McpAuthorizedCaseRec, McpSelfCheckReportRec,
  McpInstallAllResultRec, CourtInputDeviceRec, CourtArchiveTargetRec, CourtLocalEngineProbeRec,
  CourtModelsStatusRec, CourtModelDownloadProgressRec, OtaProgressRec,
] as const;
