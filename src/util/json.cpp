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

Result<Json> parse_json(std::string_view text) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  try {
    return Json::parse(text.begin(), text.end());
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
