// Loading and saving the settings file: the settings themselves by the tables
// of settings_fields, the profile list and the credential store here.
#include "state/settings_file.h"

#include <set>

#include "state/settings_fields.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace km::state {

namespace {

// One save at a time per process, so two writers never interleave.
std::mutex& file_write_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string profile_key_account(std::string_view profile_id) {
  return "profile:" + std::string(profile_id);
}

Json settings_file_document(const AppSettings& s) {
  Json doc = Json::object();
  settings_fields::write_file_sections(s, doc);
  Json profiles = Json::array();
  for (const auto& p : s.profiles) profiles.push_back(model_profile_file_object(p));
  doc["profiles"] = std::move(profiles);
  return doc;
}

namespace {

// Puts `key` under `account`; an empty key erases the entry, unless the key
// was never read, in which case the entry is left alone. Sets `*stored_new`
// when the store did not hold this key before.
Result<void> store_key(platform::CredentialStore& store, const std::string& account, const std::string& key,
                       const UnreadKeyAccounts& unread, bool* stored_new) {
  if (!key.empty()) {
    auto held = store.read(account);
    if (!held || *held != std::optional<std::string>(key)) *stored_new = true;
    return store.write(account, key);
  }
  if (unread.contains(account)) return {};
  return store.erase(account);
}

// Puts every key of `s` into the store and removes entries of profiles that
// are gone. Returns the first failure; `*stored_new` tells whether any key
// was new to the store.
Result<void> store_keys(const AppSettings& s, platform::CredentialStore& store,
                        const UnreadKeyAccounts& unread, bool* stored_new) {
  std::set<std::string> live;
  for (const auto& p : s.profiles) {
    const std::string account = profile_key_account(p.id);
    live.insert(account);
    if (auto r = store_key(store, account, p.api_key, unread, stored_new); !r) return r;
  }
  if (auto r = store_key(store, kAsrKeyAccount, s.asr_api_key, unread, stored_new); !r) return r;
  auto accounts = store.accounts();
  if (!accounts) return std::unexpected(accounts.error());
  for (const auto& a : *accounts) {
    if (a.starts_with("profile:") && !live.contains(a)) {
      if (auto r = store.erase(a); !r) return r;
    }
  }
  return {};
}

}  // namespace

namespace {

// What one save did: the file and the store both written (`saved`, with
// `keys_for_this_run` when a new key went to a stand-in store), or the
// failure text of the step that failed.
struct SaveOutcome {
  Result<void> saved;
  bool keys_for_this_run = false;
};

SaveOutcome save_settings_outcome(const std::filesystem::path& vault_root, const AppSettings& s,
                                  platform::CredentialStore& store, const UnreadKeyAccounts& unread) {
  std::lock_guard lock(file_write_mutex());
  const auto path = vault_root / kSettingsFileName;
  const std::string body = dump_pretty(settings_file_document(s)) + "\n";
  // The file holds no key, so it is written even when the store fails; the
  // store's failure is still reported, since the key then lives only in memory.
  if (auto w = files::write_atomic(path, body, 0600); !w) {
    return {failf("保存配置失败: {}", w.error().text)};
  }
  bool stored_new = false;
  if (auto k = store_keys(s, store, unread, &stored_new); !k) {
    return {failf("保存配置失败: {}", k.error().text)};
  }
  return {{}, stored_new && store.fallback_cause().has_value()};
}

Result<void> save_answer(const SaveOutcome& outcome) {
  if (!outcome.saved) return outcome.saved;
  if (outcome.keys_for_this_run) return fail(kKeysForThisRunOnlyText);
  return {};
}

}  // namespace

Result<void> save_settings(const std::filesystem::path& vault_root, const AppSettings& s,
                           platform::CredentialStore& store, const UnreadKeyAccounts& unread) {
  return save_answer(save_settings_outcome(vault_root, s, store, unread));
}

namespace {

// Returns the file's JSON, or nullopt when it cannot be read, is not UTF-8 or
// is not JSON: the caller then starts from the defaults.
std::optional<Json> read_settings_document(const std::filesystem::path& path) {
  auto raw = files::read_all(path);
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  auto parsed = parse_json(*raw);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Returns the file's profile list when every entry reads and there is one:
// a list that is partly unreadable is dropped whole rather than trusted.
std::optional<std::vector<ModelProfile>> stored_profiles(const Json& doc) {
  const Json* v = member(doc, "profiles");
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<ModelProfile> list;
  for (const Json& item : *v) {
    auto p = read_model_profile(item);
    if (!p) return std::nullopt;
    list.push_back(std::move(*p));
  }
  if (list.empty()) return std::nullopt;
  return list;
}

// Takes the file's profile list, with the built-in DashScope and hosted
// profiles added when it lacks them; the file's active id then stands.
// Without a usable list (earlier releases kept only the mirror), builds the
// built-in list from the mirror and makes its first profile active. Returns
// whether the file's list was taken.
bool take_profiles(const Json& doc, AppSettings& s, settings_fields::FileNotes& notes) {
  auto stored = stored_profiles(doc);
  if (!stored) {
    auto built = builtin_model_profiles(s.provider, s.model, s.llm_model, s.base_url, s.api_key);
    s.active_profile_id = built.active_id;
    s.profiles = std::move(built.profiles);
    return false;
  }
  bool has_dashscope = false;
  bool has_hosted = false;
  for (const auto& p : *stored) {
    if (text::contains(p.base_url, kDashScopeHost)) has_dashscope = true;
    if (p.mode == "saas" || p.id == kHostedProfileId) has_hosted = true;
    if (!p.api_key.empty()) notes.key_in_file = true;
  }
  if (!has_dashscope) stored->push_back(builtin_dashscope_profile());
  if (!has_hosted) stored->push_back(builtin_hosted_profile());
  s.profiles = std::move(*stored);
  return true;
}

// Fills every empty key from the credential store. Returns the accounts the
// store failed to read (a keyring still locked at start-up, say): their key
// is unknown rather than empty, so no later save may erase the entry.
UnreadKeyAccounts read_stored_keys(AppSettings& s, platform::CredentialStore& store) {
  UnreadKeyAccounts unread;
  auto read_key = [&](std::string& slot, const std::string& account) {
    if (!slot.empty()) return;
    auto k = store.read(account);
    if (!k) {
      unread.insert(account);
    } else if (*k) {
      slot = **k;
    }
  };
  for (auto& p : s.profiles) read_key(p.api_key, profile_key_account(p.id));
  read_key(s.asr_api_key, kAsrKeyAccount);
  return unread;
}

// A mirror key from the file belongs to the active profile; when that profile
// has no key of its own, it gets the mirror's, so that moving keys out of the
// file loses nothing.
void give_mirror_key_to_active(AppSettings& s) {
  if (s.api_key.empty()) return;
  for (auto& p : s.profiles) {
    if (p.id == s.active_profile_id) {
      if (p.api_key.empty()) p.api_key = s.api_key;
      return;
    }
  }
}

// Moves keys an earlier release left in the file into the store and rewrites
// the file without them, but only once the store holds them all: if the
// store fails, the file keeps its keys rather than lose them. A stand-in
// store would hold them only until the program ends, so then the file keeps
// them too.
void move_keys_out_of_file(const std::filesystem::path& path, const AppSettings& s,
                           platform::CredentialStore& store, const UnreadKeyAccounts& unread) {
  if (store.fallback_cause()) return;
  bool stored_new = false;
  if (store_keys(s, store, unread, &stored_new)) (void)save_settings(path.parent_path(), s, store, unread);
}

}  // namespace

std::optional<AppSettings> load_settings(const std::filesystem::path& path,
                                         platform::CredentialStore& store, UnreadKeyAccounts* unread_out) {
  auto doc = read_settings_document(path);
  if (!doc) return std::nullopt;
  AppSettings s = default_settings();
  settings_fields::FileNotes notes;
  settings_fields::read_file_sections(*doc, s, notes);
  const bool listed = take_profiles(*doc, s, notes);
  const UnreadKeyAccounts unread = read_stored_keys(s, store);
  if (listed) give_mirror_key_to_active(s);
  sync_active_profile(s);
  if (notes.key_in_file) move_keys_out_of_file(path, s, store, unread);
  if (unread_out != nullptr) unread_out->insert(unread.begin(), unread.end());
  return s;
}

Result<void> SettingsSaver::save(const std::filesystem::path& vault_root, const AppSettings& snapshot,
                                 std::uint64_t revision, platform::CredentialStore& store) {
  std::lock_guard lock(mu_);
  if (any_ && revision < written_) return {};
  const SaveOutcome outcome = save_settings_outcome(vault_root, snapshot, store, unread_);
  // Keys kept for this run only are still saved as far as ordering goes:
  // the file and the store hold this revision.
  if (outcome.saved) {
    written_ = revision;
    any_ = true;
    // A key stored now is known again; clearing it later erases its entry.
    std::erase_if(unread_, [&](const std::string& account) {
      if (account == kAsrKeyAccount) return !snapshot.asr_api_key.empty();
      for (const auto& p : snapshot.profiles) {
        if (profile_key_account(p.id) == account) return !p.api_key.empty();
      }
      return false;
    });
  }
  return save_answer(outcome);
}

void SettingsSaver::set_unread_accounts(UnreadKeyAccounts unread) {
  std::lock_guard lock(mu_);
  unread_ = std::move(unread);
}

}  // namespace km::state
