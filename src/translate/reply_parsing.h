// Reading a model's translation reply into exactly one row per block of the
// page. Models wrap the object in a code fence, talk around it, rename keys,
// leave blocks out or answer a one-block page with the bare translation; this
// file holds those rules, apart from HTTP, prompts and the database.
//
//   auto rows = km::translate::parse_translation_reply(trimmed_content, units);
//   if (!rows) return km::fail(rows.error().text);  // nothing usable
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/documents/translations_cache.h"
#include "util/error.h"

namespace km::translate {

// One block of the page to translate, in block order; only blocks with text.
struct TranslationUnit {
  std::string block_id;
  // The section key; the block type when the block has none.
  std::string section;
  // db::translation_source_hash of source_text.
  std::string source_hash;
  // The trimmed Markdown, else the trimmed plain text; never empty.
  std::string source_text;
};

// What is stored for one block: the cache's own row.
using PageTranslationRow = db::TranslationToSave;

// The refusal of a reply from which no translation of a several-block page
// can be read.
inline constexpr std::string_view kUnreadableReplyText = "未能从模型输出中解析出结构化译文，请重试。";

// Returns `text` trimmed and without a surrounding ``` fence (the rest of
// the opening fence line, a language tag, goes with it); an opening fence
// without a closing one is kept. A view into `text`.
std::string_view strip_code_fence(std::string_view text);

// Returns the span of the fence-stripped text from its first "{" to its last
// "}" when both exist in that order, else the stripped text. A view into
// `text`.
std::string_view extract_json_object(std::string_view text);

// Returns one row per unit, in unit order: the reply's translation of the
// block, or its source text when the reply has none. A reply from which no
// entry for any of the units can be read becomes the translation of a
// single unit as a whole (fence stripped); with several units it fails with
// kUnreadableReplyText. `content` is trimmed and not empty; `units` not empty.
[[nodiscard]] Result<std::vector<PageTranslationRow>> parse_translation_reply(std::string_view content,
                                                                               const std::vector<TranslationUnit>& units);

}  // namespace km::translate
