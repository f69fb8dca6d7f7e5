// Reading one folder for the page's file dialogs: directory entries by
// readdir (the type comes with the entry, so a large folder costs one stat per
// link only), sorted, filtered and cut to one page.
#include "platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/text.h"

namespace km::platform {

namespace fs = std::filesystem;

namespace {

// For display and messages only: replaced bytes change the name, so the system calls below take
// the original path instead.
std::string readable(const fs::path& p) { return text::to_valid_utf8(p.string()); }

std::string lower_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading or trailing dot makes no extension: ".bashrc" and "notes." give "", while "a.tar.GZ"
  // gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

bool extension_wanted(std::string_view name, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  const std::string ext = lower_ext(name);
  // The name's extension is lowered but the list is not, so a requested "TXT" would match nothing.
  // Names without an extension fail any non-empty list.
  return !ext.empty() && std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISREG(mode)) return EntryKind::file;
  return EntryKind::other;
}

std::string errno_text(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "没有读取该文件夹的权限";
    case ENOENT: return "文件夹不存在";
    case ENOTDIR: return "不是文件夹";
    case ELOOP: return "链接层级过多";
    default: return std::strerror(err);
  }
}

}  // namespace

fs::path lexically_clean(const fs::path& path) {
  // Works on the text alone, without asking the file system. "/a/../../b" becomes "/a", then "/",
  // stays "/" at the second "..", and ends as "/b". If "a" is a link, ".." still drops the name
  // "a" rather than going to the parent of its target.
  fs::path out = path.root_path();
  for (const auto& part : path.relative_path()) {
    const std::string s = part.string();
    // A trailing slash yields an empty last part; skipping it turns "/a/" into "/a".
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

Result<FolderPage> list_folder(const ListRequest& req) {
  const std::string raw = req.folder.string();
  if (raw.empty()) return fail("路径为空");
  // c_str() would end at the NUL, and opendir would open a shorter path than the one asked for.
  if (raw.find('\0') != std::string::npos) return fail("路径含有空字符（NUL），已拒绝");
  if (!req.folder.is_absolute()) return failf("路径不是绝对路径: {}", text::to_valid_utf8(raw));
  const fs::path folder = lexically_clean(req.folder);
  const std::string shown = readable(folder);

  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return failf("无法打开文件夹 {}：{}", shown, errno_text(errno));
  struct Row {
    FolderEntry entry;
    std::string lower;
    // The exact bytes from readdir, needed to stat the file and to break ties in the sort;
    // entry.name may have had bytes replaced.
    std::string raw;
    // A plain file's size and time are read only when it lands on the page.
    bool needs_stat = false;
  };
  std::vector<Row> rows;
  const std::string prefix = text::ascii_lower(req.prefix);
  // Owned by `dir` and valid only until closedir, so the folder stays open until the page's files
  // have been stat'ed.
  const int dfd = ::dirfd(dir);
  int read_err = 0;
  for (;;) {
    errno = 0;  // readdir leaves it alone at the end, sets it on a failure
    dirent* d = ::readdir(dir);
    if (!d) {
      read_err = errno;
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const bool hidden = name.front() == '.';
    // Comes before the prefix test, so a prefix of "." finds nothing unless show_hidden is set.
    if (hidden && !req.show_hidden) continue;
    if (!prefix.empty() && !text::ascii_lower(name).starts_with(prefix)) continue;
    FolderEntry e;
    e.hidden = hidden;
    e.valid_name = text::is_valid_utf8(name);
    e.name = e.valid_name ? name : text::to_valid_utf8(name);
    struct stat st {};
    bool have_stat = false;
    // Links need a look at their target, and some file systems report no type at all. The first
    // fstatat tells whether the entry itself is a link, the second follows it. For a dangling link
    // the second fails, leaving link true and the kind "other".
    if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      struct stat lst {};
      if (::fstatat(dfd, d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) e.link = S_ISLNK(lst.st_mode);
      have_stat = ::fstatat(dfd, d->d_name, &st, 0) == 0;
      e.kind = have_stat ? kind_of_mode(st.st_mode) : EntryKind::other;
    } else {
      e.kind = d->d_type == DT_DIR ? EntryKind::folder : d->d_type == DT_REG ? EntryKind::file : EntryKind::other;
    }
    // Folders skip both filters; sockets, devices and dangling links are filtered like files.
    if (e.kind != EntryKind::folder) {
      if (!req.include_files) continue;
      if (!extension_wanted(name, req.extensions)) continue;
    }
    if (e.kind == EntryKind::file && have_stat) {
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    }
    // Worked out before `e` is moved into the row. A link to a file was already stat'ed above and
    // is not read again.
    const bool needs_stat = e.kind == EntryKind::file && !have_stat;
    rows.push_back({std::move(e), text::ascii_lower(name), name, needs_stat});
  }
  if (read_err != 0) {
    ::closedir(dir);
    // A failure midway drops the rows read so far, so a partial list is never returned as a whole
    // one.
    return failf("读取文件夹 {} 失败：{}", shown, errno_text(read_err));
  }

  // Folders first, then names without regard to ASCII case, then bytes, so
  // the order is total and the same on every call (pages must not overlap).
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) {
              const bool fa = a.entry.kind == EntryKind::folder, fb = b.entry.kind == EntryKind::folder;
              if (fa != fb) return fa;
              if (a.lower != b.lower) return a.lower < b.lower;
              return a.raw < b.raw;
            });
  FolderPage page;
  page.folder = shown;
  if (folder.has_relative_path()) page.parent = readable(folder.parent_path());
  page.total = rows.size();
  // Clamping keeps `end - page.offset` from wrapping below zero; an offset past the end gives an
  // empty page that still carries the total.
  page.offset = std::min(req.offset, rows.size());
  const std::size_t limit = std::min(req.limit == 0 ? kMaxListPage : req.limit, kMaxListPage);
  // With 250 rows, offset 200 and limit 100, end is min(250, 300) = 250, so the page holds 50
  // entries. A limit of 0 means kMaxListPage.
  const std::size_t end = std::min(rows.size(), page.offset + limit);
  page.entries.reserve(end - page.offset);
  for (std::size_t i = page.offset; i < end; ++i) {
    Row& r = rows[i];
    struct stat st {};
    // A file that vanished since readdir stays on the page with size and time 0, so the count
    // still agrees with the total.
    if (r.needs_stat && ::fstatat(dfd, r.raw.c_str(), &st, 0) == 0) {
      r.entry.size = static_cast<std::uint64_t>(st.st_size);
      r.entry.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    }
    if (r.entry.valid_name) r.entry.path = (folder / r.raw).string();
    page.entries.push_back(std::move(r.entry));
  }
  ::closedir(dir);
  return page;
}

Result<std::string> make_folder(const fs::path& parent, std::string_view name) {
  const std::string raw = parent.string();
  if (raw.empty()) return fail("路径为空");
  if (raw.find('\0') != std::string::npos) return fail("路径含有空字符（NUL），已拒绝");
  if (!parent.is_absolute()) return failf("路径不是绝对路径: {}", text::to_valid_utf8(raw));
  // A folder whose name is not UTF-8 is listed but never handed on, so the
  // page can never stand in it; a path like that did not come from the page.
  if (!text::is_valid_utf8(raw)) return failf("路径不是有效的 UTF-8 文本: {}", text::to_valid_utf8(raw));
  // Trimmed before the checks, so " .. " is refused like "..", and the folder is made under the
  // trimmed name.
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail("请输入新文件夹的名称");
  if (trimmed.find('\0') != std::string_view::npos) return fail("文件夹名称含有空字符（NUL），已拒绝");
  // A slash would let the name reach into another folder than `parent`.
  if (trimmed.find('/') != std::string_view::npos) return fail("文件夹名称不能包含「/」");
  if (trimmed == "." || trimmed == "..") return fail("文件夹名称不能是「.」或「..」");
  if (!text::is_valid_utf8(trimmed)) return fail("文件夹名称不是有效的 UTF-8 文本");
  const fs::path folder = lexically_clean(parent);
  struct stat pst {};
  if (::stat(folder.c_str(), &pst) != 0) return failf("无法打开文件夹 {}：{}", readable(folder), errno_text(errno));
  if (!S_ISDIR(pst.st_mode)) return failf("无法打开文件夹 {}：不是文件夹", readable(folder));
  const fs::path made = folder / std::string(trimmed);
  // There is no check for an existing entry beforehand: mkdir tests and creates in one step, so
  // two callers cannot both succeed. It makes one level only.
  if (::mkdir(made.c_str(), 0755) != 0) {
    // Saved at once, because building the messages below may change errno.
    const int err = errno;
    if (err == EEXIST) return failf("已有同名的文件或文件夹：{}", readable(made));
    if (err == EACCES || err == EPERM || err == EROFS)
      return failf("无法在 {} 中新建文件夹：没有写入该文件夹的权限", readable(folder));
    if (err == ENAMETOOLONG) return fail("文件夹名称过长");
    return failf("无法新建文件夹 {}：{}", readable(made), errno_text(err));
  }
  // Parent and name both passed the UTF-8 check, so this text is the exact path and can be handed
  // back as it is.
  return made.string();
}

}  // namespace km::platform
