// The redaction map: token labels by category and script, the code alphabet,
// uniqueness within a case (with a random source that collides on purpose),
// alias cleaning, edits that keep their token and their case, the switches
// and deletion.
#include "db/redaction/redactions.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/core/hashes.h"
#include "test_support/review_fixture.h"
#include "util/text.h"

namespace km::db {
namespace {

// Drives the redaction store on the database that ReviewDb supplies. Entries mostly go in through
// upsert_redaction_entry, and the tests check both the returned record and the row read back by
// SQL. Raw inserts set up what the upsert does not hand out on request, such as a chosen token, a
// hit count or broken alias JSON. Where the code in a token matters, a test passes its own random
// source as the last argument. Steps within one test build on each other, so later counts depend
// on the calls before them.
class Redactions : public ::testing::Test, public review_test::ReviewDb {
 protected:
  // Leaves the id unset, so a call asks for a new entry, and passes no random source, so the code
  // in the token differs from run to run.
  Result<RedactionEntry> add(std::string_view category, std::string_view text,
                             std::vector<std::string> aliases = {}, std::string_view case_id = "case_1") {
    return upsert_redaction_entry(db_path, case_id,
                                  {.category = std::string(category), .original_text = std::string(text),
                                   .aliases = std::move(aliases)});
  }
};

// The label part of "[label_CODE]".
std::string label_of(const std::string& token) {
  // Cuts at the last underscore because the code has none, which would keep an underscore inside a
  // label intact. For "[ORG_2ZAZ]" the underscore is at 4, so three characters from position 1
  // give "ORG".
  const auto us = token.rfind('_');
  return token.substr(1, us - 1);
}

TEST(TokenRule, LabelsByCategoryAndScript) {
  struct Case {
    const char* category;
    const char* text;
    const char* label;
  } cases[] = {
      {"person", "张三", "人物"},
      {"person", "John Smith", "PERSON"},
      {"org", "Acme Ltd", "ORG"},
      {"org", "Acme 有限公司", "单位"},
      {"org", "アクメ株式会社", "法人"},
      {"address", "東京都港区", "地址"},       // ideographs only: Chinese labels
      {"address", "東京都港区のビル", "住所"},
      {"phone", "+86 138 0000 0000", "电话"},  // digits are no Latin letters
      {"Phone", "13800000000", "敏感词"},      // not a category: custom
      {" phone", "Tel", "REDACTED"},
      {"account_id", "某某账号", "账号"},
      {"account_id", "ユーザーID", "ID"},
      {"account_id", "@someone", "HANDLE"},
      {"custom", "秘密", "敏感词"},
      {"custom", "ひみつ", "機密"},
      {"custom", "secret", "REDACTED"},
      {"id_number", "ID 1234", "ID"},
      {"bank_account", "6222", "银行账号"},
      {"case_number", "（2024）京01民初1号", "案号"},
      {"case_number", "令和6年（ワ）第1号", "事件番号"},
      {"authority", "Court", "AUTHORITY"},
  };
  // Kana anywhere selects the Japanese label, ideographs without kana the Chinese one even beside
  // Latin letters ("Acme 有限公司" gives 单位), and Latin letters alone the English one. Text with none
  // of these, such as plain digits, falls back to Chinese.
  for (const auto& c : cases) {
    // Category names must match exactly. "Phone" differs in case and " phone" has a leading blank,
    // so both become custom and get the custom label for their script.
    const auto category = normalize_redaction_category(c.category);
    EXPECT_EQ(token_label(category, token_language(text::trim(c.text))), c.label) << c.category << " " << c.text;
  }
}

TEST_F(Redactions, NewEntry) {
  // Of the six aliases, two equal the original text once trimmed and two are blank, so those four
  // are dropped. The two equal 张某 both stay, since duplicates among the aliases are not merged.
  auto e = add("person", "  张三\u3000", {"张三", " 张三 ", "", "\u3000", "张某", "张某"});
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_TRUE(std::regex_match(e->id, std::regex("red_[0-9a-f]{12}"))) << e->id;
  EXPECT_TRUE(std::regex_match(e->token, std::regex("\\[人物_[2-9A-HJ-NP-Z]{4}\\]"))) << e->token;
  EXPECT_EQ(e->original_text, "张三");
  EXPECT_EQ(e->aliases, (std::vector<std::string>{"张某", "张某"}));
  EXPECT_EQ(scalar("SELECT aliases_json FROM case_redaction_entries WHERE id = ?1", e->id), R"(["张某","张某"])");
  EXPECT_EQ(e->source, "manual");
  EXPECT_EQ(e->hit_count, 0);
  EXPECT_TRUE(e->enabled);

  // An unknown category is no error: the entry is stored as custom, and its label follows from
  // that.
  auto custom = add("Phone", "13800000000");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->category, "custom");
  EXPECT_EQ(label_of(custom->token), "敏感词");
}

TEST_F(Redactions, BlankOriginalTextTouchesNothing) {
  // Blank covers more than ASCII: the ideographic space and the no-break space are trimmed as
  // well.
  for (const char* text : {"", "  \t", "\u3000\u00a0"}) {
    auto e = add("person", text);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text, "敏感原文不能为空");
  }
  // Not even the database file of another path is created.
  auto e = upsert_redaction_entry(dir.path() / "none" / "x.db", "case_1", {.category = "person", .original_text = " "});
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
  EXPECT_EQ(count("case_redaction_entries"), 0);
}

