// The resumable, verified download of the court engines and the two jobs
// that share its running flag.
#include "court_models/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "court_models/engine_layout.h"
#include "court_models/local_llm_server.h"
#include "court_models/ollama_probe.h"
#include "court_models/pack_unpack.h"
#include "platform/http_client.h"
#include "state/app_state.h"
#include "state/endpoints.h"
#include "util/crypto.h"
#include "util/text.h"

namespace km::court_models {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Transfer blocks: at most this much reaches the file per write, and the
// cancel flag is read before each.
constexpr std::size_t kTransferBlock = 128 * 1024;
// Hashing reads.
constexpr std::size_t kHashBlock = 256 * 1024;
// At most one progress event per file this often (plus its last block), and
// speed windows at least this long.
constexpr auto kEventGap = std::chrono::milliseconds(160);
constexpr auto kSpeedWindow = std::chrono::milliseconds(600);
constexpr auto kConnectTimeout = std::chrono::seconds(12);

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, so it cannot wrap itself: with a = kMaxBytes - 5, b = 5
// gives kMaxBytes exactly and b = 6 is capped there.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > kMaxBytes - a ? kMaxBytes : a + b; }

std::string errno_text(int e) { return std::generic_category().message(e); }

// Runs its action once, on `run()` or when it goes, whichever comes first:
// the running flag is released on every way out of a job.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { run(); }
  // A copy would run the action a second time, releasing a flag that a later job may already hold.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void run() {
    // The member is emptied before the call, so the destructor finds nothing left to do after an
    // early run().
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

void emit(EventSink& events, const CourtModelDownloadProgress& p) {
  events.emit(kCourtDownloadEvent, args::write_record(p));
}

// The final event of a job that did not succeed; its numbers are all 0. A
// sink that fails here cannot take the job's answer with it.
void emit_final(EventSink& events, std::string stage, std::string label, std::optional<std::string> error) {
  try {
    emit(events, {.stage = std::move(stage), .label = std::move(label), .error = std::move(error)});
  } catch (...) {
  }
}

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so its destructor does not close the descriptor that has moved here.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks it closed, so the destructor does not close the same number again after it may have
    // been given to another file.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Returns 0 when the write went through, else errno.
int write_all(int fd, const char* data, std::size_t size) {
  // write may take only part of the data: if 100 KiB of a 128 KiB block go through, the next round
  // writes the remaining 28 KiB.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal interrupted the call before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Returns the first byte of a single "Content-Range: bytes A-B/N", or none.
std::optional<std::uint64_t> content_range_start(const std::vector<platform::HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (!text::iequals_ascii(h.name, "content-range")) continue;
    std::string_view v = text::trim(h.value);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    v = text::trim(v);
    std::uint64_t start = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      // The limit leaves room for the largest next digit: start * 10 + 9 still fits, so the number
      // cannot wrap to a false match.
      if (start > (kMaxBytes - 9) / 10) return std::nullopt;
      start = start * 10 + static_cast<std::uint64_t>(v[i] - '0');
    }
    if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
    return start;
  }
  return std::nullopt;
}

// The length of the partial file; anything there that is not a plain file
// is removed first.
std::uint64_t partial_length(const fs::path& part) {
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link at this path is removed rather
  // than written through.
  const auto type = fs::symlink_status(part, ec).type();
  if (type == fs::file_type::not_found) return 0;
  if (type != fs::file_type::regular) {
    fs::remove_all(part, ec);
    return 0;
  }
  const auto n = fs::file_size(part, ec);
  // An unreadable size counts as 0: the request then asks for the whole file, and a 200 answer
  // truncates what is there.
  return ec ? 0 : n;
}

// The outcome of one request to one source.
enum class Outcome {
  kBodyEnded,   // the body ended (complete or short: `have` says)
  kComplete,    // the expected size was reached; reading stopped
  kBadStatus,   // not an accepted answer: next source
  kFatal,       // the partial file could not be opened or written: job ends
  kCancelled,
};

