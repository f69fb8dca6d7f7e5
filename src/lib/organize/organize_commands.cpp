// Bodies of the organization commands: the request builders make the
// options and documents, the sidecar runs the child with the job's texts.
#include "lib/organize/organize_commands.h"

#include <algorithm>
#include <optional>
#include <string>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "lib/organize/filing_requests.h"
#include "lib/router/command_frame.h"
#include "sidecar/organize_jobs.h"
#include "state/app_state.h"
#include "state/compute_routing.h"

namespace km::lib {

// Builds two callbacks that work as a pair: the first looks the case up and stores its security
// level, the second routes by that level. Nothing is read from the database until the first one is
// called, so a proposal that needs no model costs no lookup.
OrganizeRouting organize_routing(const state::AppState& st, const std::string& case_id) {
  // The lookup's level is kept for the route, which follows it.
  auto level = std::make_shared<std::string>();
  OrganizeRouting routing;
  // `st` is captured by reference, so the returned routing must not outlive it. The case id is
  // copied, and the shared pointer keeps the level alive after this function returns, with both
  // callbacks pointing at the same string.
  routing.require_case = [&st, case_id, level]() -> Result<void> {
    const auto db_path = state::get_db_path(st);
    // The initialization comes before the listing so that a database that cannot be prepared gives
    // its own error instead of reaching the lookup.
    if (auto init = db::ensure_db_initialized(db_path, st.vault_root); !init) return std::unexpected(init.error());
    auto cases = db::list_cases(db_path);
    if (!cases) return std::unexpected(cases.error());
    // The ids are compared as they stand, with no trimming or change of letter case, so " a1" does
    // not find "a1".
    const auto found = std::ranges::find_if(*cases, [&](const db::CaseSummary& c) { return c.id == case_id; });
    if (found == cases->end()) return failf("案件不存在: {}", case_id);
    *level = found->security_level;
    return {};
  };
  routing.route_llm = [&st, level]() -> Result<RoutedModel> {
    // Only a successful `require_case` fills the level, so this callback has to run after it.
    // `organize_propose_route` and `semantic_propose_route` both keep that order and stop when the
    // check fails.
    auto route = state::route_compute_profile(st, *level, state::kPurposeLlm);
    if (!route) return std::unexpected(route.error());
    return routed_model(*route);
  };
  return routing;
}

}  // namespace km::lib

namespace km::lib::commands {

namespace {

// Shared last step of the commands that build a CliJob: it hands the job's parts to the sidecar
// and turns the result into an answer, passing a failure on with its error unchanged.
CommandAnswer run(const state::AppState& st, const CliJob& job, const sidecar::JobTexts& texts) {
  std::optional<Json> doc;
  // Without a standard input document, as in the job of `filing_propose_job`, `doc` stays empty,
  // which is different from passing an empty object.
  if (job.stdin_document) doc = to_free(*job.stdin_document);
  auto r = sidecar::run_organize_job(st, job.subcommand, job.options, doc, texts);
  if (!r) return std::unexpected(r.error());
  return to_ordered(*r);
}

}  // namespace

CommandAnswer detect_dossier_catalogs(const Call& call) {
  return with_state(call, Args<DetectCatalogsRequest>{"req"}, [](state::AppState& st, const DetectCatalogsRequest& req) {
    // No case lookup or compute route comes first here; the job is built from the request alone.
    return run(st, catalogs_job(req), sidecar::kDetectCatalogsTexts);
  });
}

CommandAnswer propose_dossier_organization(const Call& call) {
  return with_state(call, Args<ProposeOrganizeRequest>{"req"},
                    [](state::AppState& st, const ProposeOrganizeRequest& req) -> CommandAnswer {
                      // A failed model proposal is not retried with rules here:
                      // the view decides that and says so.
                      auto route = organize_propose_route(req, organize_routing(st, req.case_id));
                      // `route` is a Result around an optional, so this test catches failures
                      // only. A successful but empty optional passes on and makes a run without a
                      // model.
                      if (!route) return std::unexpected(route.error());
                      // The job gets the same request the route was worked out from, which keeps
                      // its mode and its model section in agreement.
                      return run(st, organize_propose_job(req, *route), sidecar::kProposeOrganizeTexts);
                    });
}

CommandAnswer apply_dossier_organization(const Call& call) {
  return with_state(call, Args<ApplyOrganizeRequest>{"req"}, [](state::AppState& st, const ApplyOrganizeRequest& req) {
    return run(st, organize_apply_job(req), sidecar::kApplyOrganizeTexts);
  });
}

CommandAnswer propose_case_filing(const Call& call) {
  return with_state(call, Args<ProposeFilingRequest>{"req"}, [](state::AppState& st, const ProposeFilingRequest& req) {
    // This job carries no document, so the child is run on its options alone.
    return run(st, filing_propose_job(req), sidecar::kProposeFilingTexts);
  });
}

CommandAnswer export_case_folders(const Call& call) {
  return with_state(call, Args<ExportFoldersRequest>{"req"}, [](state::AppState& st, const ExportFoldersRequest& req) {
    return run(st, filing_export_job(req), sidecar::kExportFoldersTexts);
  });
}

CommandAnswer propose_semantic_organization(const Call& call) {
  return with_state(call, Args<ProposeSemanticOrganizeRequest>{"req"},
                    [](state::AppState& st, const ProposeSemanticOrganizeRequest& req) -> CommandAnswer {
                      auto route = semantic_propose_route(req, organize_routing(st, req.case_id));
                      // What arrives here is a failed case check, or a failed route in mode "llm";
                      // in the other modes `semantic_propose_route` has already turned a routing
                      // failure into an empty route.
                      if (!route) return std::unexpected(route.error());
                      return run(st, semantic_propose_job(req, *route), sidecar::kProposeSemanticTexts);
                    });
}

CommandAnswer get_saved_semantic_plan(const Call& call) {
  // This command takes a bare string instead of a request record and calls its own sidecar
  // function, so neither a CliJob nor `run` is involved.
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) -> CommandAnswer {
    auto r = sidecar::get_saved_semantic_plan(st, case_id);
    if (!r) return std::unexpected(r.error());
    return to_ordered(*r);
  });
}

CommandAnswer apply_semantic_organization(const Call& call) {
  return with_state(call, Args<ApplySemanticOrganizeRequest>{"req"},
                    [](state::AppState& st, const ApplySemanticOrganizeRequest& req) {
                      return run(st, semantic_apply_job(req), sidecar::kApplySemanticTexts);
                    });
}

CommandAnswer export_semantic_folders(const Call& call) {
  return with_state(call, Args<ExportSemanticFoldersRequest>{"req"},
                    [](state::AppState& st, const ExportSemanticFoldersRequest& req) {
                      // The target directory and the folder data both travel inside the job: the
                      // directory as an option, the rest in the document.
                      return run(st, semantic_export_job(req), sidecar::kExportSemanticTexts);
                    });
}

}  // namespace km::lib::commands
