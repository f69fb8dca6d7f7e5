// The vault's file service: the guard that keeps a stored source path inside
// the vault root. Existence is judged before containment, so a path that
// leads out of the vault and names nothing reads as a missing file.
#include "lib/documents/vault_files.h"

#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "db/cases/case_dirs.h"
#include "db/cases/folder_rules.h"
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
  Result<void> reveal_in_finder(const std::string&) override { return fail("功能尚未实现: reveal_in_finder"); }

  Result<std::string> resolve_source_file_path(const fs::path& vault_root, const std::string& rel_path) override {
    return lib::resolve_source_file_path(vault_root, rel_path);
  }
};

}  // namespace

Result<std::string> resolve_source_file_path(const fs::path& vault_root, const std::string& rel_path) {
  const std::string rel = text::trim_copy(rel_path);
  if (rel.empty()) return fail("该文书未记录原始文件路径");
  if (absolute_on_any_platform(rel)) return fail("拒绝访问绝对路径");

  std::error_code ec;
  const fs::path root = fs::canonical(vault_root, ec);
  if (ec) return failf("无法解析 vault_root: {}", ec.message());

  const fs::path joined = root / rel;
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0) return failf("原始文件已不存在或已移动: {}", rel);

  const fs::path resolved = fs::canonical(joined, ec);
  if (ec) return failf("无法解析原始文件路径: {}", ec.message());
  if (!db::path_starts_with(resolved, root)) return fail("拒绝越界访问 vault_root 之外的文件");
  return db::stored_path_text(resolved);
}

std::shared_ptr<FileService> make_vault_file_service() { return std::make_shared<VaultFileService>(); }

}  // namespace km::lib
