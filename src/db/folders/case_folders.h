// Finding a case's files on disk: the three folders of a case as stored, and
// the file that stands for a document's original now, wherever it lies (the
// offline mirror, its stored path, the archived copy in "sources", the
// engine run's input, the project or filing folder), limited to the folders
// the program may open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace km::db {

// The archive of imported source files beside the case database; the import
// writes "sources/<case id>/<first 12 hash digits>/<name>".
inline constexpr std::string_view kSourcesFolderName = "sources";

// The three folders of one case, each exactly as stored (not trimmed, not
// checked); a NULL column is absent. Callers treat a blank text as absent.
struct CaseFolders {
  std::optional<std::string> source_dir;
  std::optional<std::string> filing_dir;
  std::optional<std::string> local_mirror_dir;
};

// Returns the case's folders; a mirror column that is not text reads as
// absent. Fails with open_db's texts or "查询案件目录失败: {e}" (an unknown
// case included, with the no-row text).
[[nodiscard]] Result<CaseFolders> get_case_folders(const std::filesystem::path& db_path, std::string_view case_id);

// The original file of a document as found now.
struct DocumentOriginal {
  std::filesystem::path path;  // canonical: absolute, links resolved
  std::string file_name;       // the name to show and to take the kind from
  std::string ext;             // lower-case extension without the dot; may be empty
};

// Returns the first candidate for the document's original that is a regular
// file inside an allowed root (the vault root, the database's folder, the
// case's reachable mirror, project and filing folders). Reads only. Fails
// with open_db's texts, "无法查询文书原件记录: {e}" (unknown ids included) or
// "未找到文书原件文件: {name}".
[[nodiscard]] Result<DocumentOriginal> resolve_document_original(const std::filesystem::path& db_path,
                                                                 const std::filesystem::path& vault_root,
                                                                 std::string_view case_id, std::string_view doc_id);

}  // namespace km::db
