// The redaction-map operations and the token rule. Tokens are made here only
// for manual entries; the scan makes its own for the entries it adds.
#include "db/redaction/redactions.h"

#include <utility>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/hashes.h"
#include "db/core/summary_queries.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace km::db {

namespace {

// The ten categories and their token labels in Chinese, Japanese and Latin
// script. The schema's CHECK lists the same categories; the redaction jobs
// and the front end's map view recognise tokens by these labels.
struct CategoryLabels {
  std::string_view category;
  std::string_view zh;
  std::string_view ja;
  std::string_view en;
};

// `custom` has to stay the last row, because token_label starts from the last row as its fallback.
// A label alone does not name a category: "ID" is the Latin label of `id_number` and also the
// Japanese label of `account_id`.
constexpr CategoryLabels kCategories[] = {
    {"person", "人物", "人物", "PERSON"},
    {"org", "单位", "法人", "ORG"},
    {"authority", "机关", "機関", "AUTHORITY"},
    {"id_number", "证件号", "番号", "ID"},
    {"phone", "电话", "電話", "PHONE"},
    {"bank_account", "银行账号", "口座", "ACCOUNT"},
    {"case_number", "案号", "事件番号", "CASE_NO"},
    {"address", "地址", "住所", "ADDRESS"},
    {"account_id", "账号", "ID", "HANDLE"},
    {"custom", "敏感词", "機密", "REDACTED"},
};
constexpr std::string_view kCustomCategory = "custom";

// Shared by the listing and by read_back, so read_redaction_entry_row gets the same columns in the
// same order from both.
constexpr std::string_view kEntryColumns =
    "SELECT id, case_id, category, original_text, aliases_json, token, enabled, source, hit_count "
    "FROM case_redaction_entries";

// Expects `original` already trimmed, since it is compared with the trimmed alias. Order is kept,
// and so are aliases that repeat each other. With original "张三", the aliases " 张三 ", "" and "老张 "
// leave only "老张".
std::string aliases_json(const std::vector<std::string>& aliases, std::string_view original) {
  // Starts as an array, so that a list with nothing left is stored as an empty array and not as
  // null.
  Json list = Json::array();
  for (const std::string& alias : aliases) {
    std::string_view trimmed = text::trim(alias);
    if (trimmed.empty() || trimmed == original) continue;
    list.push_back(std::string(trimmed));
  }
  return dump_compact(list);
}

// Reads the entry `id` of the case back, or "Query returned no rows".
Result<RedactionEntry> read_back(Connection& conn, std::string_view id, std::string_view case_id) {
  // The case is part of the condition, so an id belonging to another case ends in the no-rows
  // failure instead of returning a foreign entry.
  auto st = conn.prepare(std::string(kEntryColumns) + " WHERE id = ?1 AND case_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind_all(id, case_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(kNoRowsText);
  return read_redaction_entry_row(*st);
}

// Returns a token of `label` not yet used in the case, or
// "无法生成唯一脱敏代号" after kTokenAttempts taken ones. A count that cannot
// be asked counts as free: the UNIQUE constraint still guards the INSERT.
Result<std::string> fresh_token(Connection& conn, std::string_view case_id, std::string_view label,
                                const TokenRandomSource& random) {
  // Prepared once and reused for each attempt; a failed prepare is only looked at in the loop,
  // where the first token is then returned unchecked.
  auto count = conn.prepare("SELECT COUNT(*) FROM case_redaction_entries WHERE case_id = ?1 AND token = ?2");
  for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
    const auto bytes = random();
    std::string token = "[" + std::string(label) + "_" + token_code_from_bytes(bytes, 0, 4) + "]";
    if (!count) return token;
    // The statement was stepped in the previous round, and must be reset before new values can be
    // bound.
    count->reset();
    count->bind_all(case_id, token);
    auto row = count->step();
    if (!row || !*row) return token;
    auto n = count->int64(0);
    if (!n || *n == 0) return token;
  }
  return fail("无法生成唯一脱敏代号");
}

}  // namespace

// One kana decides at once, whatever came before it; the other two answers need the whole text.
// "田中さん" gives "ja" at "さ", while "田中" alone gives "zh". "ACME" gives "en", "ABC公司" has both flags
// set and gives "zh", and digits alone set neither flag and also give "zh".
std::string_view token_language(std::string_view original_text) {
  bool ideograph = false;
  bool latin = false;
  for (std::size_t i = 0; i < original_text.size();) {
    // The decoder moves `i` forward, as the loop header has no step of its own. What cannot be
    // decoded becomes U+FFFD, which lies in none of the ranges below and so has no say in the
    // result.
    const char32_t c = text::decode_scalar(original_text, i).value_or(U'\uFFFD');
    if (c >= 0x3040 && c <= 0x30FF) return "ja";
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) ideograph = true;
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) latin = true;
  }
  return latin && !ideograph ? "en" : "zh";
}

// The view returned points into the constant table or at the constant, never into the argument, so
// it stays valid after the caller's string is gone. The comparison is exact: "Person" becomes
// "custom".
std::string_view normalize_redaction_category(std::string_view category) {
  for (const auto& c : kCategories) {
    if (c.category == category) return c.category;
  }
  return kCustomCategory;
}

