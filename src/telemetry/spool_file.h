// The spool file as the append and the upload both handle it: the one
// process-wide spool lock, the bounded read that never waits on something
// that is not a regular file, the split into trimmed lines, and the rewrite
// under the line and byte caps. Internal to the telemetry module.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km::telemetry::internal {

// Longest spool line kept: a line over it is not appended and does not
// survive a rewrite. Far above any event the gate lets through (a message
// of 1,000 characters, detail strings of 1,200).
inline constexpr std::size_t kSpoolMaxLineBytes = std::size_t{64} << 10;
// Most bytes the spool holds; the oldest lines go first, as for the line cap.
inline constexpr std::size_t kSpoolMaxBytes = std::size_t{1} << 20;
// A spool larger than this is no spool this program wrote: it is read as
// unusable text (replaced by the next append) instead of being loaded.
inline constexpr std::size_t kSpoolMaxReadBytes = std::size_t{8} << 20;

// Holds the spool lock (and records its owner, so a crash on that thread
// never waits for itself) for as long as it lives.
class SpoolLock {
 public:
  // Waits for the lock.
  SpoolLock();
  // Waits at most `wait`; held() says whether it got the lock.
  explicit SpoolLock(std::chrono::milliseconds wait);
  ~SpoolLock();
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;
  bool held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::timed_mutex> lock_;
};

// Returns whether the calling thread holds the spool lock.
bool spool_lock_held_here();

// What a read of the spool found.
enum class SpoolState {
  missing,     // no file: an empty spool
  text,        // UTF-8 text
  unusable,    // a regular file that is no spool text (not UTF-8, too large)
  unreadable,  // not a regular file, or the read failed: kept, may be readable later
};

struct SpoolRead {
  SpoolState state = SpoolState::missing;
  std::string text;  // for `text` only
};

// Reads the spool without blocking: a pipe, a device or a folder in its
// place is unreadable, never waited on. The caller holds the lock.
SpoolRead read_spool(const std::filesystem::path& spool_path);

// Returns the non-empty pieces of `text` between line feeds, each trimmed of
// white space, in order.
std::vector<std::string_view> spool_lines(std::string_view text);

// Returns the spool content for `lines`, oldest first: lines over the line
// cap dropped, then the oldest ones until at most `max_lines` lines and
// kSpoolMaxBytes bytes remain; each line followed by a line feed.
std::string capped_spool_content(const std::vector<std::string_view>& lines, std::size_t max_lines);

// Replaces the spool with `content` (mode 0600), or removes it when
// `content` is empty. Failures are ignored. The caller holds the lock.
void replace_spool(const std::filesystem::path& spool_path, std::string_view content);

}  // namespace km::telemetry::internal
