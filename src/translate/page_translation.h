// Translating one page of a document: every text block in one
// chat-completions request to the case's routed language model, the reply
// read into one row per block, stored in the page translation cache and
// answered from it. A page whose cached translations are complete and
// current is answered without a request unless the call is forced.
//
//   auto t = km::translate::translate_page_blocks(db_path, route, {.case_id = "c", .doc_id = "d",
//                                                                   .page_no = 1, .target_lang = "en"});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "state/compute_routing.h"
#include "translate/reply_parsing.h"
#include "util/error.h"
#include "util/json.h"

namespace km::translate {

// --- Languages -----------------------------------------------------------------

struct TargetLanguage {
  std::string code;         // "zh", "ja" or "en"
  std::string description;  // what the system prompt names
};

// Returns the language of `target_lang` trimmed and lower-cased, or fails
// with "不支持的翻译目标语言: {lang}（仅支持 zh / ja / en）" showing that text.
[[nodiscard]] Result<TargetLanguage> target_language_prompt(std::string_view target_lang);

// --- The request -----------------------------------------------------------------

// The system message for a language description.
std::string translation_system_prompt(std::string_view language_description);

// Returns the page's units in block order: blocks without text left out.
std::vector<TranslationUnit> translation_units(const db::DocumentPage& page);

// Returns the user message: the page's units, title, number and language
// code as indented JSON.
std::string translation_user_message(const db::DocumentPage& page, const std::vector<TranslationUnit>& units,
                                      std::string_view code);

// Returns the request body (compact, members in byte order) for the route:
// the messages, the model as routed, and the member that turns a provider's
// thinking off where one is known to need it.
std::string translation_request_body(const state::ComputeRoute& route, std::string_view system_prompt,
                                     std::string_view user_message);

// Returns the chat-completions address of a base URL (trimmed, trailing "/"
// removed).
std::string chat_completions_url(std::string_view base_url);

// --- The whole page -----------------------------------------------------------------

struct PageRequest {
  std::string case_id;
  std::string doc_id;
  std::int64_t page_no = 0;
  std::string target_lang;
  bool force = false;
};

// How the model is reached; tests shorten the time-out and trust their own
// certificate.
struct TranslateOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::optional<std::filesystem::path> ca_file;
};

// Returns the page's translations after asking the route's model (cached
// false), or the cache's record when the page is complete and not forced
// (cached true). Fails with one text per step; nothing is stored unless the
// reply gave a row for every unit. Blocks on the database and the network.
[[nodiscard]] Result<db::PageTranslations> translate_page_blocks(const std::filesystem::path& db_path,
                                                                 const state::ComputeRoute& route,
                                                                 const PageRequest& request,
                                                                 const TranslateOptions& options = {});

}  // namespace km::translate
