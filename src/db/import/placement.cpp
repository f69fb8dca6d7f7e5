// Placing dropped material into a project folder. The bytes are copied by
// the case folders' one copier (temporary file, then a rename that never
// replaces); this file chooses the name, tells same content from a clash,
// and walks dropped folders without following links or entering the copy
// it is making.
#include "db/import/placement.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/core/hashes.h"
#include "db/folders/case_walk.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// The dropped folders that macOS archives carry beside the real content.
constexpr std::string_view kMacResourceFolderName = "__MACOSX";

// The system's reason alone from copy_file_with_parents' failure text, which
// starts with both paths; a text of another form is kept whole.
std::string copy_reason(const std::string& text, const fs::path& source, const fs::path& target) {
  const std::string prefix = "复制文件失败 " + source.string() + " -> " + target.string() + ": ";
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The source's digest, read at most once and only when a clash needs it.
class SourceDigest {
 public:
  explicit SourceDigest(const fs::path& source) : source_(source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }

  // Whether the entry at `candidate` holds the source's content. An entry
  // that is not a regular file (a link, folder, pipe, device) is other
  // content and is never opened; a size that differs needs no hashing.
  bool same_content_at(const fs::path& candidate) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!size_ || static_cast<std::uint64_t>(st.st_size) != *size_) return false;
    if (!read_) {
      digest_ = file_sha256(source_);
      read_ = true;
    }
    if (!digest_) return false;
    const auto there = file_sha256(candidate);
    return there && *there == *digest_;
  }

 private:
  const fs::path& source_;
  std::optional<std::uint64_t> size_;
  std::optional<std::string> digest_;
  bool read_ = false;
};

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder's identity on disk; two spellings of one folder (links, "..",
// bind mounts) share it.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The folders a walk must not enter: `target`, the copy being made, which
// would copy itself for ever, and the folder holding it (the project
// folder), whose files are already where they belong. The folders between a
// dropped parent and the project folder are entered, so their other files
// are placed.
std::set<FolderId> copy_and_its_folder(const fs::path& target) {
  std::set<FolderId> out;
  std::error_code ec;
  fs::path p = fs::canonical(target, ec);
  if (ec) p = fs::absolute(target, ec).lexically_normal();
  if (auto id = folder_id(p)) out.insert(*id);
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto id = folder_id(p.parent_path())) out.insert(*id);
  }
  return out;
}

// What one entry of a dropped folder is, links to folders counted as
// neither (never followed); a link to a regular file is a file.
enum class EntryKind { kFolder, kFile, kOther };

EntryKind entry_kind(int dir_fd, const char* name, FolderId* id) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
  if (S_ISDIR(st.st_mode)) {
    *id = FolderId{st.st_dev, st.st_ino};
    return EntryKind::kFolder;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISLNK(st.st_mode) && ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

struct DroppedEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  FolderId id;
};

// Lists `folder` (a link in its last component is not entered), keeping
// the entries worth placing in listing order. Fails with the system's text.
Result<std::vector<DroppedEntry>> list_dropped_folder(const fs::path& folder, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return fail(files::errno_text(errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(files::errno_text(err));
  }
  std::vector<DroppedEntry> out;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name(e->d_name);
    if (name.empty() || name == "." || name == "..") continue;
    if (!text::is_valid_utf8(name) || name.front() == '.' || name == kMacResourceFolderName) continue;
    DroppedEntry entry{std::string(name)};
    entry.kind = entry_kind(fd, e->d_name, &entry.id);
    if (entry.kind != EntryKind::kOther) out.push_back(std::move(entry));
  }
  ::closedir(stream);
  return out;
}

// One dropped folder still being placed: its entries and how far it got.
struct PendingFolder {
  fs::path source;
  fs::path target;
  std::vector<DroppedEntry> entries;
  std::size_t next = 0;
};

// Creates `target` and lists `source`, with the folder texts.
Result<PendingFolder> open_folder(const fs::path& source, const fs::path& target, bool follow_link) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return failf("创建子目录失败 {}: {}", target.string(), ec.message());
  auto entries = list_dropped_folder(source, follow_link);
  if (!entries) return failf("读取拖入目录失败 {}: {}", source.string(), entries.error().text);
  return PendingFolder{source, target, std::move(*entries)};
}

}  // namespace

Result<void> copy_file_into_project_folder(const fs::path& source, const fs::path& target_dir,
                                           PlacementCounters& counters) {
  const std::string name = source.filename().string();
  if (name.empty() || name.front() == '.' || !text::is_valid_utf8(name)) return {};

  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return failf("创建目标目录失败 {}: {}", target_dir.string(), ec.message());

  const std::string stem = source.stem().string();
  std::string ext = source.extension().string();
  if (!ext.empty()) ext.erase(0, 1);  // "x." has no extension either
  auto candidate_name = [&](int n) {
    if (n == 1) return name;
    return stem + "_" + std::to_string(n) + (ext.empty() ? "" : "." + ext);
  };

  SourceDigest digest(source);
  enum class Occupant { kNone, kSameContent, kOther };
  auto occupant = [&](const fs::path& candidate) {
    if (!entry_exists(candidate)) return Occupant::kNone;
    return digest.same_content_at(candidate) ? Occupant::kSameContent : Occupant::kOther;
  };
  for (int n = 1; n <= kMaxPlacementSuffix; ++n) {
    const std::string tried = candidate_name(n);
    const fs::path candidate = target_dir / tried;
    Occupant there = occupant(candidate);
    if (there == Occupant::kNone) {
      // Placed by a rename that never replaces: a name taken meanwhile (by
      // another drop, say) is judged again like any taken name.
      auto copied = copy_file_with_parents(source, candidate, ExistingTarget::kKeep);
      if (copied) {
        ++counters.copied;
        return {};
      }
      there = occupant(candidate);
      if (there == Occupant::kNone) {
        return failf("复制文件到项目文件夹失败 ({}): {}", tried, copy_reason(copied.error().text, source, candidate));
      }
    }
    if (there == Occupant::kSameContent) {
      ++counters.deduplicated;
      return {};
    }
  }
  return failf("项目文件夹中同名文件过多，无法保存 {}", name);
}

Result<void> copy_dropped_dir_into_project_folder(const fs::path& source, const fs::path& target_dir,
                                                  PlacementCounters& counters) {
  // The walk keeps its own stack (a deep tree never exhausts the thread's)
  // and lists each folder completely before going on, so only one folder is
  // open at a time. Links to folders are never followed, so the walk is a
  // tree; the two sets keep it finite where a tree is not enough: a dropped
  // parent of the target (the copy being made and the project folder are
  // never entered) and bind mounts that show a folder inside itself (each
  // folder entered once).
  auto first = open_folder(source, target_dir, /*follow_link=*/true);
  if (!first) return std::unexpected(first.error());
  const std::set<FolderId> never_entered = copy_and_its_folder(target_dir);
  std::set<FolderId> entered;
  if (auto id = folder_id(source)) entered.insert(*id);

  std::vector<PendingFolder> stack;
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    PendingFolder& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DroppedEntry& e = top.entries[top.next++];
    const fs::path from = top.source / e.name;
    if (e.kind == EntryKind::kFile) {
      if (auto r = copy_file_into_project_folder(from, top.target, counters); !r) return r;
      continue;
    }
    if (never_entered.contains(e.id) || !entered.insert(e.id).second) continue;
    auto next = open_folder(from, top.target / e.name, /*follow_link=*/false);
    if (!next) return std::unexpected(next.error());
    stack.push_back(std::move(*next));  // `top` is not used after this
  }
  return {};
}

}  // namespace km::db
