// The one reader of command arguments and request records, and the one
// writer of records. Every command reads its top-level arguments by key, and
// every record (a request, a record read back from a stored JSON value, a
// record the back end answers or emits) is described once as data: its name
// and its fields in declaration order, each with a key, a C++ type and an
// optional default. The same table reads the record and writes it. The
// refusal texts are the ones the front end shows word for word.
//
//   struct ImportPdfRequest {
//     std::string case_id;
//     std::string pdf_path;
//     std::optional<std::vector<std::uint32_t>> pages;
//     std::optional<bool> replace;
//   };
//   template <> struct km::args::RecordTraits<ImportPdfRequest> {
//     static const RecordSpec<ImportPdfRequest>& spec() {
//       static const RecordSpec<ImportPdfRequest> s("ImportPdfRequest", {
//           field("case_id", &ImportPdfRequest::case_id),
//           field("pdf_path", &ImportPdfRequest::pdf_path),
//           field("pages", &ImportPdfRequest::pages),
//           field("replace", &ImportPdfRequest::replace),
//       });
//       return s;
//     }
//   };
//   auto a = read_args<std::string, ImportPdfRequest>("start_import_pdf", body, "caseId", "req");
//   // a command handler writes call.args<std::string, ImportPdfRequest>("caseId", "req")
//
// Field types follow the C++ member type: std::string (text), bool (flag),
// std::int32_t / std::int64_t / std::uint16_t / std::uint32_t / std::uint64_t
// (integers of that width), double (real), std::array<double, 4> (four reals),
// std::vector<E> (list), km::Json (any JSON value, null kept), a described
// record, and std::optional<X> of any of these (null or absence is none).
//
// Writing (`write_record`, `write_value`): keys in declaration order, every
// key written, none as null, lists as arrays ([] when empty), a number that
// is not finite as null, a km::Json value with its keys in ascending byte
// order.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace km::args {

// ---------------------------------------------------------------------------
// Refusal texts. Their wording is what the front end shows and what its tests
// compare; it must not change.

// Returns how a refusal quotes an offending value: "null", "boolean `true`",
// "integer `-3`", "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string describe_found(const Json& value);

// Returns "invalid type: {found}, expected {expected}".
std::string invalid_type(const Json& found, std::string_view expected);

// Returns "invalid value: integer `{n}`, expected {width}" for the integer `found`.
std::string invalid_integer_value(const Json& found, std::string_view width);

// Returns "invalid length {length}, expected {expected}".
std::string invalid_length(std::size_t length, std::string_view expected);

// Returns "missing field `{key}`".
std::string missing_field(std::string_view key);

// Returns "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// Returns "command {command} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);

// Returns "command {command} expected a value for key {key} but the IPC call
// used a bytes payload".
std::string bytes_payload(std::string_view command, std::string_view key);

// ---------------------------------------------------------------------------
// Record descriptions.

template <typename R>
class RecordSpec;

// Specialise with `static const RecordSpec<R>& spec();` to make `R` a record
// that fields, lists and arguments can hold.
template <typename R>
struct RecordTraits;

template <typename R>
concept DescribedRecord = requires { { RecordTraits<R>::spec() } -> std::same_as<const RecordSpec<R>&>; };

template <typename T>
struct ValueReader;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One field of record `R`: how to read it from a JSON value into the record,
// what an absent key means, and how to write it back.
template <typename R>
struct FieldSpec {
  std::string key;
  // Reads the field's value into the record; fails with the detail text.
  std::function<Result<void>(const Json&, R&)> read;
  // Fills the field when its key is absent (a default, or none for an optional
  // field in object form); empty when absence is a missing field.
  std::function<void(R&)> when_absent;
  // Whether `when_absent` holds a default (usable in array form too).
  bool has_default = false;
  // Writes the field's value as JSON (absent optional values as null).
  std::function<OrderedJson(const R&)> write;
  // Appends the same value as compact JSON text.
  std::function<void(const R&, JsonBytes&)> append;
};

