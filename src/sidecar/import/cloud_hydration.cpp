// The hydration wait and its reader thread.
#include "sidecar/import/cloud_hydration.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "db/core/folder_probes.h"
#include "state/job_registry.h"

namespace km::sidecar {

namespace fs = std::filesystem;

namespace {

// One block of the read-through; the cloud clients fetch in ranges, and
// nothing of what is read is kept.
constexpr std::size_t kReadBlock = 64 * 1024;

}  // namespace

bool is_plain_local_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  return !db::is_cloud_only_placeholder(path);
}

void hydrate_cloud_file_reader(const fs::path& path, HydrationCells& cells, std::chrono::milliseconds retry) {
  while (true) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!ec && fs::exists(st)) break;
    if (cells.stop.load()) return;
    std::this_thread::sleep_for(retry);
  }
  // Non-blocking so that a pipe appearing at the path ends the reader with a
  // read error instead of holding it in open(2) for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    cells.finished.store(true);
    return;
  }
  if (cells.stop.load()) {
    ::close(fd);
    return;
  }
  std::vector<char> buffer(kReadBlock);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cells.bytes_read.fetch_add(static_cast<std::uint64_t>(n));
    if (cells.stop.load()) {
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  cells.finished.store(true);
}

HydrationOutcome start_cloud_hydration(const fs::path& path, const state::JobHandle& job,
                                       const HydrationTiming& timing) {
  if (is_plain_local_file(path)) return HydrationOutcome::kReady;

  auto cells = std::make_shared<HydrationCells>();
  auto started = timing.start_thread(
      [path, cells, retry = timing.reader_retry] { hydrate_cloud_file_reader(path, *cells, retry); });
  // Without a reader nothing will be read through; the path turning local
  // is then the only progress, and the only end that means ready.
  if (!started) cells->finished.store(true);

  using clock = std::chrono::steady_clock;
  auto mark_time = clock::now();
  std::uint64_t mark_bytes = 0;
  bool mark_local = is_plain_local_file(path);
  HydrationOutcome outcome;
  while (true) {
    if (job.cancelled()) {
      outcome = HydrationOutcome::kCancelled;
      break;
    }
    const std::uint64_t bytes = cells->bytes_read.load();
    const bool local = is_plain_local_file(path);
    if (bytes > mark_bytes || (local && !mark_local)) {
      mark_time = clock::now();
      mark_bytes = bytes;
      mark_local = local;
    }
    if (local && cells->finished.load()) return HydrationOutcome::kReady;
    if (clock::now() - mark_time >= timing.limit) {
      outcome = local ? HydrationOutcome::kReady : HydrationOutcome::kNotDownloaded;
      break;
    }
    std::this_thread::sleep_for(timing.poll);
  }
  cells->stop.store(true);
  return outcome;
}

}  // namespace km::sidecar
