// The script each page host places in the page before the front end runs: it
// provides `window.__km_host__` (invoke a command, listen to an event) over
// the window's script message handler or, in a browser, over HTTP and a
// server-sent-event stream. Its own file so both hosts serve the same text.
#pragma once

#include <string_view>

namespace km::shell {

// Returns the bridge script's source text.
std::string_view bridge_script();

}  // namespace km::shell
