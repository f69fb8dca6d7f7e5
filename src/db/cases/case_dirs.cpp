// Project and filing folder binding. Every refusal comes before anything is
// written or created; the filing-folder search never makes its caller fail.
#include "db/cases/case_dirs.h"

#include <system_error>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/folder_probes.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Writes one folder column of the case (trimmed; blank is NULL) and, for the
// project folder, looks for the filing folder; returns the case.
Result<CaseSummary> store_case_dir(const fs::path& db_path, std::string_view case_id,
                                   const std::optional<std::string>& value, bool project_folder) {
  std::optional<std::string> stored;
  if (value) {
    std::string t = text::trim_copy(*value);
    if (!t.empty()) stored = std::move(t);
  }
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = project_folder
                     ? conn->execute("UPDATE cases SET source_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                                     stored, case_id)
                     : conn->execute("UPDATE cases SET filing_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                                     stored, case_id);
  if (!changed) {
    return failf("{}: {}", project_folder ? "记录案件基本工作目录失败" : "记录标准案卷目录失败", changed.error().text);
  }
  if (*changed == 0) return failf("案件不存在: {}", case_id);
  if (project_folder) backfill_case_filing_dir(*conn, case_id);
  return read_case_summary(*conn, case_id);
}

}  // namespace

Result<fs::path> normal_folder_path(std::string_view text, std::string_view not_absolute_text) {
  if (text.find('\0') != std::string_view::npos) return fail(kPathInvalidCharsText);
  fs::path folder(text);
  if (!folder.is_absolute()) return failf("{}: {}", not_absolute_text, text);
  // Lexically first, so ".." can never climb out through a folder that does
  // not exist yet; then links in the existing part are followed, so the rules
  // judge the folder the system will use.
  folder = folder.lexically_normal();
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(folder, ec);
  if (!ec) folder = resolved.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

Result<fs::path> check_project_folder(std::string_view source_dir, const fs::path& vault_root,
                                      const FolderRules& rules) {
  auto folder = normal_folder_path(source_dir, kProjectFolderNotAbsoluteText);
  if (!folder) return folder;
  if (rules.is_forbidden && rules.is_forbidden(*folder, vault_root)) return fail(kForbiddenProjectFolderText);
  return folder;
}

std::string stored_path_text(const fs::path& path) {
  std::string s = text::to_valid_utf8(path.string());
  if (text::starts_with(s, "\\\\?\\UNC\\")) return "\\\\" + s.substr(8);
  if (text::starts_with(s, "\\\\?\\")) return s.substr(4);
  return s;
}

void backfill_case_filing_dir(Connection& conn, std::string_view case_id) {
  auto st = conn.prepare(
      "SELECT name, source_dir FROM cases WHERE id = ?1 AND source_dir IS NOT NULL AND TRIM(source_dir) != '' "
      "AND (filing_dir IS NULL OR TRIM(filing_dir) = '')");
  if (!st) return;
  st->bind(1, case_id);
  auto row = st->step();
  if (!row || !*row) return;
  auto name = st->text(0);
  auto source = st->text(1);
  if (!name || !source) return;
  st = Statement();  // done reading before the folder is written
  detect_case_filing_dir(conn, case_id, *name, *source);
}

Result<CaseSummary> apply_case_source_dir(const fs::path& db_path, const fs::path& vault_root,
                                          std::string_view case_id, const std::optional<std::string>& source_dir,
                                          const FolderRules& rules) {
  if (!source_dir) {
    auto conn = open_db(db_path);
    if (!conn) return std::unexpected(conn.error());
    return read_case_summary(*conn, case_id);
  }
  const std::string trimmed = text::trim_copy(*source_dir);
  if (trimmed.empty()) return store_case_dir(db_path, case_id, std::nullopt, true);

  // Every check comes before anything is created, so a refused path never
  // leaves a new folder behind.
  auto checked = check_project_folder(trimmed, vault_root, rules);
  if (!checked) return std::unexpected(checked.error());
  const fs::path& folder = *checked;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) return failf("无法创建项目文件夹 {}: {}", trimmed, made.message());
  }
  if (!is_dir(folder)) return failf("所选路径不是有效文件夹: {}", trimmed);
  // Judged again on the folder as it now exists.
  if (rules.is_forbidden && rules.is_forbidden(folder, vault_root)) return fail(kForbiddenProjectFolderText);
  return store_case_dir(db_path, case_id, stored_path_text(canonical_or(folder)), true);
}

Result<CaseSummary> store_case_filing_dir(const fs::path& db_path, std::string_view case_id,
                                          const std::optional<std::string>& filing_dir) {
  const std::string trimmed = filing_dir ? text::trim_copy(*filing_dir) : std::string();
  if (trimmed.empty()) return store_case_dir(db_path, case_id, std::nullopt, false);
  auto folder = normal_folder_path(trimmed, kFilingFolderNotAbsoluteText);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  if (fs::exists(*folder, ec) && !is_dir(*folder)) return failf("所选路径不是有效文件夹: {}", trimmed);
  return store_case_dir(db_path, case_id, stored_path_text(*folder), false);
}

}  // namespace km::db
