// The deliverable commands and the case graph: each reads its plain keys,
// runs one core.cli child to completion on the worker pool and answers what
// it printed. Internal to the router: command_table.cpp is the only caller.
//
// `params` passes through untouched; our scripts read from it `doc_kind`,
// `title`, `stance`, `client_party`, `opposing_party`, `court_stage`,
// `strategy_note` (all optional texts) and, for a revision, `instruction`.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// `caseId`, `params` (any JSON, required), `thinking` (optional) → the outline.
CommandAnswer generate_deliverable_outline(const Call& call);
// `caseId`, `deliverableId`, `params`, `thinking` → the stored draft.
CommandAnswer generate_deliverable_draft(const Call& call);
// `caseId`, `deliverableId`, `instruction`, `thinking` → the revised draft.
CommandAnswer revise_deliverable_draft(const Call& call);
// `deliverableId`, `outputPath` (required, passed on even when empty) → the written file.
CommandAnswer export_deliverable_docx(const Call& call);
// `caseId`, `docKind`, `title`, `contentMarkdown`, `outputPath` (optional:
// a free name from the title in the case's export folder) → the written file.
CommandAnswer export_markdown_deliverable_docx(const Call& call);
// `req`: GenerateCaseGraphRequest → the stored graph.
CommandAnswer generate_case_graph(const Call& call);

}  // namespace km::lib::commands
