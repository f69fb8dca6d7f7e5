// The page translation command of the reader: the cache short-cut, the case
// lookup and routing, then the translation itself (translate module).
// Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// Asynchronous: runs on a worker of the pool, the model exchange included.
CommandAnswer translate_document_page(const Call& call);

}  // namespace km::lib::commands
