// The listing of this machine's folders behind the browser host's in-page
// file dialogs. Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// --- Asynchronous (run on the worker pool) ----------------------------------
// Args: path (absolute; empty or absent: the home folder), showHidden,
// includeFiles, extensions, prefix, offset, limit, caseFolderRules.
// Returns {folder, parent, home, total, offset, entries: [{name, path, kind,
// link, hidden, size, modified, choosable, refusal}]}; fails with the
// listing's text for a relative path, NUL, a missing or unreadable folder.
CommandAnswer list_host_folder(const Call& call);

// Args: path (absolute, the listed folder), name (one name component).
// Returns {path} of the folder made inside it (mode 0755 less the umask);
// fails with the text for a relative path, NUL, a "/" or dot name, a name
// that exists or a parent the user cannot write.
CommandAnswer make_host_folder(const Call& call);

}  // namespace km::lib::commands
