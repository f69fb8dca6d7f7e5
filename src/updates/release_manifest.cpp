// The manifest records' field tables and the manifest check: strict Base64,
// an Ed25519 signature under the build's one key, then the signed release
// description's own rules.
#include "updates/release_manifest.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "km_build_settings.h"
#include "util/crypto.h"
#include "util/platform_texts.h"
#include "util/record/args_extra.h"
#include "util/text.h"

namespace km::args {

using namespace km::updates;

// Fields listed with a third argument fall back to that value; v, platform, version and dmg_sha256
// have none. The fallbacks repeat the member initialisers in the header, so the two must be
// changed together. An absent download_urls list becomes empty, which verify_with then refuses.
const RecordSpec<ReleaseManifestPayload>& RecordTraits<ReleaseManifestPayload>::spec() {
  using R = ReleaseManifestPayload;
  static const RecordSpec<R> s("ReleaseManifestPayload", {
      field("v", &R::v),
      field("platform", &R::platform),
      field("version", &R::version),
      field("min_supported_version", &R::min_supported_version, std::string("0.1.0")),
      field("release_notes", &R::release_notes, std::string()),
      field("download_urls", &R::download_urls, std::vector<std::string>{}),
      field("dmg_size_bytes", &R::dmg_size_bytes, std::uint64_t{0}),
      field("dmg_sha256", &R::dmg_sha256),
      field("published_at", &R::published_at, std::int64_t{0}),
  });
  return s;
}

const RecordSpec<SignedReleaseManifest>& RecordTraits<SignedReleaseManifest>::spec() {
  using R = SignedReleaseManifest;
  // Of these fields verify_with reads payload_b64, signature_b64 and alg; key_id does not choose
  // the key, and payload may be missing because the signed bytes are parsed instead.
  static const RecordSpec<R> s("SignedReleaseManifest", {
      field("payload_b64", &R::payload_b64),
      field("signature_b64", &R::signature_b64),
      field("alg", &R::alg),
      field("key_id", &R::key_id),
      field("payload", &R::payload, std::nullopt),
  });
  return s;
}

}  // namespace km::args

