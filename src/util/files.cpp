// POSIX implementation of the file helpers.
#include "util/files.h"

#include <cstdint>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/crypto.h"

namespace km::files {

namespace {

// The temporary file's suffix: ".tmp-" and this many hex digits of a random
// id. is_atomic_temp_name recognises exactly this form.
constexpr std::string_view kTempTag = ".tmp-";
constexpr std::size_t kTempHexDigits = 8;

// The temporary file sits in the target's own folder because rename only works within one file
// system. For "conf/app.json" the result looks like "conf/app.json.tmp-3f2a91bc".
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  return path.parent_path() / (path.filename().string() + std::string(kTempTag) +
                               crypto::random_uuid_hex().substr(0, kTempHexDigits));
}

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

bool is_atomic_temp_name(std::string_view name) {
  const std::size_t suffix = kTempTag.size() + kTempHexDigits;
  // The suffix takes 5 + 8 = 13 characters, so a bare ".tmp-3f2a91bc" is refused; at least one
  // character must come before it.
  if (name.size() <= suffix) return false;
  const std::string_view tail = name.substr(name.size() - suffix);
  if (!tail.starts_with(kTempTag)) return false;
  for (char c : tail.substr(kTempTag.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_stale_atomic_temps(const std::filesystem::path& folder,
                                      std::filesystem::file_time_type cutoff) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> stale;
  // Matches are collected first and removed afterwards, since deleting while iterating leaves it
  // unspecified what the iterator still sees. A folder that cannot be opened sets `ec`, so the
  // loop never runs and the result is 0.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_atomic_temp_name(it->path().filename().string())) continue;
    std::error_code st_ec;
    // symlink_status does not follow links, so a link to a regular file fails this test.
    if (!fs::is_regular_file(it->symlink_status(st_ec)) || st_ec) continue;
    const auto changed = fs::last_write_time(it->path(), st_ec);
    if (st_ec || changed >= cutoff) continue;
    stale.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& p : stale) {
    // remove returns false without an error when the file is already gone, so only files deleted
    // by this call are counted.
    if (fs::remove(p, ec)) ++removed;
  }
  return removed;
}

Result<void> create_private_dirs(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  // Parents first, so each folder made here gets its mode from mkdir itself
  // and is never visible with a wider one.
  const fs::path parent = path.parent_path();
  // The root is its own parent, which ends the recursion. For "a/b/" the parent is "a/b": the
  // recursion makes it, and the mkdir below then meets EEXIST and succeeds.
  if (!parent.empty() && parent != path) {
    if (auto made = create_private_dirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved at once, because the is_directory call can change errno.
    const int err = errno;
    if (err == EEXIST && fs::is_directory(path, ec)) return {};
    return fail(errno_text(err));
  }
  return {};
}

namespace {

// Reads `fd` to its end (or past `limit`), then closes it.
Result<std::string> read_and_close(int fd, std::size_t limit, std::string out = {}) {
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  return read_and_close(fd, std::string().max_size());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a pipe for reading would wait for a writer before its type could
  // be checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("不是常规文件");
  }
  // The negative test comes first because the cast would turn such a size into a huge one. A file
  // of exactly `max_bytes` passes.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("文件过大");
  }
  std::string reserved;
  reserved.reserve(static_cast<std::size_t>(st.st_size));
  auto out = read_and_close(fd, max_bytes, std::move(reserved));
  if (out && out->size() > max_bytes) return fail("文件过大");  // grew while read
  return out;
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view content,
                          unsigned mode, Flush flush) {
  return write_atomic_via(temp_path_for(path), path, content, mode, flush);
}

Result<void> write_atomic_via(const std::filesystem::path& tmp, const std::filesystem::path& path,
                              std::string_view content, unsigned mode, Flush flush) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // Returns without unlinking: with O_EXCL the entry at `tmp` may belong to someone else.
  if (fd < 0) return fail(errno_text(errno));
  // The caller's errno arrives as an argument, read before close and unlink can overwrite it.
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  };
  // open's mode is reduced by the umask (0666 under 022 becomes 0644); fchmod sets the exact bits.
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  std::size_t done = 0;
  // write may accept only part of the data, so `done` tracks where to resume. Empty content skips
  // the loop and yields an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a power cut could leave the new name pointing at data that never
  // reached the disk.
  if (flush == Flush::yes && ::fsync(fd) != 0) return cleanup(errno);
  // A failed close does not go through `cleanup`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (flush == Flush::no) return {};
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::filesystem::path& part : path) {
    std::string s = part.string();
    if (s.empty()) continue;  // a trailing separator
    // "./a/./b" gives ".", "a", "b", while "/./a" gives "/", "a".
    if (s == "." && !(out.empty() && !path.has_root_directory())) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = path_components(path);
  const auto f = path_components(folder);
  // The size test keeps std::equal from reading past the end of `p`. "/a/bc" is not within "/a/b"
  // because "bc" and "b" differ as whole components; an empty `folder` has no components and so
  // contains every path.
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

}  // namespace km::files