template <typename T>
OrderedJson write_value(const T& value);
template <typename T>
void append_value(JsonBytes& out, const T& value);

// Returns the description of a field without a default: absence is a
// missing field, or none for a std::optional member.
template <typename R, typename V>
FieldSpec<R> field(std::string key, V R::*member) {
  FieldSpec<R> f;
  f.key = std::move(key);
  f.read = [member](const Json& value, R& record) -> Result<void> {
    auto v = ValueReader<V>::read(value);
    if (!v) return std::unexpected(v.error());
    record.*member = std::move(*v);
    return {};
  };
  if constexpr (IsOptional<V>::value) {
    f.when_absent = [member](R& record) { record.*member = std::nullopt; };
  }
  f.write = [member](const R& record) { return write_value(record.*member); };
  f.append = [member](const R& record, JsonBytes& out) { append_value(out, record.*member); };
  return f;
}

// Returns the description of a field whose absent key takes `fallback`. A
// default never makes null acceptable where the type refuses it.
template <typename R, typename V, typename D>
FieldSpec<R> field(std::string key, V R::*member, D fallback) {
  FieldSpec<R> f = field(std::move(key), member);
  f.when_absent = [member, value = V(std::move(fallback))](R& record) { record.*member = value; };
  f.has_default = true;
  return f;
}

// A record: its name (quoted in refusals as "struct {Name}") and its fields in
// declaration order.
template <typename R>
class RecordSpec {
 public:
  RecordSpec(std::string name, std::vector<FieldSpec<R>> fields)
      : name_(std::move(name)), fields_(std::move(fields)) {
    for (const auto& f : fields_) {
      JsonBytes k;
      append_raw(k, keys_text_.empty() ? "{" : ",");
      append_json_string(k, f.key);
      append_raw(k, ":");
      keys_text_.emplace_back(k.begin(), k.end());
    }
  }

  const std::string& name() const { return name_; }
  const std::vector<FieldSpec<R>>& fields() const { return fields_; }

  // Returns the record read from a JSON object (keys visited in ascending
  // byte order, unknown keys skipped) or a JSON array (fields by position).
  // Fails with the first detail text: a type error met while visiting keys
  // wins over a missing field.
  [[nodiscard]] Result<R> read(const Json& value) const {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return fail(invalid_type(value, "struct " + name_));
  }

  // Returns the record as a JSON object, keys in declaration order.
  OrderedJson write(const R& record) const {
    OrderedJson out = OrderedJson::object();
    for (const auto& f : fields_) out[f.key] = f.write(record);
    return out;
  }

  // Appends the record as the compact text `write` would give, without
  // building the object.
  void append(JsonBytes& out, const R& record) const {
    if (fields_.empty()) return append_raw(out, "{}");
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      append_raw(out, keys_text_[i]);
      fields_[i].append(record, out);
    }
    out.push_back('}');
  }

  // Appends fields [first, last) of the record, each with its key and the
  // separator before it, without the closing brace: the pieces of `append`
  // for a writer that puts some fields itself.
  void append_fields(JsonBytes& out, const R& record, std::size_t first, std::size_t last) const {
    for (std::size_t i = first; i < last && i < fields_.size(); ++i) {
      append_raw(out, keys_text_[i]);
      fields_[i].append(record, out);
    }
  }
  // Returns the index of the field named `key`, or the number of fields
  // when none is.
  std::size_t field_index(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    return fields_.size();
  }

 private:
  Result<R> read_object(const Json& value) const {
    R record{};
    std::vector<bool> seen(fields_.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != key) continue;
        if (auto r = fields_[i].read(*it, record); !r) return std::unexpected(r.error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (!fields_[i].when_absent) return fail(missing_field(fields_[i].key));
      fields_[i].when_absent(record);
    }
    return record;
  }

  Result<R> read_array(const Json& value) const {
    R record{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < value.size()) {
        if (auto r = fields_[i].read(value[i], record); !r) return std::unexpected(r.error());
        continue;
      }
      if (fields_[i].has_default) {
        fields_[i].when_absent(record);
        continue;
      }
      return fail(invalid_length(
          i, "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements"));
    }
    if (value.size() > fields_.size()) {
      return fail(invalid_length(value.size(), "fewer elements in array"));
    }
    return record;
  }

  std::string name_;
  std::vector<FieldSpec<R>> fields_;
  // Each field's key as written: `{"key":` for the first, `,"key":` after.
  std::vector<std::string> keys_text_;
};

