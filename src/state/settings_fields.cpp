// The settings tables, one per section of the settings file, and the walks
// over them that load, save and show the settings.
#include "state/settings_fields.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/model_profile.h"
#include "util/text.h"

namespace km::state::settings_fields {

namespace {

// ---------------------------------------------------------------------------
// File rules: how a stored value is taken. Each returns the value to keep, or
// none when the key is missing or its value is not accepted, so that a hand-
// edited or older file falls back to the default instead of failing to load.
// A rule is given the whole section, since one value may depend on another.

template <typename V>
using FileRule = std::function<std::optional<V>(const Json& section, const std::string& key)>;

FileRule<std::string> text() {
  return [](const Json& section, const std::string& key) { return string_member(section, key); };
}

FileRule<std::string> trimmed() {
  return [](const Json& section, const std::string& key) -> std::optional<std::string> {
    auto v = string_member(section, key);
    if (!v) return std::nullopt;
    return text::trim_copy(*v);
  };
}

// Trimmed, and only when something is left.
FileRule<std::string> non_blank() {
  return [](const Json& section, const std::string& key) -> std::optional<std::string> {
    auto v = string_member(section, key);
    if (!v) return std::nullopt;
    std::string t = text::trim_copy(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
}

// Trimmed and lower-cased, and only one of `values`.
FileRule<std::string> one_of(std::initializer_list<std::string_view> values) {
  return [set = std::vector<std::string_view>(values)](const Json& section,
                                                       const std::string& key) -> std::optional<std::string> {
    auto v = string_member(section, key);
    if (!v) return std::nullopt;
    std::string t = text::ascii_lower(text::trim(*v));
    if (std::find(set.begin(), set.end(), t) == set.end()) return std::nullopt;
    return t;
  };
}

// The interface language as a stored file may hold it: trimmed and
// lower-cased, a regional form ("ja-JP", "en-GB", "zh-CN") or "jp" read as its
// language, as the front end reads it; anything else leaves the default.
FileRule<std::string> language() {
  return [](const Json& section, const std::string& key) -> std::optional<std::string> {
    auto v = string_member(section, key);
    if (!v) return std::nullopt;
    const std::string t = text::ascii_lower(text::trim(*v));
    for (std::string_view lang : {"zh", "en", "ja"}) {
      if (t == lang || t.starts_with(std::string(lang) + "-") || t.starts_with(std::string(lang) + "_")) {
        return std::string(lang);
      }
    }
    if (t == "jp") return std::string("ja");
    return std::nullopt;
  };
}

// Text that does not contain `marker`.
FileRule<std::string> text_without(std::string_view marker) {
  return [marker](const Json& section, const std::string& key) -> std::optional<std::string> {
    auto v = string_member(section, key);
    if (!v || text::contains(*v, marker)) return std::nullopt;
    return v;
  };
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

// A whole number that fits 32 bits unsigned; fractions and negatives are refused.
FileRule<std::uint32_t> count() {
  return [](const Json& section, const std::string& key) { return u32_member(section, key); };
}

FileRule<double> real() {
  return [](const Json& section, const std::string& key) -> std::optional<double> {
    const Json* v = member(section, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
  };
}

FileRule<bool> flag() {
  return [](const Json& section, const std::string& key) { return bool_member(section, key); };
}

// Marks a file whose dpi no longer needs the upgrade below; every save
// writes it, since the files it marks would otherwise be upgraded again.
constexpr const char* kDpiUpgradedMarker = "dpi_upgraded_v031";

// Files written before the marker hold 200 dpi as the default of their time;
// it reads as today's default, 300. Once marked, 200 is the user's choice.
FileRule<std::uint32_t> dpi() {
  return [](const Json& section, const std::string& key) -> std::optional<std::uint32_t> {
    auto v = u32_member(section, key);
    if (v && *v == 200 && bool_member(section, kDpiUpgradedMarker) != std::optional<bool>(true)) return 300;
    return v;
  };
}

// The text an earlier release's template file holds where the key belongs;
// it is not a key.
constexpr std::string_view kKeyPlaceholder = "请替换";

// ---------------------------------------------------------------------------
// Rows: one setting of one section.

struct Setting {
  // The key inside its file section; the view's key is the section's prefix
  // followed by it.
  std::string key;
  // Takes the setting from its section of the file when its rule accepts it.
  std::function<void(const Json& section, AppSettings&, FileNotes&)> read;
  // Returns the value as the file stores it.
  std::function<Json(const AppSettings&)> write;
  // Copies the setting into the view.
  std::function<void(const AppSettings&, SettingsView&)> show;
  // Returns the view's fields of this setting, given the section's prefix.
  std::function<std::vector<args::FieldSpec<SettingsView>>(const std::string& prefix)> view;
};

// A plain setting: the file stores the member, the view shows a copy.
template <typename V>
Setting setting(const std::string& key, V AppSettings::*member, V SettingsView::*shown, FileRule<V> rule) {
  Setting f;
  f.key = key;
  f.read = [key, member, rule = std::move(rule)](const Json& section, AppSettings& s, FileNotes&) {
    if (auto v = rule(section, key)) s.*member = std::move(*v);
  };
  f.write = [member](const AppSettings& s) { return Json(s.*member); };
  f.show = [member, shown](const AppSettings& s, SettingsView& v) { v.*shown = s.*member; };
  f.view = [key, shown](const std::string& prefix) {
    return std::vector<args::FieldSpec<SettingsView>>{args::field(prefix + key, shown)};
  };
  return f;
}

// A key: the file stores it empty, since keys live in the credential store
// (one still found there is noted, for the loader to move), and the view
// shows only whether it is set ("has_{prefix}api_key") and its masked form
// ("{prefix}api_key_masked").
Setting key_setting(std::string AppSettings::*member, bool SettingsView::*has, std::string SettingsView::*masked,
                    FileRule<std::string> rule) {
  Setting f;
  f.key = "api_key";
  f.read = [key = f.key, member, rule = std::move(rule)](const Json& section, AppSettings& s, FileNotes& notes) {
    auto v = rule(section, key);
    if (!v) return;
    s.*member = std::move(*v);
    if (!(s.*member).empty()) notes.key_in_file = true;
  };
  f.write = [](const AppSettings&) { return Json(""); };
  f.show = [member, has, masked](const AppSettings& s, SettingsView& v) {
    v.*has = !text::trim(s.*member).empty();
    v.*masked = mask_api_key(s.*member);
  };
  f.view = [key = f.key, has, masked](const std::string& prefix) {
    return std::vector<args::FieldSpec<SettingsView>>{args::field("has_" + prefix + key, has),
                                                      args::field(prefix + key + "_masked", masked)};
  };
  return f;
}

// The lawyer's card: one object in the file and in the view. A card with
// any field that is not text is dropped whole and the default card kept.
Setting lawyer_card() {
  Setting f;
  f.key = "lawyer_profile";
  f.read = [key = f.key](const Json& section, AppSettings& s, FileNotes&) {
    const Json* v = member(section, key);
    if (v == nullptr) return;
    if (auto card = read_lawyer_profile(*v)) s.lawyer_profile = std::move(*card);
  };
  f.write = [](const AppSettings& s) { return to_free(lawyer_profile_json(s.lawyer_profile)); };
  f.show = [](const AppSettings& s, SettingsView& v) { v.lawyer_profile = s.lawyer_profile; };
  f.view = [key = f.key](const std::string& prefix) {
    args::FieldSpec<SettingsView> card;
    card.key = prefix + key;
    card.read = [](const Json& value, SettingsView& v) -> Result<void> {
      auto c = read_lawyer_profile(value);
      if (!c) return std::unexpected(c.error());
      v.lawyer_profile = std::move(*c);
      return {};
    };
    card.write = [](const SettingsView& v) { return serialize_lawyer_profile_view(v.lawyer_profile); };
    return std::vector<args::FieldSpec<SettingsView>>{std::move(card)};
  };
  return f;
}

// One section: an object of the file (or its top level) and a run of the
// view's keys.
struct Section {
  std::string name;         // the file's object; empty for the top level
  std::string view_prefix;  // put before each key in the flat view
  std::vector<Setting> settings;
  // Keys every save writes with a fixed value, for the releases that read them.
  std::vector<std::pair<std::string, Json>> markers;
};

using S = AppSettings;
using V = SettingsView;

// The sections in the view's order. Within each, rows are in the view's
// order too; the file's order is its sorted keys.
struct Tables {
  Section general{"", "", {
      setting("ui_lang", &S::ui_lang, &V::ui_lang, language()),
      setting("chat_send_key", &S::chat_send_key, &V::chat_send_key, one_of({"enter", "mod_enter"})),
      setting("compute_routing_mode", &S::compute_routing_mode, &V::compute_routing_mode,
              one_of({"split", "unified"})),
      setting("llm_profile_id", &S::llm_profile_id, &V::llm_profile_id, trimmed()),
  }, {
      // Earlier releases read a security level; this one has only this one.
      {"security_level", "byok"},
  }};
  // The active profile's mirror: earlier files kept one endpoint here and no
  // profile list, and the loader builds the list from it.
  Section endpoint{"vlm", "", {
      setting("provider", &S::provider, &V::provider, text()),
      setting("model", &S::model, &V::model, text()),
      setting("llm_model", &S::llm_model, &V::llm_model, text()),
      setting("base_url", &S::base_url, &V::base_url, text()),
      key_setting(&S::api_key, &V::has_api_key, &V::api_key_masked, text_without(kKeyPlaceholder)),
  }, {}};
  // Transcription. Out-of-range numbers are kept as stored: only a patch clamps.
  Section options{"options", "", {
      setting("dpi", &S::dpi, &V::dpi, dpi()),
      setting("local_ocr", &S::local_ocr, &V::local_ocr, one_of({"off", "auto", "rapidocr", "apple_vision"})),
      setting("tile_grid", &S::tile_grid, &V::tile_grid, text()),
      setting("tile_overlap", &S::tile_overlap, &V::tile_overlap, real()),
      setting("thinking", &S::thinking, &V::thinking, text()),
      setting("workers", &S::workers, &V::workers, count()),
      setting("max_tokens", &S::max_tokens, &V::max_tokens, count()),
  }, {
      {kDpiUpgradedMarker, true},
  }};
  Section switches{"", "", {
      // Counts only beside a stored profile list; without one the loader
      // takes the active id of the list it builds.
      setting("active_profile_id", &S::active_profile_id, &V::active_profile_id, text()),
      setting("auto_route_by_security", &S::auto_route_by_security, &V::auto_route_by_security, flag()),
      setting("cn_compliance_lock", &S::cn_compliance_lock, &V::cn_compliance_lock, flag()),
      setting("telemetry_enabled", &S::telemetry_enabled, &V::telemetry_enabled, flag()),
      setting("advanced_mode", &S::advanced_mode, &V::advanced_mode, flag()),
      setting("onboarding_completed", &S::onboarding_completed, &V::onboarding_completed, flag()),
  }, {}};
  // Speech recognition. Its key has no placeholder to skip: no template held one.
  Section speech{"asr", "asr_", {
      setting("provider", &S::asr_provider, &V::asr_provider, text()),
      setting("base_url", &S::asr_base_url, &V::asr_base_url, text()),
      setting("model", &S::asr_model, &V::asr_model, text()),
      key_setting(&S::asr_api_key, &V::has_asr_api_key, &V::asr_api_key_masked, text()),
  }, {}};
  Section card{"", "", {lawyer_card()}, {}};
  // Court and meeting mode. A stored engine other than the local one reads
  // as the local one: the cloud engine lasts for the run it was chosen in.
  Section court{"courtroom", "court_", {
      setting("enabled_confirmed", &S::court_enabled_confirmed, &V::court_enabled_confirmed, flag()),
      setting("auto_mute", &S::court_auto_mute, &V::court_auto_mute, flag()),
      setting("prevent_sleep", &S::court_prevent_sleep, &V::court_prevent_sleep, flag()),
      setting("engine_mode", &S::court_engine_mode, &V::court_engine_mode, one_of({kDefaultCourtEngineMode})),
      setting("local_model_id", &S::court_local_model_id, &V::court_local_model_id, non_blank()),
      setting("mic_device_id", &S::court_mic_device_id, &V::court_mic_device_id, trimmed()),
  }, {}};

  std::array<const Section*, 7> all() const {
    return {&general, &endpoint, &options, &switches, &speech, &card, &court};
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

const Json& file_section(const Json& doc, const Section& section) {
  static const Json empty = Json::object();
  if (section.name.empty()) return doc;
  const Json* v = member(doc, section.name);
  return v ? *v : empty;
}

}  // namespace

void read_file_sections(const Json& doc, AppSettings& s, FileNotes& notes) {
  for (const Section* section : tables().all()) {
    const Json& in = file_section(doc, *section);
    for (const auto& row : section->settings) row.read(in, s, notes);
  }
}

void write_file_sections(const AppSettings& s, Json& doc) {
  for (const Section* section : tables().all()) {
    Json& out = section->name.empty() ? doc : doc[section->name];
    for (const auto& row : section->settings) out[row.key] = row.write(s);
    for (const auto& [key, value] : section->markers) out[key] = value;
  }
}

void show_settings(const AppSettings& s, SettingsView& v) {
  for (const Section* section : tables().all()) {
    for (const auto& row : section->settings) row.show(s, v);
  }
}

const args::RecordSpec<SettingsView>& settings_view_spec() {
  static const args::RecordSpec<SettingsView> spec = [] {
    const Tables& t = tables();
    std::vector<args::FieldSpec<SettingsView>> fields;
    auto add = [&](const Section& section) {
      for (const auto& row : section.settings) {
        for (auto& f : row.view(section.view_prefix)) fields.push_back(std::move(f));
      }
    };
    add(t.general);
    // Where this run keeps its files: not settings, shown beside them.
    fields.push_back(args::field("vault_root", &V::vault_root));
    fields.push_back(args::field("db_path", &V::db_path));
    fields.push_back(args::field("python_path", &V::python_path));
    add(t.endpoint);
    add(t.options);
    add(t.switches);
    fields.push_back(args::field("profiles", &V::profiles));
    add(t.speech);
    add(t.card);
    add(t.court);
    return args::RecordSpec<SettingsView>("SettingsView", std::move(fields));
  }();
  return spec;
}

}  // namespace km::state::settings_fields
