// Deliverable versions per case and kind, what an update keeps and resets,
// the table's checks passed on inside the store's texts, lenient JSON
// columns, list order, and the table made on demand.
#include "db/review/deliverables.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "test_support/review_fixture.h"

namespace km::db {
namespace {

// Checks how the store saves, updates, lists and deletes deliverables, comparing the returned
// struct with the raw columns read by SQL. A test starts from the small payload that `of` builds,
// sends it through `save` when success is expected or `save_error` when the error text matters,
// and often changes rows with plain SQL in between to set up what the store must keep, reset or
// tolerate. Rows refer to a case by foreign key, so the tests rely on case_1 and case_2 being in
// the fixture's database.
class Deliverables : public ::testing::Test, public review_test::ReviewDb {
 protected:
  Deliverable save(SaveDeliverablePayload p) {
    // A failed save is recorded with its error text and gives an empty Deliverable, so the test
    // goes on without dereferencing an empty result.
    auto r = save_deliverable(db_path, p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : Deliverable{};
  }
  std::string save_error(SaveDeliverablePayload p) {
    auto r = save_deliverable(db_path, p);
    return r ? "saved" : r.error().text;
  }
  static SaveDeliverablePayload of(std::string_view kind, std::string_view case_id = "case_1") {
    return {.case_id = std::string(case_id), .doc_kind = std::string(kind), .title = "起诉状"};
  }
};

TEST_F(Deliverables, VersionsPerCaseAndKind) {
  auto first = save(of("complaint"));
  EXPECT_TRUE(std::regex_match(first.id, std::regex("dlv_[0-9a-f]{12}"))) << first.id;
  EXPECT_EQ(first.version_no, 1);
  auto second = save(of("complaint"));
  EXPECT_EQ(second.version_no, 2);
  EXPECT_EQ(save(of("evidence_catalog")).version_no, 1);
  EXPECT_EQ(save(of("complaint", "case_2")).version_no, 1);

  // With version 2 gone the highest left for this case and kind is 1, so the next save takes 1 + 1
  // = 2. A version number is therefore no lasting identity; the id is.
  ASSERT_TRUE(delete_deliverable(db_path, second.id).has_value());
  EXPECT_EQ(save(of("complaint")).version_no, 2);  // the highest number is reused
  // Deleting an id that has no row counts as success.
  EXPECT_TRUE(delete_deliverable(db_path, "dlv_unknown").has_value());

  // An id of blanks is treated as no id: a new row is made instead of a not-found error. Versions
  // 1 and 2 exist here, so it becomes 3.
  auto blank_id = of("complaint");
  blank_id.id = "   ";
  auto third = save(blank_id);
  EXPECT_EQ(third.version_no, 3);
  EXPECT_NE(third.id, first.id);
}

TEST_F(Deliverables, ConcurrentNewSavesTakeDistinctVersions) {
  std::vector<std::future<Result<Deliverable>>> saves;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces a thread for each save. A deferred launch would run them one after
    // another inside get() and no two would compete for a number.
    saves.push_back(std::async(std::launch::async, [&] { return save_deliverable(db_path, of("defense")); }));
  }
  std::set<std::int64_t> versions;
  for (auto& f : saves) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    versions.insert(r->version_no);
  }
  // Comparing whole sets catches both faults: a version taken twice leaves fewer than eight
  // members, and a skipped one brings in a number above 8.
  EXPECT_EQ(versions, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Deliverables, NewRowDefaults) {
  auto p = of("complaint");
  // The title is trimmed of the full-width space U+3000 as well as the ASCII one.
  p.title = "\u3000 起诉状 ";
  // The keys go in as b, a and are stored as a, b without spaces, so the column text does not
  // depend on the caller's key order.
  p.outline = Json::parse(R"({"b":1,"a":[true,null]})");
  p.lint = Json(nullptr);
  auto d = save(p);
  EXPECT_EQ(d.title, "起诉状");
  EXPECT_EQ(d.stance, "plaintiff");
  EXPECT_EQ(d.court_stage, "first_instance");
  EXPECT_EQ(d.status, "draft");
  EXPECT_EQ(d.content_markdown, "");
  EXPECT_EQ(d.client_party, std::nullopt);
  EXPECT_EQ(d.model_id, std::nullopt);
  EXPECT_EQ(d.total_tokens, 0);
  EXPECT_TRUE(d.table_rows.is_null());
  EXPECT_EQ(d.lint, Json::array());
  EXPECT_EQ(scalar("SELECT outline_json FROM case_deliverables WHERE id = ?1", d.id), R"({"a":[true,null],"b":1})");
  // A null lint is stored as an empty array, while absent table rows become SQL NULL, so the two
  // columns have different empty forms.
  EXPECT_EQ(scalar("SELECT lint_json FROM case_deliverables WHERE id = ?1", d.id), "[]");
  EXPECT_EQ(scalar("SELECT table_rows_json FROM case_deliverables WHERE id = ?1", d.id), "<null>");

  // A title that is blank after trimming is accepted and stored as empty text.
  p.title = "  ";
  EXPECT_EQ(save(p).title, "");
}

TEST_F(Deliverables, UpdateKeepsAndResets) {
  auto p = of("complaint");
  p.outline = Json::parse(R"(["一","二"])");
  p.table_rows = Json::parse(R"([[1]])");
  p.content_markdown = "正文";
  p.client_party = "张三";
  p.status = "final";
  p.lint = Json::parse(R"([{"rule":"x"}])");
  auto d = save(p);
  // The payloads in this test carry no model or token count, so SQL sets them to show that an
  // update leaves them alone. The old updated_at makes the new stamp differ even when both saves
  // fall in the same second.
  exec("UPDATE case_deliverables SET model_id = 'm', total_tokens = 42, updated_at = '2020-01-01 00:00:00' "
       "WHERE id = '" + d.id + "'");

  // Of the fields left out here, outline and table rows keep their stored values, but text, client
  // party, status and lint fall back to their defaults. A caller must therefore send those four
  // again on each update.
  SaveDeliverablePayload edit{.id = d.id, .case_id = "case_1", .doc_kind = "defense", .title = "新标题"};
  edit.outline = Json(nullptr);  // null counts as absent: kept
  auto u = save(edit);
  EXPECT_EQ(u.id, d.id);
  EXPECT_EQ(u.doc_kind, "complaint");  // the kind never changes
  EXPECT_EQ(u.title, "新标题");
  EXPECT_EQ(u.outline, Json::parse(R"(["一","二"])"));
  EXPECT_EQ(u.table_rows, Json::parse(R"([[1]])"));
  EXPECT_EQ(u.content_markdown, "");
  EXPECT_EQ(u.client_party, std::nullopt);
  EXPECT_EQ(u.status, "draft");
  EXPECT_EQ(u.lint, Json::array());
  EXPECT_EQ(u.model_id, "m");
  EXPECT_EQ(u.total_tokens, 42);
  EXPECT_EQ(u.version_no, 1);
  EXPECT_NE(u.updated_at, "2020-01-01 00:00:00");

  // An update has to match the id and the case together; a wrong case gives the same text as an
  // unknown id.
  edit.case_id = "case_2";  // another case's deliverable
  EXPECT_EQ(save_error(edit), "未找到交付文书: " + d.id);
  edit.id = "dlv_none";
  EXPECT_EQ(save_error(edit), "未找到交付文书: dlv_none");
  EXPECT_EQ(scalar("SELECT title FROM case_deliverables WHERE id = ?1", d.id), "新标题");
}

TEST_F(Deliverables, TableChecksInsideTheStoreTexts) {
  // The kind is refused by the table's CHECK, whose message follows the store's prefix, so a new
  // kind also needs a change to the table.
  const std::string bad_kind = save_error(of("appeal"));
  EXPECT_TRUE(bad_kind.starts_with("创建交付文书失败: ")) << bad_kind;
  EXPECT_NE(bad_kind.find("CHECK"), std::string::npos) << bad_kind;

  auto bad_status = of("complaint");
  bad_status.status = "done";
  EXPECT_TRUE(save_error(bad_status).starts_with("创建交付文书失败: "));

  const std::string no_case = save_error(of("complaint", "case_none"));
  EXPECT_TRUE(no_case.starts_with("创建交付文书失败: ")) << no_case;
  EXPECT_NE(no_case.find("FOREIGN KEY"), std::string::npos) << no_case;

  auto d = save(of("complaint"));
  // The status check is case-sensitive, and a failed update has a prefix of its own, different
  // from that of a failed insert.
  SaveDeliverablePayload edit{.id = d.id, .case_id = "case_1", .doc_kind = "complaint", .title = "t", .status = "Final"};
  EXPECT_TRUE(save_error(edit).starts_with("保存交付文书失败: "));
  EXPECT_EQ(count("case_deliverables"), 1);
}

TEST_F(Deliverables, ListOrderAndLenientJson) {
  // Plain SQL can store broken JSON and NULL columns that a payload of parsed values could not
  // produce. d_v2 and d_v3 share a time, so the higher version has to decide between them.
  exec(R"sql(
    INSERT INTO case_deliverables (id, case_id, doc_kind, title, outline_json, lint_json, table_rows_json,
                                   status, version_no, total_tokens, updated_at) VALUES
      ('d_old', 'case_1', 'complaint', 'a', NULL, 'not json', '{"x":1}', 'outline', 1, NULL, '2026-01-01 00:00:00'),
      ('d_v2', 'case_1', 'complaint', 'b', '[1]', NULL, 'oops', 'draft', 2, 5, '2026-01-02 00:00:00'),
      ('d_v3', 'case_1', 'complaint', 'c', '{}', '[{"a":1}]', NULL, 'final', 3, 0, '2026-01-02 00:00:00'),
      ('d_other', 'case_2', 'complaint', 'd', NULL, NULL, NULL, 'draft', 1, 0, '2026-01-03 00:00:00');
  )sql");
  auto list = list_deliverables(db_path, "case_1");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "d_v3");
  EXPECT_EQ((*list)[1].id, "d_v2");
  EXPECT_EQ((*list)[2].id, "d_old");
  EXPECT_TRUE((*list)[2].outline.is_null());
  // Unreadable lint gives an empty array, as NULL does, instead of failing the list.
  EXPECT_EQ((*list)[2].lint, Json::array());
  EXPECT_EQ((*list)[2].table_rows, Json::parse(R"({"x":1})"));
  EXPECT_EQ((*list)[2].total_tokens, 0);
  // Unreadable table rows give null, while valid JSON of another shape, such as the object in
  // d_old, is passed through.
  EXPECT_TRUE((*list)[1].table_rows.is_null());
  EXPECT_EQ((*list)[1].lint, Json::array());
  EXPECT_EQ((*list)[0].lint, Json::parse(R"([{"a":1}])"));

  auto none = list_deliverables(db_path, "case_none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A required text of another storage class fails the whole list.
  exec("UPDATE case_deliverables SET title = X'01' WHERE id = 'd_old'");
  EXPECT_FALSE(list_deliverables(db_path, "case_1").has_value());
}

TEST_F(Deliverables, TableMadeOnDemand) {
  // The table is dropped before each of the three calls, so list, delete and save must each create
  // it without help from an earlier one.
  exec("DROP TABLE case_deliverables");
  auto list = list_deliverables(db_path, "case_1");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  EXPECT_TRUE(list->empty());
  exec("DROP TABLE case_deliverables");
  EXPECT_TRUE(delete_deliverable(db_path, "x").has_value());
  exec("DROP TABLE case_deliverables");
  EXPECT_EQ(save(of("legal_opinion")).version_no, 1);
}

}  // namespace
}  // namespace km::db
