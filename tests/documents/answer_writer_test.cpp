// The record writer's text form: strings, numbers and every record shape
// appended as text read exactly as the JSON tree of the same record written
// by dump_compact, and a written answer travels as its own text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "db/core/records.h"
#include "db/core/records_bodies.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::db {
namespace {

std::string text_of(const JsonBytes& b) { return std::string(b.begin(), b.end()); }

TEST(AnswerWriter, StringsAreEscapedLikeTheTree) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "中文与日本語のテキスト",
      "quote \" backslash \\ slash /",
      std::string("nul \0 inside", 12),
      "\b\f\n\r\t\x01\x1f\x7f",
      "emoji 😀 and U+2028 \u2028",
      "\xff\xfe invalid",                  // not UTF-8: the library's replacement
      "\xe4\xb8",                          // cut off in a character
      "\xed\xa0\x80 surrogate",            // an encoded surrogate
      "\xc0\xaf overlong",
  };
  for (const auto& s : cases) {
    JsonBytes out;
    append_json_string(out, s);
    EXPECT_EQ(text_of(out), dump_compact(OrderedJson(s))) << s;
  }
}

TEST(AnswerWriter, NumbersAreWrittenLikeTheTree) {
  const double reals[] = {0.0, -0.0, 1.0, -3.1234, 0.1, 1e-7, 1e21, 123456789.125, 5e-324,
                          std::numeric_limits<double>::max(), 2.0 / 3.0};
  for (const double x : reals) {
    JsonBytes out;
    append_json_number(out, x);
    EXPECT_EQ(text_of(out), dump_compact(OrderedJson(x))) << x;
  }
  for (const double x : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    JsonBytes out;
    append_json_number(out, x);
    EXPECT_EQ(text_of(out), "null");
  }
  const std::int64_t ints[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
  for (const auto n : ints) {
    JsonBytes out;
    append_json_number(out, n);
    EXPECT_EQ(text_of(out), dump_compact(OrderedJson(n)));
  }
  JsonBytes out;
  append_json_number(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(text_of(out), "18446744073709551615");
}

template <typename R>
void expect_same(const R& r, const char* what) {
  JsonBytes out;
  args::append_record(out, r);
  EXPECT_EQ(text_of(out), dump_compact(to_json(r))) << what;
}

// One record of each shape the answers hold: optionals both ways, nested
// records and lists of them, integer lists, flags, unsigned counts, free
// JSON values (their keys sorted), and a number that is not finite.
TEST(AnswerWriter, RecordsAreWrittenLikeTheTree) {
  SearchHit hit{.block_id = "blk\"1", .doc_title = "A 合同", .seq_page_num = 3, .block_type = "paragraph",
                .bm25_score = -2.5, .semantic_score = std::nan(""), .match_source = "lexical",
                .bbox = BoundingBox{0.1, 0.2, 0.9, 1.05}, .snippet = "…付款\n"};
  expect_same(hit, "search hit");
  expect_same(SearchHit{}, "empty search hit");
  expect_same(SearchResult{.case_id = "c", .query = "付款", .effective_mode = "hybrid_rrf", .total_hits = 2,
                           .hits = {hit, SearchHit{.block_id = "b2"}}},
              "search result");
  expect_same(SearchResult{}, "empty search result");
  expect_same(TimelineEvent{.id = "e", .involved_persons = {"张三", "李\\四"}, .event_title = "签约"}, "event");

  DocumentPage page;
  page.page_numbers_in_doc = {1, 2, 3};
  page.blocks = {PageBlock{.block_id = "b", .content_text = "x", .bbox = BoundingBox{}, .timestamp_end_ms = 9}};
  page.pending_verifications = {PendingVerification{.id = "p", .status = "pending"}};
  expect_same(page, "page");

  Deliverable d;
  d.outline = Json::parse(R"({"z":1,"a":[true,null,{"y":"中","b":2.5}]})");
  d.lint = Json::array();
  expect_same(d, "deliverable");
  expect_same(CaseSummary{.id = "c", .mcp_enabled = true, .doc_count = 7}, "case");
  expect_same(ScannedImportFile{.path = "/a b/合同.pdf", .size_bytes = std::numeric_limits<std::uint64_t>::max()},
              "scanned file");
}

TEST(AnswerWriter, ListsAreWrittenLikeTheTree) {
  const std::vector<TimelineEvent> none;
  const std::vector<TimelineEvent> two = {TimelineEvent{.id = "e1", .event_title = "签约"},
                                          TimelineEvent{.id = "e2", .involved_persons = {"王五"}, .event_title = "付款"}};
  EXPECT_EQ(text_of(list_text(none)), "[]");
  EXPECT_EQ(text_of(list_text(two)), dump_compact(list_body(two).value()));
}

TEST(AnswerWriter, WrittenAnswerTravelsAsItsText) {
  JsonBytes text;
  append_raw(text, R"({"k":[1,"二"]})");
  const OrderedJson carried = written_json(text);
  ASSERT_NE(written_text(carried), nullptr);
  EXPECT_EQ(dump_compact(carried), R"({"k":[1,"二"]})");
  EXPECT_EQ(expand_written(carried), OrderedJson::parse(R"({"k":[1,"二"]})"));
  // Ordinary values, binary ones included, carry no text.
  EXPECT_EQ(written_text(OrderedJson::object()), nullptr);
  EXPECT_EQ(written_text(OrderedJson::binary({1, 2, 3})), nullptr);
  JsonBytes appended;
  append_json_value(appended, carried);
  EXPECT_EQ(text_of(appended), R"({"k":[1,"二"]})");
}

}  // namespace
}  // namespace km::db