// State of one request to one source. on_head opens the partial file, on_piece appends to it, and
// either returns false to stop the transfer after setting `outcome`. download_model_file makes a
// new one for each source and picks its next step from `outcome`.
struct SourceTransfer {
  const FileDownload* file = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  EventSink* events = nullptr;
  fs::path part;
  // Bytes in the partial file, including those from earlier sources or runs, not just what this
  // request brought.
  std::uint64_t have = 0;
  Outcome outcome = Outcome::kBodyEnded;
  long status = 0;
  std::string fatal_text;
  Fd fd;
  Clock::time_point window_start;
  std::uint64_t window_bytes = 0;
  std::uint64_t speed = 0;
  Clock::time_point last_event;

  // Decides from the status and headers, before any body byte arrives.
  bool on_head(long st, const std::vector<platform::HttpHeader>& headers) {
    status = st;
    // A 206 is accepted only as the answer to a Range request, which is sent only when have > 0;
    // otherwise it falls through to kBadStatus.
    if (st == 206 && have > 0) {
      // A range that starts elsewhere would append misaligned bytes that
      // only the digest of the whole file would catch.
      if (content_range_start(headers) != have) {
        outcome = Outcome::kBadStatus;
        return false;
      }
      // Opened without O_CREAT: resuming makes sense only on the file whose length was measured.
      fd = Fd(::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!fd.open()) return fatal("打开断点续传文件失败: " + errno_text(errno));
      return true;
    }
    if (st == 200) {
      // The server sends the whole file, even if a range was asked for, so the partial file is
      // truncated and the count starts over.
      have = 0;
      fd = Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd.open()) return fatal("创建下载缓存文件失败: " + errno_text(errno));
      return true;
    }
    // The partial file has not been opened, so its bytes stay for the next source to continue
    // from.
    outcome = Outcome::kBadStatus;
    return false;
  }

  bool fatal(std::string text) {
    outcome = Outcome::kFatal;
    fatal_text = std::move(text);
    return false;
  }

  bool on_piece(std::string_view piece) {
    // Checked before the write, so everything counted in `have` stays on disk and a later run
    // resumes after it.
    if (cancel->load()) {
      outcome = Outcome::kCancelled;
      return false;
    }
    if (!fd.open()) return fatal("创建下载缓存文件失败: 未打开");
    if (int e = write_all(fd.get(), piece.data(), piece.size()); e != 0) {
      return fatal("写入磁盘失败（请检查剩余空间）: " + errno_text(e));
    }
    have = add_saturating(have, piece.size());
    const auto now = Clock::now();
    window_bytes += piece.size();
    const auto window = now - window_start;
    // Until a window is long enough, events repeat the previous speed, 0 at first. 3,000,000 bytes
    // in 750 ms give 4,000,000 per second.
    if (window >= kSpeedWindow) {
      const double secs = std::chrono::duration<double>(window).count();
      const double bps = static_cast<double>(window_bytes) / secs;
      // Converting a double beyond the integer's range is undefined, hence the cap before the
      // cast.
      speed = bps >= static_cast<double>(kMaxBytes) ? kMaxBytes : static_cast<std::uint64_t>(bps);
      window_start = now;
      window_bytes = 0;
    }
    const std::uint64_t size = file->item.size;
    if (now - last_event >= kEventGap || have >= size) {
      const std::uint64_t done = add_saturating(file->done_before, have);
      // Progress runs over the whole job: done_before 100, have 50 and job_total 400 give 37.5.
      // The cap of 99.4 stays below the 99.5 ceiling of the later stages, and the rounding keeps
      // one decimal.
      const double ratio = 100.0 * static_cast<double>(done) / static_cast<double>(file->job_total);
      emit(*events, {.stage = file->item.id,
                     .label = file->item.label,
                     .downloaded_bytes = done,
                     .total_bytes = file->job_total,
                     .percent = std::round(std::min(99.4, ratio) * 10.0) / 10.0,
                     .speed_bps = speed});
      last_event = now;
    }
    // Stops at the expected size without waiting for the server to end the body. A piece that runs
    // past it has been written whole, and the digest then rejects the file.
    if (have >= size) {
      outcome = Outcome::kComplete;
      return false;
    }
    return true;
  }
};