TEST_F(Redactions, TokenCollisionsAreRetriedThenRefused) {
  // Zero bytes give the code "2222"; take that token in case_1.
  exec("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) "
       "VALUES ('red_taken', 'case_1', 'person', '李四', '[人物_2222]')");
  int calls = 0;
  // Returns the same bytes each time, so each attempt builds the token that is already taken, and
  // the counter shows how many attempts were made.
  TokenRandomSource zeros = [&] {
    ++calls;
    return std::array<unsigned char, 16>{};
  };
  auto refused = upsert_redaction_entry(db_path, "case_1", {.category = "person", .original_text = "张三"}, zeros);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "无法生成唯一脱敏代号");
  // The source is asked once per attempt, and the store gives up after exactly kTokenAttempts. The
  // count below shows that the refused entry left no row behind.
  EXPECT_EQ(calls, kTokenAttempts);
  EXPECT_EQ(count("case_redaction_entries"), 1);

  // Another case may use the same token; a free code after collisions is taken.
  auto other = upsert_redaction_entry(db_path, "case_2", {.category = "person", .original_text = "张三"}, zeros);
  ASSERT_TRUE(other.has_value()) << other.error().text;
  EXPECT_EQ(other->token, "[人物_2222]");

  // Both sources share this counter by reference and the case_2 insert has just raised it, so it
  // must go back to zero for 199 to mean the 199th attempt.
  calls = 0;
  TokenRandomSource late = [&] {
    std::array<unsigned char, 16> b{};
    // The first 198 calls still yield the taken "2222". This needs kTokenAttempts to be at least
    // 199; with a lower limit the insert would be refused before a free code appears.
    if (++calls == 199) b.fill(1);  // "3333"
    return b;
  };
  auto taken_late = upsert_redaction_entry(db_path, "case_1", {.category = "person", .original_text = "王五"}, late);
  ASSERT_TRUE(taken_late.has_value()) << taken_late.error().text;
  EXPECT_EQ(taken_late->token, "[人物_3333]");
  EXPECT_EQ(calls, 199);
}

TEST_F(Redactions, CodeLettersComeFromTheFirstFourBytes) {
  // The digits 2 to 9 sit at positions 0 to 7 of the alphabet and A at 8. The fifth byte would
  // show up as a 9 if it were read.
  TokenRandomSource fixed = [] {
    std::array<unsigned char, 16> b{};
    b[0] = 0;
    b[1] = 31;
    b[2] = 32 + 8;  // & 31 = 8 -> 'A'
    b[3] = 0xFF;    // & 31 = 31 -> 'Z'
    b[4] = 7;       // not used
    return b;
  };
  auto e = upsert_redaction_entry(db_path, "case_1", {.category = "org", .original_text = "Acme"}, fixed);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->token, "[ORG_2ZAZ]");
}

TEST_F(Redactions, EditKeepsTokenAndStaysInItsCase) {
  auto e = add("person", "张三");
  ASSERT_TRUE(e.has_value());
  // A new entry has source manual and no hits, so other values are written by hand. Otherwise an
  // edit that reset them to the defaults would go unnoticed.
  exec("UPDATE case_redaction_entries SET source = 'auto', hit_count = 7 WHERE id = '" + e->id + "'");

  auto edited = upsert_redaction_entry(
      db_path, "case_1",
      {.id = e->id, .category = "org", .original_text = " Acme ", .aliases = {"ACME"}, .enabled = false});
  ASSERT_TRUE(edited.has_value()) << edited.error().text;
  // The token stays as first made although the category moves from person to org. The label inside
  // a token can therefore disagree with the entry's present category.
  EXPECT_EQ(edited->token, e->token);
  EXPECT_EQ(edited->category, "org");
  EXPECT_EQ(edited->original_text, "Acme");
  EXPECT_EQ(edited->aliases, std::vector<std::string>{"ACME"});
  EXPECT_FALSE(edited->enabled);
  EXPECT_EQ(edited->source, "auto");
  EXPECT_EQ(edited->hit_count, 7);

  // The entry seen from another case is unknown there, and stays unchanged.
  auto foreign = upsert_redaction_entry(db_path, "case_2", {.id = e->id, .category = "custom", .original_text = "X"});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text, "Query returned no rows");
  EXPECT_EQ(scalar("SELECT original_text FROM case_redaction_entries WHERE id = ?1", e->id), "Acme");

  auto unknown = upsert_redaction_entry(db_path, "case_1", {.id = "red_nope", .category = "person", .original_text = "X"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "Query returned no rows");

  // An id of blanks adds a new entry.
  auto added = upsert_redaction_entry(db_path, "case_1", {.id = "  ", .category = "person", .original_text = "李四"});
  ASSERT_TRUE(added.has_value());
  EXPECT_NE(added->id, e->id);
  // The first entry and the one just added: neither refused edit created a row.
  EXPECT_EQ(count("case_redaction_entries"), 2);
}

