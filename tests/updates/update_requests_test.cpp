// The signed release manifest and the release description inside it (from
// an argument and from the signed bytes).
#include "lib/updates/update_requests.h"

#include <gtest/gtest.h>

#include "test_support/decode.h"

namespace {

using namespace km;
using namespace km::lib;
using km::test::decoded;
using km::test::refusal;

// The manifest text is pasted in as it stands, so a row can give an object, an array or a value of
// the wrong kind.
std::string manifest_args(const char* manifest) { return std::string(R"({"manifest":)") + manifest + "}"; }

// Holds just the four fields that have no default. The platform is only read here, not compared
// with the one running the test.
constexpr const char* kPayload =
    R"({"v":1,"platform":"windows-x86_64","version":"0.7.0","dmg_sha256":"ab"})";

// Decodes the `manifest` argument of the start command. An empty second text means that the row is
// accepted.
TEST(UpdateRequests, ManifestRefusals) {
  // `payload` may be absent, null or an object, but not a string. In array form it is the fifth
  // element and may be left off, so four elements pass; three fail at `key_id`, and the text gives
  // the length found beside the full count of 5.
  const std::pair<std::string, const char*> rows[] = {
      {R"({"payload_b64":"p","signature_b64":"s","alg":"ed25519","key_id":"k"})", ""},
      {R"({"payload_b64":"p","signature_b64":"s","alg":"ed25519","key_id":"k","payload":null})", ""},
      {std::string(R"({"payload_b64":"p","signature_b64":"s","alg":"ed25519","key_id":"k","payload":)") + kPayload + "}", ""},
      {R"(["p","s","ED25519","k"])", ""},
      {R"({"payload_b64":"p","signature_b64":"s","alg":"ed25519","key_id":"k","payload":"x"})",
       "invalid args `manifest` for command `start_app_update`: invalid type: string \"x\", expected "
       "struct ReleaseManifestPayload"},
      {R"(["p","s","ED25519"])",
       "invalid args `manifest` for command `start_app_update`: invalid length 3, expected struct "
       "SignedReleaseManifest with 5 elements"},
      {R"({"payload_b64":"p","signature_b64":"s","key_id":"k"})",
       "invalid args `manifest` for command `start_app_update`: missing field `alg`"},
  };
  for (const auto& [manifest, refused] : rows) {
    EXPECT_EQ(refusal<SignedReleaseManifest>("start_app_update", "manifest", manifest_args(manifest.c_str())), refused)
        << manifest;
  }
  // The algorithm keeps its spelling, since decoding does not normalise it, and the omitted fifth
  // element reads as no payload.
  auto four = decoded<SignedReleaseManifest>("start_app_update", "manifest", manifest_args(R"(["p","s","ED25519","k"])"));
  EXPECT_EQ(four.alg, "ED25519");
  EXPECT_FALSE(four.payload);
}

// Reads the release description as a record on its own, so the refusals come without the argument
// and command prefix.
TEST(UpdateRequests, PayloadFieldsAndDefaults) {
  auto read = [](const std::string& payload) {
    const Json v = km::test::json(payload);
    return args::read_record<ReleaseManifestPayload>(v);
  };
  auto bare = read(kPayload);
  ASSERT_TRUE(bare);
  // The fallback is a real version rather than an empty text, so a release that names no minimum
  // still has one to compare with.
  EXPECT_EQ(bare->min_supported_version, "0.1.0");
  EXPECT_EQ(bare->release_notes, "");
  EXPECT_TRUE(bare->download_urls.empty());
  EXPECT_EQ(bare->dmg_size_bytes, 0u);
  EXPECT_EQ(bare->published_at, 0);

  // A number of the wrong form is an invalid type (1.5 for u32), while a whole number out of range
  // is an invalid value: 4294967296 is one more than u32 holds. `published_at` is signed, so -1
  // passes. In array form the digest is the eighth element and the time the ninth, which may be
  // left off.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"v":1,"platform":"p","version":"1","dmg_sha256":"ab","published_at":-1})", ""},
      {R"({"v":1,"platform":"p","version":"1","dmg_sha256":"ab","dmg_size_bytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"v":1.5,"platform":"p","version":"1","dmg_sha256":"ab"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"v":4294967296,"platform":"p","version":"1","dmg_sha256":"ab"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1,"platform":"p","version":"1","dmg_sha256":"ab","download_urls":null})",
       "invalid type: null, expected a sequence"},
      {R"({"v":1,"platform":"p","version":"1","dmg_sha256":"ab","download_urls":["https://a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"v":1,"platform":"p","version":"1"})", "missing field `dmg_sha256`"},
      {R"([1,"p","1","0.1.0","",[],0,"ab"])", ""},
      {R"([1,"p","1","0.1.0","",[],0])", "invalid length 7, expected struct ReleaseManifestPayload with 9 elements"},
      // Positions 4 to 7 take their defaults, so the short array fails at 8.
      {R"([1,"p","1"])", "invalid length 7, expected struct ReleaseManifestPayload with 9 elements"},
  };
  for (const auto& [payload, refused] : rows) {
    auto r = read(payload);
    // Success becomes the empty text, so accepted and refused rows share one comparison.
    EXPECT_EQ(r ? std::string() : r.error().text, refused) << payload;
  }
  EXPECT_EQ(read(R"({"v":1,"platform":"p","version":"1","dmg_sha256":"ab","published_at":-1})")->published_at, -1);
}

