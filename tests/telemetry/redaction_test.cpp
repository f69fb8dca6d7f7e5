// The masking of telemetry text and detail JSON: credentials, titles, user
// and drive paths, the length cut, and secret members.
#include "telemetry/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace km::telemetry {
namespace {

// Feeds literal text and JSON to the two redaction functions and compares the results exactly.
// Text is masked first and cut to a character limit afterwards. The JSON function walks the value,
// replaces members whose names look secret, masks and cuts the remaining strings, and limits array
// length, object size and nesting depth. The tables hold near misses beside the matches, so
// loosening or tightening a pattern breaks a row.
TEST(RedactTelemetryText, MasksInStageOrder) {
  // The credential rows mark where matching begins: a bearer value of three characters stays and
  // one of eight is masked, while sk- followed by three or four key characters stays and six are
  // enough. The masked run ends at the first character outside the key alphabet, so +ghi survives.
  // Bearer and bearer match, but BEARER does not.
  struct Case {
    std::string in;
    // Paths keep at most a lowercased extension: PDF becomes pdf, and the nine letters of
    // abcdefghi are dropped. A space ends a path, so the tail of My Files remains. In C:/Users the
    // slash path is replaced first and leaves the C: standing, while the backslash form is
    // replaced together with its drive.
    std::string out;
  } cases[] = {
      {" \n\t\u3000", ""},
      {"  lead", "  lead"},
      {"Authorization: Bearer abc", "Authorization: Bearer abc"},
      {"Authorization: Bearer abc.def_123", "Authorization: Bearer [REDACTED]"},
      {"x bearer abcdefgh y", "x Bearer [REDACTED] y"},
      {"BEARER abcdefgh", "BEARER abcdefgh"},
      {"wordsk-abcdef123 end", "word[REDACTED_API_KEY] end"},
      {"task-list", "task-list"},
      {"key sk-abc+defghij", "key sk-abc+defghij"},
      {"key sk-abcdef+ghi", "key [REDACTED_API_KEY]+ghi"},
      {"km_adm_0123456789", "[REDACTED_ADMIN_KEY]"},
      {"t=km_rt_abcdefg", "t=[REDACTED_REFRESH_TOKEN]"},
      {"\"token\":\"km_mcp_4f3c2a1b0e9d48c7b6a5f4e3d2c1\"", "\"token\":\"[REDACTED_MCP_TOKEN]\""},
      {"《起诉状》与《答辩状》", "《<DOC>》与《<DOC>》"},
      {"《未完", "《未完"},
      {"《甲《乙》丙》", "《<DOC>》丙》"},
      {"/Users/alice/Desktop/证据.PDF", "<LOCAL_PATH.pdf>"},
      {"/home/bob/My Files/a.txt", "<LOCAL_PATH> Files/a.txt"},
      {"/Users/a/name.", "<LOCAL_PATH.>"},
      {"/Users/a/.hidden", "<LOCAL_PATH>"},
      {"/Users/a/b.abcdefghi", "<LOCAL_PATH>"},
      {"/Users/a/..", "<LOCAL_PATH>"},
      {"open(\"/home/x/a.doc\") failed", "open(\"<LOCAL_PATH.doc>\") failed"},
      {"(/var/folders/zz/t.tmp)", "(<LOCAL_PATH.tmp>)"},
      {"C:/Users/bob/a.txt", "C:<LOCAL_PATH.txt>"},
      {"C:\\Users\\bob\\a.Docx", "<LOCAL_PATH.docx>"},
      {"C:\\Users\\bob", "<LOCAL_PATH>"},
      {"D:\\v1.2\\readme", "<LOCAL_PATH.readme>"},
      {"see https://example.invalid/x ok", "see http<LOCAL_PATH.x> ok"},
      // An overlong form of a space is no space: it does not end the path.
      {"/home/a\xC0\xA0" "b.txt", "<LOCAL_PATH.txt>"},
      {"/home/a\xFF b.txt", "<LOCAL_PATH> b.txt"},
  };
  // No row expects an ellipsis, so this loop compares masking alone; the cut has its own test.
  for (const auto& c : cases) EXPECT_EQ(redact_telemetry_text(c.in, kMessageLimit), c.out) << c.in;
}

TEST(RedactTelemetryText, CutsAfterMasking) {
  // Text of exactly the limit comes back unchanged; the ellipsis appears from one character more.
  const std::string exact(1000, 'a');
  EXPECT_EQ(redact_telemetry_text(exact, 1000), exact);
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 1001; ++i) s += "证";
    return s;
  }();
  std::string first;
  for (int i = 0; i < 1000; ++i) first += "证";
  // The input is 1001 characters but 3003 bytes. The ellipsis comes on top of the limit, so the
  // result has 1001 characters again.
  EXPECT_EQ(redact_telemetry_text(cjk, 1000), first + "…") << "the limit counts characters, not bytes";
  // 990 letters and a bearer token: masking makes it longer than the limit.
  const std::string masked = redact_telemetry_text(std::string(990, 'x') + " Bearer abcdefgh", 1000);
  // The letters, the space, the word Bearer and another space make 998 characters, which leaves
  // room for two more from the mask. Cutting first would leave only ab of the token, too short to
  // be recognised, and those two letters would get through.
  EXPECT_EQ(masked, std::string(990, 'x') + " Bearer [R…");
}