TEST_F(Redactions, UnknownCaseFailsOnTheForeignKey) {
  // Relies on the store's connection enforcing foreign keys, which SQLite leaves off by default
  // and switches per connection. Without that, the row would be stored for a case that does not
  // exist.
  auto e = add("person", "张三", {}, "case_none");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().text.starts_with("新增脱敏规则失败: ")) << e.error().text;
  EXPECT_NE(e.error().text.find("FOREIGN KEY"), std::string::npos) << e.error().text;
}

TEST_F(Redactions, ListOrder) {
  exec(R"sql(
    INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, enabled, hit_count, aliases_json) VALUES
      ('r_disabled_hits', 'case_1', 'person', '很长很长的名字', '[a]', 0, 50, '[]'),
      ('r_short', 'case_1', 'person', '张三', '[b]', 1, 0, '[]'),
      ('r_long', 'case_1', 'person', '欧阳娜娜', '[c]', 1, 0, 'not json'),
      ('r_tie_b', 'case_1', 'person', '李四', '[d]', 1, 0, '[]'),
      ('r_hits', 'case_1', 'person', 'A', '[e]', 1, 3, '[1]'),
      ('r_other', 'case_2', 'person', 'B', '[f]', 1, 9, '[]');
  )sql");
  auto list = list_redaction_entries(db_path, "case_1");
  ASSERT_TRUE(list.has_value());
  std::string ids;
  for (const auto& e : *list) ids += e.id + ",";
  // Enabled entries come first, then more hits, then the longer original text. The disabled row is
  // last despite its 50 hits, and 欧阳娜娜 comes before the two-character names. r_short was inserted
  // before r_tie_b and also sorts before it by id, so the rows do not show which of these settles
  // the tie.
  EXPECT_EQ(ids, "r_hits,r_long,r_short,r_tie_b,r_disabled_hits,");
  // Unusable alias JSON does not fail the list; the entry is still returned, with no aliases.
  EXPECT_TRUE((*list)[0].aliases.empty());  // [1] is not a list of texts
  EXPECT_TRUE((*list)[1].aliases.empty());  // not JSON

  auto none = list_redaction_entries(db_path, "case_none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(Redactions, Switches) {
  exec(R"sql(
    INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, enabled) VALUES
      ('p1', 'case_1', 'person', 'a', '[1]', 1), ('p2', 'case_1', 'person', 'b', '[2]', 0),
      ('o1', 'case_1', 'org', 'c', '[3]', 1), ('x1', 'case_2', 'person', 'd', '[4]', 1);
  )sql");
  auto one = toggle_redaction_entry(db_path, "p1", false);
  ASSERT_TRUE(one.has_value());
  // The value is the new state of the entry, not a sign of success; a failure comes back as an
  // error.
  EXPECT_FALSE(*one);
  auto unknown = toggle_redaction_entry(db_path, "nope", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "脱敏规则不存在: nope");

  // The numbers are rows matched, not rows changed: after the first call everything in case_1 is
  // on, yet the next two still report 3. No category, an empty one and "all" mean the whole case,
  // while "Person" matches nothing.
  struct Case {
    OptText category;
    std::uint64_t want;
  } cases[] = {{std::nullopt, 3}, {"", 3}, {"all", 3}, {"person", 2}, {"Person", 0}, {"unknown", 0}};
  for (const auto& c : cases) {
    auto n = toggle_all_redaction_entries(db_path, "case_1", true, c.category);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.want) << c.category.value_or("<none>");
  }
  // Three entries of case_1 plus x1 of case_2, which was on from the start.
  EXPECT_EQ(count("case_redaction_entries", "enabled = 1"), 4);
  EXPECT_EQ(*toggle_all_redaction_entries(db_path, "case_none", false, std::nullopt), 0u);
  EXPECT_EQ(count("case_redaction_entries", "case_id = 'case_2' AND enabled = 1"), 1);

  EXPECT_TRUE(delete_redaction_entry(db_path, "p1").has_value());
  EXPECT_TRUE(delete_redaction_entry(db_path, "p1").has_value());  // unknown: no failure
  EXPECT_EQ(count("case_redaction_entries"), 3);
}

}  // namespace
}  // namespace km::db
