// The manifest check: every step's refusal text, in the order the steps run,
// against a key made here; and the build's own key.
#include "updates/release_manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "km_build_settings.h"
#include "updates/signing.h"
#include "util/crypto.h"

namespace {

using namespace km;
using namespace km::updates;

using km::test::TestKey;
using km::test::signed_by;

// Sixty-four hex digits, the one length the digest step accepts. The refusal rows below vary it to
// 63 or 65 characters, or swap the last one for `g`.
const std::string kDigest(64, 'a');

// `extra` lands between the digest's closing quote and the final brace, so it must be empty or
// start with its own comma. With "" the result is still valid JSON that simply lacks
// `download_urls`, which is how one row below reaches the URL step.
std::string payload_with(std::string_view extra) {
  return std::string(R"({"v":1,"platform":"linux-x86_64","version":"0.7.0","dmg_sha256":")") + kDigest + "\"" +
         std::string(extra) + "}";
}
const std::string kUrls = R"(,"download_urls":["https://a.example/x.tar"])";

TEST(ReleaseManifest, EachStepRefusesWithItsText) {
  // `key` signs the baseline and is also the key verified against. `other` only supplies a
  // well-formed 64-byte signature that does not match.
  const TestKey key;
  const TestKey other;
  const std::string good = payload_with(kUrls);
  using Edit = std::function<void(SignedReleaseManifest&)>;
  // Replaces the whole envelope, so the signature matches the new payload and the check gets as
  // far as JSON, platform, digest and URLs. Editing `payload_b64` alone would stop at the
  // signature. `payload` is captured by value because the returned function runs later, in the
  // loop.
  auto resigned = [&](std::string payload) { return Edit([&key, payload](SignedReleaseManifest& m) { m = signed_by(key, payload); }); };
  // Each row pairs one edit with the exact refusal, where "" means accepted. Columns count from 1:
  // in `good + " x"` the space is at size + 1 and the stray `x` at size + 2. `YR==` fails because
  // `R` is 17, binary 010001, and its low four bits must be zero; `YQ==` would decode to "a".
  const std::pair<Edit, std::string> rows[] = {
      {[](SignedReleaseManifest&) {}, ""},
      {[](SignedReleaseManifest& m) { m.alg = "ED25519"; }, ""},
      {[](SignedReleaseManifest& m) { m.alg = "Ed25519"; }, ""},
      {[](SignedReleaseManifest& m) { m.alg = " ed25519"; }, "不支持的更新清单签名算法:  ed25519"},
      {[](SignedReleaseManifest& m) { m.alg = "rsa"; }, "不支持的更新清单签名算法: rsa"},
      // The algorithm is reported even when the Base64 is broken too.
      {[](SignedReleaseManifest& m) { m.alg = "x"; m.payload_b64 = "@@"; }, "不支持的更新清单签名算法: x"},
      {[](SignedReleaseManifest& m) { m.payload_b64 = " \n" + m.payload_b64 + "\r\n "; }, ""},
      {[](SignedReleaseManifest& m) { m.signature_b64 = "  " + m.signature_b64 + "\n"; }, ""},
      {[](SignedReleaseManifest& m) { m.payload_b64.insert(8, "\n"); },
       "更新清单负载 Base64 解码失败: invalid byte 0x0a"},
      {[](SignedReleaseManifest& m) { m.payload_b64 = "YWJj+/"; }, "更新清单负载 Base64 解码失败: invalid length 6 (padding required)"},
      {[](SignedReleaseManifest& m) { m.payload_b64 = "YQ"; }, "更新清单负载 Base64 解码失败: invalid length 2 (padding required)"},
      {[](SignedReleaseManifest& m) { m.payload_b64 = "YR=="; }, "更新清单负载 Base64 解码失败: invalid padding or trailing bits"},
      {[](SignedReleaseManifest& m) { m.payload_b64 = "-_8="; }, "更新清单负载 Base64 解码失败: invalid symbol '-'"},
      {[](SignedReleaseManifest& m) { m.signature_b64 = "a b="; }, "更新清单签名 Base64 解码失败: invalid symbol ' '"},
      // The length is checked before any key or signature work.
      {[](SignedReleaseManifest& m) { m.signature_b64 = crypto::base64_encode(std::string(63, 'x')); },
       "Ed25519 签名长度异常（需 64 字节）"},
      {[](SignedReleaseManifest& m) { m.signature_b64 = crypto::base64_encode(std::string(65, 'x')); },
       "Ed25519 签名长度异常（需 64 字节）"},
      {[&](SignedReleaseManifest& m) { m.signature_b64 = crypto::base64_encode(other.sign(good)); },
       "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新"},
      // The same content with other spacing is other bytes.
      {[&](SignedReleaseManifest& m) { m.payload_b64 = crypto::base64_encode(" " + good); },
       "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新"},
      // A broken signature is reported before a payload that is not JSON.
      {[](SignedReleaseManifest& m) { m.payload_b64 = crypto::base64_encode("not json"); },
       "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新"},
      {resigned("not json"), "更新清单 JSON 结构解析失败: expected value at line 1 column 1"},
      {resigned(good + " x"), "更新清单 JSON 结构解析失败: trailing characters at line 1 column " +
                                  std::to_string(good.size() + 2)},
      {resigned(good + " \r\n\t"), ""},
      {resigned(R"({"v":1,"platform":"linux-x86_64","version":"0.7.0"})"),
       "更新清单 JSON 结构解析失败: missing field `dmg_sha256` at line 1 column 51"},
      {resigned(R"({"v":1,"v":1,"platform":"linux-x86_64","version":"0.7.0","dmg_sha256":"a"})"),
       "更新清单 JSON 结构解析失败: duplicate field `v` at line 1 column 10"},
      {resigned(R"({"v":1,"platform":" linux-x86_64 ","version":"0.7.0","dmg_sha256":")" + kDigest + "\"" + kUrls + "}"), ""},
      {resigned(R"({"v":1,"platform":"Linux-x86_64","version":"0.7.0","dmg_sha256":")" + kDigest + "\"" + kUrls + "}"),
       "更新包平台不匹配（当前需要 linux-x86_64，收到 Linux-x86_64）"},
      {resigned(R"({"v":1,"platform":"windows-x86_64","version":"0.7.0","dmg_sha256":")" + kDigest + "\"" + kUrls + "}"),
       "更新包平台不匹配（当前需要 linux-x86_64，收到 windows-x86_64）"},
      {resigned(R"({"v":1,"platform":"linux-x86_64","version":"0.7.0","dmg_sha256":")" + std::string(63, 'a') + "\"" + kUrls + "}"),
       "更新清单缺少有效的 64 位 SHA-256 摘要"},
      {resigned(R"({"v":1,"platform":"linux-x86_64","version":"0.7.0","dmg_sha256":")" + std::string(65, 'a') + "\"" + kUrls + "}"),
       "更新清单缺少有效的 64 位 SHA-256 摘要"},
      {resigned(R"({"v":1,"platform":"linux-x86_64","version":"0.7.0","dmg_sha256":")" + std::string(63, 'a') + "g\"" + kUrls + "}"),
       "更新清单缺少有效的 64 位 SHA-256 摘要"},
      {resigned(payload_with("")), "更新清单未包含安全的 HTTPS 下载地址"},
      {resigned(payload_with(R"(,"download_urls":[])")), "更新清单未包含安全的 HTTPS 下载地址"},
      {resigned(payload_with(R"(,"download_urls":["http://a/x","HTTPS://a/x","a/x","ftp://a"])")),
       "更新清单未包含安全的 HTTPS 下载地址"},
  };
  for (const auto& [edit, refused] : rows) {
    // A fresh envelope for every row, since the edits change it in place and must not leak into
    // the next row.
    SignedReleaseManifest m = signed_by(key, good);
    edit(m);
    auto r = verify_release_manifest(m, key.public_key);
    // Success is folded into "" so that one comparison covers both outcomes. The edited fields are
    // printed to show which row failed.
    EXPECT_EQ(r ? std::string() : r.error().text, refused) << m.alg << " / " << m.payload_b64;
  }
}

