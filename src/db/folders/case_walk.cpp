// The case folder walk (POSIX directory streams and fstatat, so a walk costs
// one metadata read per entry and never opens a file), conflict names and
// the copy with parents.
#include "db/folders/case_walk.h"

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "db/core/file_helpers.h"
#include "db/core/folder_probes.h"
#include "db/core/hashes.h"
#include "platform/file_attributes.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// Names never entered, file or folder alike: the baseline, system files of
// the desktops, and the work folders of the engine, the filing side and git.
constexpr std::array<std::string_view, 9> kSkippedNames = {
    kMirrorBaselineName, ".DS_Store", "Thumbs.db", "work", ".git", "_pages", "__pycache__", "隼丘交付", "_分类工作"};

bool skipped_name(std::string_view name) {
  if (name.starts_with("~$")) return true;  // office lock files
  for (std::string_view s : kSkippedNames) {
    if (name == s) return true;
  }
  return false;
}

std::uint64_t whole_seconds(const struct timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec); }

// One folder still to list: its path and its key prefix ("" or "a/b/").
struct PendingDir {
  fs::path path;
  std::string prefix;
};

}  // namespace

void walk_case_files(const fs::path& root, const fs::path& start, FileMap& files, std::uint64_t& cloud_only) {
  // The key prefix of the start folder; a start outside the root has no
  // relative path, so nothing below it can be entered.
  std::string start_prefix;
  const fs::path rel = start.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty()) return;
  for (const fs::path& part : rel) {
    const std::string s = part.string();
    if (s == "..") return;
    if (s.empty() || s == ".") continue;
    start_prefix += text::to_valid_utf8(s) + "/";
  }

  const auto attributes = platform::file_attribute_provider();
  std::vector<PendingDir> pending{{start, start_prefix}};
  while (!pending.empty()) {
    PendingDir dir = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW: a folder swapped for a link since it was seen is not entered.
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(stream)) {
      const std::string_view name(e->d_name);
      if (name.empty() || name == "." || name == "..") continue;
      if (!text::is_valid_utf8(name) || skipped_name(name)) continue;
      if (icloud_placeholder_target_name(name)) {
        ++cloud_only;
        continue;
      }
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool hidden = name.front() == '.';
      if (S_ISDIR(st.st_mode)) {
        if (!hidden) pending.push_back({dir.path / e->d_name, dir.prefix + std::string(name) + "/"});
        continue;
      }
      // Links are never followed; pipes, sockets and devices are never
      // entered, since reading or copying one can block for ever.
      if (!S_ISREG(st.st_mode) || hidden) continue;
      if (attributes && (attributes->attributes(dir.path / e->d_name) & platform::kCloudOnlyAttributeMask) != 0) {
        ++cloud_only;
        continue;
      }
      files.insert_or_assign(dir.prefix + std::string(name),
                             MirrorFileStamp{static_cast<std::uint64_t>(st.st_size), whole_seconds(st.st_mtim)});
    }
    ::closedir(stream);
  }
}

fs::path conflict_path_candidate(const fs::path& path, std::string_view tag, int n) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (n >= kConflictNameCount) {
    fs::path last = path;
    last.replace_extension(std::string(tag) + ".bak");
    return last;
  }
  const std::string stem_text = path.stem().string();
  const std::string stem = stem_text.empty() || !text::is_valid_utf8(stem_text) ? "file" : stem_text;
  std::string name = stem + "_" + std::string(tag);
  if (n > 0) name += "_" + std::to_string(n);
  if (const std::string e = path.extension().string(); !e.empty() && text::is_valid_utf8(e)) name += e;
  return folder / name;
}

fs::path unique_conflict_path(const fs::path& path, std::string_view tag) {
  for (int n = 0; n < kConflictNameCount; ++n) {
    const fs::path candidate = conflict_path_candidate(path, tag, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return conflict_path_candidate(path, tag, kConflictNameCount);
}

Result<std::uint64_t> copy_file_with_parents(const fs::path& source, const fs::path& target,
                                             ExistingTarget existing) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return failf("创建目标子目录失败 {}: {}", target.parent_path().string(), ec.message());
  }
  auto copy_failed = [&](std::string_view e) {
    return failf("复制文件失败 {} -> {}: {}", source.string(), target.string(), e);
  };
  // Only a regular file is copied: opening a pipe or a device for reading
  // can block for ever.
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return copy_failed(files::errno_text(errno));
  if (!S_ISREG(src.st_mode)) return copy_failed("不是常规文件");

  // Complete under a temporary name beside the target, with the source's
  // time, then placed in one rename: a link at the target is replaced as a
  // name, never written through.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A long target name (Chinese court file names often pass 200 bytes)
  // keeps only its beginning here, within the system's name limit.
  const fs::path temp =
      dir / ("." + temp_name_stem(target.filename().string()) + ".km-copy-" + crypto::random_uuid_hex().substr(0, 12));
  // Straight into the fresh temporary name; the fallback (with its own
  // temporary) only where the system copy is refused.
  std::error_code copy_ec;
  fs::copy_file(source, temp, copy_ec);
  if (copy_ec) {
    ::unlink(temp.c_str());
    if (auto r = copy_file_with_fallback(source, temp); !r) return copy_failed(r.error().text);
  }
  const std::array<struct timespec, 2> times = {timespec{0, UTIME_OMIT}, src.st_mtim};
  (void)::utimensat(AT_FDCWD, temp.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);  // best effort
  struct stat copied {};
  const std::uint64_t bytes = ::lstat(temp.c_str(), &copied) == 0 ? static_cast<std::uint64_t>(copied.st_size)
                                                                    : static_cast<std::uint64_t>(src.st_size);
  const unsigned flags = existing == ExistingTarget::kKeep ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    int err = errno;
    // A file system that refuses the flag (some network shares): a hard
    // link never replaces either.
    if (flags != 0 && (err == EINVAL || err == ENOSYS || err == ENOTSUP)) {
      if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return bytes;
      }
      err = errno;
      // Neither (some FUSE shares): claim the name exclusively, then fill it.
      // A crash meanwhile leaves a short file under the new name, never a
      // replaced one.
      if (err == EPERM || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) {
        auto placed = copy_into_new_file(temp, target);
        ::unlink(temp.c_str());
        if (placed) return bytes;
        return copy_failed(placed.error().text);
      }
    }
    ::unlink(temp.c_str());
    return copy_failed(files::errno_text(err));
  }
  return bytes;
}

std::optional<std::string> file_sha256_for_mirror(const fs::path& path) { return file_sha256(path); }

}  // namespace km::db
