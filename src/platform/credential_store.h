// The operating system's credential store, where API keys and tokens live so
// that no settings or session file ever holds one.
// Two implementations: the Secret Service (libsecret; the real one on Linux)
// and an in-memory store (tests, and, as a stand-in that says why, this run
// only when no Secret Service answers).
//
//   auto store = km::platform::default_credential_store();
//   if (auto ok = store->write("profile:prof_primary", key); !ok) ...
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace km::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Returns the secret stored under `account`, nullopt when there is none,
  // or the store's failure text.
  [[nodiscard]] virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Stores `secret` under `account`, replacing an earlier one.
  [[nodiscard]] virtual Result<void> write(std::string_view account, std::string_view secret) = 0;
  // Removes the entry of `account`; removing a missing entry succeeds.
  [[nodiscard]] virtual Result<void> erase(std::string_view account) = 0;
  // Returns the accounts that have an entry.
  [[nodiscard]] virtual Result<std::vector<std::string>> accounts() = 0;
  // Returns "secret-service" or "memory".
  virtual std::string_view backend() const = 0;
  // Returns whether secrets outlive this process.
  virtual bool persistent() const = 0;
  // Returns why no persistent store answered, when this store stands in for
  // one (its keys then last this run only and a save that stores a new key
  // must say so); nullopt for a store that is what it was asked to be.
  virtual std::optional<std::string> fallback_cause() const { return std::nullopt; }
};

// Returns a new, empty in-memory store. With a `fallback_cause` it is the
// stand-in for a persistent store that did not answer, for that reason.
std::shared_ptr<CredentialStore> make_memory_credential_store(
    std::optional<std::string> fallback_cause = std::nullopt);

// Returns a Secret Service store whose entries carry the attribute
// service=`service`; every call gives up after `timeout` (a locked keyring can
// otherwise wait on a prompt forever). Fails when no Secret Service answers a
// first lookup within the timeout.
[[nodiscard]] Result<std::shared_ptr<CredentialStore>> make_secret_service_store(
    std::string service, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Returns the Secret Service store for this program when one answers, else an
// in-memory stand-in carrying the reason (keys then live for this run only),
// after writing one line on standard error that keys will not persist.
std::shared_ptr<CredentialStore> default_credential_store();

}  // namespace km::platform
