// Person edits: roles and locks, exclusion tombstones, the client mark,
// manual add / merge-by-name / edit, and the client names of the minutes.
#include <gtest/gtest.h>

#include <regex>

#include "db/documents/overview.h"
#include "db/documents/persons.h"
#include "documents/docs_fixture.h"
#include "util/text.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

// Each test runs the person-editing functions on a fresh database with two people of case_1 and
// then compares the stored row, flattened into one string, with the expected one. per_1 starts as
// an unlocked client with an id card and a contact; per_2 is neither a client nor locked, and its
// optional columns are NULL. A refusal is checked by its exact message, so changing a wording
// breaks these tests. The last tests cover name normalisation and the list of client names.
class PersonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec(R"sql(
      INSERT INTO entities_persons (id, case_id, name, person_role, id_card_or_code, contact_info, first_seen_doc_id,
                                    is_our_client, role_locked) VALUES
        ('per_1', 'case_1', '张三', 'plaintiff', '110101', '北京', 'doc_a', 1, 0),
        ('per_2', 'case_1', '李四', 'defendant', NULL, NULL, NULL, 0, 0);
    )sql");
  }
  // Joins role, client mark, lock, id card, contact and name with slashes, so per_1 starts as
  // "plaintiff/1/0/110101/北京/张三". The nullable columns need COALESCE because in SQL a NULL operand
  // of || makes the whole result NULL. An id without a row reads as "<no row>".
  std::string row(const char* id) const {
    return db.scalar("SELECT COALESCE(person_role, '-') || '/' || is_our_client || '/' || role_locked || '/' || "
                     "COALESCE(id_card_or_code, '-') || '/' || COALESCE(contact_info, '-') || '/' || name "
                     "FROM entities_persons WHERE id = ?1",
                     id);
  }
  DocsDb db;
};

TEST_F(PersonsTest, RoleChangesLockAndExclusionClearsTheMark) {
  ASSERT_TRUE(update_person_role(db.db_path, "case_1", "per_1", "third_party"));
  EXPECT_EQ(row("per_1"), "third_party/1/1/110101/北京/张三");
  ASSERT_TRUE(update_person_role(db.db_path, "case_1", "per_1", "excluded"));
  EXPECT_EQ(row("per_1"), "excluded/0/1/110101/北京/张三");

  // The excluded row is still stored, as the line above shows, but the overview leaves it out, so
  // per_2 is the one person listed.
  auto o = get_case_overview(db.db_path, "case_1");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->persons.size(), 1u);
  EXPECT_EQ(o->persons[0].id, "per_2");
}

TEST_F(PersonsTest, RoleRefusals) {
  // Roles are compared exactly, with no trimming or case folding, and the message repeats the
  // refused text with its spaces.
  for (const char* bad : {"Plaintiff", " plaintiff", "plaintiff ", "judge"}) {
    EXPECT_EQ(update_person_role(db.db_path, "case_1", "per_1", bad).error().text,
              std::string("不支持的主体角色类型: ") + bad);
    EXPECT_EQ(upsert_manual_person(db.db_path, "case_1", {.name = "王五", .person_role = bad}).error().text,
              std::string("不支持的主体角色类型: ") + bad);
  }
  // "excluded" is a valid role for update_person_role but not for a manual entry, so a tombstone
  // cannot be created by adding a person.
  EXPECT_EQ(upsert_manual_person(db.db_path, "case_1", {.name = "王五", .person_role = "excluded"}).error().text,
            "不支持的主体角色类型: excluded");
  EXPECT_EQ(update_person_role(db.db_path, "case_2", "per_1", "other").error().text,
            "未找到对应当事人记录: per_1");
  // None of the refused calls wrote anything: role and lock are still the initial ones.
  EXPECT_EQ(row("per_1"), "plaintiff/1/0/110101/北京/张三");
}

TEST_F(PersonsTest, UnlockingAndTombstones) {
  ASSERT_TRUE(unlock_person_role(db.db_path, "case_1", "per_2"));  // not locked: no change
  EXPECT_EQ(row("per_2"), "defendant/0/0/-/-/李四");
  ASSERT_TRUE(update_person_role(db.db_path, "case_1", "per_2", "witness"));
  ASSERT_TRUE(unlock_person_role(db.db_path, "case_1", "per_2"));
  EXPECT_EQ(row("per_2"), "witness/0/0/-/-/李四");

  // Unlocking an excluded person deletes the row instead of leaving an unlocked tombstone, so a
  // second unlock finds no record.
  ASSERT_TRUE(update_person_role(db.db_path, "case_1", "per_2", "excluded"));
  ASSERT_TRUE(unlock_person_role(db.db_path, "case_1", "per_2"));
  EXPECT_EQ(row("per_2"), "<no row>");
  EXPECT_EQ(unlock_person_role(db.db_path, "case_1", "per_2").error().text, "未找到对应当事人记录: per_2");
}

TEST_F(PersonsTest, ClientMark) {
  auto r = set_person_is_our_client(db.db_path, "case_1", "per_2", true);
  ASSERT_TRUE(r);
  // The result carries the mark as set, and setting it does not lock the role.
  EXPECT_TRUE(*r);
  EXPECT_EQ(row("per_2"), "defendant/1/0/-/-/李四");
  EXPECT_EQ(set_person_is_our_client(db.db_path, "case_2", "per_2", false).error().text,
            "未找到对应当事人记录: per_2");
}

