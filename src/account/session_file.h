// The account session kept across runs: the session file
// "account.secret.json" in the per-user folder (how the gateway was chosen,
// which gateway issued the sign-in, the account the service last returned)
// and the two tokens, which live only in the credential store. Every
// operation loads the record afresh, changes its copy and saves it whole.
//
//   account::SessionStore sessions(platform::auth_home_dir(), state->credentials);
//   auto saved = sessions.update([](account::PersistedAuthState& s) { s.gateway_mode = "auto"; });
//   if (!saved) return km::fail(saved.error().text);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "util/error.h"
#include "util/json.h"

namespace km::account {

// The file in the per-user folder; earlier versions kept the tokens in it.
inline constexpr const char* kSessionFileName = "account.secret.json";
// The credential-store entries of the two tokens, beside "profile:<id>" and
// "asr" of the settings.
inline constexpr const char* kAccessTokenEntry = "session:access";
inline constexpr const char* kRefreshTokenEntry = "session:refresh";
// A failed save; {} is the system's or the credential store's text.
inline constexpr const char* kSaveFailedText = "保存本地授权状态失败: {}";

// The session record. The first seven members are the file's, in its order.
struct PersistedAuthState {
  std::string api_base_url;
  std::string gateway_mode;
  std::optional<std::string> last_detected_country;
  std::string last_resolved_gateway;
  std::string pending_otp_gateway;
  std::string token_gateway;
  std::optional<OrderedJson> cached_account;  // as the service sent it; never a JSON null
  std::string access_token;
  std::string refresh_token;

  // Kept in memory only. A token whose store read failed at load (a locked
  // keyring, a time-out) is unknown, not empty: a save leaves its entry as
  // it is unless a new token replaces it or the session is forgotten.
  bool access_token_unread = false;
  bool refresh_token_unread = false;
  // The file still holds the tokens of an earlier version because the store
  // could not take them for good (it lasts this run only, or a write
  // failed): saves keep them in the file so the sign-in survives a restart.
  bool tokens_stay_in_file = false;
  // The session generation this record was loaded at (see SessionStore).
  std::uint64_t generation = 0;

  // Returns whether a session exists: either token non-empty, untrimmed.
  bool has_session() const { return !access_token.empty() || !refresh_token.empty(); }
};

// Empties both tokens, the code and token gateways and the cached account;
// the gateway choice stays. A save then erases both store entries.
void forget_session(PersistedAuthState& state);

// --- The file ----------------------------------------------------------------

// The file's content: the seven members in order, pretty with two spaces,
// then a line feed. The tokens only while `tokens_stay_in_file`.
std::string session_file_text(const PersistedAuthState& state);

// Returns the record a file's text holds (tokens as the file has them), or
// none when the text is no valid session file: not one JSON object, a byte
// order mark, a repeated key, a text member of another type (null included).
std::optional<PersistedAuthState> parse_session_file(std::string_view text);

// --- The store ---------------------------------------------------------------

// Loads and saves the session of one per-user folder. Copies share one lock
// and one session generation per folder, process-wide: every change runs
// load-change-save under the lock, which is never held across a network
// request; the generation moves on whenever a session begins or ends, so a
// network result computed for an older session is dropped instead of
// saved over a sign-out or a newer sign-in.
class SessionStore {
 public:
  SessionStore(std::filesystem::path folder, std::shared_ptr<platform::CredentialStore> credentials);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file_path() const { return folder_ / kSessionFileName; }

  // Returns the saved record, or the defaults (signed out, automatic
  // gateway) when the file is missing, unreadable or invalid; never fails.
  // Tokens of an earlier version found in the file move into the store when
  // it is persistent and every write succeeds; the file is then saved
  // without them.
  PersistedAuthState load() const;

  // Writes the tokens to the store (an empty one erases its entry unless it
  // was unread) and the rest to the file, atomically and 0600. Fails with
  // kSaveFailedText.
  [[nodiscard]] Result<void> save(const PersistedAuthState& state) const;

  // Loads, applies `change` and saves, under the lock. Returns the saved
  // record or the save's failure.
  [[nodiscard]] Result<PersistedAuthState> update(const std::function<void(PersistedAuthState&)>& change) const;

  // As update, and moves the generation on: for a sign-in or sign-out.
  [[nodiscard]] Result<PersistedAuthState> replace_session(
      const std::function<void(PersistedAuthState&)>& change) const;

  // As update, but only while the generation still equals `generation` (the
  // one a network operation started from); none when it moved on, and then
  // nothing is saved.
  [[nodiscard]] Result<std::optional<PersistedAuthState>> update_if_current(
      std::uint64_t generation, const std::function<void(PersistedAuthState&)>& change) const;

  // Returns the current session generation.
  std::uint64_t generation() const;

  struct Guard;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::shared_ptr<Guard> guard_;
};

}  // namespace km::account
