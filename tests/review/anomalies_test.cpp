// Anomaly listing in review order with its filters and limit, and the
// lawyer's verdict with its note.
#include "db/review/anomalies.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support/review_fixture.h"

namespace km::db {
namespace {

// Fills case_anomalies by raw SQL and reads it back through list_anomalies, mostly as one string
// of ids so that order and selection are checked together. The rows differ in status, severity,
// detection mode and time, which the review order sorts by, and in evidence JSON of varying
// quality. The verdict test then changes one row through update_anomaly and follows it over
// several calls, each starting from the state the last one left.
class Anomalies : public ::testing::Test, public review_test::ReviewDb {
 protected:
  // The values are pasted between single quotes, so none may contain one. The created time also
  // fills updated_at, and the note starts out non-null, which lets the update test see a new time
  // and a cleared note.
  void add(std::string_view id, std::string_view status, std::string_view severity, std::string_view mode,
           std::string_view created, std::string_view case_id = "case_1",
           std::string_view refs = R"([{"doc_id":"d1","doc_title":"合同","page_no":3,"quote":"付款"}])") {
    exec(fmt::format("INSERT INTO case_anomalies (id, case_id, anomaly_type, severity, title, description, "
                     "evidence_refs_json, detection_mode, status, lawyer_note, created_at, updated_at) VALUES "
                     "('{}', '{}', 'amount_mismatch', '{}', '标题', '说明', '{}', '{}', '{}', '旧注', '{}', '{}')",
                     id, case_id, severity, refs, mode, status, created, created));
  }

