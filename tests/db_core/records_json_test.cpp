// Golden JSON of every case-database record: exact key order, null and []
// forms, non-finite numbers as null, free values with sorted keys, and the
// answer bodies for single records and lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/core/records.h"
#include "db/core/records_bodies.h"

namespace km::db {
namespace {

// Gives the compact text of an ordered value. The goldens compare this text byte for byte, so a
// key that moves, a changed default or a different escape fails even when the data itself is
// equal.
std::string text_of(const OrderedJson& v) { return dump_compact(v); }

// Sets seven fields and leaves the others at their struct defaults, so the goldens built on it pin
// those defaults too. The quotes inside the name put string escaping into each text that embeds
// this case.
CaseSummary sample_case() {
  CaseSummary c;
  c.id = "case_0123456789ab";
  c.name = "张三诉李四 \"借款\"";
  c.security_level = "byok";
  c.created_at = "2024-05-01 10:00:00";
  c.doc_count = 2;
  c.page_count = 7;
  c.block_count = 40;
  return c;
}

// Must stay in step with sample_case() and the defaults of CaseSummary: the overview, mirror and
// body tests below splice this same text into larger answers. The literals are raw, so \" here is
// a real backslash and quote in the expected output. Adjacent pieces are joined with nothing
// between them, so each one carries its own trailing comma.
constexpr const char* kSampleCaseJson =
    R"({"id":"case_0123456789ab","name":"张三诉李四 \"借款\"","case_number":null,)"
    R"("practice_area":"general","trial_stage":"first_instance","trial_stage_source":"auto",)"
    R"("client_side":"na","client_party_role":"","filing_profile":null,"source_dir":null,)"
    R"("filing_dir":null,"local_mirror_dir":null,"mirror_synced_at":null,"group_name":"",)"
    R"("security_level":"byok","mcp_enabled":false,"mcp_redact":false,)"
    R"("redaction_enabled_count":0,"redaction_total_count":0,"redaction_clean_scanned":false,)"
    R"("created_at":"2024-05-01 10:00:00","doc_count":2,"page_count":7,"block_count":40,)"
    R"("pending_count":0,"low_confidence_pending_count":0,"stamp_count":0,"finance_count":0,)"
    R"("person_count":0,"event_count":0,"anomaly_count":0})";

// An unset field has two forms here: case_number, filing_profile and the folder paths are null,
// while group_name and client_party_role are empty text. A reader of the JSON can tell them apart,
// so changing a field from one form to the other breaks this text.
TEST(CaseSummaryJson, WritesEveryKeyInDeclaredOrderWithNulls) {
  EXPECT_EQ(text_of(to_json(sample_case())), kSampleCaseJson);
}

TEST(CaseSummaryJson, FilledFieldsAndNegativeIntegers) {
  CaseSummary c = sample_case();
  c.case_number = "(2024)京0105民初123号";
  // The C++ literal holds single backslashes. JSON escapes each one, which is why the raw literal
  // expected below shows them doubled.
  c.source_dir = "D:\\案件\\张三";
  c.mcp_enabled = true;
  // A negative count must come out as -1. Writing the field through an unsigned type would turn it
  // into a huge positive number.
  c.redaction_total_count = -1;
  const OrderedJson j = to_json(c);
  EXPECT_EQ(text_of(j["case_number"]), R"("(2024)京0105民初123号")");
  EXPECT_EQ(text_of(j["source_dir"]), R"("D:\\案件\\张三")");
  EXPECT_EQ(text_of(j["mcp_enabled"]), "true");
  EXPECT_EQ(text_of(j["redaction_total_count"]), "-1");
}

// The free-value form orders its keys by name instead of by declaration, so anomaly_count comes
// first where the record form starts with id.
TEST(CaseSummaryJson, ValueFormSortsKeys) {
  const Json v = case_summary_to_value(sample_case());
  const std::string text = dump_compact(v);
  // Sixty bytes reach into the fourth key and stop after "clie". That is enough to show the sorted
  // order and the missing spaces without a second full golden.
  EXPECT_EQ(text.substr(0, 60),
            R"({"anomaly_count":0,"block_count":40,"case_number":null,"clie)");
  // Same keys and values as the record form.
  EXPECT_EQ(v, to_free(to_json(sample_case())));
  // A field added to CaseSummary changes this count as well as kSampleCaseJson, so both need the
  // same edit.
  EXPECT_EQ(v.size(), 31u);
}

TEST(Escapes, ControlCharactersEscapedChineseKept) {
  BlockTranslation t;
  t.block_id = "b\\1";
  t.translated_markdown = "行一\n\t\x01\"引\"";
  EXPECT_EQ(text_of(to_json(t)),
            R"({"block_id":"b\\1","translated_markdown":"行一\n\t\u0001\"引\"",)"
            R"("model_used":null,"updated_at":null})");
}

