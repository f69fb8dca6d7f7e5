// JSON forms of the case-database records: one writer per record, each
// building its object key by key in the declared order.
#include "db/core/records.h"

#include <cmath>

namespace km::db {

namespace {

OrderedJson opt(const OptText& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson opt(const OptInt& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// A number that is not finite has no JSON form; it is written as null.
OrderedJson num(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }
OrderedJson num(const std::optional<double>& v) { return v ? num(*v) : OrderedJson(nullptr); }

OrderedJson box(const std::optional<BoundingBox>& b) {
  return b ? to_json(*b) : OrderedJson(nullptr);
}

OrderedJson strings(const std::vector<std::string>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Free values keep their keys in ascending byte order inside the record.
OrderedJson free_value(const Json& v) { return to_ordered(v); }

}  // namespace

OrderedJson to_json(const CaseSummary& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["case_number"] = opt(r.case_number);
  o["practice_area"] = r.practice_area;
  o["trial_stage"] = r.trial_stage;
  o["trial_stage_source"] = r.trial_stage_source;
  o["client_side"] = r.client_side;
  o["client_party_role"] = r.client_party_role;
  o["filing_profile"] = opt(r.filing_profile);
  o["source_dir"] = opt(r.source_dir);
  o["filing_dir"] = opt(r.filing_dir);
  o["local_mirror_dir"] = opt(r.local_mirror_dir);
  o["mirror_synced_at"] = opt(r.mirror_synced_at);
  o["group_name"] = r.group_name;
  o["security_level"] = r.security_level;
  o["mcp_enabled"] = r.mcp_enabled;
  o["mcp_redact"] = r.mcp_redact;
  o["redaction_enabled_count"] = r.redaction_enabled_count;
  o["redaction_total_count"] = r.redaction_total_count;
  o["redaction_clean_scanned"] = r.redaction_clean_scanned;
  o["created_at"] = opt(r.created_at);
  o["doc_count"] = r.doc_count;
  o["page_count"] = r.page_count;
  o["block_count"] = r.block_count;
  o["pending_count"] = r.pending_count;
  o["low_confidence_pending_count"] = r.low_confidence_pending_count;
  o["stamp_count"] = r.stamp_count;
  o["finance_count"] = r.finance_count;
  o["person_count"] = r.person_count;
  o["event_count"] = r.event_count;
  o["anomaly_count"] = r.anomaly_count;
  return o;
}

OrderedJson to_json(const DocumentSummary& r) {
  OrderedJson o = OrderedJson::object();
  o["doc_id"] = r.doc_id;
  o["doc_title"] = r.doc_title;
  o["doc_type"] = opt(r.doc_type);
  o["page_start"] = opt(r.page_start);
  o["page_end"] = opt(r.page_end);
  o["markdown_rel_path"] = opt(r.markdown_rel_path);
  o["file_name"] = opt(r.file_name);
  o["file_rel_path"] = opt(r.file_rel_path);
  o["page_count"] = r.page_count;
  o["pending_count"] = r.pending_count;
  o["low_confidence_pending_count"] = r.low_confidence_pending_count;
  o["entity_scope_status"] = r.entity_scope_status;
  o["pending_entity_count"] = r.pending_entity_count;
  o["pending_entity_preview"] = strings(r.pending_entity_preview);
  return o;
}

OrderedJson to_json(const BoundingBox& r) {
  OrderedJson o = OrderedJson::object();
  o["x1"] = num(r.x1);
  o["y1"] = num(r.y1);
  o["x2"] = num(r.x2);
  o["y2"] = num(r.y2);
  return o;
}

OrderedJson to_json(const PageBlock& r) {
  OrderedJson o = OrderedJson::object();
  o["block_id"] = r.block_id;
  o["block_index"] = r.block_index;
  o["section_key"] = opt(r.section_key);
  o["block_type"] = r.block_type;
  o["content_text"] = r.content_text;
  o["content_markdown"] = r.content_markdown;
  o["bbox"] = box(r.bbox);
  o["timestamp_start_ms"] = opt(r.timestamp_start_ms);
  o["timestamp_end_ms"] = opt(r.timestamp_end_ms);
  return o;
}

OrderedJson to_json(const PendingVerification& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["case_id"] = r.case_id;
  o["doc_id"] = opt(r.doc_id);
  o["doc_title"] = opt(r.doc_title);
  o["page_id"] = opt(r.page_id);
  o["seq_page_num"] = opt(r.seq_page_num);
  o["printed_page_label"] = opt(r.printed_page_label);
  o["overprint_num"] = opt(r.overprint_num);
  o["image_rel_path"] = opt(r.image_rel_path);
  o["block_id"] = opt(r.block_id);
  o["section_key"] = opt(r.section_key);
  o["item_category"] = r.item_category;
  o["prompt_message"] = r.prompt_message;
  o["status"] = r.status;
  o["lawyer_note"] = opt(r.lawyer_note);
  o["verified_at"] = opt(r.verified_at);
  o["block_excerpt"] = opt(r.block_excerpt);
  return o;
}

OrderedJson to_json(const SearchHit& r) {
  OrderedJson o = OrderedJson::object();
  o["block_id"] = r.block_id;
  o["doc_id"] = opt(r.doc_id);
  o["doc_title"] = opt(r.doc_title);
  o["doc_type"] = opt(r.doc_type);
  o["seq_page_num"] = opt(r.seq_page_num);
  o["printed_page_label"] = opt(r.printed_page_label);
  o["overprint_num"] = opt(r.overprint_num);
  o["image_rel_path"] = opt(r.image_rel_path);
  o["section_key"] = opt(r.section_key);
  o["block_type"] = r.block_type;
  o["bm25_score"] = num(r.bm25_score);
  o["semantic_score"] = num(r.semantic_score);
  o["match_source"] = r.match_source;
  o["bbox"] = box(r.bbox);
  o["snippet"] = r.snippet;
  return o;
}

OrderedJson to_json(const TimelineEvent& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["event_date_raw"] = opt(r.event_date_raw);
  o["event_date_sort"] = opt(r.event_date_sort);
  o["date_precision"] = r.date_precision;
  o["event_time"] = opt(r.event_time);
  o["event_location"] = opt(r.event_location);
  o["involved_persons"] = strings(r.involved_persons);
  o["event_title"] = r.event_title;
  o["event_summary"] = opt(r.event_summary);
  o["event_type"] = opt(r.event_type);
  o["doc_id"] = opt(r.doc_id);
  o["doc_title"] = opt(r.doc_title);
  o["seq_page_num"] = opt(r.seq_page_num);
  o["printed_page_label"] = opt(r.printed_page_label);
  o["block_id"] = r.block_id;
  return o;
}

OrderedJson to_json(const BlockTranslation& r) {
  OrderedJson o = OrderedJson::object();
  o["block_id"] = r.block_id;
  o["translated_markdown"] = r.translated_markdown;
  o["model_used"] = opt(r.model_used);
  o["updated_at"] = opt(r.updated_at);
  return o;
}

OrderedJson to_json(const CasePerson& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["id_card_or_code"] = opt(r.id_card_or_code);
  o["person_role"] = opt(r.person_role);
  o["counterclaim_role"] = opt(r.counterclaim_role);
  o["appellate_role"] = opt(r.appellate_role);
  o["contact_info"] = opt(r.contact_info);
  o["first_seen_doc_id"] = opt(r.first_seen_doc_id);
  o["first_seen_doc_title"] = opt(r.first_seen_doc_title);
  o["is_our_client"] = r.is_our_client;
  o["role_locked"] = r.role_locked;
  return o;
}

OrderedJson to_json(const CaseStamp& r) {
  OrderedJson o = OrderedJson::object();
  o["stamp_id"] = r.stamp_id;
  o["entity_name"] = r.entity_name;
  o["stamp_type"] = opt(r.stamp_type);
  o["color"] = opt(r.color);
  o["overlapping_text"] = opt(r.overlapping_text);
  o["is_cross_page"] = r.is_cross_page;
  o["doc_id"] = opt(r.doc_id);
  o["doc_title"] = opt(r.doc_title);
  o["seq_page_num"] = opt(r.seq_page_num);
  return o;
}

OrderedJson to_json(const FinanceTransaction& r) {
  OrderedJson o = OrderedJson::object();
  o["transaction_id"] = r.transaction_id;
  o["trans_date"] = opt(r.trans_date);
  o["trans_ref"] = opt(r.trans_ref);
  o["direction"] = opt(r.direction);
  o["payer_name"] = opt(r.payer_name);
  o["payer_account"] = opt(r.payer_account);
  o["payee_name"] = opt(r.payee_name);
  o["payee_account"] = opt(r.payee_account);
  o["amount_cents"] = r.amount_cents;
  o["currency"] = opt(r.currency);
  o["summary"] = opt(r.summary);
  o["doc_id"] = opt(r.doc_id);
  o["doc_title"] = opt(r.doc_title);
  o["seq_page_num"] = opt(r.seq_page_num);
  return o;
}

OrderedJson to_json(const AnomalyRef& r) {
  OrderedJson o = OrderedJson::object();
  o["doc_id"] = r.doc_id;
  o["doc_title"] = r.doc_title;
  o["page_no"] = r.page_no;
  o["quote"] = r.quote;
  return o;
}

OrderedJson to_json(const CaseAnomaly& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["case_id"] = r.case_id;
  o["anomaly_type"] = r.anomaly_type;
  o["severity"] = r.severity;
  o["title"] = r.title;
  o["description"] = r.description;
  o["evidence_refs"] = to_json_array(r.evidence_refs);
  o["detection_mode"] = r.detection_mode;
  o["status"] = r.status;
  o["lawyer_note"] = opt(r.lawyer_note);
  o["created_at"] = opt(r.created_at);
  o["updated_at"] = opt(r.updated_at);
  return o;
}

OrderedJson to_json(const RedactionEntry& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["case_id"] = r.case_id;
  o["category"] = r.category;
  o["original_text"] = r.original_text;
  o["aliases"] = strings(r.aliases);
  o["token"] = r.token;
  o["enabled"] = r.enabled;
  o["source"] = r.source;
  o["hit_count"] = r.hit_count;
  return o;
}

OrderedJson to_json(const Deliverable& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["case_id"] = r.case_id;
  o["doc_kind"] = r.doc_kind;
  o["title"] = r.title;
  o["stance"] = r.stance;
  o["client_party"] = opt(r.client_party);
  o["opposing_party"] = opt(r.opposing_party);
  o["court_stage"] = r.court_stage;
  o["strategy_note"] = opt(r.strategy_note);
  o["outline"] = free_value(r.outline);
  o["content_markdown"] = r.content_markdown;
  o["table_rows"] = free_value(r.table_rows);
  o["lint"] = free_value(r.lint);
  o["status"] = r.status;
  o["model_id"] = opt(r.model_id);
  o["total_tokens"] = r.total_tokens;
  o["version_no"] = r.version_no;
  o["created_at"] = opt(r.created_at);
  o["updated_at"] = opt(r.updated_at);
  return o;
}

OrderedJson to_json(const IgnoredFile& r) {
  OrderedJson o = OrderedJson::object();
  o["case_id"] = r.case_id;
  o["file_hash"] = r.file_hash;
  o["file_name"] = r.file_name;
  o["file_path"] = r.file_path;
  o["created_at"] = opt(r.created_at);
  return o;
}

OrderedJson to_json(const DocumentPage& r) {
  OrderedJson o = OrderedJson::object();
  o["case_id"] = r.case_id;
  o["doc_id"] = r.doc_id;
  o["doc_title"] = r.doc_title;
  o["doc_type"] = opt(r.doc_type);
  o["page_id"] = r.page_id;
  o["seq_page_num"] = r.seq_page_num;
  o["total_doc_pages"] = r.total_doc_pages;
  OrderedJson numbers = OrderedJson::array();
  for (std::int64_t n : r.page_numbers_in_doc) numbers.push_back(n);
  o["page_numbers_in_doc"] = std::move(numbers);
  o["printed_page_label"] = opt(r.printed_page_label);
  o["overprint_num"] = opt(r.overprint_num);
  o["image_rel_path"] = r.image_rel_path;
  o["width"] = r.width;
  o["height"] = r.height;
  o["orientation"] = r.orientation;
  o["reading_direction"] = r.reading_direction;
  o["source_file_name"] = opt(r.source_file_name);
  o["source_file_rel_path"] = opt(r.source_file_rel_path);
  o["source_ext"] = opt(r.source_ext);
  o["blocks"] = to_json_array(r.blocks);
  o["pending_verifications"] = to_json_array(r.pending_verifications);
  return o;
}

OrderedJson to_json(const CaseOverview& r) {
  OrderedJson o = OrderedJson::object();
  o["case_summary"] = to_json(r.case_summary);
  o["persons"] = to_json_array(r.persons);
  o["stamps"] = to_json_array(r.stamps);
  o["transactions"] = to_json_array(r.transactions);
  o["total_finance_cents"] = r.total_finance_cents;
  o["documents"] = to_json_array(r.documents);
  return o;
}

OrderedJson to_json(const SearchResult& r) {
  OrderedJson o = OrderedJson::object();
  o["case_id"] = r.case_id;
  o["query"] = r.query;
  o["effective_mode"] = r.effective_mode;
  o["total_hits"] = r.total_hits;
  o["hits"] = to_json_array(r.hits);
  return o;
}

OrderedJson to_json(const EmbeddingStatus& r) {
  OrderedJson o = OrderedJson::object();
  o["case_id"] = r.case_id;
  o["active_model"] = opt(r.active_model);
  o["dimensions"] = r.dimensions;
  o["indexed_blocks"] = r.indexed_blocks;
  o["total_blocks"] = r.total_blocks;
  return o;
}

OrderedJson to_json(const CaseMirrorStatus& r) {
  OrderedJson o = OrderedJson::object();
  o["case_id"] = r.case_id;
  o["source_dir"] = opt(r.source_dir);
  o["source_online"] = r.source_online;
  o["is_external_or_nas"] = r.is_external_or_nas;
  o["local_mirror_dir"] = opt(r.local_mirror_dir);
  o["mirror_online"] = r.mirror_online;
  o["mirror_synced_at"] = opt(r.mirror_synced_at);
  o["mirror_file_count"] = r.mirror_file_count;
  o["mirror_total_bytes"] = r.mirror_total_bytes;
  o["unsynced_local_files"] = r.unsynced_local_files;
  return o;
}

OrderedJson to_json(const MirrorSyncResult& r) {
  OrderedJson o = OrderedJson::object();
  o["copied_files"] = r.copied_files;
  o["unchanged_files"] = r.unchanged_files;
  o["skipped_cloud_only"] = r.skipped_cloud_only;
  o["pushed_to_source"] = r.pushed_to_source;
  o["pulled_from_source"] = r.pulled_from_source;
  o["conflict_renamed"] = r.conflict_renamed;
  o["copied_bytes"] = r.copied_bytes;
  o["case_summary"] = to_json(r.case_summary);
  o["status"] = to_json(r.status);
  return o;
}

OrderedJson to_json(const PageTranslations& r) {
  OrderedJson o = OrderedJson::object();
  o["case_id"] = r.case_id;
  o["page_id"] = r.page_id;
  o["target_lang"] = r.target_lang;
  o["cached"] = r.cached;
  o["complete"] = r.complete;
  o["model_used"] = opt(r.model_used);
  o["items"] = to_json_array(r.items);
  return o;
}

void serialize_case_summary(std::string& out, const CaseSummary& r) {
  out += dump_compact(to_json(r));
}

Json case_summary_to_value(const CaseSummary& r) { return to_free(to_json(r)); }

}  // namespace km::db