TEST_F(PersonsTest, NewManualPerson) {
  // A blank person_id counts as none given, so this is an add and not an edit. A blank id card is
  // stored as absent, while the contact is trimmed to "138".
  auto p = upsert_manual_person(db.db_path, "case_1",
                                {.person_id = OptText("  "),
                                 .name = "\u3000王  五 ",
                                 .person_role = "witness",
                                 .id_card_or_code = OptText(" "),
                                 .contact_info = OptText(" 138 ")});
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_TRUE(std::regex_match(p->id, std::regex("per_[0-9a-f]{12}"))) << p->id;
  EXPECT_EQ(p->name, "王 五");
  EXPECT_FALSE(p->id_card_or_code);
  EXPECT_EQ(p->contact_info, "138");
  EXPECT_FALSE(p->first_seen_doc_id);
  EXPECT_FALSE(p->first_seen_doc_title);
  EXPECT_FALSE(p->is_our_client);
  EXPECT_TRUE(p->role_locked);

  // The name is checked after normalisation, so one made up of white space is refused as empty.
  EXPECT_EQ(upsert_manual_person(db.db_path, "case_1", {.name = " \u3000\t", .person_role = "other"}).error().text,
            "主体名称不能为空");
}

TEST(PersonName, NormalisedAtEveryWhiteSpaceRun) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  张三  ", "张三"},
      {"John \t\n Smith", "John Smith"},
      {"\u3000甲\u00a0\u2003乙\u3000", "甲 乙"},
      {"Ａｂｃ  Co.", "Ａｂｃ Co."},  // no width or case folding
      {"a\u200bb", "a\u200bb"},     // zero-width space is not white space
      {" \u3000\u2028 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::collapse_white_space(c.in), c.out) << c.in;
}

TEST_F(PersonsTest, MergeByNameKeepsWhatWasNotSent) {
  // The normalised name matches per_1, so the call updates that row. The id card, contact and
  // client mark were not sent and keep their values; the role is replaced and locked.
  auto p = upsert_manual_person(db.db_path, "case_1", {.name = " 张三 ", .person_role = "third_party"});
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->id, "per_1");
  EXPECT_EQ(p->first_seen_doc_title, "A 合同");
  EXPECT_EQ(row("per_1"), "third_party/1/1/110101/北京/张三");

  // Values that are sent do win: the contact changes and an explicit false removes the client
  // mark, while the unsent id card stays. The count of two shows that no third row was added.
  p = upsert_manual_person(db.db_path, "case_1",
                           {.name = "张三", .person_role = "plaintiff", .contact_info = OptText("上海"),
                            .is_our_client = false});
  ASSERT_TRUE(p);
  EXPECT_EQ(row("per_1"), "plaintiff/0/1/110101/上海/张三");
  EXPECT_EQ(db.count("entities_persons"), 2);
}

TEST_F(PersonsTest, MergeBringsATombstoneBack) {
  // An excluded row still takes part in the match by name, so adding the person again revives
  // per_2 under its old id rather than creating a duplicate.
  ASSERT_TRUE(update_person_role(db.db_path, "case_1", "per_2", "excluded"));
  auto p = upsert_manual_person(db.db_path, "case_1", {.name = "李四", .person_role = "defendant"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "per_2");
  EXPECT_EQ(row("per_2"), "defendant/0/1/-/-/李四");
}

TEST_F(PersonsTest, EditByIdClearsAndRenames) {
  // With an id the call is a full edit: unlike the merge by name, an unsent id card or contact is
  // cleared. The id is trimmed before the lookup, and the name may change.
  auto p = upsert_manual_person(db.db_path, "case_1",
                                {.person_id = OptText(" per_1 "), .name = "张  三丰", .person_role = "agent"});
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(row("per_1"), "agent/1/1/-/-/张 三丰");  // absent flag keeps the mark

  EXPECT_EQ(upsert_manual_person(db.db_path, "case_2", {.person_id = OptText(" per_1 "), .name = "x",
                                                          .person_role = "agent"})
                .error()
                .text,
            "未找到对应当事人记录: per_1");
}

TEST_F(PersonsTest, ClientNames) {
  std::string sql = "INSERT INTO entities_persons (id, case_id, name, is_our_client) VALUES ";
  // Nine more clients make ten with per_1, two above the limit of eight. '1' sorts before 'c', so
  // per_1 comes first.
  for (int i = 0; i < 9; ++i) {
    if (i > 0) sql += ",";
    sql += "('per_c" + std::to_string(i) + "', 'case_1', '客户" + std::to_string(i) + "', 1)";
  }
  db.exec(sql);
  // Ten clients by id: per_1 (张三), then per_c0 … per_c6 reach the limit.
  auto names = list_client_person_names(db.db_path, "case_1");
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.front(), "张三");
  EXPECT_EQ(names.back(), "客户6");

  DocsDb other;
  other.exec(R"sql(
    INSERT INTO entities_persons (id, case_id, name, is_our_client) VALUES
      ('per_a', 'case_1', ' 赵六 ', 1), ('per_b', 'case_1', '赵六', 1), ('per_c', 'case_1', '  ', 1),
      ('per_d', 'case_1', NULL, 1), ('per_e', 'case_1', '钱七', 0);
  )sql");
  // Names are trimmed before duplicates are dropped, so the first two rows give one entry; blank
  // and NULL names and people who are not clients give none.
  EXPECT_EQ(list_client_person_names(other.db_path, "case_1"), (std::vector<std::string>{"赵六"}));
  // A database that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(list_client_person_names("/proc/no-such/x.db", "case_1").empty());
}

}  // namespace
}  // namespace km::db
