// Bodies of the import scan, staging and batch import commands.
#include "lib/import/import_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/core/connection.h"
#include "db/core/records_bodies.h"
#include "db/import/import_scan.h"
#include "lib/cases/case_commands.h"
#include "lib/import/drop_staging.h"
#include "lib/import/import_requests.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "platform/user_folder.h"
#include "sidecar/import/batch_import.h"
#include "sidecar/import_jobs.h"
#include "state/app_state.h"
#include "telemetry/telemetry.h"
#include "util/text.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;
using Paths = std::vector<std::string>;

// Turns a free JSON value into the router's ordered form; an error passes through with its text
// unchanged.
CommandAnswer json_answer(const Result<Json>& r) {
  if (!r) return std::unexpected(r.error());
  return to_ordered(*r);
}

// The batch as the worker takes it: the front end's absent flags defaulted.
sidecar::BatchImportRequestInput batch_input(const BatchImportRequest& req) {
  // The two flags are settled here, so the worker's input carries plain values: an absent resume
  // becomes true, a given false stays false.
  sidecar::BatchImportRequestInput in{.case_id = req.case_id, .items = {}, .resume = resume_or_default(req.resume)};
  in.items.reserve(req.items.size());
  for (const auto& item : req.items) {
    // Only replace gets a default, item by item: for three items with none, false and true the
    // worker sees true, false and true. The other optional fields go on as they came, so absent
    // and blank remain distinct for the consumer.
    in.items.push_back({.item_id = item.item_id,
                        .pdf_path = item.pdf_path,
                        .pages = item.pages,
                        .replace = replace_or_default(item.replace),
                        .submitting_party = item.submitting_party,
                        .party_reason = item.party_reason,
                        .material_role = item.material_role,
                        .pinned_folder_key = item.pinned_folder_key});
  }
  return in;
}

Result<sidecar::BatchImportStarted> start_batch(const Call& call, const BatchImportRequest& req) {
  // The shared owner is taken instead of the plain reference with_state hands out, because the
  // batch goes on working and reporting progress after the command has answered.
  auto owner = call.shared_state();
  if (!owner) return std::unexpected(owner.error());
  return sidecar::start_batch_import(*owner, batch_input(req), {.telemetry_home = platform::auth_home_dir()});
}

}  // namespace

CommandAnswer scan_import_paths(const Call& call) {
  return with_state(
      call, Args<Paths, OptText>{"paths", "caseId"},
      [&](state::AppState& st, const Paths& paths, const OptText& case_id) -> CommandAnswer {
        // Neither the database nor the case is a precondition of this scan: the results of opening
        // the one and binding the other are both dropped, and the listing runs regardless.
        const auto db_path = state::get_db_path(st);
        // Not looked at: a scan without a database still lists the files.
        (void)db::init_db(db_path, st.vault_root);
        // A blank case id counts as no case here, so no source folder is bound for it.
        if (case_id && !text::trim(*case_id).empty()) {
          (void)db::ensure_case_source_dir(db_path, st.vault_root, *case_id, paths, case_folder_rules(call));
        }
        // The unpack callback put in here holds its own copies of the paths and case id and shares
        // the budget by pointer, so it depends on no local of this lambda. Two archives in one
        // scan therefore draw on the same budget object.
        db::ArchiveContext archives;
        archives.staging_dir = db::zip_staging_dir(st.vault_root, case_id);
        // One budget for every archive of this scan.
        auto budget = std::make_shared<sidecar::UnpackBudget>();
        // The members an archive left out wait in the case's review list:
        // the scan's answer lists only what it offers.
        archives.unpack = [python = st.python_path, vault = st.vault_root, budget, db_path,
                           case_id = case_id.value_or("")](const std::filesystem::path& zip,
                                                            const std::filesystem::path& staging) {
          // Starts empty for each archive, so one archive's left-out members are never filed under
          // another's name.
          std::vector<sidecar::SkippedZipMember> skipped;
          auto files = sidecar::unpack_zip_to_staging(zip, staging, python, vault, budget.get(), &skipped);
          // Runs without looking at `files`, so whatever was noted as skipped is handed on however
          // the unpacking ended. Without a case the id passed is empty.
          sidecar::keep_skipped_for_review(db_path, text::trim(case_id), zip, zip.filename().string(), skipped);
          return files;
        };
        return db::list_body(db::scan_import_paths(paths, db_path, case_id, archives));
      });
}

CommandAnswer stage_dropped_files_to_case(const Call& call) {
  return with_state(call, Args<std::string, Paths, OptText>{"caseId", "paths", "fallbackSourceDir"},
                    [&](state::AppState& st, const std::string& case_id, const Paths& paths, const OptText& fallback) {
                      // A case without any folder is answered with needs_source_dir true and
                      // nothing copied; the front end then calls again with fallbackSourceDir,
                      // which is bound before the copying. The folder rules come from the call,
                      // hence the capture.
                      return json_answer(stage_dropped_files(st, case_id, paths, fallback, case_folder_rules(call)));
                    });
}

CommandAnswer scan_incremental_case_folder(const Call& call) {
  return with_state(call, Args<std::string, OptText>{"caseId", "targetDir"},
                    [](state::AppState& st, const std::string& case_id, const OptText& target_dir) {
                      // The same scan ends stage_dropped_files, there without a target folder.
                      return json_answer(sidecar::scan_incremental_case_folder(st, case_id, target_dir));
                    });
}

CommandAnswer finalize_incremental_sync(const Call& call) {
  return with_state(call, Args<std::string, OptText>{"caseId", "targetDir"},
                    [](state::AppState& st, const std::string& case_id, const OptText& target_dir) {
                      return json_answer(sidecar::finalize_incremental_sync(st, case_id, target_dir));
                    });
}

CommandAnswer start_batch_import(const Call& call) {
  // The state parameter stays unnamed because start_batch fetches the shared owner from the call
  // itself.
  return with_state(call, Args<BatchImportRequest>{"req"}, [&](state::AppState&, const BatchImportRequest& req) {
    return record_answer(start_batch(call, req));
  });
}

CommandAnswer start_import_pdf(const Call& call) {
  return with_state(call, Args<ImportPdfRequest>{"req"}, [&](state::AppState&, const ImportPdfRequest& req) {
    // Going through the same start_batch gives a single file the same defaults as a batch item.
    auto started = start_batch(call, to_batch(req));
    // Both returns name CommandAnswer so that the lambda has one deducible return type.
    if (!started) return CommandAnswer(std::unexpected(started.error()));
    return CommandAnswer(OrderedJson(started->job_id));
  });
}

}  // namespace km::lib::commands
