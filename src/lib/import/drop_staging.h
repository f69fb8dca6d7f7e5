// The work of `stage_dropped_files_to_case`: bringing dropped files and
// folders into the case's target folder (the project folder, or its offline
// mirror when a share or external disk is out of reach) by copying, then
// running the case's incremental scan. Its own file because it joins the
// folder binding, the placement and the scan job.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/cases/case_dirs.h"
#include "util/error.h"
#include "util/json.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// Returns the staging answer ({already_in_folder, copied_files,
// dedup_skipped, needs_source_dir, routed_to_offline_mirror, scan,
// source_dir}, or the four-key needs_source_dir object when the case has no
// folder to copy into). A non-blank `fallback_source_dir` is bound first with
// `rules`. Fails with the binding's, the folder lookup's, the folder texts,
// the placement's or the scan's text; copies made before a failure stay.
[[nodiscard]] Result<Json> stage_dropped_files(state::AppState& state, const std::string& case_id,
                                               const std::vector<std::string>& paths,
                                               const std::optional<std::string>& fallback_source_dir,
                                               const db::FolderRules& rules);

}  // namespace km::lib