// page_end stays null although page_start is 1 and page_count is 3: the writer copies the fields
// and does not work out the last page as 1 + 3 - 1.
TEST(DocumentSummaryJson, Golden) {
  DocumentSummary d;
  d.doc_id = "doc_1";
  d.doc_title = "起诉状";
  d.page_start = 1;
  d.page_count = 3;
  EXPECT_EQ(text_of(to_json(d)),
            R"({"doc_id":"doc_1","doc_title":"起诉状","doc_type":null,"page_start":1,)"
            R"("page_end":null,"markdown_rel_path":null,"file_name":null,"file_rel_path":null,)"
            R"("page_count":3,"pending_count":0,"low_confidence_pending_count":0,)"
            R"("entity_scope_status":"auto","pending_entity_count":0,"pending_entity_preview":[]})");
  // The names are written in the order given, and the list that was [] above now holds plain
  // strings.
  d.pending_entity_preview = {"甲公司", "乙"};
  EXPECT_EQ(text_of(to_json(d)["pending_entity_preview"]), R"(["甲公司","乙"])");
}

// A block without a position has a null bbox as a whole, not a box made of four nulls.
TEST(PageBlockJson, NullBoxAndTimestampsThenFilled) {
  PageBlock b;
  b.block_id = "blk_1";
  b.block_index = 1;
  b.block_type = "paragraph";
  b.content_text = "正文";
  b.content_markdown = "正文";
  EXPECT_EQ(text_of(to_json(b)),
            R"({"block_id":"blk_1","block_index":1,"section_key":null,"block_type":"paragraph",)"
            R"("content_text":"正文","content_markdown":"正文","bbox":null,)"
            R"("timestamp_start_ms":null,"timestamp_end_ms":null})");
  // The coordinates are doubles, so a whole number keeps its fraction and 1.0 is written as 1.0,
  // not 1.
  b.bbox = BoundingBox{0.1, 0.25, 1.0, 1200.5};
  // Zero is a real start time. A writer that tested the value instead of its presence would give
  // null here, and a block at the very start of a recording would lose its timestamp.
  b.timestamp_start_ms = 0;
  b.timestamp_end_ms = 1500;
  const OrderedJson j = to_json(b);
  EXPECT_EQ(text_of(j["bbox"]), R"({"x1":0.1,"y1":0.25,"x2":1.0,"y2":1200.5})");
  EXPECT_EQ(text_of(j["timestamp_start_ms"]), "0");
  EXPECT_EQ(text_of(j["timestamp_end_ms"]), "1500");
}

