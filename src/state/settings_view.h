// What the front end sees of the settings: `SettingsView`, every setting but
// the raw keys, plus the vault root, the case database path and the Python
// interpreter, and for each key only whether it is set and its masked form.
// Its own file because the settings and profile commands all answer with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "state/model_profile.h"
#include "state/settings.h"
#include "util/json.h"

namespace km::state {

class AppState;

// Built for one answer; owns copies of everything it shows. Filled and
// written by the settings tables (settings_fields.cpp), whose order is the
// JSON key order the front end reads; members are declared in that order.
struct SettingsView {
  std::string ui_lang;
  std::string chat_send_key;
  std::string compute_routing_mode;
  std::string llm_profile_id;
  std::string vault_root;
  std::string db_path;
  std::string python_path;
  std::string provider;
  std::string model;
  std::string llm_model;
  std::string base_url;
  bool has_api_key = false;
  std::string api_key_masked;
  std::uint32_t dpi = 0;
  std::string local_ocr;
  std::string tile_grid;
  double tile_overlap = 0;
  std::string thinking;
  std::uint32_t workers = 0;
  std::uint32_t max_tokens = 0;
  std::string active_profile_id;
  bool auto_route_by_security = false;
  bool cn_compliance_lock = false;
  bool telemetry_enabled = false;
  bool advanced_mode = false;
  bool onboarding_completed = false;
  std::vector<ModelProfileView> profiles;
  std::string asr_provider;
  std::string asr_base_url;
  std::string asr_model;
  bool has_asr_api_key = false;
  std::string asr_api_key_masked;
  LawyerProfile lawyer_profile;
  bool court_enabled_confirmed = false;
  bool court_auto_mute = false;
  bool court_prevent_sleep = false;
  std::string court_engine_mode;
  std::string court_local_model_id;
  std::string court_mic_device_id;
};

// Returns the view of `settings` with the three locations shown as text
// (bytes that are not UTF-8 become U+FFFD). Takes no lock; cannot fail.
SettingsView build_settings_view(const AppSettings& settings, const std::filesystem::path& vault_root,
                                 const std::filesystem::path& db_path,
                                 const std::filesystem::path& python_path);

// Returns the view of the state's settings as they are now (the settings
// lock, then the database path lock, each held only while copying). Cannot fail.
SettingsView get_settings(const AppState& state);

// Returns the view as one JSON object with its 39 keys in declared order.
OrderedJson serialize_settings_view(const SettingsView& view);

// Returns the card as the view's nested `lawyer_profile` object (eight keys).
OrderedJson serialize_lawyer_profile_view(const LawyerProfile& card);

}  // namespace km::state
