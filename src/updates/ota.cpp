// The update run: mirror order, the streamed download with its digest and
// throttled progress, the checks before the hand-over, and the one thread.
#include "updates/ota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "account/service_client.h"
#include "km_build_settings.h"
#include "km_version.h"
#include "platform/http_client.h"
#include "updates/hand_over.h"
#include "util/crypto.h"
#include "util/platform_texts.h"
#include "util/text.h"

namespace km::updates {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Upper bound on one body piece handed to the sink in try_mirror, so the archive is hashed and
// written in small portions instead of being held in memory whole.
constexpr std::size_t kPiece = 64 * 1024;
constexpr double kMiB = 1048576.0;

// The stage texts. "mounting" is this platform's check of the archive: its
// digest once more and the checked unpack beside the program folder.
constexpr const char* kFirstMirrorText = "正在连接高速镜像下载更新包…";
constexpr const char* kNextMirrorText = "正在自动切换备用镜像下载更新包…";
constexpr const char* kVerifyingText = "下载完成，正在校验 SHA-256 哈希完整性…";
constexpr const char* kMountingText = "正在复核更新包摘要并解压新版本…";
constexpr const char* kInstallingText = "官方数字签名校验通过，正在静默写入新版本并重启…";
constexpr const char* kRestartingText = "更新已完成校验，正在重启 kESTRELmOUND…";

// Does nothing when the environment has no listener. The percentage is clamped to 0 to 100 here,
// and whatever the listener throws is swallowed, so callers can report a stage without guarding
// the call.
void emit(const OtaEnvironment& env, std::string stage, std::uint64_t done, std::uint64_t total, double percent,
          std::string message, std::optional<std::string> error = std::nullopt) {
  if (!env.emit) return;
  OtaProgress p{std::move(stage), done, total, std::clamp(percent, 0.0, 100.0), std::move(message), std::move(error)};
  try {
    env.emit(p);
  } catch (...) {
    // A failed event never stops the run.
  }
}

// Divides by 1048576 although the label reads MB: 52428800 of 104857600 bytes shows as 50.0 MB /
// 100.0 MB. A total of zero means the size is unknown, and only the received amount is shown.
std::string transfer_message(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return fmt::format("正在下载更新包 ({:.1f} MB)…", static_cast<double>(received) / kMiB);
  return fmt::format("正在下载更新包 ({:.1f} MB / {:.1f} MB)…", static_cast<double>(received) / kMiB,
                     static_cast<double>(total) / kMiB);
}

// The transfer owns the range 1 to 86 of the whole run, and the later stages report 88, 92, 97 and
// 100. Half of the file gives 43. The clamp holds the value at 86 when more arrives than the
// announced total, and an unknown total yields a fixed 45.
double transfer_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 45;
  return std::clamp(static_cast<double>(received) / static_cast<double>(total) * 86.0, 1.0, 86.0);
}

std::string errno_text(int err) { return std::strerror(err); }