TEST(RedactTelemetryJson, MasksSecretMembersAndCutsSizes) {
  const Json in = {{"api_key", "sk-secretvalue"}, {"Secret", {{"a", 1}}}, {"input_tokens", 12}, {"access_token", 7}};
  const Json out = redact_telemetry_json(in);
  // A secret name hides its value whatever the type: the object under Secret and the number under
  // access_token both become the same string, while input_tokens keeps its count. Capital letters
  // sort before small ones, hence Secret first.
  EXPECT_EQ(dump_compact(out),
            R"({"Secret":"[REDACTED]","access_token":"[REDACTED]","api_key":"[REDACTED]","input_tokens":12})");

  // Names match by a contained word, regardless of case, so tokenizer and PASSWORD_hint are
  // masked, while the token counters are let through. The name with U+212A, the Kelvin sign,
  // lowercases to token, so folding only ASCII letters would miss it.
  struct KeyCase {
    const char* key;
    bool masked;
  } keys[] = {{"tokenizer", true},   {"api_keys", true},      {"Client_Secret", true}, {"PASSWORD_hint", true},
              {"token_type", true},  {"max_tokens", false},   {"apikey", false},       {"to\u212Aen", true},
              {"output_tokens", false}};
  for (const auto& k : keys) {
    // The number 5 holds nothing that text masking could change, so the name alone decides the
    // outcome.
    const Json v = redact_telemetry_json(Json{{k.key, 5}});
    EXPECT_EQ(v[k.key] == Json("[REDACTED]"), k.masked) << k.key;
  }

  Json arr = Json::array();
  for (int i = 0; i < 30; ++i) arr.push_back("/home/u/f" + std::to_string(i) + ".txt");
  Json big = Json::object();
  // The names run from A, code 65, to the underscore, code 95, which makes 31 single-byte keys,
  // one above the limit of 30.
  for (int i = 0; i < 31; ++i) big[std::string(1, static_cast<char>('A' + i))] = i;
  const Json nested = redact_telemetry_json(Json{{"list", arr}, {"deep", {{"obj", big}}}, {"n", nullptr}, {"b", true}});
  ASSERT_EQ(nested["list"].size(), 25u);
  EXPECT_EQ(nested["list"][0], "<LOCAL_PATH.txt>");
  ASSERT_EQ(nested["deep"]["obj"].size(), 30u);
  EXPECT_FALSE(nested["deep"]["obj"].contains(std::string(1, static_cast<char>('A' + 30))))
      << "the member whose key sorts last goes";
  EXPECT_TRUE(nested["n"].is_null());
  EXPECT_EQ(nested["b"], true);
  // A bare string is accepted too, and here it is cut at 1200 characters.
  EXPECT_EQ(redact_telemetry_json(Json(std::string(1300, 'z'))), Json(std::string(1200, 'z') + "…"));
}

// A value built in memory may be deeper than any parsed one; the walk stops
// at the parser's bound instead of recursing once per level.
TEST(RedactTelemetryJson, StopsAtTheNestingBound) {
  Json deep = "leaf";
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::object();
    // Moving keeps each round cheap; copying the value built so far would repeat all its levels on
    // every pass.
    outer["a"] = std::move(deep);
    deep = std::move(outer);
  }
  const Json out = redact_telemetry_json(deep);
  std::size_t levels = 0;
  const Json* at = &out;
  // The depth is counted with a loop, one step for each object, until something other than an
  // object is reached.
  while (at->is_object()) {
    ++levels;
    at = &(*at)["a"];
  }
  EXPECT_EQ(levels, kMaxJsonDepth);
  EXPECT_TRUE(at->is_null()) << "the container below the bound is dropped";
  // A shallow value keeps its leaves.
  EXPECT_EQ(redact_telemetry_json(Json{{"a", {{"b", {1, "x"}}}}}), (Json{{"a", {{"b", {1, "x"}}}}}));
}

}  // namespace
}  // namespace km::telemetry
