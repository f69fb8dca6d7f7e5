// The release manifest check beside its floor, one bare Ed25519 verification
// of the same bytes (target: the check within 0.5 ms per call).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "updates/release_manifest.h"
#include "util/crypto.h"

namespace {

struct Signed {
  std::string public_key;
  std::string payload;
  std::string signature;
};

const Signed& fixture() {
  static const Signed s = [] {
    Signed out;
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
    out.public_key.resize(32);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &len);
    out.payload = R"({"v":1,"platform":"linux-x86_64","version":"0.7.0","release_notes":")" + std::string(2000, 'n') +
                  R"(","download_urls":["https://a.example/x.tar","https://b.example/x.tar"],"dmg_size_bytes":104857600,"dmg_sha256":")" +
                  std::string(64, 'a') + R"(","published_at":1760000000})";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    out.signature.resize(64);
    len = 64;
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(out.payload.data()), out.payload.size());
    return out;
  }();
  return s;
}

void BM_VerifyReleaseManifest(benchmark::State& state) {
  const Signed& s = fixture();
  const km::updates::SignedReleaseManifest m{km::crypto::base64_encode(s.payload),
                                             km::crypto::base64_encode(s.signature), "ed25519", "k", std::nullopt};
  for (auto _ : state) {
    auto r = km::updates::verify_release_manifest(m, s.public_key);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyReleaseManifest)->Unit(benchmark::kMicrosecond);

void BM_FloorBareEd25519Verify(benchmark::State& state) {
  const Signed& s = fixture();
  for (auto _ : state) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(s.public_key.data()), 32),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(s.signature.data()), 64,
                                    reinterpret_cast<const unsigned char*>(s.payload.data()), s.payload.size());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_FloorBareEd25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
