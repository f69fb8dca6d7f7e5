// The case-database records the front end reads, and their JSON forms.
// Every command that answers with a case, document, page, party, review or
// deliverable record writes it through `to_json` here, so one record has
// exactly one shape wherever it appears (alone, in a list, or nested). Each
// record is described once by its field table (util/record), which writes it.
//
//   db::CaseSummary c = ...;
//   std::string body = dump_compact(db::to_json(c));  // {"id":"case_…","name":…}
//
// Writing rules, shared by every record: keys in the declared order below,
// every key always written, an absent optional as null, lists as arrays ([]
// when empty), numbers that are not finite as null, non-ASCII text unescaped.
// Free JSON values carried inside a record (a deliverable's outline, table rows
// and lint) keep their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/record/args.h"

namespace km::db {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// ---------------------------------------------------------------------------
// Case-level record.

// One case as the case list, the case editors and the overview show it: the
// stored fields of its `cases` row plus counts over its child tables.
struct CaseSummary {
  std::string id;
  std::string name;
  OptText case_number;
  std::string practice_area = "general";
  std::string trial_stage = "first_instance";
  std::string trial_stage_source = "auto";
  std::string client_side = "na";
  std::string client_party_role;
  OptText filing_profile;
  OptText source_dir;
  OptText filing_dir;
  OptText local_mirror_dir;
  OptText mirror_synced_at;
  std::string group_name;  // empty: the case is in no group
  std::string security_level;
  bool mcp_enabled = false;
  bool mcp_redact = false;
  std::int64_t redaction_enabled_count = 0;
  std::int64_t redaction_total_count = 0;
  // The last redaction scan covered every block the case has now and the
  // case has no redaction entry at all.
  bool redaction_clean_scanned = false;
  OptText created_at;
  std::int64_t doc_count = 0;
  std::int64_t page_count = 0;
  std::int64_t block_count = 0;
  std::int64_t pending_count = 0;
  std::int64_t low_confidence_pending_count = 0;
  std::int64_t stamp_count = 0;
  std::int64_t finance_count = 0;
  std::int64_t person_count = 0;
  std::int64_t event_count = 0;
  std::int64_t anomaly_count = 0;
};

// ---------------------------------------------------------------------------
// Document, page, search and timeline records.

// One document of a case's document list.
struct DocumentSummary {
  std::string doc_id;
  std::string doc_title;
  OptText doc_type;
  OptInt page_start;
  OptInt page_end;
  OptText markdown_rel_path;
  OptText file_name;      // null when the document has no raw file
  OptText file_rel_path;
  std::int64_t page_count = 0;
  std::int64_t pending_count = 0;
  std::int64_t low_confidence_pending_count = 0;
  std::string entity_scope_status = "auto";  // "auto", "approved" or "excluded"
  std::int64_t pending_entity_count = 0;
  std::vector<std::string> pending_entity_preview;
};

// A block's rectangle on the page image; fractions of the page when x2 and y2
// are both at most 1.05, pixels otherwise (the front end decides).
struct BoundingBox {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
};

// One text block of a page.
struct PageBlock {
  std::string block_id;
  std::int64_t block_index = 0;
  OptText section_key;
  std::string block_type;
  std::string content_text;
  std::string content_markdown;
  std::optional<BoundingBox> bbox;
  OptInt timestamp_start_ms;
  OptInt timestamp_end_ms;
};

// An item awaiting the lawyer's check, with its document, page and block.
struct PendingVerification {
  std::string id;
  std::string case_id;
  OptText doc_id;
  OptText doc_title;
  OptText page_id;
  OptInt seq_page_num;
  OptText printed_page_label;
  OptText overprint_num;
  OptText image_rel_path;
  OptText block_id;
  OptText section_key;
  std::string item_category;
  std::string prompt_message;
  std::string status;  // "pending", "confirmed" or "ignored"
  OptText lawyer_note;
  OptText verified_at;
  OptText block_excerpt;
};

// One hit of the evidence search.
struct SearchHit {
  std::string block_id;
  OptText doc_id;
  OptText doc_title;
  OptText doc_type;
  OptInt seq_page_num;
  OptText printed_page_label;
  OptText overprint_num;
  OptText image_rel_path;
  OptText section_key;
  std::string block_type;
  std::optional<double> bm25_score;
  std::optional<double> semantic_score;
  std::string match_source;
  std::optional<BoundingBox> bbox;
  std::string snippet;
};

// One event of the case's timeline.
struct TimelineEvent {
  std::string id;
  OptText event_date_raw;
  OptText event_date_sort;
  std::string date_precision;
  OptText event_time;
  OptText event_location;
  std::vector<std::string> involved_persons;
  std::string event_title;
  OptText event_summary;
  OptText event_type;
  OptText doc_id;
  OptText doc_title;
  OptInt seq_page_num;
  OptText printed_page_label;
  std::string block_id;
};

// The cached translation of one block into one language.
struct BlockTranslation {
  std::string block_id;
  std::string translated_markdown;
  OptText model_used;
  OptText updated_at;
};

// ---------------------------------------------------------------------------
// Party, evidence-review and deliverable records.

struct CasePerson {
  std::string id;
  std::string name;
  OptText id_card_or_code;
  OptText person_role;  // "excluded": removed by the lawyer
  OptText counterclaim_role;
  OptText appellate_role;
  OptText contact_info;
  OptText first_seen_doc_id;
  OptText first_seen_doc_title;
  bool is_our_client = false;
  bool role_locked = false;
};

struct CaseStamp {
  std::string stamp_id;
  std::string entity_name;
  OptText stamp_type;
  OptText color;
  OptText overlapping_text;
  bool is_cross_page = false;
  OptText doc_id;
  OptText doc_title;
  OptInt seq_page_num;
};

struct FinanceTransaction {
  std::string transaction_id;
  OptText trans_date;
  OptText trans_ref;
  OptText direction;
  OptText payer_name;
  OptText payer_account;
  OptText payee_name;
  OptText payee_account;
  std::int64_t amount_cents = 0;
  OptText currency;
  OptText summary;
  OptText doc_id;
  OptText doc_title;
  OptInt seq_page_num;
};

// One passage an anomaly cites; also the element of `evidence_refs_json`.
struct AnomalyRef {
  std::string doc_id;
  std::string doc_title;
  std::int64_t page_no = 0;  // the page's seq_page_num
  std::string quote;
  bool operator==(const AnomalyRef&) const = default;
};

struct CaseAnomaly {
  std::string id;
  std::string case_id;
  std::string anomaly_type;
  std::string severity;
  std::string title;
  std::string description;
  std::vector<AnomalyRef> evidence_refs;
  std::string detection_mode;
  std::string status;  // "open", "confirmed" or "dismissed"
  OptText lawyer_note;
  OptText created_at;
  OptText updated_at;
};

// One line of the case's redaction map.
struct RedactionEntry {
  std::string id;
  std::string case_id;
  std::string category;
  std::string original_text;
  std::vector<std::string> aliases;
  std::string token;
  bool enabled = false;
  std::string source;  // "auto" or "manual"
  std::int64_t hit_count = 0;
};

// A drafted court document. `outline`, `table_rows` and `lint` are free JSON
// values (null when the stored column is NULL or not valid JSON).
struct Deliverable {
  std::string id;
  std::string case_id;
  std::string doc_kind;
  std::string title;
  std::string stance = "plaintiff";
  OptText client_party;
  OptText opposing_party;
  std::string court_stage = "first_instance";
  OptText strategy_note;
  Json outline;
  std::string content_markdown;
  Json table_rows;
  Json lint;
  std::string status = "outline";
  OptText model_id;
  std::int64_t total_tokens = 0;
  std::int64_t version_no = 1;
  OptText created_at;
  OptText updated_at;
};

// A file of the project folder the lawyer chose never to import.
struct IgnoredFile {
  std::string case_id;
  std::string file_hash;
  std::string file_name;
  std::string file_path;  // empty when none was stored, never null
  OptText created_at;
};

// One file offered in the import review list.
struct ScannedImportFile {
  std::string path;       // ordinary form; an archive member's unpacked copy
  std::string file_name;  // "evidence" when the name is not text
  std::string ext;        // an import kind, lower case; "zip" for an online-only archive
  std::uint64_t size_bytes = 0;
  std::string sha256;     // 64 hex digits, a "meta_" fingerprint, or "" when not computed
  OptText zip_source;     // the archive member, else null
  OptText cloud_status;   // "local" or "cloud_only"
  OptText cloud_stub_path;  // the iCloud stub met, else null
};

// ---------------------------------------------------------------------------
// Records that only occur as whole command answers.

// One page of a document, as the reader shows it.
struct DocumentPage {
  std::string case_id;
  std::string doc_id;
  std::string doc_title;
  OptText doc_type;
  std::string page_id;
  std::int64_t seq_page_num = 0;
  std::int64_t total_doc_pages = 0;
  std::vector<std::int64_t> page_numbers_in_doc;  // ascending
  OptText printed_page_label;
  OptText overprint_num;
  std::string image_rel_path;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t orientation = 0;
  std::string reading_direction = "ltr";
  OptText source_file_name;
  OptText source_file_rel_path;
  OptText source_ext;
  std::vector<PageBlock> blocks;  // ascending block index
  std::vector<PendingVerification> pending_verifications;
};

struct CaseOverview {
  CaseSummary case_summary;
  std::vector<CasePerson> persons;  // without "excluded" ones
  std::vector<CaseStamp> stamps;
  std::vector<FinanceTransaction> transactions;
  std::int64_t total_finance_cents = 0;
  std::vector<DocumentSummary> documents;
};

struct SearchResult {
  std::string case_id;
  std::string query;
  std::string effective_mode;
  std::uint64_t total_hits = 0;
  std::vector<SearchHit> hits;  // rank order
};

struct EmbeddingStatus {
  std::string case_id;
  OptText active_model;  // null when the case was never indexed
  std::int64_t dimensions = 0;
  std::int64_t indexed_blocks = 0;
  std::int64_t total_blocks = 0;
};

struct CaseMirrorStatus {
  std::string case_id;
  OptText source_dir;
  bool source_online = false;
  bool is_external_or_nas = false;
  OptText local_mirror_dir;
  bool mirror_online = false;
  OptText mirror_synced_at;
  std::uint64_t mirror_file_count = 0;
  std::uint64_t mirror_total_bytes = 0;
  std::uint64_t unsynced_local_files = 0;
};

struct MirrorSyncResult {
  std::uint64_t copied_files = 0;
  std::uint64_t unchanged_files = 0;
  std::uint64_t skipped_cloud_only = 0;
  std::uint64_t pushed_to_source = 0;
  std::uint64_t pulled_from_source = 0;
  std::uint64_t conflict_renamed = 0;
  std::uint64_t copied_bytes = 0;
  CaseSummary case_summary;
  CaseMirrorStatus status;
};

struct PageTranslations {
  std::string case_id;
  std::string page_id;
  std::string target_lang;
  bool cached = false;
  bool complete = false;
  OptText model_used;
  std::vector<BlockTranslation> items;
};

// ---------------------------------------------------------------------------
// The record argument of the deliverable save command, read by the command
// layer's argument reader through its field table below (refusals say
// "struct SaveDeliverablePayload"); it recognises exactly these keys, skips
// any other, and requires `case_id`, `doc_kind` and `title`. Absent values
// take the store's defaults.
struct SaveDeliverablePayload {
  std::optional<std::string> id;  // blank: a new deliverable
  std::string case_id;
  std::string doc_kind;
  std::string title;                          // stored trimmed
  std::optional<std::string> stance;          // "plaintiff"
  std::optional<std::string> client_party;    // NULL
  std::optional<std::string> opposing_party;
  std::optional<std::string> court_stage;     // "first_instance"
  std::optional<std::string> strategy_note;
  std::optional<Json> outline;                // absent or null: none; kept on update
  std::optional<std::string> content_markdown;  // ""
  std::optional<Json> table_rows;             // kept on update when absent
  std::optional<Json> lint;                   // "[]"
  std::optional<std::string> status;          // "draft"
};

// ---------------------------------------------------------------------------
// JSON forms.

// Returns the record as an ordered JSON object (keys in the declared order
// above), written by its field table; never fails. Nest it, or write it with
// `dump_compact`.
template <args::DescribedRecord R>
OrderedJson to_json(const R& r) {
  return args::write_record(r);
}

// Returns a JSON array of the records' objects, in the given order.
template <typename T>
OrderedJson to_json_array(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// Returns the case as a free JSON value (keys in ascending byte order when
// written), for answers assembled as free values such as a folder move.
Json case_summary_to_value(const CaseSummary& r);

}  // namespace km::db

// The field tables (records.cpp).
template <>
struct km::args::RecordTraits<km::db::CaseSummary> {
  static const RecordSpec<km::db::CaseSummary>& spec();
};
template <>
struct km::args::RecordTraits<km::db::DocumentSummary> {
  static const RecordSpec<km::db::DocumentSummary>& spec();
};
template <>
struct km::args::RecordTraits<km::db::BoundingBox> {
  static const RecordSpec<km::db::BoundingBox>& spec();
};
template <>
struct km::args::RecordTraits<km::db::PageBlock> {
  static const RecordSpec<km::db::PageBlock>& spec();
};
template <>
struct km::args::RecordTraits<km::db::PendingVerification> {
  static const RecordSpec<km::db::PendingVerification>& spec();
};
template <>
struct km::args::RecordTraits<km::db::SearchHit> {
  static const RecordSpec<km::db::SearchHit>& spec();
};
template <>
struct km::args::RecordTraits<km::db::TimelineEvent> {
  static const RecordSpec<km::db::TimelineEvent>& spec();
};
template <>
struct km::args::RecordTraits<km::db::BlockTranslation> {
  static const RecordSpec<km::db::BlockTranslation>& spec();
};
template <>
struct km::args::RecordTraits<km::db::CasePerson> {
  static const RecordSpec<km::db::CasePerson>& spec();
};
template <>
struct km::args::RecordTraits<km::db::CaseStamp> {
  static const RecordSpec<km::db::CaseStamp>& spec();
};
template <>
struct km::args::RecordTraits<km::db::FinanceTransaction> {
  static const RecordSpec<km::db::FinanceTransaction>& spec();
};
template <>
struct km::args::RecordTraits<km::db::AnomalyRef> {
  static const RecordSpec<km::db::AnomalyRef>& spec();
};
template <>
struct km::args::RecordTraits<km::db::CaseAnomaly> {
  static const RecordSpec<km::db::CaseAnomaly>& spec();
};
template <>
struct km::args::RecordTraits<km::db::RedactionEntry> {
  static const RecordSpec<km::db::RedactionEntry>& spec();
};
template <>
struct km::args::RecordTraits<km::db::Deliverable> {
  static const RecordSpec<km::db::Deliverable>& spec();
};
template <>
struct km::args::RecordTraits<km::db::IgnoredFile> {
  static const RecordSpec<km::db::IgnoredFile>& spec();
};
template <>
struct km::args::RecordTraits<km::db::ScannedImportFile> {
  static const RecordSpec<km::db::ScannedImportFile>& spec();
};
template <>
struct km::args::RecordTraits<km::db::DocumentPage> {
  static const RecordSpec<km::db::DocumentPage>& spec();
};
template <>
struct km::args::RecordTraits<km::db::CaseOverview> {
  static const RecordSpec<km::db::CaseOverview>& spec();
};
template <>
struct km::args::RecordTraits<km::db::SearchResult> {
  static const RecordSpec<km::db::SearchResult>& spec();
};
template <>
struct km::args::RecordTraits<km::db::EmbeddingStatus> {
  static const RecordSpec<km::db::EmbeddingStatus>& spec();
};
template <>
struct km::args::RecordTraits<km::db::CaseMirrorStatus> {
  static const RecordSpec<km::db::CaseMirrorStatus>& spec();
};
template <>
struct km::args::RecordTraits<km::db::MirrorSyncResult> {
  static const RecordSpec<km::db::MirrorSyncResult>& spec();
};
template <>
struct km::args::RecordTraits<km::db::PageTranslations> {
  static const RecordSpec<km::db::PageTranslations>& spec();
};
template <>
struct km::args::RecordTraits<km::db::SaveDeliverablePayload> {
  static const RecordSpec<km::db::SaveDeliverablePayload>& spec();
};
