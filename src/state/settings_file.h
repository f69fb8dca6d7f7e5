// The settings file ".deepseek.secret.json" in the vault root: a lenient
// loader that migrates earlier file versions, and a saver that writes the
// file atomically and puts every key in the credential store instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/credential_store.h"
#include "state/settings.h"
#include "util/error.h"

namespace km::state {

// The settings file's name; earlier releases and users' vaults depend on it.
inline constexpr const char* kSettingsFileName = ".deepseek.secret.json";

// Credential-store account names of the keys.
std::string profile_key_account(std::string_view profile_id);
inline constexpr const char* kAsrKeyAccount = "asr";

// Accounts whose key could not be read while loading (the store failed, for
// instance a keyring still locked at start-up): their key is unknown rather
// than empty, so a save must not erase the entry the store still holds.
using UnreadKeyAccounts = std::set<std::string, std::less<>>;

// Returns the settings document as the file stores it (sorted keys, every
// `api_key` empty).
Json settings_file_document(const AppSettings& settings);

// The save's failure when it stored a new key in a store that stands in for
// a missing keyring: the key works for this run, and the user must know that
// it is gone after a restart. The settings view shows this text as is.
inline constexpr const char* kKeysForThisRunOnlyText = "保存配置失败: 系统密钥环不可用，密钥仅在本次运行中有效";

// Writes `settings` to the file in `vault_root` (mode 0600, replaced
// atomically) and its keys to `store`; an empty key erases its entry unless
// its account is in `unread`. The folder is not created. Fails with
// "保存配置失败: {e}", or kKeysForThisRunOnlyText when everything was saved
// but a key that the store did not hold yet went to a stand-in store.
[[nodiscard]] Result<void> save_settings(const std::filesystem::path& vault_root,
                                         const AppSettings& settings,
                                         platform::CredentialStore& store,
                                         const UnreadKeyAccounts& unread = {});

// Returns the settings read from `path`, or nullopt when the file cannot be
// read, is not UTF-8 or is not JSON. Keys found in the file are moved to the
// store, and removed from the file only once the store holds them (never
// into a stand-in store, which would lose them at exit). Accounts whose read
// failed are added to `unread` when given.
std::optional<AppSettings> load_settings(const std::filesystem::path& path,
                                         platform::CredentialStore& store,
                                         UnreadKeyAccounts* unread = nullptr);

// Orders saves of snapshots: each snapshot carries the revision it was taken
// at (under the settings lock), and a save of an older revision than one
// already written is skipped, so a slow save can never put old settings back.
// It also remembers the accounts whose key could not be read at load, until a
// save stores a key for them.
class SettingsSaver {
 public:
  [[nodiscard]] Result<void> save(const std::filesystem::path& vault_root, const AppSettings& snapshot,
                                  std::uint64_t revision, platform::CredentialStore& store);
  // Sets the accounts whose stored key must survive an empty key in memory.
  void set_unread_accounts(UnreadKeyAccounts unread);

 private:
  std::mutex mu_;
  UnreadKeyAccounts unread_;
  std::uint64_t written_ = 0;
  bool any_ = false;
};

}  // namespace km::state
