// Bodies of the import scan and staging commands.
#include "lib/import/import_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "db/core/connection.h"
#include "db/core/records_bodies.h"
#include "db/import/import_scan.h"
#include "lib/cases/case_commands.h"
#include "lib/import/drop_staging.h"
#include "lib/router/command_frame.h"
#include "sidecar/import_jobs.h"
#include "state/app_state.h"
#include "util/text.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;
using Paths = std::vector<std::string>;

CommandAnswer json_answer(const Result<Json>& r) {
  if (!r) return std::unexpected(r.error());
  return to_ordered(*r);
}

}  // namespace

CommandAnswer scan_import_paths(const Call& call) {
  return with_state(
      call, Args<Paths, OptText>{"paths", "caseId"},
      [&](state::AppState& st, const Paths& paths, const OptText& case_id) -> CommandAnswer {
        const auto db_path = state::get_db_path(st);
        // Not looked at: a scan without a database still lists the files.
        (void)db::init_db(db_path, st.vault_root);
        if (case_id && !text::trim(*case_id).empty()) {
          (void)db::ensure_case_source_dir(db_path, st.vault_root, *case_id, paths, case_folder_rules(call));
        }
        db::ArchiveContext archives;
        archives.staging_dir = db::zip_staging_dir(st.vault_root, case_id);
        archives.unpack = [python = st.python_path, vault = st.vault_root](const std::filesystem::path& zip,
                                                                          const std::filesystem::path& staging) {
          return sidecar::unpack_zip_to_staging(zip, staging, python, vault);
        };
        return db::list_body(db::scan_import_paths(paths, db_path, case_id, archives));
      });
}

CommandAnswer stage_dropped_files_to_case(const Call& call) {
  return with_state(call, Args<std::string, Paths, OptText>{"caseId", "paths", "fallbackSourceDir"},
                    [&](state::AppState& st, const std::string& case_id, const Paths& paths, const OptText& fallback) {
                      return json_answer(stage_dropped_files(st, case_id, paths, fallback, case_folder_rules(call)));
                    });
}

CommandAnswer scan_incremental_case_folder(const Call& call) {
  return with_state(call, Args<std::string, OptText>{"caseId", "targetDir"},
                    [](state::AppState& st, const std::string& case_id, const OptText& target_dir) {
                      return json_answer(sidecar::scan_incremental_case_folder(st, case_id, target_dir));
                    });
}

CommandAnswer finalize_incremental_sync(const Call& call) {
  return with_state(call, Args<std::string, OptText>{"caseId", "targetDir"},
                    [](state::AppState& st, const std::string& case_id, const OptText& target_dir) {
                      return json_answer(sidecar::finalize_incremental_sync(st, case_id, target_dir));
                    });
}

}  // namespace km::lib::commands
