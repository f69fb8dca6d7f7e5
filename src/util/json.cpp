// JSON helpers: compact and pretty writers that never throw, and a parser
// that returns its failure as a value.
#include "util/json.h"

namespace km {

namespace {
constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;
}

std::string dump_compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

namespace {
// The JSON grammar has no byte-order mark; the library would skip one, but
// our files and peers are plain JSON, so one means the text is not.
bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }
}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string json_too_deep_text(std::size_t limit) { return "JSON 嵌套超过 " + std::to_string(limit) + " 层"; }

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  if (json_nesting_exceeds(text, max_depth)) return fail(json_too_deep_text(max_depth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<OrderedJson> parse_ordered_json(std::string_view text) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  if (json_nesting_exceeds(text)) return fail(json_too_deep_text());
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Json> parse_json_outline(std::string_view text, std::size_t levels) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  // The callback parser keeps its nesting in flat stacks; a container it is
  // told to drop is skipped with everything inside, so nothing deep is built.
  const Json::parser_callback_t keep = [levels](int depth, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      return static_cast<std::size_t>(depth) < levels;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), keep);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Json to_free(const OrderedJson& value) {
  return Json::parse(value.dump(-1, ' ', false, kReplace), nullptr, false);
}

OrderedJson to_ordered(const Json& value) {
  return OrderedJson::parse(value.dump(-1, ' ', false, kReplace), nullptr, false);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace km
