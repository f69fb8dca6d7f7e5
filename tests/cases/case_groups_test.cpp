// Case groups: trimming and the 48-character limit, display order, rename
// keeping the position and merging, delete ungrouping, and the adoption of
// names that only cases carry.
#include "db/cases/case_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/case_fixture.h"
#include "db/cases/cases.h"

namespace km::db {
namespace {

using cases_test::CaseDb;
using Names = std::vector<std::string>;

// A failed create is reported here, and the empty id that comes back lets the calling test run on
// to its own checks.
std::string new_case(const CaseDb& db, std::string name = "案件") {
  auto c = create_case(db.db_path, {.name = std::move(name), .security_level = "byok"});
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? c->id : "";
}

// Listing is not a pure read: names that only cases carry are stored in case_groups on the way, as
// NamesOnlyCasesUseJoinAtTheEnd shows.
Names listed(const CaseDb& db) {
  auto conn = db.open();
  return list_case_groups(conn);
}

// Wraps the expected names in a Result so that EXPECT_EQ can compare them directly with what a
// group operation returns; a failed operation then shows up as unequal.
Result<Names> ok(Names n) { return n; }

TEST(CaseGroups, SetGroupTrimsAndRegistersTheName) {
  CaseDb db;
  const std::string id = new_case(db);
  auto c = set_case_group(db.db_path, id, " 重点\u3000");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->group_name, "重点");
  EXPECT_EQ(db.scalar("SELECT name FROM case_groups"), "重点");

  // No name and a name that trims to nothing both ungroup the case.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    c = set_case_group(db.db_path, id, none);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->group_name, "");
  }
  // Ungrouping changes only the case; the group row stays, so an empty group remains on display.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM case_groups"), "1");

  auto missing = set_case_group(db.db_path, "case_none", "其他");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "案件不存在: case_none");
  EXPECT_EQ(listed(db), (Names{"重点", "其他"}));  // the group row written first stays
}

TEST(CaseGroups, NameLimitsCountCharacters) {
  CaseDb db;
  const std::string id = new_case(db);
  std::string forty_eight;
  // One such character takes three bytes in UTF-8, so 48 of them are 144 bytes. A limit counted in
  // bytes would refuse the name that must pass here.
  for (int i = 0; i < 48; ++i) forty_eight += "组";
  const std::string too_long = forty_eight + "组";
  EXPECT_TRUE(create_case_group(db.db_path, forty_eight));
  EXPECT_TRUE(set_case_group(db.db_path, id, forty_eight));

  const std::string limit = "分组名称请控制在 48 个字符以内";
  EXPECT_EQ(create_case_group(db.db_path, too_long).error().text, limit);
  EXPECT_EQ(set_case_group(db.db_path, id, too_long).error().text, limit);
  EXPECT_EQ(rename_case_group(db.db_path, forty_eight, too_long).error().text, limit);
  EXPECT_TRUE(rename_case_group(db.db_path, too_long, "短"));  // the old name's length is not checked

  const std::string blank = "分组名称不能为空";
  EXPECT_EQ(create_case_group(db.db_path, " \u3000").error().text, blank);
  EXPECT_EQ(rename_case_group(db.db_path, " ", "x").error().text, blank);
  EXPECT_EQ(rename_case_group(db.db_path, "x", "").error().text, blank);
}

TEST(CaseGroups, OrderRenameAndMerge) {
  CaseDb db;
  EXPECT_EQ(create_case_group(db.db_path, "A"), ok({"A"}));
  EXPECT_EQ(create_case_group(db.db_path, "B"), ok({"A", "B"}));
  EXPECT_EQ(create_case_group(db.db_path, "C"), ok({"A", "B", "C"}));
  EXPECT_EQ(create_case_group(db.db_path, " A "), ok({"A", "B", "C"}));  // exists: unchanged, no error

  EXPECT_EQ(rename_case_group(db.db_path, "A", "D"), ok({"D", "B", "C"}));  // D takes A's place
  // The old name is trimmed before the lookup, and renaming a group to its own name must not be
  // taken for a merge that removes it.
  EXPECT_EQ(rename_case_group(db.db_path, " D ", "D"), ok({"D", "B", "C"}));

  const std::string in_b = new_case(db, "b");
  const std::string in_c = new_case(db, "c");
  ASSERT_TRUE(set_case_group(db.db_path, in_b, "B"));
  ASSERT_TRUE(set_case_group(db.db_path, in_c, "C"));
  // C already exists, so B is merged into it: B's row goes, C keeps its place, and the case from B
  // now carries C.
  EXPECT_EQ(rename_case_group(db.db_path, "B", "C"), ok({"D", "C"}));
  EXPECT_EQ(db.scalar("SELECT group_name FROM cases WHERE id = ?1", in_b), "C");
}