// An unknown language gets the Chinese label, as an unknown category gets the last row. For
// example, "org" with "ja" gives "法人", and "org" with "fr" gives "单位".
std::string_view token_label(std::string_view category, std::string_view language) {
  const CategoryLabels* found = &kCategories[std::size(kCategories) - 1];
  for (const auto& c : kCategories) {
    if (c.category == category) found = &c;
  }
  if (language == "ja") return found->ja;
  if (language == "en") return found->en;
  return found->zh;
}

Result<std::vector<RedactionEntry>> list_redaction_entries(const std::filesystem::path& db_path,
                                                           std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The id as last key keeps the order the same from call to call when flag, hits and length are
  // equal.
  auto st = conn->prepare(std::string(kEntryColumns) +
                          " WHERE case_id = ?1 "
                          "ORDER BY enabled DESC, hit_count DESC, LENGTH(original_text) DESC, id ASC");
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  return read_rows(*st, read_redaction_entry_row);
}

Result<RedactionEntry> upsert_redaction_entry(const std::filesystem::path& db_path, std::string_view case_id,
                                              const RedactionEntryInput& entry) {
  return upsert_redaction_entry(db_path, case_id, entry, crypto::random_uuid_bytes);
}

Result<RedactionEntry> upsert_redaction_entry(const std::filesystem::path& db_path, std::string_view case_id,
                                              const RedactionEntryInput& entry, const TokenRandomSource& random) {
  // Normalised before either statement, so an unknown category is stored as "custom" and not
  // refused by the schema's CHECK.
  const std::string_view category = normalize_redaction_category(entry.category);
  const std::string original(text::trim(entry.original_text));
  if (original.empty()) return fail("敏感原文不能为空");
  const std::string aliases = aliases_json(entry.aliases, original);

  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  // Trimming serves only the blank test; the id is then matched as given. Because the token stays,
  // an entry moved from `person` to `org` keeps the label it was created with.
  if (entry.id && !text::trim(*entry.id).empty()) {
    // Edit: only an entry of this case; token, source and hits stay.
    auto changed = conn->execute(
        "UPDATE case_redaction_entries SET category = ?1, original_text = ?2, aliases_json = ?3, "
        "enabled = ?4, updated_at = CURRENT_TIMESTAMP WHERE id = ?5 AND case_id = ?6",
        category, original, aliases, entry.enabled, *entry.id, case_id);
    if (!changed) return failf("更新脱敏规则失败: {}", changed.error().text);
    // An UPDATE that matches no row is not an error, so an unknown id, or one of another case, is
    // noticed only here.
    return read_back(*conn, *entry.id, case_id);
  }

  const std::string id = crypto::new_row_id("red_");
  // The label follows the trimmed text: a `person` entry "John Smith" gets a "[PERSON_…]" token,
  // "张三" a "[人物_…]" one.
  const std::string_view label = token_label(category, token_language(original));
  auto token = fresh_token(*conn, case_id, label, random);
  if (!token) return std::unexpected(token.error());
  // If another writer takes the token between the count and this INSERT, the UNIQUE constraint
  // refuses the row, and the call fails without trying a new code.
  auto inserted = conn->execute(
      "INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, "
      "enabled, source, hit_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'manual', 0)",
      id, case_id, category, original, aliases, *token, entry.enabled);
  if (!inserted) return failf("新增脱敏规则失败: {}", inserted.error().text);
  return read_back(*conn, id, case_id);
}

Result<bool> toggle_redaction_entry(const std::filesystem::path& db_path, std::string_view id, bool enabled) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute(
      "UPDATE case_redaction_entries SET enabled = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", enabled,
      id);
  if (!changed) return std::unexpected(changed.error());
  // The count covers matched rows, including those that already had this flag, so zero means that
  // the id does not exist.
  if (*changed == 0) return failf("脱敏规则不存在: {}", id);
  return enabled;
}

Result<std::uint64_t> toggle_all_redaction_entries(const std::filesystem::path& db_path, std::string_view case_id,
                                                   bool enabled, const OptText& category) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Any other value is compared as it stands, without normalize_redaction_category: an unknown
  // category matches no row and returns 0, not the `custom` entries.
  const bool whole_case = !category || category->empty() || *category == "all";
  auto changed =
      whole_case
          ? conn->execute("UPDATE case_redaction_entries SET enabled = ?1, updated_at = CURRENT_TIMESTAMP "
                          "WHERE case_id = ?2",
                          enabled, case_id)
          : conn->execute("UPDATE case_redaction_entries SET enabled = ?1, updated_at = CURRENT_TIMESTAMP "
                          "WHERE case_id = ?2 AND category = ?3",
                          enabled, case_id, *category);
  if (!changed) return std::unexpected(changed.error());
  return static_cast<std::uint64_t>(*changed);
}

Result<void> delete_redaction_entry(const std::filesystem::path& db_path, std::string_view id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The row count is ignored, unlike in toggle_redaction_entry, so deleting twice succeeds both
  // times.
  auto removed = conn->execute("DELETE FROM case_redaction_entries WHERE id = ?1", id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace km::db
