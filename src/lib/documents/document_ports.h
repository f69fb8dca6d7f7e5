// What the document and file commands need of neighbours built elsewhere:
// opening an original in the system's program, the search subsystem's
// timeline and vector-index status, and two file operations on the vault.
// Small interfaces, so the commands work and are tested before those land.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/core/records.h"
#include "util/error.h"

namespace km::lib {

class DocumentOpener {
 public:
  virtual ~DocumentOpener() = default;
  // Starts the system's default program on the document's source file
  // without waiting, and returns that file's path; fails with the lookup's
  // texts or "无法调用系统应用打开文件: {e}".
  [[nodiscard]] virtual Result<std::string> open_in_system_app(const std::filesystem::path& db_path,
                                                               const std::filesystem::path& vault_root,
                                                               const std::string& case_id,
                                                               const std::string& doc_id) = 0;
};

class CaseSearch {
 public:
  virtual ~CaseSearch() = default;
  // Returns the case's events (at most 500, by date), filtered by type
  // unless it is absent, empty or "all", and by a person text when given.
  [[nodiscard]] virtual Result<std::vector<db::TimelineEvent>> search_case_events(
      const std::filesystem::path& db_path, const std::string& case_id, const std::optional<std::string>& event_type,
      const std::optional<std::string>& person) = 0;
  // Returns how many of the case's text blocks the active embedding model
  // has indexed, or the failure text.
  [[nodiscard]] virtual Result<db::EmbeddingStatus> compute_embedding_status(const std::filesystem::path& db_path,
                                                                             const std::string& case_id) = 0;
};

class FileService {
 public:
  virtual ~FileService() = default;
  // Shows the file in the file manager without waiting; fails with
  // "文件不存在: {path}" or "无法打开资源管理器: {e}".
  [[nodiscard]] virtual Result<void> reveal_in_finder(const std::string& path) = 0;
  // Returns the absolute path of an existing file under the vault root, or
  // the refusal text (absolute path, outside the vault, missing file).
  [[nodiscard]] virtual Result<std::string> resolve_source_file_path(const std::filesystem::path& vault_root,
                                                                     const std::string& rel_path) = 0;
};

}  // namespace km::lib
