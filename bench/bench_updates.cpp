// The release manifest check beside its floor, one bare Ed25519 verification
// of the same bytes (target: the check within 0.5 ms per call); the digest
// check of a downloaded 100 MiB release archive beside `sha256sum` of the
// same file (target: within 1.2 times its time); and the update run's
// download of that archive from an HTTPS mirror on 127.0.0.1 (streamed,
// hashed, written and flushed) beside `curl -o /dev/null` of the same
// address (target: within 1.3 times the slower of curl and sha256sum).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>

#include "figures.h"
#include "updates/hand_over.h"
#include "updates/ota.h"
#include "updates/release_manifest.h"
#include "util/crypto.h"

namespace {

// All three members are raw bytes held in std::string: a 32-byte public key, the JSON text and a
// 64-byte signature. Nothing here is base64, so the bare verification can use the bytes as they
// are, while the manifest benchmark encodes them first.
struct Signed {
  std::string public_key;
  std::string payload;
  std::string signature;
};

// The lambda runs once, on the first call, so both verification benchmarks see the same key,
// payload and signature within a run. The key pair is generated afresh in each process and its
// private half is freed when the lambda returns; the signature therefore differs from run to run.
const Signed& fixture() {
  static const Signed s = [] {
    Signed out;
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &raw);
    // Keygen allocates the key through the raw pointer, so it is wrapped at once and freed however
    // the lambda is left.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
    out.public_key.resize(32);
    // OpenSSL reads len as the buffer's capacity and writes back the length used. The string must
    // already have its full size, because the call fills its storage directly; the same holds for
    // the signature below, where len is set to 64 again.
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &len);
    // The 2,000 filler characters of release notes bring the payload to about 2.3 KB. The
    // signature covers these exact bytes, so a change of spacing or field order needs a new
    // signature.
    out.payload = R"({"v":1,"platform":"linux-x86_64","version":"0.7.0","release_notes":")" + std::string(2000, 'n') +
                  R"(","download_urls":["https://a.example/x.tar","https://b.example/x.tar"],"dmg_size_bytes":104857600,"dmg_sha256":")" +
                  std::string(64, 'a') + R"(","published_at":1760000000})";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing and takes the message
    // whole. That also rules out update calls: signing, and verification further down, are
    // one-shot.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    out.signature.resize(64);
    len = 64;
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(out.payload.data()), out.payload.size());
    return out;
  }();
  return s;
}

// Encoding happens before the loop and is not timed. Each iteration starts from the base64 fields
// and the raw public key, and a refusal marks the benchmark as failed with the check's own
// message.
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

// Key import and context creation stay inside the loop, since the manifest check is also handed
// the public key as raw bytes on each call. Moving them out would lower the floor and make the
// comparison uneven.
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
      // The cast keeps the low 8 bits. j * 131 alone would repeat every 256 bytes; j >> 9 alters
      // the pattern every 512 bytes and i * 7 alters it per block. Byte 0 of block 0 is 0, byte
      // 512 of block 0 is 1, and byte 0 of block 1 is 7.
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 131 + i * 7) ^ (j >> 9));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      // Hashing the block from memory gives the expected digest without reading the file back, so
      // the benchmark compares the disk contents with an independent value.
      sha.update(block);
    }
    digest = sha.hex_digest();
  }
  ~BigFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Both digest benchmarks call this before their loops, so the 100 MiB are written once and outside
// the timing. The static's destructor removes the file at normal exit.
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
  // The cast comes before the multiplication, so the product is computed in 64 bits: 5 iterations
  // give 524,288,000 bytes, and from 21 iterations on an int would overflow.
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
// Real time is needed here because sha256sum runs in a child process, whose work does not show in
// this process's CPU time. The measured time includes starting the shell and the program.
BENCHMARK(BM_FloorSha256sum100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The archive's bytes served over HTTPS with a throw-away certificate.
struct Mirror {
  std::filesystem::path dir;
  std::string body;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  Mirror() {
    dir = std::filesystem::temp_directory_path() / ("km-bench-mirror-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem").string() +
                            "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    body.resize(std::size_t{100} << 20);
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 131) ^ (j >> 11));
    server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    server->Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with a growing offset until the whole length is sent, at most
      // 1 MiB per call. It writes straight from the one body in memory, so a download costs no
      // disk read and no second 100 MiB copy on the server's side.
      res.set_content_provider(body.size(), "application/gzip",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
                               });
    });
    // Binding comes before the thread starts, so the system-chosen port is known to url() and only
    // the blocking accept loop runs on the other thread.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Mirror() {
    // Stopping comes first: it makes the listening call return, and without it the join would wait
    // forever. Both checks cover a mirror that never got as far as a server.
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/big"; }
};