namespace km::updates {

namespace {

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BigNum bn() { return BigNum(BN_new(), &BN_free); }

// Returns the last OpenSSL error as text, or `fallback` when none is queued.
std::string openssl_reason(std::string_view fallback) {
  // Takes the oldest queued entry, then drops the rest: the queue belongs to the thread, and
  // leftovers would be reported by a later, unrelated call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Why `text` is no strict standard Base64, for the decoder's reason.
std::string base64_reason(std::string_view text) {
  // Runs after the decoder has refused the text, so it only looks for the likeliest reason, in the
  // order symbol, length, padding. "ab*d" gives the symbol '*', "abc" gives length 3, and "ab=c"
  // passes both tests, since "=" counts as a symbol anywhere, and ends at the last text.
  for (char c : text) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/' || c == '=';
    if (!alphabet) {
      const auto byte = static_cast<unsigned char>(c);
      // Control and non-ASCII bytes are shown as hex so that the message stays printable: a line
      // break inside the text reads 0x0a.
      return byte < 0x20 || byte == 0x7f || byte >= 0x80 ? fmt::format("invalid byte 0x{:02x}", byte)
                                                         : fmt::format("invalid symbol '{}'", c);
    }
  }
  if (text.size() % 4 != 0) return fmt::format("invalid length {} (padding required)", text.size());
  return "invalid padding or trailing bits";
}

// Only white space around the text is forgiven; inside it, the decoder decides.
std::optional<std::string> strict_base64(std::string_view text) {
  return crypto::base64_decode(text::trim(text), crypto::Base64Alphabet::standard, crypto::Base64Padding::required);
}

// Whether an Ed25519 signature `sig` over `message` holds under `key`.
bool ed25519_verifies(std::string_view key, std::string_view sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument must be null because Ed25519 does its own hashing; for the same reason the
  // message goes to EVP_DigestVerify in one call instead of in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so only
  // a comparison with 1 is right. The queue is cleared because a refused signature can leave
  // entries behind.
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  return ok == 1;
}

// The key as a checked point: its 32 bytes, or the reason it is none.
Result<std::string> checked_key(std::string_view key) {
  if (auto problem = ed25519_point_problem(key)) return fail(*problem);
  return std::string(key);
}

// The key arrives as a Result so that faults in the envelope are told before a fault in the key: a
// 63-byte signature is reported as such even when the key is unusable. Nothing from the payload is
// parsed until its signature has held, and this order must stay.
Result<ReleaseManifestPayload> verify_with(const SignedReleaseManifest& m, const Result<std::string>& key) {
  if (m.alg.size() != 7 || !text::iequals_ascii(m.alg, "ed25519")) return failf("不支持的更新清单签名算法: {}", m.alg);
  const auto payload = strict_base64(m.payload_b64);
  if (!payload) return failf("更新清单负载 Base64 解码失败: {}", base64_reason(text::trim(m.payload_b64)));
  const auto sig = strict_base64(m.signature_b64);
  if (!sig) return failf("更新清单签名 Base64 解码失败: {}", base64_reason(text::trim(m.signature_b64)));
  if (sig->size() != 64) return fail("Ed25519 签名长度异常（需 64 字节）");
  if (!key) return failf("内置公钥加载失败: {}", key.error().text);
  // The signature covers the decoded bytes, not the Base64 text, and the same bytes are parsed
  // next.
  if (!ed25519_verifies(*key, *sig, *payload)) return fail("更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");

  auto parsed = args::read_text<ReleaseManifestPayload>(*payload);
  if (!parsed) return failf("更新清单 JSON 结构解析失败: {}", parsed.error().text);
  ReleaseManifestPayload out = std::move(*parsed);
  if (text::trim(out.platform) != kPlatformTarget) {
    return failf("更新包平台不匹配（当前需要 {}，收到 {}）", kPlatformTarget, out.platform);
  }
  // A view into out.dmg_sha256, stale once that string is assigned below. The digest is stored
  // trimmed and in lower case, whereas platform is compared trimmed but kept as received.
  const std::string_view digest = text::trim(out.dmg_sha256);
  if (!is_sha256_hex(digest)) return fail("更新清单缺少有效的 64 位 SHA-256 摘要");
  out.dmg_sha256 = text::ascii_lower(digest);
  // Other addresses are dropped silently; the manifest fails only when none remains.
  out.download_urls = collect_https_urls(out.download_urls);
  if (out.download_urls.empty()) return fail("更新清单未包含安全的 HTTPS 下载地址");
  return out;
}

}  // namespace

std::optional<std::string> ed25519_point_problem(std::string_view key) {
  if (key.size() != 32) return fmt::format("public key must be 32 bytes, got {}", key.size());
  // RFC 8032 section 5.1.3: y is the low 255 bits, little-endian; the top bit
  // is the sign of x.
  unsigned char be[32];
  // BN_bin2bn reads the most significant byte first, so the key is reversed and its last byte,
  // which holds the sign bit, lands in be[0]. The sign must be saved before the mask removes it,
  // or y would come out wrong.
  for (std::size_t i = 0; i < 32; ++i) be[i] = static_cast<unsigned char>(key[31 - i]);
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BigNum p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), one = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !one) return "out of memory";
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  BN_bin2bn(be, 32, y.get());
  // Without this a point could have two encodings: y = p would reduce to the same value as y = 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return "y coordinate is not below the field prime";
  // t becomes the inverse of 121666 and d the product 121665 * t; subtracting that from p, which
  // is zero in the field, negates it.
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // A zero denominator has no inverse, so no x can be computed for this y.
  if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) {
    ERR_clear_error();
    return "point is not on the curve";
  }
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // x is zero when y is 1 or p - 1, because then y^2 - 1 vanishes. Zero has no negative, so a set
  // sign bit would be a second encoding of the same point.
  if (BN_is_zero(x2.get())) {
    if (x_sign) return "x is zero but its sign bit is set";
  } else {
    // Only the existence of a root matters: BN_mod_sqrt returns null when x2 is not a square, and
    // the root itself is freed unused. Either root would do, as the sign bit picks between x and p
    // - x.
    BigNum x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()), &BN_free);
    ERR_clear_error();
    if (!x) return "point is not on the curve";
  }
  // The point has passed the arithmetic; this last step makes sure that OpenSSL can load it too,
  // as ed25519_verifies will need.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return openssl_reason("OpenSSL refused the key");
  return std::nullopt;
}

Result<std::string> built_in_public_key() {
  // An empty setting gets its own text, since decoding it would only lead to a misleading
  // complaint about the key's form or length.
  const std::string_view setting = build::kUpdateManifestPublicKey;
  if (setting.empty()) return fail("this build carries no update verifying key");
  auto raw = strict_base64(setting);
  if (!raw) return failf("the build's key is no standard Base64: {}", base64_reason(text::trim(setting)));
  return checked_key(*raw);
}

// The static keeps a failure as well as a key: with an unusable build setting, every manifest that
// gets as far as the key check is refused with the same reason.
Result<ReleaseManifestPayload> verify_release_manifest(const SignedReleaseManifest& manifest) {
  // Checked once: the build setting cannot change while the program runs.
  static const Result<std::string> key = built_in_public_key();
  return verify_with(manifest, key);
}

Result<ReleaseManifestPayload> verify_release_manifest(const SignedReleaseManifest& manifest,
                                                       std::string_view public_key) {
  // The temporary Result lives until verify_with returns, so passing it by reference holds. This
  // key is checked anew on each call.
  return verify_with(manifest, checked_key(public_key));
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::vector<std::string> collect_https_urls(const std::vector<std::string>& urls) {
  std::vector<std::string> kept;
  for (const auto& url : urls) {
    const std::string_view t = text::trim(url);
    // Entries are copied out of the views, so a caller may assign the result over the list it
    // passed in, as verify_with does. Duplicates stay.
    if (t.starts_with("https://")) kept.emplace_back(t);
  }
  return kept;
}

}  // namespace km::updates