// JSON has no spelling for NaN or infinity, so each such number is replaced by null on its own
// while its neighbours keep their values.
TEST(SearchHitJson, NonFiniteNumbersAreNull) {
  SearchHit h;
  h.block_id = "blk_9";
  h.block_type = "paragraph";
  h.bm25_score = std::numeric_limits<double>::quiet_NaN();
  h.semantic_score = 0.8125;
  h.match_source = "fts";
  // Only x1 is infinite, so the box survives with x1 null. The integers 1 and 2 become doubles and
  // are written as 1.0 and 2.0.
  h.bbox = BoundingBox{std::numeric_limits<double>::infinity(), 1, 2, -0.5};
  h.snippet = "…借款…";
  EXPECT_EQ(text_of(to_json(h)),
            R"({"block_id":"blk_9","doc_id":null,"doc_title":null,"doc_type":null,)"
            R"("seq_page_num":null,"printed_page_label":null,"overprint_num":null,)"
            R"("image_rel_path":null,"section_key":null,"block_type":"paragraph",)"
            R"("bm25_score":null,"semantic_score":0.8125,"match_source":"fts",)"
            R"("bbox":{"x1":null,"y1":1.0,"x2":2.0,"y2":-0.5},"snippet":"…借款…"})");
  // An absent score and a non-finite one both end as null, so a reader of the JSON cannot tell
  // which it was.
  h.bm25_score.reset();
  h.semantic_score = -std::numeric_limits<double>::infinity();
  const OrderedJson j = to_json(h);
  EXPECT_TRUE(j["bm25_score"].is_null());
  EXPECT_TRUE(j["semantic_score"].is_null());
}

// An event with nobody involved has [] and not null, so a client can loop over involved_persons
// without a check. The unset single values beside it are null.
TEST(TimelineEventJson, EmptyPersonsIsEmptyArray) {
  TimelineEvent e;
  e.id = "evt_1";
  e.date_precision = "day";
  e.event_title = "签订合同";
  e.block_id = "blk_2";
  EXPECT_EQ(text_of(to_json(e)),
            R"({"id":"evt_1","event_date_raw":null,"event_date_sort":null,"date_precision":"day",)"
            R"("event_time":null,"event_location":null,"involved_persons":[],)"
            R"("event_title":"签订合同","event_summary":null,"event_type":null,"doc_id":null,)"
            R"("doc_title":null,"seq_page_num":null,"printed_page_label":null,"block_id":"blk_2"})");
}

// The page number is written although doc_id and page_id are null; no field is held back because a
// related one is missing.
TEST(PendingVerificationJson, Golden) {
  PendingVerification p;
  p.id = "pv_1";
  p.case_id = "case_1";
  p.seq_page_num = 4;
  p.item_category = "low_confidence";
  p.prompt_message = "请核对";
  p.status = "pending";
  EXPECT_EQ(text_of(to_json(p)),
            R"({"id":"pv_1","case_id":"case_1","doc_id":null,"doc_title":null,"page_id":null,)"
            R"("seq_page_num":4,"printed_page_label":null,"overprint_num":null,)"
            R"("image_rel_path":null,"block_id":null,"section_key":null,)"
            R"("item_category":"low_confidence","prompt_message":"请核对","status":"pending",)"
            R"("lawyer_note":null,"verified_at":null,"block_excerpt":null})");
}

TEST(PartyRecordsJson, PersonStampTransaction) {
  CasePerson p;
  p.id = "per_1";
  p.name = "甲公司";
  p.person_role = "plaintiff";
  p.is_our_client = true;
  EXPECT_EQ(text_of(to_json(p)),
            R"({"id":"per_1","name":"甲公司","id_card_or_code":null,"person_role":"plaintiff",)"
            R"("counterclaim_role":null,"appellate_role":null,"contact_info":null,)"
            R"("first_seen_doc_id":null,"first_seen_doc_title":null,"is_our_client":true,)"
            R"("role_locked":false})");

  CaseStamp s;
  s.stamp_id = "stp_1";
  s.entity_name = "甲公司合同专用章";
  s.is_cross_page = true;
  s.seq_page_num = 2;
  EXPECT_EQ(text_of(to_json(s)),
            R"({"stamp_id":"stp_1","entity_name":"甲公司合同专用章","stamp_type":null,)"
            R"("color":null,"overlapping_text":null,"is_cross_page":true,"doc_id":null,)"
            R"("doc_title":null,"seq_page_num":2})");

  FinanceTransaction t;
  t.transaction_id = "fin_1";
  // The amount is a signed integer count of cents: -123456 stands for -1,234.56 and is written
  // without a decimal point, so no rounding can enter.
  t.amount_cents = -123456;
  t.currency = "CNY";
  EXPECT_EQ(text_of(to_json(t)),
            R"({"transaction_id":"fin_1","trans_date":null,"trans_ref":null,"direction":null,)"
            R"("payer_name":null,"payer_account":null,"payee_name":null,"payee_account":null,)"
            R"("amount_cents":-123456,"currency":"CNY","summary":null,"doc_id":null,)"
            R"("doc_title":null,"seq_page_num":null})");
}

