// The engine pack unpacker over libarchive: entries are checked here, then
// written by libarchive's disk writer with its own guards on top.
#include "court_models/pack_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <system_error>

namespace km::court_models {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("未知错误");
}

// Returns whether `name` is a relative path whose components never climb
// (no "..", no root, not empty once "." parts are dropped).
bool is_contained_name(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory()) return false;
  bool any = false;
  for (const auto& part : name) {
    if (part == "..") return false;
    if (part != "." && !part.empty()) any = true;
  }
  return any;
}

// Returns whether a symbolic link's `target` only leads down: relative and
// without "..". Judging ".." by the text alone is not enough once links
// point at folders ("s" -> "." makes "s/s/.." the folder's parent), while
// links that only lead down can never resolve outside, however they chain.
bool link_leads_down(const fs::path& target) {
  if (target.empty() || target.is_absolute() || target.has_root_name() || target.has_root_directory()) return false;
  for (const auto& part : target) {
    if (part == "..") return false;
  }
  return true;
}

// Returns whether `name` names the folder itself ("." or "./"), which packs
// made with `tar -C <folder> .` begin with.
bool is_root_name(const fs::path& name) {
  if (name.empty() || name.is_absolute()) return false;
  for (const auto& part : name) {
    if (part != "." && !part.empty()) return false;
  }
  return true;
}

// Returns the refusal of an entry, or "" when it may be written.
std::string check_entry(archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) return "条目缺少名称";
  const fs::path name(raw);
  if (!is_contained_name(name)) return std::string("条目路径越出解压目录: ") + raw;
  if (const char* hard = archive_entry_hardlink(e)) {
    if (!is_contained_name(fs::path(hard))) return std::string("硬链接指向解压目录之外: ") + raw + " -> " + hard;
    return {};
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr || !link_leads_down(fs::path(target))) {
        return std::string("符号链接可能指向解压目录之外: ") + raw + " -> " + (target != nullptr ? target : "");
      }
      return {};
    }
    default:
      return std::string("不支持的条目类型（设备、管道或套接字）: ") + raw;
  }
}

// Unpacks every entry of `a` under `root`; returns the failure text or "".
std::string extract_all(archive* a, const fs::path& root) {
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!out) return "无法创建解压写入器";
  // Permissions (execute bits) and times, never owners, ACLs, attributes or
  // file flags; the disk writer refuses ".." once more. Names are made
  // absolute under the root here, after they were checked, so its
  // absolute-path and symlink guards stay off: they would also judge the
  // vault's own location, which may well lie behind a link.
  const int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  archive_write_disk_set_options(out.get(), flags);

  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archive_text(a);
    // The folder's own entry: it exists already.
    if (archive_entry_filetype(e) == AE_IFDIR && archive_entry_pathname(e) != nullptr &&
        is_root_name(fs::path(archive_entry_pathname(e)))) {
      continue;
    }
    if (std::string refusal = check_entry(e); !refusal.empty()) return refusal;

    const std::string name = archive_entry_pathname(e);
    archive_entry_set_pathname(e, (root / name).c_str());
    if (const char* hard = archive_entry_hardlink(e)) {
      archive_entry_set_hardlink(e, (root / hard).c_str());
    }
    // setuid, setgid and sticky never reach the disk, nor write bits for
    // others: a world-writable llama-server could be swapped by any local
    // user before the program runs it. Folders stay ours to replace.
    const bool folder = archive_entry_filetype(e) == AE_IFDIR;
    archive_entry_set_perm(e, folder ? ((archive_entry_perm(e) & 0755) | 0700) : (archive_entry_perm(e) & 0755));

    if (archive_write_header(out.get(), e) < ARCHIVE_WARN) return archive_text(out.get()) + ": " + name;
    if (archive_entry_size(e) > 0 && archive_entry_hardlink(e) == nullptr) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(a, &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return archive_text(a);
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) {
          return archive_text(out.get()) + ": " + name;
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return archive_text(out.get()) + ": " + name;
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return archive_text(out.get());
  return {};
}

}  // namespace

Result<void> unpack_engine_pack(const fs::path& archive_path, const fs::path& engine_dir) {
  return unpack_checked_archive(archive_path, engine_dir, "解压引擎包失败");
}

Result<void> unpack_checked_archive(const fs::path& archive_path, const fs::path& engine_dir,
                                    std::string_view failure) {
  fs::path tmp = engine_dir;
  tmp += ".extract_tmp";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  ec.clear();
  fs::create_directories(tmp, ec);
  if (ec) return fail("创建解压目录失败 (" + tmp.string() + "): " + ec.message());
  // The disk writer refuses ".." anywhere in the path it is given, the
  // vault's own location included, so entries are joined to the resolved
  // folder (a vault root named with "a/../vault" is still a good place).
  const fs::path root = fs::canonical(tmp, ec);
  if (ec) return fail("创建解压目录失败 (" + tmp.string() + "): " + ec.message());

  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  if (!in) return fail("打开压缩包失败 (" + archive_path.string() + "): 无法创建读取器");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  constexpr std::size_t kReadBlock = 32 * 1024;
  if (archive_read_open_filename(in.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK) {
    return fail("打开压缩包失败 (" + archive_path.string() + "): " + archive_text(in.get()));
  }
  if (std::string extract_failure = extract_all(in.get(), root); !extract_failure.empty()) {
    return fail(std::string(failure) + ": " + extract_failure);
  }

  fs::remove_all(engine_dir, ec);
  ec.clear();
  fs::rename(tmp, engine_dir, ec);
  if (ec) return fail("启用解压目录失败 (" + engine_dir.string() + "): " + ec.message());
  return {};
}

}  // namespace km::court_models
