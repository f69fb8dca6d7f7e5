// What the document, page and person commands need of two neighbours built
// elsewhere: opening a document's original in the system's default program,
// and the timeline search and vector-index status of the search subsystem.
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
  virtual Result<std::string> open_in_system_app(const std::filesystem::path& db_path,
                                                 const std::filesystem::path& vault_root, const std::string& case_id,
                                                 const std::string& doc_id) = 0;
};

class CaseSearch {
 public:
  virtual ~CaseSearch() = default;
  // Returns the case's events (at most 500, by date), filtered by type
  // unless it is absent, empty or "all", and by a person text when given.
  virtual Result<std::vector<db::TimelineEvent>> search_case_events(const std::filesystem::path& db_path,
                                                                    const std::string& case_id,
                                                                    const std::optional<std::string>& event_type,
                                                                    const std::optional<std::string>& person) = 0;
  // Returns how many of the case's text blocks the active embedding model
  // has indexed, or the failure text.
  virtual Result<db::EmbeddingStatus> compute_embedding_status(const std::filesystem::path& db_path,
                                                               const std::string& case_id) = 0;
};

}  // namespace km::lib