std::string first12(std::string_view s) { return std::string(s.substr(0, 12)); }

}  // namespace

// ---------------------------------------------------------------------------

Result<std::string> sha256_file_hex(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return fail("无法打开下载文件校验: " + errno_text(errno));
  crypto::Sha256 sha;
  std::vector<char> buf(kHashBlock);
  for (;;) {
    // Read block by block, so memory use stays at kHashBlock however large the model is.
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("读取文件校验失败: " + errno_text(errno));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex_digest();
}

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool digest_hex_eq(std::string_view a, std::string_view b) {
  // Upper and lower case hex match. The length test keeps two equal strings that are not full
  // digests from passing as a match.
  return a.size() == 64 && b.size() == 64 && text::iequals_ascii(a, b);
}

// Sources are tried in order and share one ".part" file, so a later source continues where an
// earlier one broke off. Only the digest of the whole file decides whether it is accepted. When
// every source fails, the last one's reason is returned.
Result<void> download_model_file(const FileDownload& file, const std::atomic<bool>& cancel, EventSink& events) {
  const CourtModelItem& item = file.item;
  // A build without the digest never fetches (nor deletes) anything: an
  // unverified pack would be code run as it came.
  if (!is_sha256_hex(item.sha256)) return fail("未配置下载校验值（SHA-256）: " + item.label);
  const std::uint64_t size = item.size;
  std::error_code ec;

  // 1. Already in place and verified.
  if (is_plain_file(file.destination) && fs::file_size(file.destination, ec) == size && !ec) {
    // The cheap size test comes first, so a file of the wrong length is never hashed. A failed
    // read or a wrong digest falls through to the removal below.
    if (auto digest = sha256_file_hex(file.destination); digest && digest_hex_eq(*digest, item.sha256)) return {};
  }
  ec.clear();
  if (fs::symlink_status(file.destination, ec).type() != fs::file_type::not_found) {
    // remove_all also clears a directory in the way, which the final rename could not replace with
    // a file.
    fs::remove_all(file.destination, ec);
  }

  // 2.–4.
  const fs::path parent = file.destination.parent_path();
  ec.clear();
  fs::create_directories(parent, ec);
  if (ec) return fail("创建模型目录失败 (" + parent.string() + "): " + ec.message());
  fs::path part = file.destination;
  // Appends to the name, "a.bin" becoming "a.bin.part". Staying in the same folder lets the final
  // rename work without copying.
  part += ".part";
  // Only connecting is limited; a large file on a slow line may take as long as it needs.
  auto client = platform::make_http_client({.connect_timeout = kConnectTimeout, .total_timeout = {}});
  if (!client) return fail("初始化下载客户端失败: " + client.error().text);

  // Returned unchanged when the source list is empty.
  std::string last = "未配置可用下载源";
  for (const std::string& source : file.sources) {
    if (cancel.load()) return fail(std::string(kCancelledText));
    SourceTransfer t;
    t.file = &file;
    t.cancel = &cancel;
    t.events = &events;
    t.part = part;
    t.have = partial_length(part);
    // Longer than the finished file, so it cannot be a beginning of it; start again from nothing.
    if (t.have > size) {
      fs::remove(part, ec);
      t.have = 0;
    }

    // A partial file that already has the full size skips the request and goes straight to
    // verification; there is nothing left to ask a server for.
    if (t.have < size) {
      platform::HttpRequest request{.url = source};
      // With 1000 bytes on disk this asks for "bytes=1000-", everything from the first missing
      // byte.
      if (t.have > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(t.have) + "-"});
      // The body goes to disk in pieces, so the client's size limit is lifted; on_piece ends the
      // transfer at the expected size instead.
      request.max_body_bytes = std::numeric_limits<std::size_t>::max();
      request.max_piece_bytes = kTransferBlock;
      request.on_head = [&t](long st, const std::vector<platform::HttpHeader>& h) { return t.on_head(st, h); };
      // on_piece sees the cancel flag only when data arrives; this lets the client see it on a
      // stalled connection too.
      request.stop_requested = [&cancel] { return cancel.load(); };
      t.window_start = Clock::now();
      // Set back further than kEventGap, so the first block reports progress at once.
      t.last_event = t.window_start - std::chrono::seconds(1);
      auto answer = client->send_streamed(request, [&t](long, std::string_view piece) { return t.on_piece(piece); });
      // Closed before the file is hashed, renamed or opened again for the next source.
      t.fd.close();

      // The fault lies with the local disk, so another source would not help.
      if (t.outcome == Outcome::kFatal) return fail(t.fatal_text);
      // A cancel seen by the client leaves no mark in `outcome`; it shows as a failed answer with
      // the flag set. A transfer that reached its full size is still verified.
      if (t.outcome == Outcome::kCancelled || (!answer && cancel.load() && t.outcome != Outcome::kComplete)) {
        return fail(std::string(kCancelledText));
      }
      if (t.outcome == Outcome::kBadStatus) {
        last = "镜像返回 HTTP " + std::to_string(t.status) + " (" + source + ")";
        continue;
      }
      // Stopping at the full size may itself come back as a failed answer, so `answer` is not
      // consulted after kComplete.
      if (t.outcome != Outcome::kComplete) {
        if (!answer) {
          last = answer.error().stage == platform::HttpStage::read
                     ? "网络流中断 (" + source + "): " + answer.error().text
                     : "连接镜像失败 (" + source + "): " + answer.error().text;
          continue;
        }
        // The connection ended normally but too early. The partial file is kept, and the next
        // source resumes it.
        if (t.have < size) {
          last = "下载字节未完整 (" + std::to_string(t.have) + " / " + std::to_string(size) + " bytes)";
          continue;
        }
      }
    }

    // 8. Verification.
    const std::uint64_t done = add_saturating(file.done_before, size);
    // The factor is 99.5 rather than 100: 200 of 400 bytes give 49.75, and the last file of a job
    // ends at 99.5, leaving 100 to the "done" event.
    const double ratio = 99.5 * static_cast<double>(done) / static_cast<double>(file.job_total);
    emit(events, {.stage = "verifying",
                  .label = "正在校验 " + item.label + " 完整性 (SHA-256)…",
                  .downloaded_bytes = done,
                  .total_bytes = file.job_total,
                  .percent = std::min(99.5, ratio)});
    auto digest = sha256_file_hex(part);
    if (!digest) return std::unexpected(digest.error());
    if (!digest_hex_eq(*digest, item.sha256)) {
      // Must go before the next source is tried: a full-size file would skip the request and fail
      // the same check again.
      fs::remove(part, ec);
      last = "SHA-256 校验不匹配（期望 " + first12(item.sha256) + "，实际 " + first12(*digest) + "）";
      continue;
    }
    // The final name appears only after the digest has matched, so an interrupted download never
    // looks like a finished one.
    fs::rename(part, file.destination, ec);
    if (ec) return fail("落盘重命名模型文件失败: " + ec.message());
    return {};
  }
  return fail(last);
}

