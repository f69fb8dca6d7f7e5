// The spool lock, the spool's read, split, caps and rewrite.
#include "telemetry/spool_file.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "util/files.h"
#include "util/text.h"

namespace km::telemetry::internal {

namespace fs = std::filesystem;

namespace {

std::timed_mutex& spool_mutex() {
  static std::timed_mutex m;
  return m;
}
std::atomic<std::thread::id>& spool_owner() {
  static std::atomic<std::thread::id> owner{};
  return owner;
}

bool visible_ascii(char c) { return c > ' ' && c < 0x7f; }

}  // namespace

SpoolLock::SpoolLock() : lock_(spool_mutex()) { spool_owner().store(std::this_thread::get_id()); }

SpoolLock::SpoolLock(std::chrono::milliseconds wait) : lock_(spool_mutex(), wait) {
  if (lock_.owns_lock()) spool_owner().store(std::this_thread::get_id());
}

SpoolLock::~SpoolLock() {
  if (lock_.owns_lock()) spool_owner().store(std::thread::id{});
}

bool spool_lock_held_here() { return spool_owner().load() == std::this_thread::get_id(); }

SpoolRead read_spool(const fs::path& spool_path) {
  std::error_code ec;
  // Links are followed, as the read follows them.
  const fs::file_status st = fs::status(spool_path, ec);
  if (st.type() == fs::file_type::not_found) return {SpoolState::missing, {}};
  if (ec || st.type() != fs::file_type::regular) return {SpoolState::unreadable, {}};
  const auto size = fs::file_size(spool_path, ec);
  if (!ec && size > kSpoolMaxReadBytes) return {SpoolState::unusable, {}};
  // Opened without blocking and checked again once open: a pipe swapped in
  // since the check above is refused, not waited on under the lock.
  auto read = files::read_regular_file(spool_path, kSpoolMaxReadBytes);
  if (!read) {
    if (fs::status(spool_path, ec).type() == fs::file_type::not_found) return {SpoolState::missing, {}};
    return {SpoolState::unreadable, {}};
  }
  if (!text::is_valid_utf8(*read)) return {SpoolState::unusable, {}};
  return {SpoolState::text, std::move(*read)};
}

std::vector<std::string_view> spool_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    // Every spool line this program writes starts and ends with a visible
    // ASCII character; only other lines need the Unicode-aware trim.
    if (piece.empty() || !visible_ascii(piece.front()) || !visible_ascii(piece.back())) piece = text::trim(piece);
    if (!piece.empty()) lines.push_back(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string capped_spool_content(const std::vector<std::string_view>& lines, std::size_t max_lines) {
  // Newest first, so the caps drop the oldest lines.
  std::vector<std::string_view> kept;
  std::size_t bytes = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < max_lines; ++it) {
    if (it->size() > kSpoolMaxLineBytes) continue;
    if (bytes + it->size() + 1 > kSpoolMaxBytes) break;
    bytes += it->size() + 1;
    kept.push_back(*it);
  }
  std::string content;
  content.reserve(bytes);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) content.append(*it).push_back('\n');
  return content;
}

void replace_spool(const fs::path& spool_path, std::string_view content) {
  std::error_code ec;
  if (content.empty()) {
    fs::remove(spool_path, ec);
    return;
  }
  // Atomic, so a reader (or a crash) sees the old spool or the new one; not
  // flushed to the disk, because telemetry is best effort and the flush
  // would cost the window's thread milliseconds on every report.
  (void)files::write_atomic(spool_path, content, 0600, files::Flush::no);
}

}  // namespace km::telemetry::internal
