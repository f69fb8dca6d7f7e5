// Starting the import's own threads (the batch worker, the hydration reader):
// plain detached threads whose failure to start is a value, never an
// exception, so a refused thread is answered or worked around by its caller.
// Callers take the starter as a parameter, so tests can refuse it.
#pragma once

#include <functional>

#include "util/error.h"

namespace km::sidecar {

// Starts a function on a new thread the caller never joins.
using ThreadStarter = std::function<Result<void>(std::function<void()>)>;

// Starts `body` on a new detached thread (default stack size). Fails with the
// system's text when the operating system refuses the thread.
[[nodiscard]] Result<void> start_detached_thread(std::function<void()> body);

}  // namespace km::sidecar