// ---------------------------------------------------------------------------

Result<CourtModelsStatus> download_court_models(const CourtEngineConfig& config, const fs::path& vault_root,
                                                bool confirmed, std::string_view local_model_id, bool prefer_mirror,
                                                const std::atomic<bool>& cancel, EventSink& events) {
  if (!confirmed) return fail("请先手动确认开启开庭模式本地模型后再执行拉取。");
  const CourtLocalEngineProbe probe = probe_local_ollama(true, local_model_id, config.ollama_base_url);
  // A model already offered by Ollama spares both the runtime and the weights.
  const bool ollama_has_model = probe.ollama_reachable && probe.model_installed;
  const bool need_acoustic = !acoustic_v2_ready(vault_root);
  const bool need_runtime = !ollama_has_model && !llama_runtime_ready(vault_root);
  const bool need_weights = !ollama_has_model && !gemma_weights_ready(vault_root, config);
  // Counts just the files this run will fetch: with the runtime on disk and the weights missing,
  // only the weights are added. The status record's figure takes the pair together.
  std::uint64_t total = 0;
  if (need_acoustic) total = add_saturating(total, config.acoustic.size);
  if (need_runtime) total = add_saturating(total, config.llama_runtime.size);
  if (need_weights) total = add_saturating(total, config.gemma_weights.size);

  const fs::path downloads = downloads_dir(vault_root);
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return fail("创建模型缓存目录失败: " + ec.message());

  auto pack_sources = [&](const CourtModelItem& pack) {
    // Without a base address the list stays empty, and download_model_file fails unless a verified
    // archive is already in place.
    std::vector<std::string> s;
    if (!config.download_base_url.empty()) s.push_back(pack_source_url(config, pack));
    return s;
  };
  // Bytes of the files already finished in this job, handed on as done_before so that progress
  // does not restart with each file.
  std::uint64_t done = 0;

  if (need_acoustic) {
    const fs::path archive = downloads / config.acoustic.file_name;
    if (auto r = download_model_file({pack_sources(config.acoustic), archive, config.acoustic, done, total}, cancel,
                                     events);
        !r) {
      return std::unexpected(r.error());
    }
    const std::uint64_t after = add_saturating(done, config.acoustic.size);
    emit(events, {.stage = "extracting",
                  .label = "正在部署本地实时语音与声纹引擎…",
                  .downloaded_bytes = after,
                  .total_bytes = total,
                  .percent = std::min(99.5, 100.0 * static_cast<double>(after) / static_cast<double>(total))});
    // If unpacking fails the archive stays, so the next run finds it verified and only has to
    // unpack it.
    if (auto r = unpack_engine_pack(archive, acoustic_v2_dir(vault_root)); !r) return std::unexpected(r.error());
    fs::remove(archive, ec);
    // The old pack goes only once the new one is unpacked; a failure before this point leaves it
    // usable.
    fs::remove_all(acoustic_v1_dir(vault_root), ec);
    done = after;
  }
  if (need_runtime) {
    const fs::path archive = downloads / config.llama_runtime.file_name;
    if (auto r = download_model_file({pack_sources(config.llama_runtime), archive, config.llama_runtime, done, total},
                                     cancel, events);
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = unpack_engine_pack(archive, llama_runtime_dir(vault_root)); !r) return std::unexpected(r.error());
    // The archive has served its purpose once unpacked; a failed deletion is ignored because the
    // engine is already in place.
    fs::remove(archive, ec);
    done = add_saturating(done, config.llama_runtime.size);
  }
  if (need_weights) {
    // The weights are one plain file, written straight to their final path, so there is no archive
    // to unpack.
    if (auto r = download_model_file({weights_sources(config, prefer_mirror), court_gemma_model_path(vault_root, config),
                                      config.gemma_weights, done, total},
                                     cancel, events);
        !r) {
      return std::unexpected(r.error());
    }
  }

  // Read back from the disk, so the answer shows what is really there. `downloading` is passed as
  // false although the caller still holds the running flag.
  CourtModelsStatus status = build_court_models_status(config, vault_root, true, local_model_id, false);
  emit(events, {.stage = "done",
                .label = "本地开庭语音、声纹与 Gemma 4 E2B 模型已全部就绪",
                .downloaded_bytes = total,
                .total_bytes = total,
                .percent = 100});
  return status;
}

