// The argument reader's accepted forms and its refusal texts, byte for byte:
// how values are quoted, each field type's refusals, the object and array
// forms of a record, defaults, lists, and the top-level invocation texts.
#include "util/record/args.h"

#include <gtest/gtest.h>

namespace {

using namespace km;
using namespace km::args;

// Parses a literal of the tests. On bad text it records a failure and returns null, so the test
// goes on without reading an empty result.
Json J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// A four-field request record, as the import command receives it.
struct PdfReq {
  std::string case_id;
  std::string pdf_path;
  // Absent and null both read as none, but a list that is present must hold numbers that fit u32,
  // so [1,-1] is refused.
  std::optional<std::vector<std::uint32_t>> pages;
  std::optional<bool> replace;
};

// Nested in WithDefaults and in lists, to show that a record inside another follows the same
// rules.
struct Inner {
  std::string name;
  // This initialiser is not a default for the reader. The spec gives none, so `{"name":"b"}` is
  // refused with a missing `n`.
  std::int64_t n = 0;
};

// Fields with defaults beside fields without.
struct WithDefaults {
  std::string mode;
  // False here and true in the spec, so a test can tell which of the two filled an absent key.
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::vector<Inner> inner;
  // Holds any JSON value as it is, except null, which reads as none.
  std::optional<Json> extra;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before the three of them and opened again after.
template <>
struct km::args::RecordTraits<PdfReq> {
  static const RecordSpec<PdfReq>& spec() {
    // The order of this list does several jobs: it gives the positions in array form, the order in
    // which fields are checked and the order in which they are written. Its length is the count in
    // "with 4 elements". The spec is built once, on the first call.
    static const RecordSpec<PdfReq> s("PdfReq", {
                                                    field("case_id", &PdfReq::case_id),
                                                    field("pdf_path", &PdfReq::pdf_path),
                                                    field("pages", &PdfReq::pages),
                                                    field("replace", &PdfReq::replace),
                                                });
    return s;
  }
};

// Stands before the spec of WithDefaults, which reads a list of Inner: a specialisation must be
// declared before the first use that would instantiate the template.
template <>
struct km::args::RecordTraits<Inner> {
  static const RecordSpec<Inner>& spec() {
    // Neither field has a default, so both are required in either form.
    static const RecordSpec<Inner> s("Inner", {field("name", &Inner::name), field("n", &Inner::n)});
    return s;
  }
};

template <>
struct km::args::RecordTraits<WithDefaults> {
  static const RecordSpec<WithDefaults>& spec() {
    // A third argument to field() is the default for an absent key. `tags` has none and is
    // required; `note` and `extra` have none either, but as optional fields they read as none when
    // an object lacks their key.
    static const RecordSpec<WithDefaults> s(
        "WithDefaults", {
                            field("mode", &WithDefaults::mode, "auto"),
                            field("flag", &WithDefaults::flag, true),
                            field("tags", &WithDefaults::tags),
                            field("note", &WithDefaults::note),
                            field("inner", &WithDefaults::inner, std::vector<Inner>{}),
                            field("extra", &WithDefaults::extra),
                        });
    return s;
  }
};

namespace {

// The wording for a found value, which the "invalid type" and "invalid value" refusals below
// reuse.
TEST(DescribeFound, QuotesEachJsonKind) {
  // The kind follows from how the number was parsed: 18446744073709551615 is the largest u64 and
  // stays an integer, one more becomes floating point, and so does 1e3 although it is whole.
  // Floating point is written without an exponent and with at least one decimal. In strings,
  // quotes, backslashes and control characters are escaped, while Chinese text stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"7", "integer `7`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"3.0", "floating point `3.0`"},
      {"2.5", "floating point `2.5`"},
      {"1e3", "floating point `1000.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-0.0", "floating point `-0.0`"},
      {R"("3")", R"(string "3")"},
      {R"("a\"b\\c\nd\te\u0001")", R"(string "a\"b\\c\nd\te\u{1}")"},
      {R"("案件")", R"(string "案件")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(describe_found(J(text)), want) << text;
}

// Gives the refusal of one reader for a JSON text, or a marker that no refusal text equals.
template <typename T>
std::string refusal(std::string_view text) {
  auto r = ValueReader<T>::read(J(text));
  return r ? std::string("<accepted>") : r.error().text;
}

TEST(ValueReaders, RefuseOtherKindsAndOutOfRangeIntegers) {
  struct Case {
    std::string got;
    std::string want;
  };
  // An integer that the parser can hold but the type cannot is an invalid value:
  // 9223372036854775808 is one above the i64 maximum and still fits u64. One below the i64 minimum
  // fits neither, so it arrives as floating point and is an invalid type instead. A fixed-size
  // array has different texts for too few and too many elements, and a list reports its first bad
  // element without an index.
  const std::vector<Case> cases = {
      {refusal<std::string>("null"), "invalid type: null, expected a string"},
      {refusal<std::string>("7"), "invalid type: integer `7`, expected a string"},
      {refusal<std::string>(R"("")"), "<accepted>"},
      {refusal<bool>(R"("true")"), R"(invalid type: string "true", expected a boolean)"},
      {refusal<bool>("0"), "invalid type: integer `0`, expected a boolean"},
      {refusal<std::int64_t>("3.0"), "invalid type: floating point `3.0`, expected i64"},
      {refusal<std::int64_t>("1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {refusal<std::int64_t>("-1"), "<accepted>"},
      {refusal<std::int64_t>(R"("3")"), R"(invalid type: string "3", expected i64)"},
      {refusal<std::int64_t>("9223372036854775807"), "<accepted>"},
      {refusal<std::int64_t>("-9223372036854775808"), "<accepted>"},
      {refusal<std::int64_t>("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {refusal<std::int64_t>("-9223372036854775809"),
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {refusal<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64"},
      {refusal<std::uint64_t>("18446744073709551615"), "<accepted>"},
      {refusal<std::uint64_t>("18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {refusal<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {refusal<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {refusal<std::int32_t>("-2147483648"), "<accepted>"},
      {refusal<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {refusal<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
      {refusal<std::uint16_t>("-1"), "invalid value: integer `-1`, expected u16"},
      {refusal<std::uint16_t>("65535"), "<accepted>"},
      {refusal<std::uint16_t>("80.5"), "invalid type: floating point `80.5`, expected u16"},
      {refusal<double>("true"), "invalid type: boolean `true`, expected f64"},
      {refusal<double>("2"), "<accepted>"},
      {refusal<std::array<double, 4>>(R"("x")"), R"(invalid type: string "x", expected an array of length 4)"},
      {refusal<std::array<double, 4>>("[1,2,3]"), "invalid length 3, expected an array of length 4"},
      {refusal<std::array<double, 4>>("[1,2,3,4,5]"), "invalid length 5, expected fewer elements in array"},
      {refusal<std::array<double, 4>>(R"([1,"a"])"), R"(invalid type: string "a", expected f64)"},
      {refusal<std::array<double, 4>>("[1,2,3.5,4]"), "<accepted>"},
      {refusal<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence"},
      {refusal<std::vector<std::string>>("null"), "invalid type: null, expected a sequence"},
      {refusal<std::vector<std::string>>(R"(["a",1,"b"])"), "invalid type: integer `1`, expected a string"},
      {refusal<std::vector<std::string>>("[]"), "<accepted>"},
      {refusal<std::optional<std::vector<std::string>>>("null"), "<accepted>"},
      {refusal<std::vector<Inner>>("[1]"), "invalid type: integer `1`, expected struct Inner"},
      {refusal<std::vector<Inner>>(R"([{"name":"a","n":1},{"name":"b"}])"), "missing field `n`"},
      {refusal<std::optional<Json>>("null"), "<accepted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// What acceptance yields: values arrive unchanged, and null stays distinct from an empty list.
TEST(ValueReaders, KeepValuesAsSent) {
  // A whole number is accepted for a double, but the reverse does not hold: 3.0 is refused for i64
  // above.
  EXPECT_EQ(*ValueReader<double>::read(J("2")), 2.0);
  EXPECT_EQ(*ValueReader<std::string>::read(J(R"("  x 　")")), "  x 　");  // never trimmed
  // The plain JSON reader takes null as a value, while the optional one on the next line turns it
  // into none.
  EXPECT_TRUE(ValueReader<Json>::read(J("null"))->is_null());
  EXPECT_FALSE(ValueReader<std::optional<Json>>::read(J("null"))->has_value());
  // The keys are given in another order on each side: objects compare by content, not by the order
  // of the text.
  EXPECT_EQ(*ValueReader<std::optional<Json>>::read(J(R"({"b":1,"a":[2]})")), J(R"({"a":[2],"b":1})"));
  // An empty list is a value that was sent, so the optional is set.
  EXPECT_TRUE(ValueReader<std::optional<std::vector<std::string>>>::read(J("[]"))->has_value());
}

std::string record_outcome(std::string_view text) {
  auto r = read_record<PdfReq>(J(text));
  return r ? std::string("<accepted>") : r.error().text;
}

// The two forms a record may take, and which refusal wins when several would apply.
TEST(RecordReader, ObjectAndArrayForms) {
  // In an object, values that are present are checked in declared order before absent keys are
  // looked for. So {"pdf_path":7} reports the 7 and not the missing `case_id`, and
  // {"pdf_path":1,"case_id":2} reports the 2. Unknown keys are ignored. An array is read by
  // position, so [7] fails on its element before its length matters, and optional elements must be
  // written out as null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"case_id":"c","pdf_path":"p"})", "<accepted>"},
      {R"({"case_id":"c","pdf_path":"p","caseId":{"x":[1]},"zz":null})", "<accepted>"},
      {R"({"case_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"pdf_path":7})", "invalid type: integer `7`, expected a string"},
      {R"({"pdf_path":"p"})", "missing field `case_id`"},
      {R"({"case_id":"c"})", "missing field `pdf_path`"},
      {R"({})", "missing field `case_id`"},
      {R"({"pdf_path":1,"case_id":2})", "invalid type: integer `2`, expected a string"},
      {R"({"replace":"yes","case_id":"c"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"case_id":null,"pdf_path":"p"})", "invalid type: null, expected a string"},
      {R"({"case_id":"c","pdf_path":"p","pages":[1,-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"case_id":"c","pdf_path":"p","pages":null,"replace":null})", "<accepted>"},
      {R"(["c","p",null,null])", "<accepted>"},
      {R"(["c","p",[3],true])", "<accepted>"},
      {R"(["c","p"])", "invalid length 2, expected struct PdfReq with 4 elements"},
      {R"([])", "invalid length 0, expected struct PdfReq with 4 elements"},
      {R"([7])", "invalid type: integer `7`, expected a string"},
      {R"(["c","p",null,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("c")", R"(invalid type: string "c", expected struct PdfReq)"},
      {R"(true)", "invalid type: boolean `true`, expected struct PdfReq"},
      {R"(3)", "invalid type: integer `3`, expected struct PdfReq"},
      {R"(null)", "invalid type: null, expected struct PdfReq"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(record_outcome(text), want) << text;
}

TEST(RecordReader, ObjectAndArrayFormsReadTheSameRecord) {
  // `replace` is absent here and null in the array form; both must read as none.
  auto a = read_record<PdfReq>(J(R"({"pdf_path":"p","case_id":"c","pages":[2,3]})"));
  auto b = read_record<PdfReq>(J(R"(["c","p",[2,3],null])"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->case_id, "c");
  EXPECT_EQ(a->pdf_path, "p");
  EXPECT_EQ(a->pages, b->pages);
  EXPECT_FALSE(a->replace.has_value());
  EXPECT_FALSE(b->replace.has_value());
}

TEST(RecordReader, DefaultsFillAbsentKeysButNeverNull) {
  // Only `tags` is given, the one field that can be neither defaulted nor none.
  auto r = read_record<WithDefaults>(J(R"({"tags":["x"]})"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->mode, "auto");
  // True comes from the spec; the struct's own initialiser would have left false.
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->inner.empty());
  EXPECT_FALSE(r->extra.has_value());

  // A null key is present, so its default does not apply and the string reader refuses the null.
  EXPECT_EQ(read_record<WithDefaults>(J(R"({"mode":null,"tags":[]})")).error().text,
            "invalid type: null, expected a string");
  // Defaulted fields count in the position of the first field the array lacks.
  EXPECT_EQ(read_record<WithDefaults>(J(R"([])")).error().text,
            "invalid length 2, expected struct WithDefaults with 6 elements");
  // An optional field without a default must be present in array form.
  EXPECT_EQ(read_record<WithDefaults>(J(R"(["m",false,[]])")).error().text,
            "invalid length 3, expected struct WithDefaults with 6 elements");
  // Four elements are given, the fifth takes its default, and the sixth has none, so the length
  // reported is 5.
  EXPECT_EQ(read_record<WithDefaults>(J(R"(["m",false,[],null])")).error().text,
            "invalid length 5, expected struct WithDefaults with 6 elements");
  auto arr = read_record<WithDefaults>(J(R"(["m",false,[],null,[],null])"));
  ASSERT_TRUE(arr) << arr.error().text;
  EXPECT_TRUE(arr->inner.empty());
  // A refusal inside a nested record comes out unchanged, with no mention of `inner` or of the
  // element's index.
  EXPECT_EQ(read_record<WithDefaults>(J(R"({"tags":[],"inner":[{"name":"a","n":1.5}]})")).error().text,
            "invalid type: floating point `1.5`, expected i64");
  // The forms mix freely: the outer record is an object while its Inner is written as an array.
  auto nested = read_record<WithDefaults>(J(R"({"tags":[],"inner":[["a",2]],"extra":{"k":[1]}})"));
  ASSERT_TRUE(nested) << nested.error().text;
  EXPECT_EQ(nested->inner.at(0).n, 2);
  EXPECT_EQ(*nested->extra, J(R"({"k":[1]})"));
}

// The writer emits every field, none as null, so a reader of the result finds the same keys each
// time.
TEST(RecordWriter, WritesDeclaredOrderWithNullForNone) {
  PdfReq r{"c", "p", std::nullopt, true};
  EXPECT_EQ(dump_compact(write_record(r)), R"({"case_id":"c","pdf_path":"p","pages":null,"replace":true})");
  // The record's own keys keep their declared order, while the free JSON in `extra` comes out
  // sorted, "a" before "b", although it was given the other way round.
  WithDefaults w{"m", true, {"a"}, "n", {Inner{"x", 3}}, J(R"({"b":1,"a":2})")};
  EXPECT_EQ(dump_compact(write_record(w)),
            R"({"mode":"m","flag":true,"tags":["a"],"note":"n","inner":[{"name":"x","n":3}],"extra":{"a":2,"b":1}})");
}

// The types given explicitly all go to Ts and the keys are deduced from the call, so the first
// type belongs to the first key, the second to the second, and so on.
template <typename... Ts, typename... Keys>
std::string args_outcome(std::string_view command, const Body& body, Keys... keys) {
  auto r = read_args<Ts...>(command, body, keys...);
  return r ? std::string("<accepted>") : r.error().text;
}

// Whole refusal texts at the level of a command: the argument and command names come first, then
// either the missing-key text or the refusal of the value's reader.
TEST(ArgumentReader, InvocationTexts) {
  const Json empty = J("{}");
  EXPECT_EQ(args_outcome<std::string>("delete_case", Body::json(empty), "caseId"),
            "invalid args `caseId` for command `delete_case`: command delete_case missing required key caseId");
  const Json str_flag = J(R"({"caseId":"c","enabled":"true"})");
  EXPECT_EQ((args_outcome<std::string, bool>("toggle_case_mcp", Body::json(str_flag), "caseId", "enabled")),
            R"(invalid args `enabled` for command `toggle_case_mcp`: invalid type: string "true", expected a boolean)");
  // A key that no argument asks for is ignored.
  const Json ok = J(R"({"caseId":"c","enabled":true,"unknownKey":[1,2]})");
  EXPECT_EQ((args_outcome<std::string, bool>("toggle_case_mcp", Body::json(ok), "caseId", "enabled")), "<accepted>");
  // The first failing argument is the one reported.
  const Json both_bad = J(R"({"enabled":"x"})");
  EXPECT_EQ((args_outcome<std::string, bool>("toggle_case_mcp", Body::json(both_bad), "caseId", "enabled")),
            "invalid args `caseId` for command `toggle_case_mcp`: command toggle_case_mcp missing required key caseId");
  // A bytes body has no keys to look up, so even an optional argument is refused, where an empty
  // object would give none.
  EXPECT_EQ(args_outcome<std::optional<std::string>>("set_case_filing_dir", Body::bytes(), "filingDir"),
            "invalid args `filingDir` for command `set_case_filing_dir`: command set_case_filing_dir expected a "
            "value for key filingDir but the IPC call used a bytes payload");
  EXPECT_EQ(args_outcome<PdfReq>("export_case_report", Body::json(empty), "req"),
            "invalid args `req` for command `export_case_report`: command export_case_report missing required key req");
  // The prefix names the argument `req`, and the rest is the record reader's own text about the
  // field inside it.
  const Json req_bad = J(R"({"req":{"case_id":"c"}})");
  EXPECT_EQ(args_outcome<PdfReq>("start_import_pdf", Body::json(req_bad), "req"),
            "invalid args `req` for command `start_import_pdf`: missing field `pdf_path`");
  const Json items_map = J(R"({"items":{}})");
  EXPECT_EQ(args_outcome<std::vector<Inner>>("ignore_case_files", Body::json(items_map), "items"),
            "invalid args `items` for command `ignore_case_files`: invalid type: map, expected a sequence");
  // 70000 is above the u16 maximum of 65535, so it is a bad value and not a bad type.
  const Json port = J(R"({"port":70000})");
  EXPECT_EQ(args_outcome<std::uint16_t>("start_mcp_http_server", Body::json(port), "port"),
            "invalid args `port` for command `start_mcp_http_server`: invalid value: integer `70000`, expected u16");
}

// An optional argument reads as none when its key is null, when it is absent and when the body is
// no object at all; a required one is then reported as missing.
TEST(ArgumentReader, AbsentNullAndNonObjectBodies) {
  const Json null_opt = J(R"({"filingDir":null})");
  const Json empty = J("{}");
  // Null and absent must give the same result, so both bodies go through the same checks.
  for (const Json* body : {&null_opt, &empty}) {
    auto r = read_args<std::string, std::optional<std::string>>("c", Body::json(J(R"({"caseId":"x"})")), "caseId",
                                                                 "filingDir");
    ASSERT_TRUE(r);
    auto o = read_arg<std::optional<std::string>>("c", Body::json(*body), "filingDir");
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->has_value());
  }
  // A body that is not an object has no keys.
  for (const char* text : {"null", "[1,2]", R"("caseId")"}) {
    const Json body = J(text);
    EXPECT_FALSE(read_arg<std::optional<bool>>("c", Body::json(body), "x")->has_value());
    // The last of the three bodies is the string "caseId" itself, which must not pass for a key of
    // that name.
    EXPECT_EQ(read_arg<std::string>("c", Body::json(body), "caseId").error().text,
              "invalid args `caseId` for command `c`: command c missing required key caseId");
  }
  // A JSON-value argument passes null on; an optional one takes null as none.
  const Json nulls = J(R"({"params":null,"tableRows":null})");
  // The same null is sent to both arguments, so only the type asked for decides between a null
  // value and none.
  auto p = read_args<Json, std::optional<Json>>("lint", Body::json(nulls), "params", "tableRows");
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::get<0>(*p).is_null());
  EXPECT_FALSE(std::get<1>(*p).has_value());
}

TEST(ArgumentReader, RepeatedKeyInTheTextKeepsTheLastValue) {
  // The first value is a number and would be refused as a string, so success shows that it was
  // never looked at.
  const Json body = J(R"({"caseId":1,"caseId":"last"})");
  auto r = read_arg<std::string>("delete_case", Body::json(body), "caseId");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "last");
}

}  // namespace
