// What the case commands need of the folder rules: what may not be a case
// folder (the built-in rules of db/cases/folder_rules.h unless the router is
// given others, as tests do). A port of its own, so tests choose the rules.
#pragma once

#include "db/cases/case_dirs.h"

namespace km::lib {

// The folder rules, as given to the folder binding of the case store. A
// struct of its own so the router's neighbour list can name it.
struct CaseFolderRules : db::FolderRules {};

}  // namespace km::lib
