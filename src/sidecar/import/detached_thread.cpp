// Detached threads with their start failure as a value.
#include "sidecar/import/detached_thread.h"

#include <exception>
#include <system_error>
#include <thread>

namespace km::sidecar {

Result<void> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    // Copying the body can fail too (out of memory): the caller still
    // unregisters its job.
    return fail(e.what());
  }
}

}  // namespace km::sidecar
