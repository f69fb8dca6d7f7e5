// The records against answers captured from the real program
// (tests/frontend/capture_fixtures.py: a case with two imported text files):
// each answer has exactly the keys and kinds of its shape, and the frame's
// rules work on the real document list.
import { describe, expect, it } from "vitest";
import { chooseOpenDocument } from "../frame/AppRoot";
import {
  AccountStatusRec, BatchImportStartedRec, CaseRelocationRec, DroppedFilesStagedRec, NativeDocPayloadRec, CaseAnomalyRec, CourtLiveSessionStatusRec, CaseHotwordsRec, CaseMirrorStatusRec, CaseOverviewRec, CaseSummaryRec,
  CourtroomEnvStatusRec, DeliverableRec, DocumentPageRec, DocumentSummaryRec, EmbeddingStatusRec, IgnoredFileRec,
  PendingVerificationRec, RedactionEntryRec, ScannedImportFileRec, SearchResultRec, SettingsViewRec, TimelineEventRec,
  UpdateInfoRec, McpClientConfigsRec, CourtModelsStatusRec, CourtLocalEngineProbeRec, CourtInputDeviceRec, CourtArchiveTargetRec,
} from "./records";
import { decodeLenient, decodeStrict, list, text, type Field } from "./records/decode";

const FIXTURES = import.meta.glob("./fixtures/*.json", { eager: true, import: "default" }) as Record<string, unknown>;
const fixture = (name: string) => FIXTURES[`./fixtures/${name}.json`];

// The shape each captured command answers with.
const ANSWERS: Record<string, Field<unknown, boolean>> = {
  create_case: CaseSummaryRec,
  list_cases: list(CaseSummaryRec),
  list_documents: list(DocumentSummaryRec),
  list_case_groups: list(text),
  get_settings: SettingsViewRec,
  get_auth_status: AccountStatusRec,
  check_app_update: UpdateInfoRec,
  scan_import_paths: list(ScannedImportFileRec),
  list_pending_verifications: list(PendingVerificationRec),
  get_case_timeline: list(TimelineEventRec),
  list_anomalies: list(CaseAnomalyRec),
  list_redaction_entries: list(RedactionEntryRec),
  list_case_ignored_files: list(IgnoredFileRec),
  get_case_mirror_status: CaseMirrorStatusRec,
  get_embedding_status: EmbeddingStatusRec,
  get_case_hotwords: CaseHotwordsRec,
  get_courtroom_env_status: CourtroomEnvStatusRec,
  list_deliverables: list(DeliverableRec),
  get_case_overview: CaseOverviewRec,
  search_evidence: SearchResultRec,
  get_document_page: DocumentPageRec,
  start_batch_import: BatchImportStartedRec,
  get_court_live_session_status: CourtLiveSessionStatusRec,
  read_doc_native_original: NativeDocPayloadRec,
  stage_dropped_files_to_case: DroppedFilesStagedRec,
  relocate_case_source_dir: CaseRelocationRec,
  get_mcp_client_configs: McpClientConfigsRec,
  get_court_models_status: CourtModelsStatusRec,
  probe_court_local_engine: CourtLocalEngineProbeRec,
  list_court_input_devices: list(CourtInputDeviceRec),
  preview_court_archive_target: CourtArchiveTargetRec,
};
// Answers that are job output or not yet typed field by field.
const FREE = new Set<string>();

const names = Object.keys(FIXTURES).map((k) => k.replace(/^\.\/fixtures\/|\.json$/g, ""));

describe("captured answers", () => {
  it("are there: the case, its two documents and the settings at least", () => {
    for (const n of ["list_cases", "list_documents", "get_settings"]) expect(names).toContain(n);
    expect(fixture("list_documents")).toHaveLength(2);
  });

  it.each(names.filter((n) => !FREE.has(n)))("%s has exactly the keys and kinds of its record", (name) => {
    const shape = ANSWERS[name];
    expect(shape, `no shape for ${name}`).toBeDefined();
    expect(decodeStrict(shape, fixture(name)).notes).toEqual([]);
  });

  it("keep the order of the keys the back end writes", () => {
    const settings = fixture("get_settings") as Record<string, unknown>;
    expect(Object.keys(settings)).toEqual([...SettingsViewRec.keys]);
    const [doc] = fixture("list_documents") as Record<string, unknown>[];
    expect(Object.keys(doc)).toEqual([...DocumentSummaryRec.keys]);
  });
});

describe("the frame on the real document list", () => {
  const docs = decodeLenient(list(DocumentSummaryRec), fixture("list_documents"));
  it("keys two documents apart and opens the first at its first page", () => {
    expect(new Set(docs.map((d) => d.doc_id)).size).toBe(2);
    expect(docs.every((d) => d.doc_id.length > 0)).toBe(true);
    expect(chooseOpenDocument(docs, null)).toEqual({ docId: docs[0].doc_id, page: docs[0].page_start ?? 1 });
    expect(chooseOpenDocument(docs, docs[1].doc_id)).toBeNull();
  });
  it("counts the case's documents as the list does", () => {
    const made = decodeLenient(CaseSummaryRec, fixture("create_case"));
    const c = decodeLenient(list(CaseSummaryRec), fixture("list_cases")).find((x) => x.id === made.id);
    expect(c?.doc_count).toBe(docs.length);
  });
});