Mirror& mirror() {
  static Mirror m;
  return m;
}

// Measures a run that is meant to end in a digest mismatch. The run reports through emitted
// progress events, so the loop judges it by the last failure message.
void BM_UpdateRunDownload100MiB(benchmark::State& state) {
  Mirror& m = mirror();
  if (m.port <= 0) {
    state.SkipWithError("no mirror");
    return;
  }
  // The run's folder lies under the mirror's own, so the mirror's destructor removes it as well.
  const auto root = m.dir / "run";
  // The program folder as an install has it, with the runtime every release
  // carries: the run refuses any other folder before it downloads a byte.
  const auto runtime = root / "app" / "resources" / "runtime" / "core";
  std::filesystem::create_directories(runtime);
  std::filesystem::copy_file(std::filesystem::path(KM_SOURCE_ROOT) / "resources/runtime/core/schema.sql",
                             runtime / "schema.sql", std::filesystem::copy_options::overwrite_existing);
  km::updates::OtaEnvironment env;
  env.updates_dir = root / "updates";
  env.program_exe = root / "app" / "kestrelmound";
  env.ca_file = m.dir / "cert.pem";
  std::atomic<bool> flag{false};
  env.running = &flag;
  std::string failure;
  env.emit = [&](const km::updates::OtaProgress& p) {
    if (p.stage == "failed") failure = p.message;
  };
  km::updates::ReleaseManifestPayload payload;
  payload.version = "0.7.0";
  payload.download_urls = {m.url()};
  // The size is the true one, which leaves the digest as the field that stops the run.
  payload.dmg_size_bytes = m.body.size();
  // A digest that never matches: the run stops after it has streamed,
  // hashed, written, flushed and compared the whole file.
  payload.dmg_sha256 = std::string(64, '0');
  for (auto _ : state) {
    km::updates::run_update_thread(env, false, payload);
    // Only the mismatch message counts as success. Another failure, such as a refused folder or a
    // broken download, would end sooner and give a flattering time, so it is reported as an error.
    if (failure.find("SHA-256 摘要不匹配") == std::string::npos) state.SkipWithError(failure.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_UpdateRunDownload100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FloorCurlDownload100MiB(benchmark::State& state) {
  Mirror& m = mirror();
  // curl verifies the mirror against the same certificate file as the update run, so both sides
  // pay for a checked TLS connection.
  const std::string cmd = "curl -s --cacert '" + (m.dir / "cert.pem").string() + "' -o /dev/null '" + m.url() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_FloorCurlDownload100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The callback turns the measured times into figures, looking them up by benchmark function
  // name; renaming a benchmark means changing the string here too.
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured({.figure = "bench_updates: manifest check beside one bare Ed25519 verification",
                     .unit = "us",
                     .target_value = 500.0},
                    m.us("BM_VerifyReleaseManifest"), m.us("BM_FloorBareEd25519Verify"));
    const auto sha = m.ms("BM_FloorSha256sum100MiB");
    report_measured({.figure = "bench_updates: digest check of a 100 MiB archive beside sha256sum",
                     .unit = "ms",
                     .target_ratio = 1.2},
                    m.ms("BM_VerifyInstallerDigest100MiB"), sha);
    // Its floor: the slower of the bare download and the bare digest.
    const auto curl = m.ms("BM_FloorCurlDownload100MiB");
    // The run both downloads and hashes, so neither floor alone is fair. With curl at 60 ms and
    // sha256sum at 80 ms the floor is 80 ms and the limit 104 ms. If either was not measured,
    // there is no floor.
    report_measured(
        {.figure = "bench_updates: update run's download of 100 MiB over HTTPS beside the slower of curl and "
                   "sha256sum",
         .unit = "ms",
         .target_ratio = 1.3},
        m.ms("BM_UpdateRunDownload100MiB"), curl && sha ? std::optional<double>(std::max(*curl, *sha)) : std::nullopt);
  });
}
