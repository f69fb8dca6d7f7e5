// One 512 MiB engine download over loopback with its SHA-256 check (the
// court download's own transfer into a `.part`, the digest and the move into
// place) beside `curl -o` of the same file from the same server followed by
// `sha256sum` of it (target: at most 1.2 times), plus the digest alone
// beside the transfer alone, and the growth of the resident memory during
// our download (target: at most 16 MiB whatever the file size). The server
// sends the file with sendfile() so neither client waits for it. Also the
// unpacking of a pack of the acoustic pack's size beside `tar -xzf` of the
// same archive (target: at most 1.25 times), and the engine status with the
// Ollama port refusing (target: at most 50 ms).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "court_models/engine_layout.h"
#include "court_models/engine_status.h"
#include "court_models/model_download.h"
#include "court_models/pack_unpack.h"
#include "platform/process.h"
#include "util/events.h"

namespace {

namespace fs = std::filesystem;
// 512 × 2^20 = 536,870,912 bytes. The payload, the Content-Length header and the size expected by
// the download all use this value and must agree.
constexpr std::uint64_t kFileBytes = std::uint64_t{512} << 20;
// An odd count gives median() a true middle: of 3 sorted values it takes index 1.
constexpr int kRounds = 3;

// std::exit does not unwind the stack, so main()'s locals are not destroyed: the server thread is
// not joined, and files made so far stay on disk.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_court_download: %s\n", why.c_str());
  std::exit(1);
}