// The first rule that applies wins: the lock, then an account gateway on the service's own domain
// or address, then a Chinese interface.
bool decide_prefer_mirror(bool cn_compliance_lock, std::string_view ui_lang,
                          const std::function<std::string()>& account_gateway) {
  if (cn_compliance_lock) return true;
  if (account_gateway) {
    std::string gateway;
    try {
      gateway = account_gateway();
    } catch (...) {
      // A gateway that cannot be read counts as none, and the language decides.
      gateway.clear();
    }
    if (text::contains(gateway, state::kServiceDomain) || text::contains(gateway, state::kServiceIpAddress)) {
      return true;
    }
  }
  return ui_lang == "zh";
}

Result<CourtModelsStatus> start_court_models_download(const CourtEngineConfig& config, const fs::path& vault_root,
                                                      const DownloadRequest& request, state::CourtDownloadFlags& flags,
                                                      EventSink& events) {
  if (!request.confirmed) return fail("请先手动确认开启开庭模式本地模型");
  bool idle = false;
  // Test and set are one atomic step, so of two simultaneous starts only one downloads. The other
  // gets a status marked as downloading, not an error.
  if (!flags.running.compare_exchange_strong(idle, true)) {
    return build_court_models_status(config, vault_root, request.confirmed, request.local_model_id, true);
  }
  // Released on every way out, a throw included: a flag left set would
  // answer every later start "downloading" and refuse every removal.
  ScopeExit release([&flags] { flags.running.store(false); });
  // Cleared only after the flag is won: a cancel left from an earlier run must not stop this one,
  // and a start that loses must not wipe a cancel meant for the running job.
  flags.cancel_requested.store(false);

  // A placeholder: either the try block or one of the handlers replaces it before it is read.
  Result<CourtModelsStatus> result = fail("");
  try {
    const bool prefer_mirror = decide_prefer_mirror(request.cn_compliance_lock, request.ui_lang, request.account_gateway);
    result = download_court_models(config, vault_root, true, request.local_model_id, prefer_mirror,
                                   flags.cancel_requested, events);
  } catch (const std::exception& e) {
    result = fail(std::string("后台任务执行异常: ") + e.what());
  } catch (...) {
    result = fail("后台任务执行异常: unknown");
  }
  // Released before the final event, so a status asked for on that event
  // already shows the download ended.
  release.run();
  // On success download_court_models has already sent the "done" event, so nothing more is
  // emitted.
  if (result) return result;
  // A cancel is recognised by its text, so download_model_file must keep returning exactly
  // kCancelledText. It is answered with a status, not an error, since the saved part can be
  // resumed.
  if (result.error().text == kCancelledText) {
    emit_final(events, "cancelled", "已暂停下载（已下载进度已保存，可随时继续）", std::nullopt);
    return build_court_models_status(config, vault_root, request.confirmed, request.local_model_id, false);
  }
  emit_final(events, "error", result.error().text, result.error().text);
  return std::unexpected(result.error());
}

