// What the update command needs of the updater: starting the one update
// thread for a signed release. A small interface, so the command is built
// and tested before (and independently of) the updater's body.
#pragma once

#include "updates/release_manifest.h"
#include "util/error.h"

namespace km::lib {

using updates::SignedReleaseManifest;

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Verifies the manifest and starts the one update thread; fails with a
  // verification text or "更新任务正在进行中，请稍候…".
  [[nodiscard]] virtual Result<void> spawn_update_task(bool cn_compliance_lock,
                                                       const SignedReleaseManifest& manifest) = 0;
};

}  // namespace km::lib
