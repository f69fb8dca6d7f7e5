// The process-wide attribute provider; null means the Linux answer, none.
#include "platform/file_attributes.h"

#include <mutex>
#include <utility>

namespace km::platform {

namespace {

// Guards only the pointer itself. Callers get their own shared_ptr copy, and attributes() runs
// after the lock is released, so a slow provider holds up no other thread.
std::mutex g_mu;
std::shared_ptr<const FileAttributeProvider> g_provider;

}  // namespace

std::shared_ptr<const FileAttributeProvider> file_attribute_provider() {
  std::lock_guard lock(g_mu);
  return g_provider;
}

std::shared_ptr<const FileAttributeProvider> set_file_attribute_provider(
    std::shared_ptr<const FileAttributeProvider> provider) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_provider, std::move(provider));
}

bool has_cloud_only_attributes(const std::filesystem::path& path) {
  // The local copy keeps the provider alive through the call, even if another thread installs a
  // replacement meanwhile.
  auto provider = file_attribute_provider();
  return provider && (provider->attributes(path) & kCloudOnlyAttributeMask) != 0;
}

}  // namespace km::platform