Result<CourtModelsStatus> remove_court_local_models(const CourtEngineConfig& config, state::AppState& st) {
  // The removal holds the download's own flag while it runs, so a download
  // cannot start between the check and the deletion and write into a folder
  // being deleted.
  state::CourtDownloadFlags& flags = *st.court_download_flags;
  bool idle = false;
  // The same flag shuts out a second removal as well as a download.
  if (!flags.running.compare_exchange_strong(idle, true)) {
    return fail("请先停止正在进行的下载任务后再清理本地模型");
  }
  ScopeExit release([&flags] { flags.running.store(false); });
  // One lock at a time: the live session's, then the model server's.
  st.court_live.with([](state::CourtLiveSession& session) { (void)state::stop_live_worker(session); });
  // The server is ended before the deletion, so it is not left running while the folder is
  // removed.
  st.local_llm_process.with([](state::LocalLlmProcessSlot& slot) { stop_local_llm_server(slot); });
  auto removed = remove_court_models_dir(st.vault_root);
  // Released before the result is examined, so a failed removal does not block the next download
  // or another attempt.
  release.run();
  if (!removed) return std::unexpected(removed.error());
  // The removal leaves the settings alone, so the status still reports the user's confirmation
  // after the models are gone.
  const state::AppSettings settings = state::get_settings_snapshot(st);
  return build_court_models_status(config, st.vault_root, settings.court_enabled_confirmed,
                                   settings.court_local_model_id, false);
}

}  // namespace km::court_models
