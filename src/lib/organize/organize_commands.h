// The dossier organization, filing and semantic organization commands: each
// reads its arguments, runs one core.cli child to completion on the worker
// pool and answers what it printed, unchanged. Internal to the router:
// command_table.cpp is the only caller.
#pragma once

#include "lib/organize/organize_requests.h"
#include "lib/router/command_router.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// The routing checks of a model-capable proposal over the state: the case
// looked up by exact id in the case list, the compute route for its
// security level with purpose "llm".
OrganizeRouting organize_routing(const state::AppState& state, const std::string& case_id);

}  // namespace km::lib

namespace km::lib::commands {

// `req`: DetectCatalogsRequest → the tool's catalogues.
CommandAnswer detect_dossier_catalogs(const Call& call);
// `req`: ProposeOrganizeRequest → the proposal (rules, or the routed model for mode "llm").
CommandAnswer propose_dossier_organization(const Call& call);
// `req`: ApplyOrganizeRequest → the tool's report of the regrouping.
CommandAnswer apply_dossier_organization(const Call& call);
// `req`: ProposeFilingRequest → the filing plan.
CommandAnswer propose_case_filing(const Call& call);
// `req`: ExportFoldersRequest → the export report.
CommandAnswer export_case_folders(const Call& call);
// `req`: ProposeSemanticOrganizeRequest → the plan.
CommandAnswer propose_semantic_organization(const Call& call);
// `caseId` → {"plan": …}, the plan null when none could be read.
CommandAnswer get_saved_semantic_plan(const Call& call);
// `req`: ApplySemanticOrganizeRequest → the tool's report.
CommandAnswer apply_semantic_organization(const Call& call);
// `req`: ExportSemanticFoldersRequest → the export report.
CommandAnswer export_semantic_folders(const Call& call);

}  // namespace km::lib::commands