TEST(ReleaseManifest, VerifiedPayloadKeepsOnlyTrustedForms) {
  const TestKey key;
  // 66 characters with the spaces, so it passes the 64-digit rule only once trimmed; the
  // upper-case half shows that the result is lower-cased.
  const std::string digest = " " + std::string(32, 'A') + std::string(32, 'f') + " ";
  // Inside the raw string `\n` is a JSON escape, which becomes a real newline only when parsed.
  // The optional fields are left out so that their defaults can be checked below.
  const std::string payload = R"({"v":3,"platform":"linux-x86_64","version":" 0.7.0 ","dmg_sha256":")" + digest +
                              R"(","download_urls":["http://a/1"," https://b/2 \n","https://c/3"]})";
  SignedReleaseManifest m = signed_by(key, payload);
  // The unsigned copy is never believed.
  m.payload = ReleaseManifestPayload{.v = 9, .platform = "x", .version = "99.0.0", .dmg_sha256 = "0"};
  auto r = verify_release_manifest(m, key.public_key);
  ASSERT_TRUE(r) << r.error().text;
  // Unlike the digest and the URLs, the version comes back with its spaces intact.
  EXPECT_EQ(r->version, " 0.7.0 ");
  EXPECT_EQ(r->v, 3u);
  EXPECT_EQ(r->dmg_sha256, std::string(32, 'a') + std::string(32, 'f'));
  // The plain http entry is dropped without refusing the manifest, because https entries remain;
  // those are trimmed and keep their order.
  EXPECT_EQ(r->download_urls, (std::vector<std::string>{"https://b/2", "https://c/3"}));
  EXPECT_EQ(r->min_supported_version, "0.1.0");
  EXPECT_EQ(r->release_notes, "");
  EXPECT_EQ(r->dmg_size_bytes, 0u);
  EXPECT_EQ(r->published_at, 0);
}

