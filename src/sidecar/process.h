// The process module lives with the other operating-system facilities in
// platform/; side-process code keeps using it under the sidecar namespace.
#pragma once

#include "platform/process.h"

namespace km::sidecar {
using namespace ::km::platform;
}  // namespace km::sidecar