// Takes the manifest out of a service answer. An absent key has a text of its own; a null or
// incomplete manifest gets the parse prefix followed by the record reader's refusal.
TEST(UpdateRequests, ManifestFromTheServiceAnswer) {
  auto missing = manifest_from_update_answer(km::test::json(R"({"has_release":true})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "更新响应缺少签名清单 (manifest)");
  // A null manifest is an unreadable one, not a missing one.
  auto null = manifest_from_update_answer(km::test::json(R"({"has_release":true,"manifest":null})"));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().text, "解析签名清单失败: invalid type: null, expected struct SignedReleaseManifest");
  // Three fields are absent here, and the refusal names the first of them in declared order.
  auto bad = manifest_from_update_answer(km::test::json(R"({"manifest":{"payload_b64":"p"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "解析签名清单失败: missing field `signature_b64`");
  auto good = manifest_from_update_answer(
      km::test::json(R"({"manifest":{"payload_b64":"p","signature_b64":"s","alg":"ed25519","key_id":"k"}})"));
  ASSERT_TRUE(good);
  // Handed back to the front end with every key, an absent payload as null.
  EXPECT_EQ(dump_compact(args::write_record(*good)),
            R"({"payload_b64":"p","signature_b64":"s","alg":"ed25519","key_id":"k","payload":null})");
}

// Works on the signed text itself, not on a parsed value, so refusals also carry the line and
// column.
TEST(UpdateRequests, PayloadFromTheSignedBytes) {
  auto ok = payload_from_signed_bytes(R"({"v":1,"platform":"windows-x86_64","version":"0.7.0","dmg_sha256":"ab",)"
                                      R"("download_urls":["https://a/x.exe"],"dmg_size_bytes":10,"published_at":5})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->download_urls, std::vector<std::string>{"https://a/x.exe"});
  EXPECT_EQ(ok->dmg_size_bytes, 10u);
  // The first row is noticed at the closing brace, its 36th character. In the second, column 10 is
  // the closing quote of the repeated key. The argument reader differs here: it works on parsed
  // JSON, where the last of two equal keys wins.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"v":1,"platform":"p","version":"1"})", "missing field `dmg_sha256` at line 1 column 36"},
      {R"({"v":1,"v":2,"platform":"p","version":"1","dmg_sha256":"a"})", "duplicate field `v` at line 1 column 10"},
      {"not json", "expected value at line 1 column 1"},
  };
  for (const auto& [bytes, refused] : rows) {
    auto r = payload_from_signed_bytes(bytes);
    EXPECT_EQ(r ? std::string() : r.error().text, refused) << bytes;
  }
}

}  // namespace
