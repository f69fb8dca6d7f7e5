// The field tables of the case-database records: each record's keys in its
// declared order, written by the one record writer.
#include "db/core/records.h"

namespace km::args {

using namespace km::db;

// Built through the explicit specialisation declared in records.h, which is why the definition
// carries no "template <>". A record needs both halves: a specialisation declared there but not
// defined here compiles and then fails at link time on first use. Adding a member to the struct
// alone also compiles, but the key never reaches the JSON until it gets a line in this table.
const RecordSpec<CaseSummary>& RecordTraits<CaseSummary>::spec() {
  using R = CaseSummary;
  // A function-local static is built on the first call, once, even when several threads arrive
  // together. It is therefore ready even if another file's static initialiser asks for it, which a
  // namespace-scope table could not promise. The order of these lines is the order of the written
  // keys: "id" first, "anomaly_count" last.
  static const RecordSpec<R> s("CaseSummary", {
      field("id", &R::id),
      field("name", &R::name),
      field("case_number", &R::case_number),
      field("practice_area", &R::practice_area),
      field("trial_stage", &R::trial_stage),
      field("trial_stage_source", &R::trial_stage_source),
      field("client_side", &R::client_side),
      field("client_party_role", &R::client_party_role),
      field("filing_profile", &R::filing_profile),
      field("source_dir", &R::source_dir),
      field("filing_dir", &R::filing_dir),
      field("local_mirror_dir", &R::local_mirror_dir),
      field("mirror_synced_at", &R::mirror_synced_at),
      field("group_name", &R::group_name),
      field("security_level", &R::security_level),
      field("mcp_enabled", &R::mcp_enabled),
      field("mcp_redact", &R::mcp_redact),
      field("redaction_enabled_count", &R::redaction_enabled_count),
      field("redaction_total_count", &R::redaction_total_count),
      field("redaction_clean_scanned", &R::redaction_clean_scanned),
      field("created_at", &R::created_at),
      field("doc_count", &R::doc_count),
      field("page_count", &R::page_count),
      field("block_count", &R::block_count),
      field("pending_count", &R::pending_count),
      field("low_confidence_pending_count", &R::low_confidence_pending_count),
      field("stamp_count", &R::stamp_count),
      field("finance_count", &R::finance_count),
      field("person_count", &R::person_count),
      field("event_count", &R::event_count),
      field("anomaly_count", &R::anomaly_count),
  });
  // The reference points at static storage, so callers may keep it for the life of the program;
  // the table is const and shared by all of them.
  return s;
}

// page_start and page_end are optional while the counts are plain integers, so a document with no
// known page range gives null for the range but 0, not null, for a count of nothing.
const RecordSpec<DocumentSummary>& RecordTraits<DocumentSummary>::spec() {
  using R = DocumentSummary;
  // The key strings and the name in quotes are not checked by the compiler against the members
  // beside them. Renaming a member leaves the JSON key as it was, and a mistyped key only shows up
  // in the reader of the answer.
  static const RecordSpec<R> s("DocumentSummary", {
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("doc_type", &R::doc_type),
      field("page_start", &R::page_start),
      field("page_end", &R::page_end),
      field("markdown_rel_path", &R::markdown_rel_path),
      field("file_name", &R::file_name),
      field("file_rel_path", &R::file_rel_path),
      field("page_count", &R::page_count),
      field("pending_count", &R::pending_count),
      field("low_confidence_pending_count", &R::low_confidence_pending_count),
      field("entity_scope_status", &R::entity_scope_status),
      field("pending_entity_count", &R::pending_entity_count),
      field("pending_entity_preview", &R::pending_entity_preview),
  });
  return s;
}

// This table is reached through the optional bbox of PageBlock and SearchHit. The four numbers are
// written as stored, without scaling or a unit flag, so whoever fills the box must keep all four
// in one unit.
const RecordSpec<BoundingBox>& RecordTraits<BoundingBox>::spec() {
  using R = BoundingBox;
  static const RecordSpec<R> s("BoundingBox", {
      field("x1", &R::x1),
      field("y1", &R::y1),
      field("x2", &R::x2),
      field("y2", &R::y2),
  });
  return s;
}

// A block without a rectangle is written as "bbox":null, which differs from a box of four zeros.
// The timestamps follow the same rule: 0 is a real start time, null means there is none.
const RecordSpec<PageBlock>& RecordTraits<PageBlock>::spec() {
  using R = PageBlock;
  static const RecordSpec<R> s("PageBlock", {
      field("block_id", &R::block_id),
      field("block_index", &R::block_index),
      field("section_key", &R::section_key),
      field("block_type", &R::block_type),
      field("content_text", &R::content_text),
      field("content_markdown", &R::content_markdown),
      field("bbox", &R::bbox),
      field("timestamp_start_ms", &R::timestamp_start_ms),
      field("timestamp_end_ms", &R::timestamp_end_ms),
  });
  return s;
}

// Every locating field from doc_id to section_key is optional, so an item that is not tied to a
// page or block still has all 17 keys, with null in those places. The id, case_id, category,
// message and status are plain strings and cannot be null.
const RecordSpec<PendingVerification>& RecordTraits<PendingVerification>::spec() {
  using R = PendingVerification;
  static const RecordSpec<R> s("PendingVerification", {
      field("id", &R::id),
      field("case_id", &R::case_id),
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("page_id", &R::page_id),
      field("seq_page_num", &R::seq_page_num),
      field("printed_page_label", &R::printed_page_label),
      field("overprint_num", &R::overprint_num),
      field("image_rel_path", &R::image_rel_path),
      field("block_id", &R::block_id),
      field("section_key", &R::section_key),
      field("item_category", &R::item_category),
      field("prompt_message", &R::prompt_message),
      field("status", &R::status),
      field("lawyer_note", &R::lawyer_note),
      field("verified_at", &R::verified_at),
      field("block_excerpt", &R::block_excerpt),
  });
  return s;
}

// Both scores are optional, so a hit found by one method alone can leave the other null. A score
// that is not finite is written as null too, so a reader cannot tell it from an absent one.
const RecordSpec<SearchHit>& RecordTraits<SearchHit>::spec() {
  using R = SearchHit;
  static const RecordSpec<R> s("SearchHit", {
      field("block_id", &R::block_id),
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("doc_type", &R::doc_type),
      field("seq_page_num", &R::seq_page_num),
      field("printed_page_label", &R::printed_page_label),
      field("overprint_num", &R::overprint_num),
      field("image_rel_path", &R::image_rel_path),
      field("section_key", &R::section_key),
      field("block_type", &R::block_type),
      field("bm25_score", &R::bm25_score),
      field("semantic_score", &R::semantic_score),
      field("match_source", &R::match_source),
      field("bbox", &R::bbox),
      field("snippet", &R::snippet),
  });
  return s;
}

// The raw date and the sortable date travel side by side under separate keys, and each may be null
// without the other. block_id is a plain string here although doc_id is optional, so an event
// without a block could only show an empty string.
const RecordSpec<TimelineEvent>& RecordTraits<TimelineEvent>::spec() {
  using R = TimelineEvent;
  static const RecordSpec<R> s("TimelineEvent", {
      field("id", &R::id),
      field("event_date_raw", &R::event_date_raw),
      field("event_date_sort", &R::event_date_sort),
      field("date_precision", &R::date_precision),
      field("event_time", &R::event_time),
      field("event_location", &R::event_location),
      field("involved_persons", &R::involved_persons),
      field("event_title", &R::event_title),
      field("event_summary", &R::event_summary),
      field("event_type", &R::event_type),
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("seq_page_num", &R::seq_page_num),
      field("printed_page_label", &R::printed_page_label),
      field("block_id", &R::block_id),
  });
  return s;
}

// The record holds no language of its own. In a page answer the language stands once in
// target_lang of the enclosing PageTranslations, so a BlockTranslation sent alone does not say
// which language it is in.
const RecordSpec<BlockTranslation>& RecordTraits<BlockTranslation>::spec() {
  using R = BlockTranslation;
  static const RecordSpec<R> s("BlockTranslation", {
      field("block_id", &R::block_id),
      field("translated_markdown", &R::translated_markdown),
      field("model_used", &R::model_used),
      field("updated_at", &R::updated_at),
  });
  return s;
}

// is_our_client and role_locked are plain bools that start as false, so the JSON cannot tell "not
// set" from "no". The three role fields are optional and can express that difference with null.
const RecordSpec<CasePerson>& RecordTraits<CasePerson>::spec() {
  using R = CasePerson;
  static const RecordSpec<R> s("CasePerson", {
      field("id", &R::id),
      field("name", &R::name),
      field("id_card_or_code", &R::id_card_or_code),
      field("person_role", &R::person_role),
      field("counterclaim_role", &R::counterclaim_role),
      field("appellate_role", &R::appellate_role),
      field("contact_info", &R::contact_info),
      field("first_seen_doc_id", &R::first_seen_doc_id),
      field("first_seen_doc_title", &R::first_seen_doc_title),
      field("is_our_client", &R::is_our_client),
      field("role_locked", &R::role_locked),
  });
  return s;
}

// The identifier key is "stamp_id", not the "id" that CasePerson and TimelineEvent use, so code
// that handles several record kinds cannot count on one common key.
const RecordSpec<CaseStamp>& RecordTraits<CaseStamp>::spec() {
  using R = CaseStamp;
  static const RecordSpec<R> s("CaseStamp", {
      field("stamp_id", &R::stamp_id),
      field("entity_name", &R::entity_name),
      field("stamp_type", &R::stamp_type),
      field("color", &R::color),
      field("overlapping_text", &R::overlapping_text),
      field("is_cross_page", &R::is_cross_page),
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("seq_page_num", &R::seq_page_num),
  });
  return s;
}

// The amount goes out as a whole number of cents, with no rounding or decimal point: 12.50 is
// written as 1250. The currency is a separate key and may be null, so the amount alone does not
// say what it is counted in.
const RecordSpec<FinanceTransaction>& RecordTraits<FinanceTransaction>::spec() {
  using R = FinanceTransaction;
  static const RecordSpec<R> s("FinanceTransaction", {
      field("transaction_id", &R::transaction_id),
      field("trans_date", &R::trans_date),
      field("trans_ref", &R::trans_ref),
      field("direction", &R::direction),
      field("payer_name", &R::payer_name),
      field("payer_account", &R::payer_account),
      field("payee_name", &R::payee_name),
      field("payee_account", &R::payee_account),
      field("amount_cents", &R::amount_cents),
      field("currency", &R::currency),
      field("summary", &R::summary),
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("seq_page_num", &R::seq_page_num),
  });
  return s;
}

// These four keys also matter outside command answers, because the same element is kept in
// evidence_refs_json. Renaming one here has to be weighed against rows already stored under the
// old name.
const RecordSpec<AnomalyRef>& RecordTraits<AnomalyRef>::spec() {
  using R = AnomalyRef;
  static const RecordSpec<R> s("AnomalyRef", {
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("page_no", &R::page_no),
      field("quote", &R::quote),
  });
  return s;
}

// evidence_refs is a vector of AnomalyRef, so each citation becomes a nested object through the
// table above. An anomaly without citations gives [], never null, and a reader can loop over it
// without a check.
const RecordSpec<CaseAnomaly>& RecordTraits<CaseAnomaly>::spec() {
  using R = CaseAnomaly;
  static const RecordSpec<R> s("CaseAnomaly", {
      field("id", &R::id),
      field("case_id", &R::case_id),
      field("anomaly_type", &R::anomaly_type),
      field("severity", &R::severity),
      field("title", &R::title),
      field("description", &R::description),
      field("evidence_refs", &R::evidence_refs),
      field("detection_mode", &R::detection_mode),
      field("status", &R::status),
      field("lawyer_note", &R::lawyer_note),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
  });
  return s;
}

// original_text, aliases and token are written together, so the JSON of one entry links the token
// to the plain text it replaces. The enabled flag does not filter anything here: a disabled entry
// is written in full.
const RecordSpec<RedactionEntry>& RecordTraits<RedactionEntry>::spec() {
  using R = RedactionEntry;
  static const RecordSpec<R> s("RedactionEntry", {
      field("id", &R::id),
      field("case_id", &R::case_id),
      field("category", &R::category),
      field("original_text", &R::original_text),
      field("aliases", &R::aliases),
      field("token", &R::token),
      field("enabled", &R::enabled),
      field("source", &R::source),
      field("hit_count", &R::hit_count),
  });
  return s;
}

// outline, table_rows and lint are Json members rather than strings, so they are nested as values
// and not as quoted text. Only the keys of the record itself follow this table; inside those three
// the order is that of free JSON.
const RecordSpec<Deliverable>& RecordTraits<Deliverable>::spec() {
  using R = Deliverable;
  static const RecordSpec<R> s("Deliverable", {
      field("id", &R::id),
      field("case_id", &R::case_id),
      field("doc_kind", &R::doc_kind),
      field("title", &R::title),
      field("stance", &R::stance),
      field("client_party", &R::client_party),
      field("opposing_party", &R::opposing_party),
      field("court_stage", &R::court_stage),
      field("strategy_note", &R::strategy_note),
      field("outline", &R::outline),
      field("content_markdown", &R::content_markdown),
      field("table_rows", &R::table_rows),
      field("lint", &R::lint),
      field("status", &R::status),
      field("model_id", &R::model_id),
      field("total_tokens", &R::total_tokens),
      field("version_no", &R::version_no),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
  });
  return s;
}

// file_path is a plain string, so a missing path is written as "", while a missing created_at is
// written as null. A reader has to test the two differently.
const RecordSpec<IgnoredFile>& RecordTraits<IgnoredFile>::spec() {
  using R = IgnoredFile;
  static const RecordSpec<R> s("IgnoredFile", {
      field("case_id", &R::case_id),
      field("file_hash", &R::file_hash),
      field("file_name", &R::file_name),
      field("file_path", &R::file_path),
      field("created_at", &R::created_at),
  });
  return s;
}

// A hash that was not computed appears as an empty string, since sha256 is not optional, whereas
// zip_source and the two cloud fields use null for absence.
const RecordSpec<ScannedImportFile>& RecordTraits<ScannedImportFile>::spec() {
  using R = ScannedImportFile;
  static const RecordSpec<R> s("ScannedImportFile", {
      field("path", &R::path),
      field("file_name", &R::file_name),
      field("ext", &R::ext),
      field("size_bytes", &R::size_bytes),
      field("sha256", &R::sha256),
      field("zip_source", &R::zip_source),
      field("cloud_status", &R::cloud_status),
      field("cloud_stub_path", &R::cloud_stub_path),
  });
  return s;
}

// Nesting goes three levels deep here: the page holds blocks, each block may hold a bbox, and each
// level is described by its own table. A key added to PageBlock or PendingVerification therefore
// shows up in this answer with no change to these lines.
const RecordSpec<DocumentPage>& RecordTraits<DocumentPage>::spec() {
  using R = DocumentPage;
  static const RecordSpec<R> s("DocumentPage", {
      field("case_id", &R::case_id),
      field("doc_id", &R::doc_id),
      field("doc_title", &R::doc_title),
      field("doc_type", &R::doc_type),
      field("page_id", &R::page_id),
      field("seq_page_num", &R::seq_page_num),
      field("total_doc_pages", &R::total_doc_pages),
      field("page_numbers_in_doc", &R::page_numbers_in_doc),
      field("printed_page_label", &R::printed_page_label),
      field("overprint_num", &R::overprint_num),
      field("image_rel_path", &R::image_rel_path),
      field("width", &R::width),
      field("height", &R::height),
      field("orientation", &R::orientation),
      field("reading_direction", &R::reading_direction),
      field("source_file_name", &R::source_file_name),
      field("source_file_rel_path", &R::source_file_rel_path),
      field("source_ext", &R::source_ext),
      field("blocks", &R::blocks),
      field("pending_verifications", &R::pending_verifications),
  });
  return s;
}

// The table copies what the caller filled in and computes nothing: total_finance_cents is not
// summed from transactions, and the counts inside case_summary are not compared with the lists.
// The caller has to gather them consistently.
const RecordSpec<CaseOverview>& RecordTraits<CaseOverview>::spec() {
  using R = CaseOverview;
  static const RecordSpec<R> s("CaseOverview", {
      field("case_summary", &R::case_summary),
      field("persons", &R::persons),
      field("stamps", &R::stamps),
      field("transactions", &R::transactions),
      field("total_finance_cents", &R::total_finance_cents),
      field("documents", &R::documents),
  });
  return s;
}

// total_hits is written independently of the length of hits, so the code that builds the result
// must set both.
const RecordSpec<SearchResult>& RecordTraits<SearchResult>::spec() {
  using R = SearchResult;
  static const RecordSpec<R> s("SearchResult", {
      field("case_id", &R::case_id),
      field("query", &R::query),
      field("effective_mode", &R::effective_mode),
      field("total_hits", &R::total_hits),
      field("hits", &R::hits),
  });
  return s;
}

// For a case that was never indexed, active_model is null but the numbers are still written, as 0
// unless the caller sets them. The null model is the sign to test, not a zero count.
const RecordSpec<EmbeddingStatus>& RecordTraits<EmbeddingStatus>::spec() {
  using R = EmbeddingStatus;
  static const RecordSpec<R> s("EmbeddingStatus", {
      field("case_id", &R::case_id),
      field("active_model", &R::active_model),
      field("dimensions", &R::dimensions),
      field("indexed_blocks", &R::indexed_blocks),
      field("total_blocks", &R::total_blocks),
  });
  return s;
}

// Used as an answer of its own and as the "status" member of MirrorSyncResult, so a change to
// these keys alters both.
const RecordSpec<CaseMirrorStatus>& RecordTraits<CaseMirrorStatus>::spec() {
  using R = CaseMirrorStatus;
  static const RecordSpec<R> s("CaseMirrorStatus", {
      field("case_id", &R::case_id),
      field("source_dir", &R::source_dir),
      field("source_online", &R::source_online),
      field("is_external_or_nas", &R::is_external_or_nas),
      field("local_mirror_dir", &R::local_mirror_dir),
      field("mirror_online", &R::mirror_online),
      field("mirror_synced_at", &R::mirror_synced_at),
      field("mirror_file_count", &R::mirror_file_count),
      field("mirror_total_bytes", &R::mirror_total_bytes),
      field("unsynced_local_files", &R::unsynced_local_files),
  });
  return s;
}

// "status" is an object here, not the short string it is in PendingVerification, CaseAnomaly and
// Deliverable. The source directory, mirror directory and sync time occur in both case_summary and
// status, so both should be read after the sync has finished, or one answer could contradict
// itself.
const RecordSpec<MirrorSyncResult>& RecordTraits<MirrorSyncResult>::spec() {
  using R = MirrorSyncResult;
  static const RecordSpec<R> s("MirrorSyncResult", {
      field("copied_files", &R::copied_files),
      field("unchanged_files", &R::unchanged_files),
      field("skipped_cloud_only", &R::skipped_cloud_only),
      field("pushed_to_source", &R::pushed_to_source),
      field("pulled_from_source", &R::pulled_from_source),
      field("conflict_renamed", &R::conflict_renamed),
      field("copied_bytes", &R::copied_bytes),
      field("case_summary", &R::case_summary),
      field("status", &R::status),
  });
  return s;
}

// cached, complete and model_used describe the page as a whole, while each item carries its own
// model_used. Both levels are written as given, and neither is derived from the other.
const RecordSpec<PageTranslations>& RecordTraits<PageTranslations>::spec() {
  using R = PageTranslations;
  static const RecordSpec<R> s("PageTranslations", {
      field("case_id", &R::case_id),
      field("page_id", &R::page_id),
      field("target_lang", &R::target_lang),
      field("cached", &R::cached),
      field("complete", &R::complete),
      field("model_used", &R::model_used),
      field("items", &R::items),
  });
  return s;
}

// This table works in the reading direction, so a key missing here is skipped as unknown when the
// command is called. Compared with Deliverable it leaves out model_id, total_tokens, version_no
// and the two timestamps, so a caller cannot set them through this argument.
const RecordSpec<SaveDeliverablePayload>& RecordTraits<SaveDeliverablePayload>::spec() {
  using R = SaveDeliverablePayload;
  // The quoted name is visible to callers, because refusals of a bad argument contain it; changing
  // it changes those messages.
  static const RecordSpec<R> s("SaveDeliverablePayload", {
      field("id", &R::id),
      field("case_id", &R::case_id),
      field("doc_kind", &R::doc_kind),
      field("title", &R::title),
      field("stance", &R::stance),
      field("client_party", &R::client_party),
      field("opposing_party", &R::opposing_party),
      field("court_stage", &R::court_stage),
      field("strategy_note", &R::strategy_note),
      field("outline", &R::outline),
      field("content_markdown", &R::content_markdown),
      field("table_rows", &R::table_rows),
      field("lint", &R::lint),
      field("status", &R::status),
  });
  return s;
}

}  // namespace km::args

namespace km::db {

// Goes through the same field table as every other answer, then gives up the declared order: the
// ordered object starts with id and name, the free value is written starting with anomaly_count,
// block_count and case_number. The declared order cannot be recovered from the result, so use
// to_json directly where it matters.
Json case_summary_to_value(const CaseSummary& r) { return to_free(to_json(r)); }

}  // namespace km::db
