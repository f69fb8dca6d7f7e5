// The page translation cache: one translated Markdown per text block and
// target language, kept with the SHA-256 of the source text it was made
// from, so a translation is served only while its block's text is unchanged.
// Its own file because the page translator and the reader both use it, and
// both must compute the source text and its hash the same way.
//
//   auto t = db::get_page_translations(db_path, case_id, page_id, "en");
//   // t->complete: every block with text has a current translation
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "util/error.h"

namespace km::db {

// --- Languages and source hashes -------------------------------------------

// Returns "zh", "ja" or "en" for the argument trimmed and lower-cased; none
// for any other value.
std::optional<std::string> normalize_target_lang(std::string_view target_lang);

// Returns the SHA-256 (lower-case hex) a cache entry must carry to be current
// for a block whose source text (Markdown, or plain text when the Markdown is
// blank) is `source_text`; the text is trimmed first. Writers must hash with
// this, readers compare with it.
std::string translation_source_hash(std::string_view source_text);

// --- Reading and saving ----------------------------------------------------

// Returns the page's current translations into the language, in block order
// (an unknown page gives an empty, incomplete record). Fails with
// "不支持的翻译目标语言: {target_lang}" before opening, the open text, or the
// database's message.
[[nodiscard]] Result<PageTranslations> get_page_translations(const std::filesystem::path& db_path,
                                                             std::string_view case_id, std::string_view page_id,
                                                             std::string_view target_lang);

// One translated block to store.
struct TranslationToSave {
  std::string block_id;
  std::string source_hash;  // translation_source_hash of the block's text
  std::string translated_markdown;
};

// Stores the items in one transaction, replacing earlier entries of the same
// block and language. Fails with the language refusal, the open text,
// "保存页面翻译缓存失败: {e}" (nothing of this call stays) or the database's
// message of BEGIN or COMMIT.
[[nodiscard]] Result<void> save_page_translations(const std::filesystem::path& db_path, std::string_view case_id,
                                                  std::string_view page_id, std::string_view target_lang,
                                                  std::string_view model_used,
                                                  const std::vector<TranslationToSave>& items);

}  // namespace km::db
