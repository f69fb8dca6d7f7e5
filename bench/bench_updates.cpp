// The release manifest check beside its floor, one bare Ed25519 verification
// of the same bytes (target: the check within 0.5 ms per call); and the
// digest check of a downloaded 100 MiB release archive beside `sha256sum` of
// the same file (target: within 1.2 times its time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <string>

#include "updates/hand_over.h"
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

// A 100 MiB archive-sized file of varied bytes, written once, and its digest.
struct BigFile {
  std::filesystem::path path;
  std::string digest;
  BigFile() {
    path = std::filesystem::temp_directory_path() / ("km-bench-update-" + std::to_string(::getpid()) + ".tar.gz");
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    km::crypto::Sha256 sha;
    for (int i = 0; i < 100; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 131 + i * 7) ^ (j >> 9));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      sha.update(block);
    }
    digest = sha.hex_digest();
  }
  ~BigFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const BigFile& big_file() {
  static const BigFile f;
  return f;
}

void BM_VerifyInstallerDigest100MiB(benchmark::State& state) {
  const BigFile& f = big_file();
  for (auto _ : state) {
    auto d = km::updates::file_sha256_hex(f.path);
    if (!d || *d != f.digest) state.SkipWithError("digest differs");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_VerifyInstallerDigest100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FloorSha256sum100MiB(benchmark::State& state) {
  const BigFile& f = big_file();
  const std::string cmd = "sha256sum '" + f.path.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_FloorSha256sum100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
