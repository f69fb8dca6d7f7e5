// The document, page, person and file commands of the reader and the party
// views: documents, pages and their images, region OCR, the case overview
// and the documents' entity scope, originals, page text and translations,
// the vector-index status, the timeline, person edits, and resolving or
// showing a source file.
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
CommandAnswer resolve_source_file_path(const Call& call);
CommandAnswer reveal_in_finder(const Call& call);
CommandAnswer toggle_person_client(const Call& call);
CommandAnswer unlock_person_role(const Call& call);
CommandAnswer update_document(const Call& call);
CommandAnswer update_page_verbatim_block(const Call& call);
CommandAnswer update_person_role(const Call& call);
CommandAnswer upsert_manual_person(const Call& call);

// All asynchronous: they run on a worker of the pool.
CommandAnswer get_case_overview(const Call& call);
CommandAnswer get_document_page(const Call& call);
CommandAnswer ocr_cropped_page_region(const Call& call);
CommandAnswer read_page_image_data_url(const Call& call);
CommandAnswer set_document_entity_scope(const Call& call);

}  // namespace km::lib::commands
