// The case timeline: order (dated first, then by time with no time first,
// undated last), the type and person filters with literal wildcards, the 500
// cap, the person list's lenient parsing and the strict columns.
#include "db/search/timeline_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "search/search_fixture.h"

namespace km::db {
namespace {

// Seeds six events, five in case_1 and one in case_2. The outsider names 张三 and is dated 2020,
// before every dated case_1 event, so a search that ignored the case would put ev_other first in
// the list.
class Timeline : public ::testing::Test {
 protected:
  // ev_late goes in first but must come out fourth, so insertion order cannot pass for sorting.
  // Three rows share 2024-03-01 and differ in event_time (none, 08:00, 09:00), which leaves the
  // time as the tie-breaker.
  Timeline() {
    // Person lists as the extraction writes them: UTF-8 JSON text. Some
    // document and page ids name no row, so foreign keys are off here.
    db.exec(R"sql(
      PRAGMA foreign_keys = OFF;
      INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id, event_date_raw, event_date_sort,
                                   date_precision, event_time, involved_persons, event_title, event_summary,
                                   event_type) VALUES
        ('ev_late',   'case_1', 'doc_a', 'page_a2', 'blk_a2_0', '2024年3月1日', '2024-03-01', 'day', '09:00',
         '["张三","李四"]', '签订借款合同', '张三向李四借款', 'contract'),
        ('ev_early',  'case_1', 'doc_a', 'page_a1', 'blk_a1_0', '2023年', '2023-01-01', 'year', NULL,
         '["王五"]', '付款', '王五付款 5% 定金', 'payment'),
        ('ev_same_t', 'case_1', 'doc_b', 'page_b1', 'blk_b1_0', NULL, '2024-03-01', 'day', '08:00',
         '[]', '开庭', '法院开庭 a_b', 'hearing'),
        ('ev_same_n', 'case_1', NULL, NULL, 'blk_b1_0', NULL, '2024-03-01', 'day', NULL,
         'null', '通知', '送达通知 C:\tmp', 'notice'),
        ('ev_undated','case_1', 'doc_gone', 'page_gone', 'blk_b1_0', '某日', NULL, 'unknown', NULL,
         '["赵六", 3]', '约定', NULL, 'contract'),
        ('ev_other',  'case_2', NULL, NULL, 'blk_c2_0', NULL, '2020-01-01', 'day', NULL,
         '["张三"]', '另案', '张三', 'contract');
    )sql");
  }

  // Joins the ids in the order the search returned them, so one string comparison checks both
  // which events matched and their order. No match gives an empty string, while a failed search
  // gives "error: ..." and cannot be taken for an empty result.
  std::string ids(std::optional<std::string> type = std::nullopt, std::optional<std::string> person = std::nullopt) {
    auto r = search_case_events(db.db_path, "case_1", type, person);
    if (!r) return "error: " + r.error().text;
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e.id);
    return fmt::format("{}", fmt::join(out, ","));
  }

  // Built before the constructor body runs, which is why the seeding there can already use it. The
  // searches get only its path.
  search_test::SearchDb db{};
};

TEST_F(Timeline, OrderAndFilters) {
  struct Case {
    const char* name;
    std::optional<std::string> type, person;
    std::string expected;
  };
  // 2023-01-01 comes first, then the 2024-03-01 group as no time, 08:00, 09:00, then the event
  // without a sort date.
  const std::string all = "ev_early,ev_same_n,ev_same_t,ev_late,ev_undated";
  // The type is compared exactly: only an absent type, "" and lower-case "all" switch the filter
  // off, and padding is kept. The person is trimmed, U+3000 included, so a blank one means no
  // filter. The 5%, a_b and C:\tmp texts stand only in summaries, so those cases also show that
  // summaries are searched. The last case finds the characters between two names in ["张三","李四"],
  // because the list is matched as stored text; ["赵六", 3] has a space after its comma and stays
  // out.
  const Case cases[] = {
      {"everything", std::nullopt, std::nullopt, all},
      {"empty type", "", std::nullopt, all},
      {"all", "all", std::nullopt, all},
      {"ALL is a type", "ALL", std::nullopt, ""},
      {"padded type is a type", " contract", std::nullopt, ""},
      {"one type", "contract", std::nullopt, "ev_late,ev_undated"},
      {"blank person", std::nullopt, " \u3000 ", all},
      {"Chinese person in the list", std::nullopt, "张三", "ev_late"},
      {"person in the summary", std::nullopt, "王五", "ev_early"},
      {"trimmed person", std::nullopt, "\u3000李四 ", "ev_late"},
      {"person and type", "payment", "张三", ""},
      {"percent is literal", std::nullopt, "5%", "ev_early"},
      {"underscore is literal", std::nullopt, "a_b", "ev_same_t"},
      {"backslash is literal", std::nullopt, "C:\\tmp", "ev_same_n"},
      {"list text matches inside", std::nullopt, "\",\"", "ev_late"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.type, c.person), c.expected) << c.name;
}

