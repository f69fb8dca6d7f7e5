// Bringing a case's extracted facts and parties up to date before they are
// read: one rule extraction per case at a time, run only when the case holds
// a document whose facts were never read (an import killed between its
// ingest and its extract) or, for the overview and profile, its parties are
// behind the current party rules. Never reports a failure: a failed run
// leaves the case behind, so the next reader tries again.
//
//   sidecar::refresh_case_parties(st, case_id);  // then read the overview
#pragma once

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "state/app_state.h"

namespace km::sidecar {

// Returns the party extraction's command line: `core.cli --db <db_path> extract
// --case-id <id> --mode rules --parties-only --reconcile` (no
// "--vault-root"), PYTHONPATH and the working folder the vault root,
// standard input connected to nothing. The refresh and the entity-scope job
// both run it.
platform::Command party_extraction_command(const state::AppState& state, const std::filesystem::path& db_path,
                                 const std::string& case_id);

// Returns the whole rules extraction's command line: `core.cli --db
// <db_path> extract --case-id <id> --mode rules`, otherwise as above. It
// reads the documents not yet read, as an import's last step does.
platform::Command rules_extraction_command(const state::AppState& state, const std::filesystem::path& db_path,
                                           const std::string& case_id);

// Runs the rules extraction to completion when a document awaits it, else
// `core.cli extract --case-id <id> --mode rules --parties-only --reconcile`
// when the parties are behind; returns once it ran or was skipped (another
// refresh of the case ran meanwhile: it waited for it).
void refresh_case_parties(state::AppState& state, const std::string& case_id, state::BusyCaseWait wait = {});

// Runs the rules extraction to completion only when a document of the case
// awaits it (never for the party rules alone): the case's document list and
// timeline, read at every opening of a case, and the folder scan call it,
// and a case where every document was read costs them one small query.
void extract_unread_documents(state::AppState& state, const std::string& case_id, state::BusyCaseWait wait = {});

}  // namespace km::sidecar
