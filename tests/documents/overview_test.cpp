// The case overview: person, seal and transaction order, tombstones left
// out, missing sources, the type rules that fail the whole read, and a money
// total that cannot overflow.
#include <gtest/gtest.h>

#include <limits>

#include "db/documents/overview.h"
#include "documents/docs_fixture.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

TEST(CaseOverview, UnknownCase) {
  DocsDb db;
  // The prefix before the colon marks an unknown case. TypeRulesFailTheWholeRead below checks that
  // a decoding failure does not carry it.
  EXPECT_EQ(get_case_overview(db.db_path, "case_zz").error().text, "案件不存在: Query returned no rows");
}

TEST(CaseOverview, EmptyCaseStillListsDocuments) {
  DocsDb db;
  auto o = get_case_overview(db.db_path, "case_1");
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(o->case_summary.id, "case_1");
  EXPECT_TRUE(o->persons.empty());
  EXPECT_TRUE(o->stamps.empty());
  EXPECT_TRUE(o->transactions.empty());
  EXPECT_EQ(o->total_finance_cents, 0);
  // The two documents are the fixture's own doc_a and doc_b, so a case with no extracted entities
  // still succeeds and returns its documents.
  EXPECT_EQ(o->documents.size(), 2u);
}

TEST(CaseOverview, OrderingTombstonesAndSources) {
  DocsDb db;
  // The ids and the insertion order differ from the expected orders below, so a result left in
  // either order fails. per_4 is the tombstone, with role 'excluded', and per_6 belongs to another
  // case; neither may appear.
  db.exec(R"sql(
    INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id, is_our_client, role_locked) VALUES
      ('per_1', 'case_1', '乙公司', 'plaintiff', 'doc_a', 1, 0),
      ('per_2', 'case_1', '甲公司', 'defendant', NULL, 0, 1),
      ('per_3', 'case_1', '无角色', NULL, NULL, 0, 0),
      ('per_4', 'case_1', '已移除', 'excluded', NULL, 0, 1),
      ('per_5', 'case_1', 'A律师', 'agent', NULL, 0, 0),
      ('per_6', 'case_2', '别案人', 'plaintiff', NULL, 0, 0);
    INSERT INTO entities_stamps (id, case_id, doc_id, block_id, entity_name, is_cross_page) VALUES
      ('st_2', 'case_1', 'doc_b', 'blk_b1_0', '乙公司', 1),
      ('st_1', 'case_1', 'doc_a', 'blk_a1_0', '乙公司', 0),
      ('st_3', 'case_1', NULL, NULL, '丙公司', 0);
    INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_date, amount_cents) VALUES
      ('fi_1', 'case_1', 'doc_a', 'blk_a1_1', '2024-03-01', 500),
      ('fi_2', 'case_1', 'doc_a', NULL, '2024-03-01', 90000),
      ('fi_3', 'case_1', NULL, NULL, NULL, -1200),
      ('fi_4', 'case_1', 'doc_b', NULL, '2024-01-15', 7);
  )sql");
  auto o = get_case_overview(db.db_path, "case_1");
  ASSERT_TRUE(o) << o.error().text;

  std::vector<std::string> persons;
  for (const auto& p : o->persons) persons.push_back(p.id);
  // The order follows the role text ascending with the missing role first: NULL, agent, defendant,
  // plaintiff. The later checks by index rely on it: persons[3] is per_1 and persons[2] is per_2.
  EXPECT_EQ(persons, (std::vector<std::string>{"per_3", "per_5", "per_2", "per_1"}));
  EXPECT_EQ(o->persons[3].first_seen_doc_title, "A 合同");
  EXPECT_TRUE(o->persons[3].is_our_client);
  EXPECT_TRUE(o->persons[2].role_locked);
  EXPECT_FALSE(o->persons[2].first_seen_doc_title);

  std::vector<std::string> stamps;
  for (const auto& s : o->stamps) stamps.push_back(s.stamp_id);
  // "丙" (U+4E19) sorts before "乙" (U+4E59); within one name by document title.
  EXPECT_EQ(stamps, (std::vector<std::string>{"st_3", "st_1", "st_2"}));
  // st_3 has neither document nor block. The row must still be listed, with its title and page
  // number absent.
  EXPECT_FALSE(o->stamps[0].doc_title);
  EXPECT_FALSE(o->stamps[0].seq_page_num);
  EXPECT_EQ(o->stamps[2].seq_page_num, 1);
  EXPECT_TRUE(o->stamps[2].is_cross_page);

  std::vector<std::string> tx;
  for (const auto& t : o->transactions) tx.push_back(t.transaction_id);
  // The undated fi_3 comes first, then the January row. fi_1 and fi_2 share a date, and fi_2 with
  // 90000 precedes fi_1 with 500 although it was inserted later.
  EXPECT_EQ(tx, (std::vector<std::string>{"fi_3", "fi_4", "fi_2", "fi_1"}));
  EXPECT_EQ(o->transactions[3].seq_page_num, 1);
  // The negative amount is subtracted and the undated row counts too: 500 + 90000 - 1200 + 7 =
  // 89307.
  EXPECT_EQ(o->total_finance_cents, 500 + 90000 - 1200 + 7);
  // Five persons are stored for case_1. The excluded per_4 is left out of the count as well as the
  // list, which gives 4.
  EXPECT_EQ(o->case_summary.person_count, 4);
}