// Returns record `R` read from `value` by its description.
template <DescribedRecord R>
[[nodiscard]] Result<R> read_record(const Json& value) {
  return RecordTraits<R>::spec().read(value);
}

// Returns record `R` written as a JSON object by its description.
template <DescribedRecord R>
OrderedJson write_record(const R& record) {
  return RecordTraits<R>::spec().write(record);
}

// Appends record `R` as compact JSON text by its description: the same text
// as dump_compact(write_record(record)).
template <DescribedRecord R>
void append_record(JsonBytes& out, const R& record) {
  RecordTraits<R>::spec().append(out, record);
}

// ---------------------------------------------------------------------------
// Value readers, one per field type. `read` returns the value or the detail.

template <>
struct ValueReader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct ValueReader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <typename I>
struct IntegerWidth;
template <>
struct IntegerWidth<std::int32_t> { static constexpr std::string_view name = "i32"; };
template <>
struct IntegerWidth<std::int64_t> { static constexpr std::string_view name = "i64"; };
template <>
struct IntegerWidth<std::uint16_t> { static constexpr std::string_view name = "u16"; };
template <>
struct IntegerWidth<std::uint32_t> { static constexpr std::string_view name = "u32"; };
template <>
struct IntegerWidth<std::uint64_t> { static constexpr std::string_view name = "u64"; };

template <typename I>
  requires requires { IntegerWidth<I>::name; }
struct ValueReader<I> {
  static Result<I> read(const Json& v) {
    constexpr std::string_view width = IntegerWidth<I>::name;
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return fail(invalid_integer_value(v, width));
      }
      return static_cast<I>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<I>) {
        if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
          return fail(invalid_integer_value(v, width));
        }
      } else {
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<I>::max()) {
          return fail(invalid_integer_value(v, width));
        }
      }
      return static_cast<I>(n);
    }
    return fail(invalid_type(v, width));
  }
};

template <>
struct ValueReader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <>
struct ValueReader<std::array<double, 4>> {
  static Result<std::array<double, 4>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "an array of length 4"));
    std::array<double, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i >= v.size()) return fail(invalid_length(i, "an array of length 4"));
      auto x = ValueReader<double>::read(v[i]);
      if (!x) return std::unexpected(x.error());
      out[i] = *x;
    }
    if (v.size() > 4) return fail(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
};

template <>
struct ValueReader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

// An ordered value passes through too (its own key order is kept on writing).
template <>
struct ValueReader<OrderedJson> {
  static Result<OrderedJson> read(const Json& v) { return to_ordered(v); }
};

template <typename T>
struct ValueReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto x = ValueReader<T>::read(v);
    if (!x) return std::unexpected(x.error());
    return std::optional<T>(std::move(*x));
  }
};

// Up-front reservation of a list never exceeds this much element storage, so
// that a long array alone cannot force a large allocation.
inline constexpr std::size_t kListReserveCapBytes = std::size_t{1} << 20;

template <typename E>
struct ValueReader<std::vector<E>> {
  static Result<std::vector<E>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<E> out;
    out.reserve(std::min(v.size(), kListReserveCapBytes / sizeof(E)));
    for (const auto& element : v) {
      auto x = ValueReader<E>::read(element);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }
};

template <DescribedRecord R>
struct ValueReader<R> {
  static Result<R> read(const Json& v) { return read_record<R>(v); }
};

