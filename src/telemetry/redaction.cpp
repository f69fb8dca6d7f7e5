// The masking stages of telemetry text, in their fixed order, and the walk
// over detail JSON.
#include "telemetry/redaction.h"

#include <array>
#include <optional>

#include "util/text.h"

namespace km::telemetry {

namespace {

// Credential triggers and what replaces a trigger followed by a long enough
// token. The prefixes are those of OpenAI-compatible keys and of our own
// service's admin keys and refresh tokens, and the MCP HTTP service's bearer
// token (which is no "Bearer " header where a client quotes its configuration).
struct CredentialRule {
  std::string_view trigger;
  std::string_view replacement;
};
constexpr std::array<CredentialRule, 6> kCredentialRules = {{
    {"Bearer ", "Bearer [REDACTED]"},
    {"bearer ", "Bearer [REDACTED]"},
    {"sk-", "[REDACTED_API_KEY]"},
    {"km_adm_", "[REDACTED_ADMIN_KEY]"},
    {"km_rt_", "[REDACTED_REFRESH_TOKEN]"},
    {"km_mcp_", "[REDACTED_MCP_TOKEN]"},
}};
// A shorter run after a trigger is not taken for a credential.
constexpr std::size_t kMinTokenRun = 6;

constexpr std::array<std::string_view, 5> kUserPathPrefixes = {"/Users/", "/home/", "/Volumes/", "/private/var/",
                                                               "/var/folders/"};
constexpr std::string_view kTitleOpen = "《";
constexpr std::string_view kTitleClose = "》";
constexpr std::string_view kDocTitle = "《<DOC>》";
// Longest extension kept in a masked path.
constexpr std::size_t kMaxPathExt = 8;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool token_char(char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// An invalid byte never ends a path.
bool path_stop(std::optional<char32_t> c) {
  if (!c) return false;
  switch (*c) {
    case '"': case '\'': case ')': case ',': case ';': case '>': case ']': case '`': case '|': case '}':
      return true;
    default:
      return text::is_white_space(*c);
  }
}

// Returns the end (byte offset) of the path run starting at `from`.
std::size_t path_run_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    std::size_t next = i;
    if (path_stop(text::decode_scalar(s, next))) break;
    i = next;
  }
  return i;
}

// Stage 2, one rule over the whole text.
std::string mask_credential(std::string_view s, const CredentialRule& rule) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = s.find(rule.trigger, pos);
    if (at == std::string_view::npos) break;
    const std::size_t run_from = at + rule.trigger.size();
    std::size_t run_to = run_from;
    while (run_to < s.size() && token_char(s[run_to])) ++run_to;
    out.append(s.substr(pos, at - pos));
    if (run_to - run_from >= kMinTokenRun) {
      out.append(rule.replacement);
      pos = run_to;
    } else {
      out.append(rule.trigger);
      pos = run_from;
    }
  }
  out.append(s.substr(pos));
  return out;
}

// Stage 3.
std::string mask_titles(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t open = s.find(kTitleOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = s.find(kTitleClose, open + kTitleOpen.size());
    out.append(s.substr(pos, open - pos));
    if (close == std::string_view::npos) {
      out.append(kTitleOpen);
      pos = open + kTitleOpen.size();
    } else {
      out.append(kDocTitle);
      pos = close + kTitleClose.size();
    }
  }
  out.append(s.substr(pos));
  return out;
}

// The suffix of a masked user path: "." and the file name's short
// alphanumeric extension, lower-cased; "" when there is none.
std::string user_path_suffix(std::string_view run) {
  std::string_view name;
  bool have_name = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= run.size(); ++i) {
    if (i == run.size() || run[i] == '/' || run[i] == '\\') {
      const std::string_view piece = run.substr(start, i - start);
      if (!piece.empty() && piece != ".") {
        name = piece;
        have_name = true;
      }
      start = i + 1;
    }
  }
  if (!have_name || name == "..") return "";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() > kMaxPathExt) return "";
  for (char c : ext)
    if (!ascii_alnum(c)) return "";
  return "." + text::ascii_lower(ext);
}