TEST(CaseAnomalyJson, RefsNestedInOrder) {
  CaseAnomaly a;
  a.id = "ano_1";
  a.case_id = "case_1";
  a.anomaly_type = "amount_mismatch";
  a.severity = "high";
  a.title = "金额不一致";
  a.description = "借条与转账记录不符";
  a.detection_mode = "rules";
  a.status = "open";
  // The list is checked while still empty, before the references are filled in, because the full
  // golden below covers just the filled form.
  EXPECT_EQ(text_of(to_json(a)["evidence_refs"]), "[]");
  // The references are filled by position: doc_id, doc_title, page_no, quote. Reordering those
  // members in the struct would put values under the wrong keys here. The quote "50,000.00" is
  // text and keeps its comma.
  a.evidence_refs = {{"doc_1", "借条", 1, "借款十万元"}, {"doc_2", "流水", 3, "50,000.00"}};
  EXPECT_EQ(text_of(to_json(a)),
            R"({"id":"ano_1","case_id":"case_1","anomaly_type":"amount_mismatch","severity":"high",)"
            R"("title":"金额不一致","description":"借条与转账记录不符","evidence_refs":[)"
            R"({"doc_id":"doc_1","doc_title":"借条","page_no":1,"quote":"借款十万元"},)"
            R"({"doc_id":"doc_2","doc_title":"流水","page_no":3,"quote":"50,000.00"}],)"
            R"("detection_mode":"rules","status":"open","lawyer_note":null,"created_at":null,)"
            R"("updated_at":null})");
}

// An entry starts disabled with no aliases. The first golden pins both defaults before they are
// changed.
TEST(RedactionEntryJson, DisabledAndAliases) {
  RedactionEntry r;
  r.id = "red_1";
  r.case_id = "case_1";
  r.category = "person";
  r.original_text = "张三";
  r.token = "P_2ABC";
  r.source = "manual";
  r.hit_count = 5;
  EXPECT_EQ(text_of(to_json(r)),
            R"({"id":"red_1","case_id":"case_1","category":"person","original_text":"张三",)"
            R"("aliases":[],"token":"P_2ABC","enabled":false,"source":"manual","hit_count":5})");
  // The alias differs from the original text by one inner space, and that space has to survive,
  // since it is what makes this a separate spelling.
  r.aliases = {"张 三"};
  r.enabled = true;
  EXPECT_EQ(text_of(to_json(r)["aliases"]), R"(["张 三"])");
  EXPECT_EQ(text_of(to_json(r)["enabled"]), "true");
}

TEST(DeliverableJson, FreeValuesSortedAndNull) {
  Deliverable d;
  d.id = "dlv_1";
  d.case_id = "case_1";
  d.doc_kind = "complaint";
  d.title = "民事起诉状";
  // Keys are sorted at each depth by byte value, so "Beta" precedes "alpha" because 'B' is 0x42
  // and 'a' is 0x61. Arrays keep their order: [3,{"y":1,"x":0}] becomes [3,{"x":0,"y":1}]. The
  // record around the outline keeps its declared order.
  d.outline = Json::parse(R"({"zeta":1,"alpha":{"b":2,"a":[3,{"y":1,"x":0}]},"Beta":null})");
  // An empty array set on purpose stays [], while lint, which is left unset, is null. The two free
  // values must not be merged into one form.
  d.table_rows = Json::array();
  EXPECT_EQ(text_of(to_json(d)),
            R"({"id":"dlv_1","case_id":"case_1","doc_kind":"complaint","title":"民事起诉状",)"
            R"("stance":"plaintiff","client_party":null,"opposing_party":null,)"
            R"("court_stage":"first_instance","strategy_note":null,)"
            R"("outline":{"Beta":null,"alpha":{"a":[3,{"x":0,"y":1}],"b":2},"zeta":1},)"
            R"("content_markdown":"","table_rows":[],"lint":null,"status":"outline",)"
            R"("model_id":null,"total_tokens":0,"version_no":1,"created_at":null,"updated_at":null})");
}

