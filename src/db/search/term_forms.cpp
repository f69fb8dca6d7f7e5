// The written forms of a search term: its separators between digits in
// either width.
#include "db/search/term_forms.h"

#include <algorithm>
#include <utility>

namespace km::db {

namespace {

// A separator's two forms, by kind: comma, period, colon.
constexpr std::string_view kNarrow[] = {",", ".", ":"};
constexpr std::string_view kWide[] = {"\uFF0C", "\uFF0E", "\uFF1A"};
constexpr int kKinds = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a term: a run of bytes matched as written, or a separator
// between digits (kind ≥ 0) matched in either form.
struct Part {
  std::string_view literal;
  int kind = -1;
};

// The separator between digits that starts at byte `i` of `term`: its kind
// and its bytes, or none. ASCII digits are single bytes that never occur
// inside a longer UTF-8 character, so looking at bytes is enough.
std::optional<std::pair<int, std::size_t>> separator_at(std::string_view term, std::size_t i) {
  if (i == 0 || !is_digit(term[i - 1])) return std::nullopt;
  for (int k = 0; k < kKinds; ++k) {
    for (std::string_view form : {kNarrow[k], kWide[k]}) {
      const std::size_t end = i + form.size();
      if (term.substr(i).starts_with(form) && end < term.size() && is_digit(term[end])) {
        return std::pair{k, form.size()};
      }
    }
  }
  return std::nullopt;
}

std::vector<Part> parts_of(std::string_view term) {
  std::vector<Part> parts;
  std::size_t literal = 0;
  for (std::size_t i = 0; i < term.size();) {
    if (const auto sep = separator_at(term, i)) {
      if (i > literal) parts.push_back({term.substr(literal, i - literal)});
      parts.push_back({{}, sep->first});
      i += sep->second;
      literal = i;
    } else {
      ++i;
    }
  }
  if (literal < term.size()) parts.push_back({term.substr(literal)});
  return parts;
}

// Whether `text` at `pos` holds the parts from `first` on.
bool matches_at(std::string_view text, std::size_t pos, const std::vector<Part>& parts, std::size_t first) {
  for (std::size_t i = first; i < parts.size(); ++i) {
    const Part& p = parts[i];
    const std::string_view rest = text.substr(pos);
    if (p.kind < 0) {
      if (!rest.starts_with(p.literal)) return false;
      pos += p.literal.size();
    } else if (rest.starts_with(kNarrow[p.kind])) {
      pos += kNarrow[p.kind].size();
    } else if (rest.starts_with(kWide[p.kind])) {
      pos += kWide[p.kind].size();
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> term_forms(std::string_view term) {
  const auto parts = parts_of(term);
  // Each separator is a choice of form; past the bound each kind is one.
  std::vector<int> slot_of;  // per separator, in order
  int slots = 0;
  std::size_t separators = 0;
  for (const Part& p : parts) separators += p.kind >= 0 ? 1 : 0;
  if (separators == 0) return {std::string(term)};
  if (separators <= kSeparatorMixesMax) {
    for (std::size_t i = 0; i < separators; ++i) slot_of.push_back(slots++);
  } else {
    int slot_of_kind[kKinds] = {-1, -1, -1};
    for (const Part& p : parts) {
      if (p.kind < 0) continue;
      if (slot_of_kind[p.kind] < 0) slot_of_kind[p.kind] = slots++;
      slot_of.push_back(slot_of_kind[p.kind]);
    }
  }
  std::vector<std::string> forms{std::string(term)};
  for (unsigned mask = 0; mask < (1u << slots); ++mask) {
    std::string form;
    form.reserve(term.size() + 2 * separators);
    std::size_t sep = 0;
    for (const Part& p : parts) {
      if (p.kind < 0) form.append(p.literal);
      else form.append((mask >> slot_of[sep++]) & 1u ? kWide[p.kind] : kNarrow[p.kind]);
    }
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

std::optional<std::size_t> find_term(std::string_view text, std::string_view term) {
  if (term.empty()) return std::nullopt;
  const auto parts = parts_of(term);
  // The first part is always written out: a separator follows a digit.
  const std::string_view lead = parts.front().literal;
  for (std::size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
    if (matches_at(text, at + lead.size(), parts, 1)) return at;
  }
  return std::nullopt;
}

}  // namespace km::db