TEST(CaseGroups, PaddedStoredNamesAreMovedClearedAndListedTrimmed) {
  CaseDb db;
  const std::string a = new_case(db, "a");
  const std::string b = new_case(db, "b");
  // Written with plain SQL because set_case_group would trim the padding away.
  db.exec("UPDATE cases SET group_name = 'X' WHERE id = '" + a + "'");
  db.exec("UPDATE cases SET group_name = 'X ' WHERE id = '" + b + "'");
  EXPECT_EQ(listed(db), (Names{"X"}));

  // The rename has to match the stored names trimmed. An exact comparison with 'X' would move one
  // case and leave the one holding 'X ' behind.
  EXPECT_EQ(rename_case_group(db.db_path, "X", "Y"), ok({"Y"}));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cases WHERE group_name = 'Y'"), "2");
  EXPECT_EQ(delete_case_group(db.db_path, "Y"), ok({}));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cases WHERE group_name = ''"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cases"), "2");  // deleting a group keeps its cases
}

TEST(CaseGroups, DeleteBlankIsANoOp) {
  CaseDb db;
  ASSERT_TRUE(create_case_group(db.db_path, "A"));
  EXPECT_EQ(delete_case_group(db.db_path, " "), ok({"A"}));
  EXPECT_EQ(delete_case_group(db.db_path, "missing"), ok({"A"}));
}

TEST(CaseGroups, NamesOnlyCasesUseJoinAtTheEnd) {
  CaseDb db;
  ASSERT_TRUE(create_case_group(db.db_path, "A"));
  ASSERT_TRUE(create_case_group(db.db_path, "B"));
  ASSERT_TRUE(delete_case_group(db.db_path, "A"));  // B keeps position 1: positions have gaps
  const std::string a = new_case(db, "a");
  const std::string b = new_case(db, "b");
  // The case created first gets Z and the second gets M, yet M is listed first, so the order of
  // the cases does not decide the order of adoption.
  db.exec("UPDATE cases SET group_name = 'Z' WHERE id = '" + a + "'");
  db.exec("UPDATE cases SET group_name = ' M' WHERE id = '" + b + "'");
  EXPECT_EQ(listed(db), (Names{"B", "M", "Z"}));
  // Adopted with the number of names before them as their position.
  EXPECT_EQ(db.scalar("SELECT sort_order FROM case_groups WHERE name = 'M'"), "1");
  // B and M come before Z, which gives 2. M has only B before it and gets 1, the position B
  // already holds, so positions can repeat.
  EXPECT_EQ(db.scalar("SELECT sort_order FROM case_groups WHERE name = 'Z'"), "2");
  // The next new group goes after the highest position.
  EXPECT_EQ(create_case_group(db.db_path, "N"), ok({"B", "M", "Z", "N"}));
  // The highest position in use is 2, so the new group gets 3.
  EXPECT_EQ(db.scalar("SELECT sort_order FROM case_groups WHERE name = 'N'"), "3");
}

TEST(CaseGroups, RenameIsAllOrNothing) {
  CaseDb db;
  ASSERT_TRUE(create_case_group(db.db_path, "A"));
  const std::string id = new_case(db);
  // The case must join the group before the trigger exists, since joining updates group_name too.
  // It must be there at all because a row trigger fires only when a row is updated.
  ASSERT_TRUE(set_case_group(db.db_path, id, "A"));
  // Make the last step (moving the cases) fail: the group rows must stay.
  db.exec(
      "CREATE TRIGGER refuse_move BEFORE UPDATE OF group_name ON cases "
      "BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  auto r = rename_case_group(db.db_path, "A", "B");
  // In SQLite, RAISE(ABORT) undoes only the statement that failed. Earlier changes to case_groups
  // disappear only if the operation rolls back its whole transaction.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "更新案件分组失败: blocked");
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM case_groups"), "A");
  auto d = delete_case_group(db.db_path, "A");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "重置组内案件为未分组失败: blocked");
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM case_groups"), "A");
}

}  // namespace
}  // namespace km::db