// Wall time, not CPU time, so work done in child processes and in the server thread counts too.
double time_ms(const auto& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy and needs at least one value. For an even count it takes the upper of the two
// middle values: index 10 of the 20 status times.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The six characters of "VmRSS:" are skipped, and atol passes over the blanks before the
    // number and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Writes the payload once: pseudo-random bytes, so no layer can compress it.
void make_payload(const fs::path& path) {
  std::error_code ec;
  // A payload of the right size is reused without reading it. For a missing file file_size sets
  // `ec`, so it is written anew.
  if (fs::file_size(path, ec) == kFileBytes && !ec) return;
  std::ofstream out(path, std::ios::binary);
  // 2^17 words of 8 bytes make 1 MiB, so 512 writes end exactly at kFileBytes.
  std::vector<std::uint64_t> block(1 << 17);
  // The fixed start value gives the same bytes on each machine of the same byte order. It must not
  // be zero, because the shifts and XORs below would then yield only zeros.
  std::uint64_t x = 88172645463325252ULL;
  for (std::uint64_t done = 0; done < kFileBytes; done += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// A one-file HTTP server: every GET answers 200 with the whole file.
class FileServer {
 public:
  explicit FileServer(fs::path file) : file_(std::move(file)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back into
    // `a`.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is known. A client that connects
    // before the first accept waits in the backlog.
    thread_ = std::thread([this] { loop(); });
  }
  ~FileServer() {
    // Set before the shutdown, which makes a blocked accept4 return with an error: the loop then
    // sees the flag and ends. The socket is closed after the join, so its number cannot be reused
    // while the loop still has it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/weights.gguf"; }

 private:
  // Serves one connection at a time, and the request's path and method are not looked at.
  void loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // The request header may arrive in several pieces, so reading goes on until the blank line
      // that ends it, or until the client closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const int f = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      // "Connection: close" gives each download its own connection, so the loop can return to
      // accept after one answer.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFileBytes) +
                               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      off_t off = 0;
      while (f >= 0 && static_cast<std::uint64_t>(off) < kFileBytes) {
        // A call may send less than asked. It moves `off` forward by what it sent, so the next
        // call continues there; zero or an error ends the transfer.
        if (::sendfile(c, f, &off, kFileBytes - static_cast<std::uint64_t>(off)) <= 0) break;
      }
      if (f >= 0) ::close(f);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }
  fs::path file_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  // bench-data beside the bench/ folder of this build; the payload is kept
  // there for later runs.
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-data" / "court-download";
  fs::create_directories(dir);
  const fs::path payload = dir / "payload.bin";
  make_payload(payload);
  // Computed once outside the timing. Our download gets it as the expected digest, and the output
  // of sha256sum is compared with it.
  auto digest = km::court_models::sha256_file_hex(payload);
  if (!digest) die(digest.error().text);
  FileServer server(payload);

  km::court_models::FileDownload file;
  file.sources = {server.url()};
  file.destination = dir / "ours" / "weights.gguf";
  file.item = {"gemma4_weights", "bench", "weights.gguf", kFileBytes, *digest};
  file.job_total = kFileBytes;
  const fs::path curl_out = dir / "curl" / "weights.gguf";
  fs::create_directories(curl_out.parent_path());

  std::vector<double> ours, curl_sum, hash_only, curl_only;
  long rss_growth = 0;
  std::atomic<bool> cancel{false};
  for (int i = 0; i < kRounds; ++i) {
    // Each round starts without the file of the round before.
    fs::remove(file.destination);
    km::NullEventSink events;
    std::atomic<long> peak{0};
    std::atomic<bool> sampling{true};
    // Read before the sampler starts, so the growth is counted from the state just ahead of the
    // download.
    const long before = rss_kib();
    std::thread sampler([&] {
      while (sampling) {
        // This thread is the only writer of `peak`, so the separate load and store cannot lose a
        // larger value.
        peak = std::max(peak.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ours.push_back(time_ms([&] {
      if (auto r = km::court_models::download_model_file(file, cancel, events); !r) die(r.error().text);
    }));
    sampling = false;
    // The join comes before `peak` is read below, so the last sample is included.
    sampler.join();
    // Keeps the largest growth of the rounds, not the median; a round that shrank leaves it
    // unchanged.
    rss_growth = std::max(rss_growth, peak.load() - before);
    // Hashes the file just downloaded, so it must come before the next round removes it.
    hash_only.push_back(time_ms([&] {
      if (!km::court_models::sha256_file_hex(file.destination)) die("hash failed");
    }));

    fs::remove(curl_out);
    double transfer = 0;
    curl_sum.push_back(time_ms([&] {
      km::platform::Command curl;
      curl.program = "/usr/bin/curl";
      // "--noproxy *" keeps proxy settings of the environment away from the loopback transfer. The
      // body goes to the file, so stdout holds just the total time in seconds: "0.25" becomes 250
      // ms.
      curl.args = {"-s", "--noproxy", "*", "-o", curl_out.string(), "-w", "%{time_total}", server.url()};
      auto c = km::platform::run(curl);
      if (!c || !c->status.success()) die("curl failed");
      transfer = std::atof(c->stdout_text.c_str()) * 1000.0;
      km::platform::Command sum;
      sum.program = "/usr/bin/sha256sum";
      sum.args = {curl_out.string()};
      auto s = km::platform::run(sum);
      // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
      // digest.
      if (!s || !s->status.success() || s->stdout_text.substr(0, 64) != *digest) die("sha256sum disagrees");
    }));
    curl_only.push_back(transfer);
  }
  fs::remove(file.destination);
  fs::remove(curl_out);

  // A pack of the acoustic pack's size: five files of incompressible bytes,
  // packed once by tar (kept for later runs).
  const fs::path pack = dir / "pack.tar.gz";
  if (!fs::exists(pack)) {
    const fs::path src = dir / "pack-src";
    fs::create_directories(src / "models");
    std::ifstream in(payload, std::ios::binary);
    // 39 MiB a file, 195 MiB for the five, which the 512 MiB payload covers without reading any
    // part twice.
    std::vector<char> buf(39 << 20);
    for (int i = 0; i < 5; ++i) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::ofstream(src / "models" / ("part" + std::to_string(i) + ".onnx"), std::ios::binary)
          .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    km::platform::Command tar;
    tar.program = "/usr/bin/tar";
    // "-C" with "." stores paths relative to the source folder, so "models/part0.onnx" unpacks
    // straight under the engine folder.
    tar.args = {"-czf", pack.string(), "-C", src.string(), "."};
    auto t = km::platform::run(tar);
    if (!t || !t->status.success()) die("tar -czf failed");
    fs::remove_all(src);
  }
  std::vector<double> unpack_ours, unpack_tar;
  for (int i = 0; i < kRounds; ++i) {
    const fs::path engine = dir / "unpacked" / "acoustic_v2";
    // Our unpacking starts with no target folder at all.
    fs::remove_all(engine.parent_path());
    unpack_ours.push_back(time_ms([&] {
      if (auto r = km::court_models::unpack_engine_pack(pack, engine); !r) die(r.error().text);
    }));
    fs::remove_all(engine.parent_path());
    // tar's "-C" needs an existing folder; it is made outside the timing.
    fs::create_directories(engine);
    unpack_tar.push_back(time_ms([&] {
      km::platform::Command tar;
      tar.program = "/usr/bin/tar";
      tar.args = {"-xzf", pack.string(), "-C", engine.string()};
      auto t = km::platform::run(tar);
      if (!t || !t->status.success()) die("tar -xzf failed");
    }));
    fs::remove_all(engine.parent_path());
  }

  // The status of a vault holding the engines, Ollama's port refusing.
  const fs::path vault = dir / "status-vault";
  for (const char* rel : {"acoustic_v2/lib/libsherpa-onnx-c-api.so", "acoustic_v2/models/silero_vad.onnx",
                          "acoustic_v2/models/campplus_zh_en.onnx", "acoustic_v2/models/sense_voice/model.int8.onnx",
                          "acoustic_v2/models/sense_voice/tokens.txt", "llama_v1/bin/llama-server"}) {
    const fs::path p = km::court_models::court_models_dir(vault) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  km::court_models::CourtEngineConfig config = km::court_models::default_court_engine_config();
  // A closed loopback port refuses a connection at once, so the figure holds no wait for a
  // timeout.
  config.ollama_base_url = "http://127.0.0.1:1";
  std::vector<double> status_ms;
  for (int i = 0; i < 20; ++i) {
    status_ms.push_back(time_ms([&] {
      (void)km::court_models::build_court_models_status(config, vault, true, "", false);
    }));
  }
  fs::remove_all(vault);

  const double o = median(ours), c = median(curl_sum), h = median(hash_only), t = median(curl_only);
  const double uo = median(unpack_ours), ut = median(unpack_tar), st = median(status_ms);
  std::printf("512 MiB over loopback, medians of %d rounds\n", kRounds);
  std::printf("  download + SHA-256 (ours) %8.1f ms   curl -o + sha256sum %8.1f ms   %5.2fx (target <= 1.20x)\n", o,
              c, o / c);
  std::printf("  SHA-256 alone (ours)      %8.1f ms   curl transfer alone %8.1f ms\n", h, t);
  std::printf("  resident memory growth during the download: %ld KiB (target <= 16384 KiB)\n", rss_growth);
  std::printf("  unpack of a %.0f MB pack (ours) %8.1f ms   tar -xzf %8.1f ms   %5.2fx (target <= 1.25x)\n",
              static_cast<double>(fs::file_size(pack)) / 1e6, uo, ut, uo / ut);
  std::printf("  engine status, Ollama refusing   %8.2f ms (target <= 50 ms)\n", st);
  using km::bench::report_figure;
  report_figure({.figure = "bench_court_download: 512 MiB download + SHA-256 beside curl -o + sha256sum", .unit = "ms",
                 .product = o, .floor = c, .target_ratio = 1.2});
  // Memory has no floor to compare with, so the limit is absolute: 16 MiB = 16,384 KiB.
  report_figure({.figure = "bench_court_download: resident memory growth during the download", .unit = "KiB",
                 .product = static_cast<double>(rss_growth), .target_value = 16384});
  report_figure({.figure = "bench_court_download: unpack of the pack beside tar -xzf", .unit = "ms", .product = uo,
                 .floor = ut, .target_ratio = 1.25});
  report_figure({.figure = "bench_court_download: engine status, Ollama refusing", .unit = "ms", .product = st,
                 .target_value = 50});
  // Repeats the limits given to report_figure and printed above; a changed target must be changed
  // in all these places. With curl at 800 ms, ours may take up to 960 ms.
  const bool within = o <= 1.2 * c && rss_growth <= 16384 && uo <= 1.25 * ut && st <= 50.0;
  std::printf("%s\n", within ? "all within target" : "OUTSIDE TARGET");
  // A missed target shows in the output alone; a nonzero exit code comes from die().
  return 0;
}
