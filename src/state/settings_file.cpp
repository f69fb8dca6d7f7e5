// Loading and saving the settings file.
#include "state/settings_file.h"

#include <set>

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

Json lawyer_file_object(const LawyerProfile& c) {
  // Json keeps keys sorted, which is the file's order.
  return Json(to_free(lawyer_profile_json(c)));
}

std::optional<std::uint32_t> u32_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_lower(const Json& obj, std::string_view key) {
  auto s = string_member(obj, key);
  if (!s) return std::nullopt;
  return text::ascii_lower(text::trim(*s));
}

bool one_of(const std::string& v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

Json empty_object() { return Json::object(); }

}  // namespace

std::string profile_key_account(std::string_view profile_id) {
  return "profile:" + std::string(profile_id);
}

Json settings_file_document(const AppSettings& s) {
  Json doc = Json::object();
  doc["active_profile_id"] = s.active_profile_id;
  doc["advanced_mode"] = s.advanced_mode;
  doc["asr"] = Json{{"api_key", ""}, {"base_url", s.asr_base_url}, {"model", s.asr_model},
                    {"provider", s.asr_provider}};
  doc["auto_route_by_security"] = s.auto_route_by_security;
  doc["chat_send_key"] = s.chat_send_key;
  doc["cn_compliance_lock"] = s.cn_compliance_lock;
  doc["compute_routing_mode"] = s.compute_routing_mode;
  doc["courtroom"] = Json{{"auto_mute", s.court_auto_mute},
                          {"enabled_confirmed", s.court_enabled_confirmed},
                          {"engine_mode", s.court_engine_mode},
                          {"local_model_id", s.court_local_model_id},
                          {"mic_device_id", s.court_mic_device_id},
                          {"prevent_sleep", s.court_prevent_sleep}};
  doc["lawyer_profile"] = lawyer_file_object(s.lawyer_profile);
  doc["llm_profile_id"] = s.llm_profile_id;
  doc["onboarding_completed"] = s.onboarding_completed;
  doc["options"] = Json{{"dpi", s.dpi},           {"dpi_upgraded_v031", true},
                        {"local_ocr", s.local_ocr}, {"max_tokens", s.max_tokens},
                        {"thinking", s.thinking},   {"tile_grid", s.tile_grid},
                        {"tile_overlap", s.tile_overlap}, {"workers", s.workers}};
  Json profiles = Json::array();
  for (const auto& p : s.profiles) {
    profiles.push_back(Json{{"api_key", ""},
                            {"base_url", p.base_url},
                            {"id", p.id},
                            {"llm_model", p.llm_model},
                            {"mode", p.mode},
                            {"name", p.name},
                            {"provider", p.provider},
                            {"requires_api_key", p.requires_api_key},
                            {"vlm_model", p.vlm_model}});
  }
  doc["profiles"] = std::move(profiles);
  doc["security_level"] = "byok";
  doc["telemetry_enabled"] = s.telemetry_enabled;
  doc["ui_lang"] = s.ui_lang;
  doc["vlm"] = Json{{"api_key", ""},
                    {"base_url", s.base_url},
                    {"llm_model", s.llm_model},
                    {"model", s.model},
                    {"provider", s.provider}};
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

std::optional<AppSettings> load_settings(const std::filesystem::path& path,
                                         platform::CredentialStore& store, UnreadKeyAccounts* unread_out) {
  auto raw = files::read_all(path);
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  auto parsed = parse_json(*raw);
  if (!parsed) return std::nullopt;
  const Json& doc = *parsed;

  AppSettings s = default_settings();
  bool key_from_file = false;
  const Json empty = empty_object();
  auto section = [&](std::string_view name) -> const Json& {
    const Json* v = member(doc, name);
    return v ? *v : empty;
  };

  // 4. The active-profile mirror.
  const Json& vlm = section("vlm");
  if (auto v = string_member(vlm, "provider")) s.provider = *v;
  if (auto v = string_member(vlm, "model")) s.model = *v;
  if (auto v = string_member(vlm, "llm_model")) s.llm_model = *v;
  if (auto v = string_member(vlm, "base_url")) s.base_url = *v;
  if (auto v = string_member(vlm, "api_key"); v && !text::contains(*v, "请替换")) {
    s.api_key = *v;
    if (!v->empty()) key_from_file = true;
  }

  // 5. Transcription options.
  const Json& options = section("options");
  const bool upgrade_pending = bool_member(options, "dpi_upgraded_v031") != std::optional<bool>(true);
  if (auto v = u32_member(options, "dpi")) s.dpi = (*v == 200 && upgrade_pending) ? 300 : *v;
  if (auto v = trimmed_lower(options, "local_ocr");
      v && one_of(*v, {"off", "auto", "rapidocr", "apple_vision"})) {
    s.local_ocr = *v;
  }
  if (auto v = string_member(options, "tile_grid")) s.tile_grid = *v;
  if (const Json* v = member(options, "tile_overlap"); v && v->is_number()) {
    s.tile_overlap = v->get<double>();
  }
  if (auto v = string_member(options, "thinking")) s.thinking = *v;
  if (auto v = u32_member(options, "workers")) s.workers = *v;
  if (auto v = u32_member(options, "max_tokens")) s.max_tokens = *v;

  // 6-10. Top-level values.
  if (auto v = trimmed_lower(doc, "ui_lang"); v && one_of(*v, {"zh", "en", "ja"})) s.ui_lang = *v;
  if (auto v = trimmed_lower(doc, "chat_send_key"); v && one_of(*v, {"enter", "mod_enter"})) {
    s.chat_send_key = *v;
  }
  if (auto v = trimmed_lower(doc, "compute_routing_mode"); v && one_of(*v, {"split", "unified"})) {
    s.compute_routing_mode = *v;
  }
  if (auto v = string_member(doc, "llm_profile_id")) s.llm_profile_id = text::trim_copy(*v);
  if (auto v = bool_member(doc, "auto_route_by_security")) s.auto_route_by_security = *v;
  if (auto v = bool_member(doc, "cn_compliance_lock")) s.cn_compliance_lock = *v;
  if (auto v = bool_member(doc, "telemetry_enabled")) s.telemetry_enabled = *v;
  if (auto v = bool_member(doc, "advanced_mode")) s.advanced_mode = *v;
  if (auto v = bool_member(doc, "onboarding_completed")) s.onboarding_completed = *v;

  // 11. Speech recognition.
  const Json& asr = section("asr");
  if (auto v = string_member(asr, "provider")) s.asr_provider = *v;
  if (auto v = string_member(asr, "base_url")) s.asr_base_url = *v;
  if (auto v = string_member(asr, "model")) s.asr_model = *v;
  if (auto v = string_member(asr, "api_key")) {
    s.asr_api_key = *v;
    if (!v->empty()) key_from_file = true;
  }

  // 12. The lawyer's card.
  if (const Json* v = member(doc, "lawyer_profile")) {
    if (auto card = read_lawyer_profile(*v)) s.lawyer_profile = std::move(*card);
  }

  // 13. Court and meeting mode.
  const Json& court = section("courtroom");
  if (auto v = bool_member(court, "enabled_confirmed")) s.court_enabled_confirmed = *v;
  if (auto v = bool_member(court, "auto_mute")) s.court_auto_mute = *v;
  if (auto v = bool_member(court, "prevent_sleep")) s.court_prevent_sleep = *v;
  if (auto v = string_member(court, "engine_mode")) {
    std::string t = text::trim_copy(*v);
    if (!t.empty() && text::ascii_lower(t) == kDefaultCourtEngineMode) s.court_engine_mode = kDefaultCourtEngineMode;
  }
  if (auto v = string_member(court, "local_model_id")) {
    std::string t = text::trim_copy(*v);
    if (!t.empty()) s.court_local_model_id = std::move(t);
  }
  if (auto v = string_member(court, "mic_device_id")) s.court_mic_device_id = text::trim_copy(*v);

  // 14. The profile list, or the earlier-version form built from the mirror.
  std::optional<std::vector<ModelProfile>> stored;
  if (const Json* v = member(doc, "profiles"); v && v->is_array()) {
    std::vector<ModelProfile> list;
    bool all_read = true;
    for (const Json& item : *v) {
      auto p = read_model_profile(item);
      if (!p) {
        all_read = false;
        break;
      }
      list.push_back(std::move(*p));
    }
    if (all_read && !list.empty()) stored = std::move(list);
  }
  if (stored) {
    bool has_dashscope = false;
    bool has_hosted = false;
    for (const auto& p : *stored) {
      if (text::contains(p.base_url, kDashScopeHost)) has_dashscope = true;
      if (p.mode == "saas" || p.id == kHostedProfileId) has_hosted = true;
      if (!p.api_key.empty()) key_from_file = true;
    }
    if (!has_dashscope) stored->push_back(builtin_dashscope_profile());
    if (!has_hosted) stored->push_back(builtin_hosted_profile());
    s.profiles = std::move(*stored);
    if (auto v = string_member(doc, "active_profile_id")) s.active_profile_id = *v;
  } else {
    auto built = builtin_model_profiles(s.provider, s.model, s.llm_model, s.base_url, s.api_key);
    s.active_profile_id = built.active_id;
    s.profiles = std::move(built.profiles);
  }

  // 15. Keys from the credential store; a failing store leaves keys empty and
  // notes the account, so that no later save erases the key it still holds.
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

  // A mirror key from the file belongs to the active profile; when that profile
  // has no key of its own, give it the mirror's so the move below loses nothing.
  if (stored && !s.api_key.empty()) {
    for (auto& p : s.profiles) {
      if (p.id == s.active_profile_id) {
        if (p.api_key.empty()) p.api_key = s.api_key;
        break;
      }
    }
  }

  // 16. Mirror the active profile.
  sync_active_profile(s);

  // 17. Move keys out of the file, but only once the store holds them: if the
  // store fails, the file keeps its keys rather than lose them.
  // A stand-in store would hold them only until the program ends, so then
  // the file keeps them.
  if (key_from_file && !store.fallback_cause()) {
    bool stored_new = false;
    if (store_keys(s, store, unread, &stored_new)) (void)save_settings(path.parent_path(), s, store, unread);
  }
  if (unread_out != nullptr) unread_out->merge(unread);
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
