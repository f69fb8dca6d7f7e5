// What the update commands need of the updater: the update check, and
// starting the one update thread for a signed release. A small interface, so
// the commands are built and tested before (and independently of) the
// updater's body.
#pragma once

#include "updates/release_manifest.h"
#include "updates/update_check.h"
#include "util/error.h"

namespace km::lib {

using updates::SignedReleaseManifest;
using updates::UpdateInfo;

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Asks the service for the latest release through the update gateways
  // (only the mainland one with the compliance lock). Blocking.
  [[nodiscard]] virtual Result<UpdateInfo> check_for_update(bool cn_compliance_lock) = 0;
  // Verifies the manifest and starts the one update thread; fails with a
  // verification text or "更新任务正在进行中，请稍候…".
  [[nodiscard]] virtual Result<void> spawn_update_task(bool cn_compliance_lock,
                                                       const SignedReleaseManifest& manifest) = 0;
};

}  // namespace km::lib
