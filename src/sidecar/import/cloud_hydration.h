// Making an online-only cloud file local before it is imported: a reader
// thread reads the file through, which makes the cloud client download it,
// while the batch worker waits until the path is a plain local file, the
// batch is cancelled, or no progress has been seen for the allowed time.
//
//   auto outcome = sidecar::start_cloud_hydration(path, *job, {});
//   if (outcome == sidecar::HydrationOutcome::kReady) ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "sidecar/import/detached_thread.h"

namespace km::state {
class JobHandle;
}

namespace km::sidecar {

// How a wait ended; the values are the order the outcomes are checked in.
enum class HydrationOutcome {
  kCancelled = 0,      // the batch's cancel flag was seen
  kNotDownloaded = 1,  // no progress for the allowed time, and still not local
  kReady = 2,          // the path is a plain local file
};

// The pace of a wait. The batch worker's are these defaults.
struct HydrationTiming {
  std::chrono::milliseconds limit{45'000};       // allowed time without progress
  std::chrono::milliseconds poll{350};           // the waiting side's pass
  std::chrono::milliseconds reader_retry{250};   // the reader's pause while the path cannot be read
  // Starts the reader; when it refuses, the wait polls the path alone.
  ThreadStarter start_thread = start_detached_thread;
};

// The cells the waiting side and the reader share; each side holds them by
// a shared pointer, so either may end first.
struct HydrationCells {
  std::atomic<bool> stop{false};      // set by the waiting side
  std::atomic<bool> finished{false};  // set by the reader at the end, on a read error or when it cannot open
  std::atomic<std::uint64_t> bytes_read{0};
};

// Returns whether `path` is a plain local file: its metadata reads (links
// followed), it is not a folder, and it is not a cloud-only placeholder.
bool is_plain_local_file(const std::filesystem::path& path);

// Waits for `path` to become a plain local file (see the header comment);
// the time limit counts from the last progress (bytes read, or the path
// turning local). Returns kReady at once, without a thread, for a path that
// is local already. Never fails; a reader that cannot be started leaves the
// path's own state as the only sign of progress.
HydrationOutcome start_cloud_hydration(const std::filesystem::path& path, const state::JobHandle& job,
                                       const HydrationTiming& timing = {});

// The reader thread's body: retries the metadata every `retry` until it reads
// (or `stop`), opens the file (cannot: finished), reads it through in 64 KiB
// blocks counting the bytes, and sets finished at the end or on a read
// error; a stop ends it without finishing.
void hydrate_cloud_file_reader(const std::filesystem::path& path, HydrationCells& cells,
                               std::chrono::milliseconds retry);

}  // namespace km::sidecar
