// The case's redaction map: sensitive texts with their aliases, category and
// a replacement token unique within the case ("[人物_7KQ2]"), listed, added
// or edited by the lawyer, switched on and off, and deleted. The redaction
// scan (a side process) adds entries of source "auto" to the same table.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "util/error.h"

namespace km::db {

// How many fresh codes a new entry tries before it gives up.
inline constexpr int kTokenAttempts = 200;

// The source of the random bytes a token code is cut from (the bytes of a
// random UUID); tests replace it to force collisions.
using TokenRandomSource = std::function<std::array<unsigned char, 16>()>;

// --- Tokens ------------------------------------------------------------------

// Returns the label language of an original text: "ja" when it holds kana,
// else "en" when it holds an ASCII letter and no CJK ideograph, else "zh".
std::string_view token_language(std::string_view original_text);

// Returns the category itself when it is one of the ten categories exactly,
// else "custom".
std::string_view normalize_redaction_category(std::string_view category);

// Returns the token label of a (normalised) category in a label language,
// such as "人物", "法人" or "PERSON"; "custom"'s label for anything unknown.
std::string_view token_label(std::string_view category, std::string_view language);

// --- Store operations ----------------------------------------------------------

// Returns the case's entries: enabled first, then most hits, longest original
// text, id. Fails with the open text or the database's message.
[[nodiscard]] Result<std::vector<RedactionEntry>> list_redaction_entries(const std::filesystem::path& db_path,
                                                                         std::string_view case_id);

// The lawyer's entry as the editor sends it.
struct RedactionEntryInput {
  OptText id;  // absent or blank: a new entry
  std::string category;
  std::string original_text;
  std::vector<std::string> aliases;
  bool enabled = true;
};

// Adds the entry (source "manual", a new token) or edits the case's entry
// with that id (the token never changes), and returns it read back from the
// case. Fails with "敏感原文不能为空" before opening, the open text,
// "更新脱敏规则失败: {e}", "无法生成唯一脱敏代号", "新增脱敏规则失败: {e}",
// "Query returned no rows" (no such entry in the case) or the database's
// message. `random` supplies the token codes' bytes.
[[nodiscard]] Result<RedactionEntry> upsert_redaction_entry(const std::filesystem::path& db_path,
                                                            std::string_view case_id,
                                                            const RedactionEntryInput& entry,
                                                            const TokenRandomSource& random);
[[nodiscard]] Result<RedactionEntry> upsert_redaction_entry(const std::filesystem::path& db_path,
                                                            std::string_view case_id,
                                                            const RedactionEntryInput& entry);

// Sets one entry's flag and returns the flag. Fails with the open text,
// "脱敏规则不存在: {id}" or the database's message.
[[nodiscard]] Result<bool> toggle_redaction_entry(const std::filesystem::path& db_path, std::string_view id,
                                                  bool enabled);

// Sets the flag of every entry of the case (of one category, taken exactly,
// unless it is absent, empty or "all") and returns how many rows matched.
// Fails with the open text or the database's message.
[[nodiscard]] Result<std::uint64_t> toggle_all_redaction_entries(const std::filesystem::path& db_path,
                                                                 std::string_view case_id, bool enabled,
                                                                 const OptText& category);

// Deletes the entry; an unknown id is no failure. Fails with the open text
// or the database's message.
[[nodiscard]] Result<void> delete_redaction_entry(const std::filesystem::path& db_path, std::string_view id);

}  // namespace km::db