// The partial file: created (or emptied) for writing, closed once.
class PartFile {
 public:
  // Covers the early returns of try_mirror. After finish() or close() the descriptor is -1, so
  // nothing is closed twice.
  ~PartFile() { close(); }
  Result<void> open(const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so a link left
    // under this name cannot redirect the write. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile, and 0600 limits a newly created file to this user.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(errno_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  Result<void> write(std::string_view piece) {
    // write() may accept only part of the piece, so the loop drops what was taken and goes on with
    // the rest. A call interrupted by a signal is repeated, not reported.
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Flushes and closes; the error of either.
  Result<void> finish() {
    // The close happens even when the flush failed, so the descriptor is not leaked. Each errno is
    // saved at once because the next call may overwrite it, and the flush error wins if both fail.
    // Flushing here puts the data on disk before the file is renamed to its final name.
    if (fd_ < 0) return {};
    const int synced = ::fsync(fd_);
    const int err = synced != 0 ? errno : 0;
    const int closed = ::close(fd_);
    const int cerr = closed != 0 ? errno : 0;
    fd_ = -1;
    if (synced != 0) return fail(errno_text(err));
    if (closed != 0) return fail(errno_text(cerr));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Whether the folder that holds the program folder lets this user replace
// it: the swap renames the program folder inside it.
Result<void> check_program_parent(const fs::path& program_exe) {
  const fs::path folder = program_dir_of(program_exe);
  const fs::path parent = folder.parent_path();
  // Renaming a folder changes the entries of its parent, hence write and search permission are
  // asked of the parent and not of the program folder. A root folder is its own parent and is
  // refused, as is a relative path.
  if (!folder.is_absolute() || parent.empty() || parent == folder || ::access(parent.c_str(), W_OK | X_OK) != 0) {
    return failf("程序所在目录不可写，无法安装更新: {}", parent.string());
  }
  return {};
}

// Outcome of one mirror: downloaded and verified, or its record (and
// whether the whole run must stop).
struct MirrorOutcome {
  bool done = false;
  // Set for local failures, such as a file that cannot be created or renamed, which another mirror
  // would not cure. Network, HTTP and digest failures leave it false, and the next mirror gets its
  // turn.
  bool fatal = false;
  std::string text;
};

// Makes one complete attempt from an empty part file; nothing is resumed from an earlier mirror.
// The client first calls on_head, which judges the status and opens the file, then the sink for
// each piece. Only a file whose digest matches is renamed to `installer`.
MirrorOutcome try_mirror(const OtaEnvironment& env, const platform::HttpClient& client, std::size_t number,
                         const std::string& url, const ReleaseManifestPayload& payload, const fs::path& installer,
                         const fs::path& part) {
  const std::uint64_t size = payload.dmg_size_bytes;
  remove_quietly(part);
  emit(env, "downloading", 0, size, 0.5, number == 1 ? kFirstMirrorText : kNextMirrorText);

  const auto clock = [&env] { return env.clock ? env.clock() : std::chrono::steady_clock::now(); };
  PartFile file;
  // The callbacks can only answer false to stop the transfer, so they leave the reason in these
  // three variables. They are looked at before the client's own error text, which would not name
  // the real cause.
  std::optional<long> refused_status;
  std::optional<std::string> create_failure;
  std::optional<std::string> stream_failure;  // a write error or the size cap
  std::uint64_t total = size;
  std::uint64_t cap = 0;  // set from the head: its length, the manifest's size or the ceiling
  std::uint64_t received = 0;
  crypto::Sha256 sha;
  auto last = clock();

  platform::HttpRequest request{.method = "GET", .url = url};
  // The client's own body limit is lifted because the sink enforces `cap`, which is known only
  // once the head has arrived.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  request.max_piece_bytes = kPiece;
  request.on_head = [&](long status, const std::vector<platform::HttpHeader>& headers) {
    if (status < 200 || status > 299) {
      refused_status = status;
      return false;
    }
    std::uint64_t length = 0;
    for (const auto& h : headers) {
      if (!text::iequals_ascii(h.name, "content-length")) continue;
      const std::string_view v = text::trim(h.value);
      std::uint64_t n = 0;
      // At most 19 digits are accepted: the largest such number, 9999999999999999999, still fits
      // in 64 bits, so the sum below cannot overflow. An empty or non-numeric value leaves
      // `length` at 0, and the manifest's size stays the total.
      bool ok = !v.empty() && v.size() <= 19;
      for (char c : v) ok = ok && c >= '0' && c <= '9';
      if (ok) {
        for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        length = n;
      }
      break;
    }
    if (length > 0) total = length;
    // The larger of the announced length and the manifest's size is the limit, and the
    // environment's ceiling counts only when both are zero. With a length of 120 and a size of 100
    // the cap is 120; the digest still decides whether the file is accepted.
    cap = std::max(length, size);
    if (cap == 0) cap = env.download_ceiling;
    if (auto opened = file.open(part); !opened) {
      create_failure = opened.error().text;
      return false;
    }
    // Restarts the progress interval, so time spent connecting does not count and the first
    // transfer event comes at least one interval after the head.
    last = clock();
    return true;
  };
  const platform::BodySink sink = [&](long, std::string_view piece) {
    // Compares against the room left instead of adding, which could overflow. The subtraction
    // cannot wrap, since a piece is counted only after it has passed this test and `received`
    // therefore never exceeds a non-zero cap.
    if (cap > 0 && piece.size() > cap - received) {
      stream_failure = fmt::format("网络流读取中断: 下载内容超过预期大小 {} 字节", cap);
      return false;
    }
    if (auto w = file.write(piece); !w) {
      stream_failure = fmt::format("写入本地磁盘失败: {}", w.error().text);
      return false;
    }
    // Hashes the piece only after it was written in full, so the digest covers the same bytes as
    // the file and no second read is needed at this stage.
    sha.update(piece);
    received += piece.size();
    const auto now = clock();
    if (now - last >= env.progress_interval) {
      emit(env, "downloading", received, total, transfer_percent(received, total), transfer_message(received, total));
      last = now;
    }
    return true;
  };

  auto answer = client.send_streamed(request, sink);
  if (create_failure) return {.fatal = true, .text = fmt::format("创建临时安装包文件失败: {}", *create_failure)};
  if (refused_status) return {.text = fmt::format("镜像 #{} 返回 HTTP {}", number, platform::status_text(*refused_status))};
  // A file that was never opened means no acceptable head arrived, so this is reported as a
  // connection failure and there is no part file to delete. Once the file is open, the branch
  // below treats the same error as a broken transfer.
  if (!answer && !file.is_open()) {
    return {.text = fmt::format("镜像 #{} 连接失败: {}", number, account::error_chain_text(answer.error()))};
  }
  if (!answer || stream_failure) {
    file.close();
    remove_quietly(part);
    const std::string why = stream_failure ? *stream_failure
                                           : fmt::format("网络流读取中断: {}", account::error_chain_text(answer.error()));
    return {.text = fmt::format("镜像 #{}: {}", number, why)};
  }
  if (auto finished = file.finish(); !finished) {
    remove_quietly(part);
    return {.text = fmt::format("镜像 #{}: 写入本地磁盘失败: {}", number, finished.error().text)};
  }
  emit(env, "verifying", received, total, 88, kVerifyingText);

  const std::string actual = sha.hex_digest();
  const std::string_view expected = text::trim(payload.dmg_sha256);
  // Case and surrounding blanks in the manifest's digest do not matter. A mismatch is not fatal,
  // because another mirror may still hold the right file.
  if (!text::iequals_ascii(actual, expected)) {
    remove_quietly(part);
    return {.text = fmt::format("镜像 #{} SHA-256 摘要不匹配（期望 {}…，实际 {}…）", number,
                                std::string(expected.substr(0, 12)), actual.substr(0, 12))};
  }
  remove_quietly(installer);
  std::error_code ec;
  // Both names lie in the updates folder, so this is a rename within one directory and a
  // half-written archive never appears under the installer's name.
  fs::rename(part, installer, ec);
  if (ec) return {.fatal = true, .text = fmt::format("移动已完成安装包失败: {}", ec.message())};
  return {.done = true};
}

}  // namespace

const std::vector<std::string>& built_in_mirror_markers() {
  static const std::vector<std::string> markers(std::begin(build::kDomesticMirrorMarkers),
                                                std::end(build::kDomesticMirrorMarkers));
  return markers;
}

// Only the URL is lower-cased, so markers must be given in lower case to match. Empty markers are
// skipped because an empty string is found in every text.
bool classify_mirror_host(std::string_view url, const std::vector<std::string>& markers) {
  const std::string lower = text::ascii_lower(url);
  return std::any_of(markers.begin(), markers.end(),
                     [&](const std::string& m) { return !m.empty() && lower.find(m) != std::string::npos; });
}

Result<std::vector<std::string>> order_mirrors(const std::vector<std::string>& urls, bool prefer_domestic,
                                               bool cn_lock, const std::vector<std::string>& markers) {
  std::vector<std::string> preferred, other;
  for (const auto& raw : urls) {
    const std::string_view url = text::trim(raw);
    if (!url.starts_with("https://")) continue;
    const bool domestic = classify_mirror_host(url, markers);
    if (cn_lock && !domestic) continue;
    (domestic == prefer_domestic ? preferred : other).emplace_back(url);
  }
  preferred.insert(preferred.end(), other.begin(), other.end());
  if (cn_lock && preferred.empty()) return fail("已开启中国境内合规锁，但本次更新尚未配置境内下载镜像");
  return preferred;
}

// The version becomes part of a path, so characters outside the list are dropped, slashes among
// them: "../1.2" contributes "..1.2" and the file stays in the updates folder.
std::string installer_file_name(std::string_view version) {
  std::string kept;
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (ok) kept += c;
  }
  return fmt::format("Kestrelmound_{}_{}.tar.gz", kept, kPlatformTarget);
}

std::atomic<bool>& process_update_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

OrderedJson serialize_ota_progress(const OtaProgress& progress) { return args::write_record(progress); }

// Runs the stages in order on the calling thread and blocks until the hand-over. Every check that
// needs no download comes first, and an error returned from any stage leaves the present program
// running. On success the process is asked to end, since the script waits for that before swapping
// the folders.
Result<void> download_and_install_update(const OtaEnvironment& env, bool cn_lock,
                                         const ReleaseManifestPayload& payload) {
  // The lock alone settles the preference, and then the candidates callback is not called. Without
  // that callback and without the lock, domestic mirrors are not preferred.
  const bool prefer_domestic = cn_lock || (env.candidates && env.candidates(cn_lock).prefer_mainland);
  const auto& markers = env.mirror_markers.empty() ? built_in_mirror_markers() : env.mirror_markers;
  auto mirrors = order_mirrors(payload.download_urls, prefer_domestic, cn_lock, markers);
  if (!mirrors) return std::unexpected(mirrors.error());
  // Checked before any byte is fetched: an install the script could not
  // carry out would otherwise restart the old program as if all went well.
  if (auto writable = check_program_parent(env.program_exe); !writable) return writable;
  if (auto own = check_program_folder(env.program_exe, env.kept_folders); !own) return own;

  std::error_code ec;
  fs::create_directories(env.updates_dir, ec);
  if (ec) return failf("创建本地更新缓存目录失败: {}", ec.message());
  const fs::path installer = env.updates_dir / installer_file_name(payload.version);
  fs::path part = installer;
  part += ".part";

  auto client = platform::make_http_client({
      .connect_timeout = 10s,
      .total_timeout = 0ms,
      .proxy = platform::ProxyMode::environment,
      .environment = env.proxy_environment,
      .user_agent = fmt::format("Kestrelmound-OTA/{}", kVersion),
      .https_only = true,
      .stall_timeout = 1800s,
      .ca_file = env.ca_file,
      .resolve = env.resolve,
  });
  if (!client) return failf("创建下载客户端失败: {}", client.error().text);

  std::vector<std::string> records;
  bool downloaded = false;
  for (std::size_t i = 0; i < mirrors->size() && !downloaded; ++i) {
    MirrorOutcome out = try_mirror(env, *client, i + 1, (*mirrors)[i], payload, installer, part);
    if (out.fatal) {
      remove_quietly(part);
      return fail(out.text);
    }
    if (out.done) downloaded = true;
    else records.push_back(std::move(out.text));
  }
  // Clears what a failed last attempt may have left. After a success the part file has already
  // been renamed, and this does nothing.
  remove_quietly(part);
  if (!downloaded) {
    std::string joined;
    for (const auto& r : records) joined += (joined.empty() ? "" : "；") + r;
    return failf("更新包下载或完整性校验失败：{}", joined);
  }

  const std::uint64_t size = payload.dmg_size_bytes;
  emit(env, "mounting", size, size, 92, kMountingText);
  if (auto checked = verify_installer_archive(installer, payload.dmg_sha256, env.program_exe); !checked) return checked;
  emit(env, "installing", size, size, 97, kInstallingText);
  if (auto handed = hand_over_to_installer(env.updates_dir, installer, env.program_exe, env.settle_seconds,
                                           env.old_pid, env.swap_tool);
      !handed) {
    // The program keeps running; nothing stays staged for a later run.
    std::error_code staged_ec;
    fs::remove_all(staged_program_dir(env.program_exe), staged_ec);
    return handed;
  }
  emit(env, "restarting", size, size, 100, kRestartingText);
  // Leaves the listener time to show the last stage before the process goes away.
  std::this_thread::sleep_for(env.exit_delay);
  // When no exit handler is set or it declines, the process ends itself, or the script would wait
  // for a program that keeps running. _Exit skips destructors and exit handlers and need not flush
  // stdio, hence the explicit flush of all output streams.
  if (!env.request_exit || !env.request_exit(0)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return {};
}

// The thread's outermost function: an exception leaving it would terminate the program, so each
// one is turned into a failure text. It must pick the same flag as spawn_update_task, which set
// it.
void run_update_thread(const OtaEnvironment& env, bool cn_lock, const ReleaseManifestPayload& payload) {
  std::atomic<bool>& running = env.running != nullptr ? *env.running : process_update_flag();
  std::optional<std::string> failure;
  try {
    auto done = download_and_install_update(env, cn_lock, payload);
    if (!done) failure = done.error().text;
  } catch (const std::exception& e) {
    failure = fmt::format("更新任务异常: {}", e.what());
  } catch (...) {
    failure = "更新任务异常";
  }
  // Cleared before the failure is announced, so a listener that starts a new attempt on that event
  // is not refused as already running.
  running.store(false);
  if (failure) emit(env, "failed", 0, 0, 0, *failure, *failure);
}

Result<void> spawn_update_task(const OtaEnvironment& env, bool cn_lock, const SignedReleaseManifest& manifest) {
  // Checked before the flag is taken, so a rejected manifest leaves nothing to undo. From here on
  // the run uses the payload returned by the verification, not the manifest passed in.
  auto verified = env.public_key ? verify_release_manifest(manifest, *env.public_key) : verify_release_manifest(manifest);
  if (!verified) return std::unexpected(verified.error());
  std::atomic<bool>& running = env.running != nullptr ? *env.running : process_update_flag();
  bool expected = false;
  // Tests and sets the flag in one atomic step; of two simultaneous calls sharing a flag, one goes
  // on and the other gets the error.
  if (!running.compare_exchange_strong(expected, true)) return fail(kUpdateRunningText);
  // Captures copies because the detached thread outlives this call. A flag given through
  // `env.running` is copied only as a pointer, so its target must live until the run has ended.
  auto body = [env, cn_lock, payload = std::move(*verified)] { run_update_thread(env, cn_lock, payload); };
  try {
    if (env.start_thread) env.start_thread(std::move(body));
    else std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    // run_update_thread normally clears the flag, but here it never started. Without this reset
    // every later update would be refused.
    running.store(false);
    return failf("启动更新线程失败: {}", e.what());
  } catch (...) {
    running.store(false);
    return fail("启动更新线程失败");
  }
  return {};
}

}  // namespace km::updates

namespace km::args {

// Gives serialize_ota_progress its field names. They are what readers of the progress record see,
// so renaming a string here changes the output even if the struct stays the same.
const RecordSpec<updates::OtaProgress>& RecordTraits<updates::OtaProgress>::spec() {
  using R = updates::OtaProgress;
  static const RecordSpec<R> s("OtaProgress", {
      field("stage", &R::stage),
      field("downloaded_bytes", &R::downloaded_bytes),
      field("total_bytes", &R::total_bytes),
      field("percent", &R::percent),
      field("message", &R::message),
      field("error", &R::error),
  });
  return s;
}

}  // namespace km::args