TEST_F(Timeline, FieldsAndLenientPersonLists) {
  auto r = search_case_events(db.db_path, "case_1", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // Must stop the test on a mismatch, since the checks below index up to 4 by position in the
  // sorted order.
  ASSERT_EQ(r->size(), 5u);
  const TimelineEvent& late = (*r)[3];
  EXPECT_EQ(late.involved_persons, (std::vector<std::string>{"张三", "李四"}));
  // Title and page number are not part of the event row; they come from the document and page that
  // its ids name.
  EXPECT_EQ(late.doc_title, "A 合同");
  EXPECT_EQ(late.seq_page_num, 2);
  EXPECT_EQ(late.event_date_raw, "2024年3月1日");
  EXPECT_EQ(late.event_time, "09:00");
  EXPECT_EQ(late.block_id, "blk_a2_0");
  // Ids that name no row neither drop the event nor fail the call: doc_id is kept as stored, and
  // only the looked-up title and page number are absent. The one number in its person list empties
  // the whole list, so 赵六 is not kept either.
  const TimelineEvent& undated = (*r)[4];
  EXPECT_TRUE(undated.involved_persons.empty());  // an array holding a number
  EXPECT_EQ(undated.doc_id, "doc_gone");
  EXPECT_FALSE(undated.doc_title.has_value());
  EXPECT_FALSE(undated.seq_page_num.has_value());
  EXPECT_TRUE((*r)[1].involved_persons.empty());  // the text null
}

TEST_F(Timeline, StrictColumnsFailTheCall) {
  // X'5B5D' holds the bytes of "[]", which would parse as an empty list if read as text, so it is
  // the blob type that fails. 2.5 cannot become an integer without loss, so SQLite keeps it as a
  // real.
  const std::pair<const char*, const char*> cases[] = {
      // A NULL block or precision reads as empty (nullable_columns_test.cpp);
      // a value of another type still fails.
      {"UPDATE entities_events SET date_precision = X'00' WHERE id = 'ev_late'", "date_precision"},
      {"UPDATE entities_events SET event_title = X'00' WHERE id = 'ev_late'", "event_title"},
      {"UPDATE entities_events SET event_date_raw = X'00' WHERE id = 'ev_late'", "event_date_raw"},
      {"UPDATE entities_events SET involved_persons = X'5B5D' WHERE id = 'ev_late'", "involved_persons"},
      {"UPDATE pages SET seq_page_num = 2.5 WHERE id = 'page_a2'", "seq_page_num"},
  };
  for (const auto& [change, column] : cases) {
    // A new database for each change, so that a column broken by an earlier case cannot cause this
    // failure.
    search_test::SearchDb fresh;
    // page_id must name page_a2, or the change to pages.seq_page_num would never reach this event.
    fresh.exec("INSERT INTO entities_events (id, case_id, page_id, block_id, date_precision, event_title, "
               "event_date_sort) VALUES ('ev_late', 'case_1', 'page_a2', 'blk_a2_0', 'day', '签约', '2024-01-01')");
    fresh.exec(change);
    auto r = search_case_events(fresh.db_path, "case_1", std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << change;
    EXPECT_NE(r.error().text.find(column), std::string::npos) << r.error().text;
  }
}

TEST(TimelineCap, FiveHundredEventsAtMost) {
  search_test::SearchDb db;
  {
    // The inner scope ends the transaction and closes the connection before the search opens the
    // file by its path. One transaction also spares a commit for each of the 501 inserts.
    auto conn = db.open();
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.has_value());
    // Three-digit padding makes text order equal number order; unpadded, "10" would sort before
    // "2". Events 000 to 499 fill the 500 places and ev_500 drops out.
    for (int i = 0; i < 501; ++i) {
      auto r = conn.execute(
          "INSERT INTO entities_events (id, case_id, block_id, date_precision, event_title, event_date_sort) "
          "VALUES (?1, 'case_1', 'blk_a1_0', 'day', '事件', ?2)",
          fmt::format("ev_{:03}", i), fmt::format("2024-01-01 {:03}", i));
      ASSERT_TRUE(r.has_value()) << r.error().text;
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto r = search_case_events(db.db_path, "case_1", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->size(), kTimelineLimit);
  EXPECT_EQ(r->back().id, "ev_499");  // the latest-dated one is left out
}

}  // namespace
}  // namespace km::db
