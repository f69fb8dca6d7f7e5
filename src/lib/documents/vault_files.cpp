// The vault's file service: the guard that keeps a stored source path inside
// the vault root (the vault's one confinement, db::confine_to_root, with this
// command's texts), and showing a file's folder in the desktop's file manager.
#include "lib/documents/vault_files.h"

#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "db/cases/case_dirs.h"
#include "db/documents/vault_images.h"
#include "platform/desktop_open.h"
#include "util/text.h"

namespace km::lib {

namespace fs = std::filesystem;

namespace {

// Whether the stored text names an absolute place on any platform the vault
// may have been filled on: a root ("/…"), a share ("\\server\…") or a drive
// ("C:\…", "C:/…"). Such a text would ignore the vault root when joined.
bool absolute_on_any_platform(std::string_view rel) {
  if (rel.starts_with('/') || rel.starts_with("\\\\")) return true;
  return rel.size() >= 3 && std::isalpha(static_cast<unsigned char>(rel[0])) != 0 && rel[1] == ':' &&
         (rel[2] == '\\' || rel[2] == '/');
}

class VaultFileService final : public FileService {
 public:
  explicit VaultFileService(fs::path opener) : opener_(std::move(opener)) {}

  Result<void> reveal_in_finder(const std::string& path) override { return lib::reveal_in_finder(opener_, path); }

  Result<std::string> resolve_source_file_path(const fs::path& vault_root, const std::string& rel_path) override {
    return lib::resolve_source_file_path(vault_root, rel_path);
  }

 private:
  fs::path opener_;
};

}  // namespace

Result<std::string> resolve_source_file_path(const fs::path& vault_root, const std::string& rel_path) {
  const std::string rel = text::trim_copy(rel_path);
  if (rel.empty()) return fail("该文书未记录原始文件路径");
  if (absolute_on_any_platform(rel)) return fail("拒绝访问绝对路径");

  auto resolved = db::confine_to_root(vault_root, rel);
  if (!resolved) {
    switch (resolved.error().refusal) {
      case db::ConfineRefusal::kRootUnresolved:
        return failf("无法解析 vault_root: {}", resolved.error().detail);
      case db::ConfineRefusal::kMissing:
        return failf("原始文件已不存在或已移动: {}", rel);
      case db::ConfineRefusal::kUnresolved:
        return failf("无法解析原始文件路径: {}", resolved.error().detail);
      case db::ConfineRefusal::kOutside:
        return fail("拒绝越界访问 vault_root 之外的文件");
    }
  }
  return db::stored_path_text(*resolved);
}

Result<void> reveal_in_finder(const fs::path& opener, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return failf("文件不存在: {}", path);
  // The desktop has no "select this file" everywhere: its opener shows the
  // folder that holds it. The canonical form is absolute, so the one
  // argument can never read as an option, and no shell ever sees it.
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return failf("文件不存在: {}", path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : file;
  // Checked: an opener without a desktop fails at once, and the lawyer is
  // told so with the folder's place rather than a success that opened nothing.
  if (auto opened = platform::open_with_desktop_checked(opener, folder); !opened) {
    return failf("无法打开资源管理器: {}；文件夹位置：{}", opened.error().text, text::to_valid_utf8(folder.string()));
  }
  return {};
}

std::shared_ptr<FileService> make_vault_file_service(fs::path opener) {
  return std::make_shared<VaultFileService>(std::move(opener));
}

}  // namespace km::lib
