// The scripts folder of the source tree this program was built from, for a
// development run without an installed runtime. Its own file because the
// path is compiled in: only this small object differs between checkouts, so
// a compiler cache still serves every other object of a fresh clone.
#include "state/app_state.h"

namespace km::state::internal {

std::optional<std::filesystem::path> build_runtime_root() {
#ifdef KM_BUILD_RUNTIME_ROOT
  return std::filesystem::path(KM_BUILD_RUNTIME_ROOT);
#else
  return std::nullopt;
#endif
}

}  // namespace km::state::internal