TEST(CaseOverview, TypeRulesFailTheWholeRead) {
  struct Case {
    const char* sql;
  };
  // SQLite keeps a value its column cannot convert, so the inserts succeed and the mismatch shows
  // only on reading: a blob as a name, text as a flag, a fraction as cents.
  const Case cases[] = {
      // A NULL where the schema allows one reads as empty (nullable_columns_test.cpp).
      {"INSERT INTO entities_stamps (id, case_id, entity_name) VALUES ('st', 'case_1', x'00')"},
      {"INSERT INTO entities_stamps (id, case_id, entity_name, is_cross_page) VALUES ('st', 'case_1', 'x', 'yes')"},
      {"INSERT INTO entities_finance (id, case_id, amount_cents) VALUES ('fi', 'case_1', 12.5)"},
      {"INSERT INTO entities_persons (id, case_id, name) VALUES ('per', 'case_1', x'00')"},
  };
  for (const Case& c : cases) {
    // Each row needs a fresh database, or the bad value of an earlier row would make the later
    // ones fail for the wrong reason.
    DocsDb db;
    db.exec(c.sql);
    auto o = get_case_overview(db.db_path, "case_1");
    ASSERT_FALSE(o) << c.sql;
    EXPECT_FALSE(o.error().text.starts_with("案件不存在")) << o.error().text;
  }
}

TEST(CaseOverview, PersonTolerances) {
  DocsDb db;
  db.exec(R"sql(
    INSERT INTO entities_persons (id, case_id, name, person_role, counterclaim_role, appellate_role)
      VALUES ('per_1', 'case_1', '张三', 'plaintiff', x'01', x'00');
  )sql");
  auto o = get_case_overview(db.db_path, "case_1");
  ASSERT_TRUE(o) << o.error().text;
  ASSERT_EQ(o->persons.size(), 1u);
  // A blob in either of these two role columns reads as no role, while a blob in the name column
  // fails the whole read in the test above.
  EXPECT_FALSE(o->persons[0].counterclaim_role);
  EXPECT_FALSE(o->persons[0].appellate_role);
}

TEST(CaseOverview, TotalHeldAtTheLimitsInsteadOfWrapping) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Only the amount matters to total_cents, so the other fields keep their defaults.
  auto tx = [](std::vector<std::int64_t> amounts) {
    std::vector<FinanceTransaction> out;
    for (auto a : amounts) out.push_back(FinanceTransaction{.amount_cents = a});
    return out;
  };
  EXPECT_EQ(total_cents(tx({})), 0);
  EXPECT_EQ(total_cents(tx({kMax, 1})), kMax);
  EXPECT_EQ(total_cents(tx({kMin, -1})), kMin);
  // Exact whenever the true sum fits, whatever the order.
  EXPECT_EQ(total_cents(tx({kMax, 1, -1})), kMax);
  // Two maxima and two minima sum to 2 * (2^63 - 1) - 2 * 2^63 = -2. Clamping after each addition
  // would give kMax, kMax, -1 and then kMin, so the limit may be applied only to the final sum.
  EXPECT_EQ(total_cents(tx({kMax, kMax, kMin, kMin})), -2);

  DocsDb db;
  // Both amounts are kMax. SQLite's own sum() reports an integer overflow on such a pair, whereas
  // the overview must succeed with the total held at kMax.
  db.exec("INSERT INTO entities_finance (id, case_id, amount_cents) VALUES "
          "('fi_1', 'case_1', 9223372036854775807), ('fi_2', 'case_1', 9223372036854775807)");
  auto o = get_case_overview(db.db_path, "case_1");
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(o->total_finance_cents, kMax);
}

}  // namespace
}  // namespace km::db