  // A failure is turned into text, so a comparison that fails shows the store's message instead of
  // an empty list.
  std::string ids(const AnomalyFilter& f = {}, std::string_view case_id = "case_1") {
    auto r = list_anomalies(db_path, case_id, f);
    if (!r) return "error: " + r.error().text;
    std::string out;
    for (const auto& a : *r) out += (out.empty() ? "" : ",") + a.id;
    return out;
  }
};

TEST_F(Anomalies, ReviewOrder) {
  add("dismissed_high", "dismissed", "high", "llm", "2026-01-05 00:00:00");
  add("confirmed_high", "confirmed", "high", "llm", "2026-01-05 00:00:00");
  add("open_low", "open", "low", "rules", "2026-01-01 00:00:00");
  add("open_high_rules", "open", "high", "rules", "2026-01-04 00:00:00");
  add("open_high_llm_old", "open", "high", "llm", "2026-01-01 00:00:00");
  add("open_high_llm_new", "open", "high", "llm", "2026-01-03 00:00:00");
  add("open_medium", "open", "medium", "llm", "2026-01-02 00:00:00");
  add("other_case", "open", "high", "llm", "2026-01-02 00:00:00", "case_2");
  // Status ranks first (open, confirmed, dismissed), then severity, then llm before rules, and
  // only then the newer time. So open_high_rules follows both llm rows although it is the newest
  // of the three, and confirmed_high follows even open_low.
  EXPECT_EQ(ids(),
            "open_high_llm_new,open_high_llm_old,open_high_rules,open_medium,open_low,confirmed_high,dismissed_high");
}

TEST_F(Anomalies, FiltersAreExact) {
  add("a_open", "open", "high", "llm", "2026-01-02 00:00:00");
  add("a_dismissed", "dismissed", "low", "rules", "2026-01-01 00:00:00");
  // An absent filter, an empty one and "all" do not restrict the list. Anything else is compared
  // exactly, so "ALL" and " all" are ordinary values that match no row, and an unknown value gives
  // an empty list rather than an error. Several filters must hold at once.
  struct Case {
    AnomalyFilter filter;
    const char* want;
  } cases[] = {
      {{}, "a_open,a_dismissed"},
      {{.status = "", .anomaly_type = "", .severity = ""}, "a_open,a_dismissed"},
      {{.status = "all", .anomaly_type = "all", .severity = "all"}, "a_open,a_dismissed"},
      {{.status = "ALL"}, ""},
      {{.status = " all"}, ""},
      {{.status = "dismissed"}, "a_dismissed"},
      {{.anomaly_type = "amount_mismatch", .severity = "high"}, "a_open"},
      {{.anomaly_type = "date_conflict"}, ""},
      {{.severity = "critical"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.filter), c.want) << c.filter.status.value_or("<none>");
  }
}

TEST_F(Anomalies, AtMostTwoHundred) {
  // One transaction spares a commit per insert. It has to be committed before list_anomalies runs,
  // because that call is given only the path and would not see another connection's open
  // transaction.
  auto conn = open();
  ASSERT_TRUE(conn.exec("BEGIN").has_value());
  for (int i = 0; i < 205; ++i) {
    // Each row is one second later than the one before: i = 204 gives 00:03:24. The time alone
    // therefore fixes the order.
    auto r = conn.execute(
        "INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, created_at) "
        "VALUES (?1, 'case_1', 'evidence_gap', 't', 'd', ?2)",
        fmt::format("a{:03}", i), fmt::format("2026-01-01 00:{:02}:{:02}", i / 60, i % 60));
    ASSERT_TRUE(r.has_value());
  }
  ASSERT_TRUE(conn.exec("COMMIT").has_value());
  auto list = list_anomalies(db_path, "case_1", {});
  ASSERT_TRUE(list.has_value());
  // The limit applies after sorting: a204 down to a005 makes 200, and the five oldest, a000 to
  // a004, drop out.
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().id, "a204");  // newest first
  EXPECT_EQ(list->back().id, "a005");
}

TEST_F(Anomalies, EvidenceReferences) {
  add("good", "open", "high", "llm", "2026-01-04 00:00:00");
  add("empty", "open", "high", "llm", "2026-01-03 00:00:00", "case_1", "[]");
  add("malformed", "open", "high", "llm", "2026-01-02 00:00:00", "case_1", "[{");
  add("no_quote", "open", "high", "llm", "2026-01-01 00:00:00", "case_1",
      R"([{"doc_id":"d1","doc_title":"合同","page_no":3}])");
  auto list = list_anomalies(db_path, "case_1", {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  ASSERT_EQ((*list)[0].evidence_refs.size(), 1u);
  EXPECT_EQ((*list)[0].evidence_refs[0].page_no, 3);
  // The falling times put the good row at index 0 and the other three after it. Broken JSON and a
  // reference without its quote both read as no references, and the anomaly itself stays in the
  // list.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE((*list)[i].evidence_refs.empty()) << (*list)[i].id;
}

TEST_F(Anomalies, UnreadableRowFailsTheList) {
  add("good", "open", "high", "llm", "2026-01-04 00:00:00");
  add("bad", "open", "high", "llm", "2026-01-03 00:00:00");
  // A title of another storage class than text: the reader refuses it.
  exec("UPDATE case_anomalies SET title = X'00' WHERE id = 'bad'");
  EXPECT_FALSE(list_anomalies(db_path, "case_1", {}).has_value());
}

TEST_F(Anomalies, Update) {
  add("a1", "open", "high", "llm", "2026-01-01 00:00:00");
  auto r = update_anomaly(db_path, "a1", "confirmed", std::string("已核实"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, "confirmed");
  EXPECT_EQ(r->lawyer_note, "已核实");
  // The row was inserted with this same time in both columns, so the update has to move updated_at
  // and leave created_at alone.
  EXPECT_NE(r->updated_at, std::optional<std::string>("2026-01-01 00:00:00"));
  EXPECT_EQ(r->created_at, "2026-01-01 00:00:00");

  // Without a note the stored note is cleared; an empty note is stored as such.
  r = update_anomaly(db_path, "a1", "dismissed", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->lawyer_note, std::nullopt);
  r = update_anomaly(db_path, "a1", "open", std::string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->lawyer_note, "");

  // Status names are matched with their case, and a refused one changes nothing: the row keeps the
  // "open" of the previous call.
  auto bad = update_anomaly(db_path, "a1", "Confirmed", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "非法异常项状态: Confirmed");
  EXPECT_EQ(scalar("SELECT status FROM case_anomalies WHERE id = 'a1'"), "open");

  auto missing = update_anomaly(db_path, "nope", "open", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "异常项不存在: nope");
}

}  // namespace
}  // namespace km::db
