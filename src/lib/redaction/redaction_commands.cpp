// Bodies of the redaction job commands: arguments handed to the jobs exactly
// as they came; nothing is trimmed or looked up first.
#include "lib/redaction/redaction_commands.h"

#include <string>

#include "db/core/connection.h"
#include "lib/redaction/redaction_requests.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "sidecar/redaction_jobs.h"
#include "state/app_state.h"

namespace km::lib::commands {

CommandAnswer scan_case_redaction(const Call& call) {
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) {
    // A database file that was just replaced by an empty one gets its
    // tables before the scan reads and writes them.
    if (auto ready = db::ensure_db_initialized(state::get_db_path(st), st.vault_root); !ready) {
      // The lambda has no declared return type, so its returns must all have the same one.
      // Wrapping the error in CommandAnswer makes it match the answer below; a bare
      // `std::unexpected` would not compile.
      return CommandAnswer(std::unexpected(ready.error()));
    }
    // Reached only once the tables are known to be in place; a failed initialization has already
    // been answered and no scan is started.
    return record_answer(sidecar::scan_case_redaction(st, case_id));
  });
}

CommandAnswer export_redacted_bundle(const Call& call) {
  return with_state(call, Args<RedactExportRequest>{"req"}, [](state::AppState& st, const RedactExportRequest& req) {
    // Only a value equal to false turns the summary off. The designated initializers must stay in
    // the order in which the struct declares its members.
    const sidecar::RedactExportRun run{.case_id = req.case_id,
                                       .mode = req.mode,
                                       .output_path = req.output_path,
                                       .include_summary = req.include_summary != false};
    return record_answer(sidecar::export_redacted_bundle(st, run));
  });
}

CommandAnswer export_redaction_map_backup(const Call& call) {
  // The key names pair with the lambda's parameters by position. Both are strings, so exchanging
  // them would still compile and pass the path as the case id.
  return with_state(call, Args<std::string, std::string>{"caseId", "outputPath"},
                    [](state::AppState& st, const std::string& case_id, const std::string& output_path) {
                      return record_answer(sidecar::export_redaction_map_backup(st, case_id, output_path));
                    });
}

CommandAnswer restore_redacted_text(const Call& call) {
  return with_state(call, Args<std::string, std::string>{"caseId", "text"},
                    [](state::AppState& st, const std::string& case_id, const std::string& text) {
                      // The database is not initialized first here, as it is for the scan; the
                      // call goes straight to the job.
                      return record_answer(sidecar::restore_redacted_text(st, case_id, text));
                    });
}

CommandAnswer restore_redacted_file(const Call& call) {
  // Three strings in a row: the names, the parameters and the arguments of the call below must
  // keep the same order, or the input and output paths change places without a compile error.
  return with_state(
      call, Args<std::string, std::string, std::string>{"caseId", "inputPath", "outputPath"},
      [](state::AppState& st, const std::string& case_id, const std::string& input, const std::string& output) {
        return record_answer(sidecar::restore_redacted_file(st, case_id, input, output));
      });
}

}  // namespace km::lib::commands