// file_path is plain text, so an unset one is "", whereas the optional created_at next to it is
// null.
TEST(IgnoredFileJson, EmptyPathIsTextNotNull) {
  IgnoredFile f;
  f.case_id = "case_1";
  f.file_hash = "meta_abc";
  f.file_name = "扫描件.pdf";
  EXPECT_EQ(text_of(to_json(f)),
            R"({"case_id":"case_1","file_hash":"meta_abc","file_name":"扫描件.pdf",)"
            R"("file_path":"","created_at":null})");
}

// Of the three lists, the two left unset are [] and the filled one is [1]. The golden also pins
// the defaults for orientation, 0, and reading_direction, "ltr".
TEST(DocumentPageJson, EmptyListsAndOnePage) {
  DocumentPage p;
  p.case_id = "case_1";
  p.doc_id = "doc_1";
  p.doc_title = "借条";
  p.page_id = "pg_1";
  p.seq_page_num = 1;
  p.total_doc_pages = 1;
  p.page_numbers_in_doc = {1};
  p.image_rel_path = "cases/case_1/_pages/p1.png";
  p.width = 1240;
  p.height = 1754;
  p.source_ext = "pdf";
  EXPECT_EQ(text_of(to_json(p)),
            R"({"case_id":"case_1","doc_id":"doc_1","doc_title":"借条","doc_type":null,)"
            R"("page_id":"pg_1","seq_page_num":1,"total_doc_pages":1,"page_numbers_in_doc":[1],)"
            R"("printed_page_label":null,"overprint_num":null,)"
            R"("image_rel_path":"cases/case_1/_pages/p1.png","width":1240,"height":1754,)"
            R"("orientation":0,"reading_direction":"ltr","source_file_name":null,)"
            R"("source_file_rel_path":null,"source_ext":"pdf","blocks":[],)"
            R"("pending_verifications":[]})");
}

// The expected texts are built around kSampleCaseJson, so the summary inside a larger answer has
// to match the stand-alone summary byte for byte, in declared order and not sorted.
TEST(WholeAnswerJson, NestedCaseSummaryIsTheStandAloneForm) {
  CaseOverview o;
  o.case_summary = sample_case();
  DocumentSummary d;
  d.doc_id = "doc_1";
  d.doc_title = "借条";
  o.documents = {d};
  // The total is non-zero while transactions is empty, which shows that the writer passes the
  // stored total on and does not add up the list.
  o.total_finance_cents = 10000000;
  const std::string text = text_of(to_json(o));
  // The first literal is wrapped in std::string because two character pointers cannot be added
  // with +.
  EXPECT_EQ(text, std::string(R"({"case_summary":)") + kSampleCaseJson +
                      R"(,"persons":[],"stamps":[],"transactions":[],)"
                      R"("total_finance_cents":10000000,"documents":[)" +
                      text_of(to_json(d)) + "]}");

  MirrorSyncResult m;
  m.copied_files = 3;
  // This is 2^64 - 1. A signed 64-bit path would write -1, and a double would lose the last
  // digits.
  m.copied_bytes = 18446744073709551615ull;  // counts are unsigned 64-bit
  m.case_summary = sample_case();
  m.status.case_id = "case_0123456789ab";
  m.status.source_online = true;
  EXPECT_EQ(text_of(to_json(m)),
            std::string(R"({"copied_files":3,"unchanged_files":0,"skipped_cloud_only":0,)"
                        R"("pushed_to_source":0,"pulled_from_source":0,"conflict_renamed":0,)"
                        R"("copied_bytes":18446744073709551615,"case_summary":)") +
                kSampleCaseJson +
                R"(,"status":{"case_id":"case_0123456789ab","source_dir":null,)"
                R"("source_online":true,"is_external_or_nas":false,"local_mirror_dir":null,)"
                R"("mirror_online":false,"mirror_synced_at":null,"mirror_file_count":0,)"
                R"("mirror_total_bytes":0,"unsynced_local_files":0}})");
}

