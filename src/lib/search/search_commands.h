// The evidence search command and the store behind the search neighbour
// (the timeline and the vector-index status of the document commands).
// Internal to the router: command_table.cpp and built_neighbours.cpp are the
// only callers.
#pragma once

#include <memory>

#include "lib/router/command_router.h"

namespace km::lib {

class CaseSearch;

// The search neighbour over the case database's own search store.
std::shared_ptr<CaseSearch> make_store_case_search();

namespace commands {

// Asynchronous: the search runs on a worker of the pool.
CommandAnswer search_evidence(const Call& call);

}  // namespace commands

}  // namespace km::lib