// Stage 4, one prefix over the whole text.
std::string mask_user_paths(std::string_view s, std::string_view prefix) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = s.find(prefix, pos);
    if (at == std::string_view::npos) break;
    const std::size_t end = path_run_end(s, at + prefix.size());
    out.append(s.substr(pos, at - pos));
    out.append("<LOCAL_PATH").append(user_path_suffix(s.substr(at, end - at))).append(">");
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

// The suffix of a masked drive path: the text after its last ".", "\" or
// "/" when the run has a "." and that text is 1 to 8 ASCII letters or digits.
std::string drive_path_suffix(std::string_view run) {
  if (run.find('.') == std::string_view::npos) return "";
  const std::size_t cut = run.find_last_of("./\\");
  const std::string_view candidate = run.substr(cut + 1);
  if (candidate.empty() || candidate.size() > kMaxPathExt) return "";
  for (char c : candidate)
    if (!ascii_alnum(c)) return "";
  return "." + text::ascii_lower(candidate);
}

// Stage 5.
std::string mask_drive_paths(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (ascii_letter(s[i]) && i + 2 < s.size() && s[i + 1] == ':' && (s[i + 2] == '\\' || s[i + 2] == '/')) {
      const std::size_t end = path_run_end(s, i + 3);
      out.append("<LOCAL_PATH").append(drive_path_suffix(s.substr(i, end - i))).append(">");
      i = end;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

bool secret_key(std::string_view key) {
  const std::string k = lower_for_match(key);
  if (text::contains(k, "api_key") || text::contains(k, "secret") || text::contains(k, "password")) return true;
  return text::contains(k, "token") && !text::contains(k, "tokens");
}

}  // namespace

std::string lower_for_match(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = i;
    const std::optional<char32_t> c = text::decode_scalar(s, next);
    if (c == U'\u212A') {
      out.push_back('k');
    } else if (c == U'\u0130') {
      out.append("i\xCC\x87");  // i with U+0307 COMBINING DOT ABOVE
    } else if (c && *c >= U'A' && *c <= U'Z') {
      out.push_back(static_cast<char>(s[i] - 'A' + 'a'));
    } else {
      out.append(s.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

std::string redact_telemetry_text(std::string_view text, std::size_t limit) {
  if (text::trim(text).empty()) return "";
  std::string s(text);
  for (const auto& rule : kCredentialRules) s = mask_credential(s, rule);
  s = mask_titles(s);
  for (std::string_view prefix : kUserPathPrefixes) s = mask_user_paths(s, prefix);
  s = mask_drive_paths(s);
  if (text::scalar_count(s) > limit) s = text::first_scalars(s, limit) + "…";
  return s;
}

namespace {

// One level of the walk; a container below kMaxJsonDepth levels becomes null,
// so the walk's own recursion stays as shallow as any parsed value.
Json redact_json_at(const Json& value, std::size_t depth) {
  if (value.is_string()) return redact_telemetry_text(value.get_ref<const std::string&>(), kDetailStringLimit);
  if (!value.is_array() && !value.is_object()) return value;
  if (depth >= kMaxJsonDepth) return nullptr;
  if (value.is_array()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size() && i < kDetailArrayLimit; ++i) {
      out.push_back(redact_json_at(value[i], depth + 1));
    }
    return out;
  }
  Json out = Json::object();
  std::size_t kept = 0;
  for (auto it = value.begin(); it != value.end() && kept < kDetailObjectLimit; ++it, ++kept) {
    out[it.key()] = secret_key(it.key()) ? Json("[REDACTED]") : redact_json_at(it.value(), depth + 1);
  }
  return out;
}

}  // namespace

Json redact_telemetry_json(const Json& value) { return redact_json_at(value, 0); }

}  // namespace km::telemetry
