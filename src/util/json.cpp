// JSON helpers: compact and pretty writers that never throw, and a parser
// that returns its failure as a value.
#include "util/json.h"

#include <set>
#include <vector>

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

namespace {

// Keeps, for every object open at the moment, the keys seen so far and the
// key that leads into it; stops at the first repeated key.
class RepeatedKeyFinder final : public nlohmann::json_sax<Json> {
 public:
  std::optional<RepeatedKey> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    open_.push_back(Frame{true, std::move(pending_), {}});
    pending_.reset();
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = open_.back();
    if (!f.keys.insert(k).second) {
      RepeatedKey r;
      for (const Frame& o : open_) {
        if (o.via) r.path.push_back(*o.via);
      }
      r.key = k;
      found = std::move(r);
      return false;  // ends the scan
    }
    pending_ = k;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(Frame{false, std::move(pending_), {}});
    pending_.reset();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::optional<std::string> via;  // the member key that holds this container
    std::set<std::string, std::less<>> keys;
  };
  // A scalar member's key is done with once its value is read.
  bool value() {
    pending_.reset();
    return true;
  }
  std::vector<Frame> open_;
  std::optional<std::string> pending_;
};

}  // namespace

std::optional<RepeatedKey> first_repeated_key(std::string_view text) {
  RepeatedKeyFinder finder;
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(finder.found);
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