// ---------------------------------------------------------------------------
// Value writers, the mirror of the readers (records in declaration order,
// none as null, a number that is not finite as null since JSON has no form
// for it).

template <typename T>
OrderedJson write_value(const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (!value) return nullptr;
    return write_value(*value);
  } else if constexpr (DescribedRecord<T>) {
    return write_record(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return to_ordered(value);
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    return value;  // already written in its own key order
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return nullptr;
    return OrderedJson(value);
  } else if constexpr (requires { value.begin(); } && !std::is_same_v<T, std::string>) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : value) out.push_back(write_value(e));
    return out;
  } else {
    return OrderedJson(value);
  }
}

// The text form of write_value: the same JSON, appended as compact text.
template <typename T>
void append_value(JsonBytes& out, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (!value) return append_raw(out, "null");
    append_value(out, *value);
  } else if constexpr (DescribedRecord<T>) {
    append_record(out, value);
  } else if constexpr (std::is_same_v<T, Json>) {
    append_raw(out, dump_compact(value));  // keys in ascending byte order, as to_ordered keeps them
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    append_json_value(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    append_raw(out, value ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    append_json_number(out, static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    append_json_number(out, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    append_json_number(out, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_json_string(out, value);
  } else if constexpr (requires { value.begin(); }) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : value) {
      if (!first) out.push_back(',');
      first = false;
      append_value(out, e);
    }
    out.push_back(']');
  } else {
    append_json_value(out, write_value(value));
  }
}

// ---------------------------------------------------------------------------
// Top-level arguments of one invocation.

// The body of one invocation: one JSON value (normally an object), or raw
// bytes, on which every argument read fails.
class Body {
 public:
  static Body json(const Json& value) { return Body(&value); }
  static Body bytes() { return Body(nullptr); }
  bool is_bytes() const { return value_ == nullptr; }
  // Returns the whole value; null for a byte body.
  const Json* value() const { return value_; }
  // Returns the value under `key`, or null when the body is bytes, not an
  // object, or lacks the key.
  const Json* find(std::string_view key) const { return value_ ? member(*value_, key) : nullptr; }

 private:
  explicit Body(const Json* value) : value_(value) {}
  const Json* value_;
};

// Returns argument `key` of `command` read as type `T`, or the complete
// invocation refusal "invalid args `{key}` for command `{command}`: {detail}".
// An absent key is none for an optional type and a missing key otherwise.
template <typename T>
[[nodiscard]] Result<T> read_arg(std::string_view command, const Body& body, std::string_view key) {
  if (body.is_bytes()) return fail(invalid_args(command, key, bytes_payload(command, key)));
  const Json* value = body.find(key);
  if (value == nullptr) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      return fail(invalid_args(command, key, missing_key(command, key)));
    }
  }
  auto v = ValueReader<T>::read(*value);
  if (!v) return fail(invalid_args(command, key, v.error().text));
  return v;
}

// Returns the arguments `keys` of `command` read in order as `Ts`; the first
// refusal ends the reading and is the answer.
template <typename... Ts, typename... Keys>
  requires(sizeof...(Ts) == sizeof...(Keys))
[[nodiscard]] Result<std::tuple<Ts...>> read_args(std::string_view command, const Body& body,
                                                  Keys... keys) {
  std::tuple<std::optional<Ts>...> slots;
  std::optional<Error> first;
  const std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (first) return;
          using T = std::tuple_element_t<I, std::tuple<Ts...>>;
          auto v = read_arg<T>(command, body, names[I]);
          if (!v) {
            first = v.error();
          } else {
            std::get<I>(slots).emplace(std::move(*v));
          }
        }(),
        ...);
  }(std::index_sequence_for<Ts...>{});
  if (first) return std::unexpected(*first);
  return std::apply([](auto&... s) { return std::tuple<Ts...>(std::move(*s)...); }, slots);
}

}  // namespace km::args