// Three answers with mostly default fields: counts are 0, lists are [], and an unset model is
// null.
TEST(WholeAnswerJson, SearchEmbeddingTranslations) {
  SearchResult s;
  s.case_id = "case_1";
  s.query = "借款";
  s.effective_mode = "fts";
  EXPECT_EQ(text_of(to_json(s)),
            R"({"case_id":"case_1","query":"借款","effective_mode":"fts","total_hits":0,"hits":[]})");

  EmbeddingStatus e;
  e.case_id = "case_1";
  e.total_blocks = 12;
  EXPECT_EQ(text_of(to_json(e)),
            R"({"case_id":"case_1","active_model":null,"dimensions":0,"indexed_blocks":0,)"
            R"("total_blocks":12})");

  PageTranslations t;
  t.case_id = "case_1";
  t.page_id = "pg_1";
  t.target_lang = "en";
  t.cached = true;
  // The item names a model while the page's own model_used stays null and complete stays false:
  // neither is derived from the items or from cached.
  t.items = {BlockTranslation{"blk_1", "Loan", "qwen", "2024-01-01"}};
  EXPECT_EQ(text_of(to_json(t)),
            R"({"case_id":"case_1","page_id":"pg_1","target_lang":"en","cached":true,)"
            R"("complete":false,"model_used":null,"items":[{"block_id":"blk_1",)"
            R"("translated_markdown":"Loan","model_used":"qwen","updated_at":"2024-01-01"}]})");
}

TEST(Bodies, ListsKeepOrderAndEmptyIsArray) {
  EXPECT_EQ(text_of(list_body(std::vector<DocumentSummary>{}).value()), "[]");
  // The first file sorts after the second by both hash and name, h2 and b.pdf against h1 and
  // a.pdf. A list body that sorted its records would therefore fail the comparison below.
  IgnoredFile a{"case_1", "h2", "b.pdf", "", std::nullopt};
  IgnoredFile b{"case_1", "h1", "a.pdf", "x/a.pdf", "2024-01-01"};
  EXPECT_EQ(text_of(list_body(std::vector<IgnoredFile>{a, b}).value()),
            "[" + text_of(to_json(a)) + "," + text_of(to_json(b)) + "]");
  EXPECT_EQ(text_of(case_summary_to_json(sample_case()).value()), kSampleCaseJson);
  // A default-built record is enough here: the body must equal whatever to_json gives, and the
  // text itself is pinned by the embedding golden above.
  EXPECT_EQ(text_of(record_body(EmbeddingStatus{}).value()), text_of(to_json(EmbeddingStatus{})));
}

// Unlike the other bodies, this one sorts its keys, also inside the nested summary. The start and
// the end are compared separately, which leaves the middle of the summary to the tests above.
TEST(Bodies, RelocationIsAFreeValueWithSortedKeys) {
  CaseRelocation moved;
  moved.case_summary = sample_case();
  moved.copied_bytes = 10;
  moved.copied_files = 2;
  moved.new_source_dir = "/新/目录";
  const std::string text = dump_compact(relocation_body(moved).value());
  EXPECT_TRUE(text.starts_with(R"({"case_summary":{"anomaly_count":0,"block_count":40,)"));
  // The leading brace closes the nested summary. The four remaining keys follow in name order, and
  // skipped_cloud_only appears as 0 although the test does not set it.
  EXPECT_TRUE(text.ends_with(R"(},"copied_bytes":10,"copied_files":2,"new_source_dir":"/新/目录",)"
                             R"("skipped_cloud_only":0})"));
}

}  // namespace
}  // namespace km::db
