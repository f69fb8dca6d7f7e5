// The reader's native preview of a document's original (text, Markdown, JSON,
// CSV and TSV sheets, Word bytes). Its own file because the preview is its own
// module; the opener of originals stays with the document commands.
// Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// Asynchronous: reads and decodes the file on a worker of the pool.
CommandAnswer read_doc_native_original(const Call& call);

}  // namespace km::lib::commands
