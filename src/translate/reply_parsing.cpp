// The reply rules: fence, object span, the list under "translations" or
// "blocks", the id and text key names, and what a reply without a usable
// entry becomes.
#include "translate/reply_parsing.h"

#include <map>
#include <optional>

#include "util/json.h"
#include "util/text.h"

namespace km::translate {

namespace {

constexpr std::string_view kFence = "```";

// The text of the first of `keys` the object has: its string value, or the
// empty text when that value is of another kind (later keys are not tried).
std::string first_text(const Json& item, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Json* v = member(item, key)) return v->is_string() ? v->get<std::string>() : std::string();
  }
  return {};
}

// The entries of a parsed reply, later ids replacing earlier ones.
std::map<std::string, std::string> reply_entries(const Json& value) {
  std::map<std::string, std::string> entries;
  if (!value.is_object()) return entries;
  const Json* list = member(value, "translations");
  if (list == nullptr) list = member(value, "blocks");
  if (list == nullptr || !list->is_array()) return entries;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    const std::string id(text::trim(first_text(item, {member(item, "id") ? "id" : "block_id"})));
    const std::string text(text::trim(first_text(item, {"markdown", "translated_markdown", "text"})));
    if (!id.empty() && !text.empty()) entries[id] = text;
  }
  return entries;
}

}  // namespace

std::string_view strip_code_fence(std::string_view text_in) {
  const std::string_view t = text::trim(text_in);
  if (t.size() < kFence.size() || !t.starts_with(kFence)) return t;
  std::string_view body = t.substr(kFence.size());
  if (auto lf = body.find('\n'); lf != std::string_view::npos) body.remove_prefix(lf + 1);
  const auto close = body.rfind(kFence);
  if (close == std::string_view::npos) return t;
  return text::trim(body.substr(0, close));
}

std::string_view extract_json_object(std::string_view text_in) {
  const std::string_view s = strip_code_fence(text_in);
  const auto open = s.find('{');
  const auto close = s.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return s;
  return s.substr(open, close - open + 1);
}

Result<std::vector<PageTranslationRow>> parse_translation_reply(std::string_view content,
                                                                const std::vector<TranslationUnit>& units) {
  std::map<std::string, std::string> entries;
  // A reply that does not parse is read as one without entries; the
  // parser's message helps nobody.
  if (auto parsed = parse_json(extract_json_object(content))) entries = reply_entries(*parsed);

  // Entries for none of the page's blocks are a failure on any page:
  // otherwise a reply with made-up ids would be stored (untranslated blocks,
  // or on a one-block page the reply's own JSON) as a complete translation,
  // and the cache would serve it until forced.
  bool any_known = false;
  for (const auto& u : units) any_known = any_known || entries.contains(u.block_id);
  if (!entries.empty() && !any_known) return fail(std::string(kUnreadableReplyText));

  // A reply without entries (plain text, an object without them) is the
  // translation of a page's only block.
  if (entries.empty()) {
    if (units.size() != 1) return fail(std::string(kUnreadableReplyText));
    entries[units.front().block_id] = std::string(strip_code_fence(content));
  }

  std::vector<PageTranslationRow> rows;
  rows.reserve(units.size());
  for (const auto& u : units) {
    auto it = entries.find(u.block_id);
    rows.push_back({.block_id = u.block_id,
                    .source_hash = u.source_hash,
                    .translated_markdown = it != entries.end() ? it->second : u.source_text});
  }
  return rows;
}

}  // namespace km::translate
