// The import scan: turning the files and folders a lawyer picked or dropped
// into the import review list of a case, and deriving the case's project
// folder from them when it has none. Reads the case's imported and ignored
// files; writes nothing but that folder (and what archives leave in the
// staging folder).
//
//   auto files = db::scan_import_paths(paths, db_path, case_id, archives);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/cases/case_dirs.h"
#include "db/core/records.h"
#include "db/import/import_walk.h"

namespace km::db {

// Returns the files of `paths` the case (when `case_id` is given and not
// blank) can still import, sorted by path text byte by byte. Files sharing a
// size that the walk left unhashed are hashed afterwards and second copies
// dropped. Never fails: a lookup that fails leaves its set empty.
std::vector<ScannedImportFile> scan_import_paths(const std::vector<std::string>& paths,
                                                 const std::filesystem::path& db_path,
                                                 const std::optional<std::string>& case_id,
                                                 const ArchiveContext& archives);

// Returns the case's project folder: the stored one when set, else one
// derived from `paths` (the first folder given, else the files' common
// parent) and stored in ordinary form unless it is forbidden or lies in the
// case's filing folder. None on any failure or refusal; reports nothing.
std::optional<std::string> ensure_case_source_dir(const std::filesystem::path& db_path,
                                                  const std::filesystem::path& vault_root, const std::string& case_id,
                                                  const std::vector<std::string>& paths, const FolderRules& rules);

}  // namespace km::db