TEST(ReleaseManifest, KeyMustBeACurvePoint) {
  const TestKey key;
  EXPECT_EQ(ed25519_point_problem(key.public_key), std::nullopt);
  // OpenSSL itself takes every one of these; none is a point.
  std::string above_prime(32, '\xff');
  // The encoding is little-endian with the sign of x in the top bit of byte 31. Clearing that bit
  // leaves y = 2^255 - 1, above the prime 2^255 - 19.
  above_prime[31] = '\x7f';
  std::string not_on_curve(32, '\0');
  not_on_curve[0] = 2;  // y = 2: (y^2 - 1) / (d y^2 + 1) is no square
  std::string zero_x_with_sign(32, '\0');
  zero_x_with_sign[0] = 1;  // y = 1 gives x = 0
  zero_x_with_sign[31] = '\x80';
  const std::pair<std::string, const char*> rows[] = {
      {std::string(31, 'a'), "public key must be 32 bytes, got 31"},
      {above_prime, "y coordinate is not below the field prime"},
      {not_on_curve, "point is not on the curve"},
      {zero_x_with_sign, "x is zero but its sign bit is set"},
  };
  for (const auto& [bytes, problem] : rows) {
    // `nullopt` means no problem, so "ok" turns a wrongly accepted key into a readable mismatch.
    EXPECT_EQ(ed25519_point_problem(bytes).value_or("ok"), problem);
    // Refused at its own step, after the signature's length.
    auto r = verify_release_manifest(signed_by(key, payload_with(kUrls)), bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("内置公钥加载失败: ") + problem);
  }
  // The identity point (y = 1, x = 0, sign clear) is a point.
  std::string identity(32, '\0');
  // Differs from `zero_x_with_sign` only in byte 31, so the sign bit alone decides between the
  // two.
  identity[0] = 1;
  EXPECT_EQ(ed25519_point_problem(identity), std::nullopt);
}

// The expected outcome depends on the build setting, so a given build runs just one of the two
// branches.
TEST(ReleaseManifest, BuiltInKey) {
  auto key = built_in_public_key();
  if (build::kUpdateManifestPublicKey.empty()) {
    // A build without a key trusts no release.
    ASSERT_FALSE(key);
    // The envelope is properly formed and signed, so the earlier steps pass and the one-argument
    // overload stops at loading the built-in key.
    const TestKey test_key;
    auto r = verify_release_manifest(signed_by(test_key, payload_with(kUrls)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "内置公钥加载失败: this build carries no update verifying key");
  } else {
    // A configured key has to load. The error text is read only when the expectation fails, which
    // is when `key` holds an error.
    EXPECT_TRUE(key) << key.error().text;
  }
}

}  // namespace
