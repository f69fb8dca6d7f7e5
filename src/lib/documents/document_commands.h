// The document, page and person commands of the reader and the party views:
// list, rename and delete documents, open an original, write page text, read
// cached translations, the vector-index status, the timeline, and the
// lawyer's person edits. Each reads its arguments by key, calls one store
// operation (or neighbour) and answers its result or error text unchanged.
// Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// All synchronous.
CommandAnswer delete_document(const Call& call);
CommandAnswer get_case_timeline(const Call& call);
CommandAnswer get_embedding_status(const Call& call);
CommandAnswer get_page_translations(const Call& call);
CommandAnswer list_documents(const Call& call);
CommandAnswer open_doc_in_system_app(const Call& call);
CommandAnswer toggle_person_client(const Call& call);
CommandAnswer unlock_person_role(const Call& call);
CommandAnswer update_document(const Call& call);
CommandAnswer update_page_verbatim_block(const Call& call);
CommandAnswer update_person_role(const Call& call);
CommandAnswer upsert_manual_person(const Call& call);

}  // namespace km::lib::commands
