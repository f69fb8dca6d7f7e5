// In-memory credential store: a locked map, for tests and for machines
// where no Secret Service answers.
#include <map>
#include <mutex>

#include "platform/credential_store.h"

namespace km::platform {

namespace {

// Keeps secrets in a map in process memory, so they are lost when the store is destroyed. Reading,
// writing, erasing and listing each hold the same mutex throughout and hand back copies, so
// threads can share one store and no result points into the map.
class MemoryCredentialStore final : public CredentialStore {
 public:
  explicit MemoryCredentialStore(std::optional<std::string> fallback_cause)
      : fallback_cause_(std::move(fallback_cause)) {}
  Result<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(account));
    // A missing account is a success holding nullopt, while a stored empty secret comes back as an
    // empty string.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Result<void> write(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    entries_[std::string(account)] = std::string(secret);
    return {};
  }
  Result<void> erase(std::string_view account) override {
    std::lock_guard lock(mu_);
    entries_.erase(std::string(account));
    return {};
  }
  Result<std::vector<std::string>> accounts() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The map is ordered, so accounts come out sorted by name, not in the order written.
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
  }
  std::string_view backend() const override { return "memory"; }
  bool persistent() const override { return false; }
  std::optional<std::string> fallback_cause() const override { return fallback_cause_; }

 private:
  // Being const, it can be read without the mutex.
  const std::optional<std::string> fallback_cause_;
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store(std::optional<std::string> fallback_cause) {
  return std::make_shared<MemoryCredentialStore>(std::move(fallback_cause));
}

}  // namespace km::platform
