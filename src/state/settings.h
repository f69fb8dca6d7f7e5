// The application settings in memory: `AppSettings`, its defaults, and the
// lawyer's card. One instance lives in AppState behind the settings lock; the
// rest of the back end reads snapshots (plain copies of this record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/model_profile.h"
#include "util/error.h"
#include "util/json.h"

namespace km::state {

// The lawyer's card, handed to chat, drafting and minutes side processes.
struct LawyerProfile {
  std::string law_firm_cn;
  std::string law_firm_en;
  std::string law_firm_address;
  std::string law_firm_phone;
  std::string lawyer_name;
  std::string lawyer_title;
  std::string lawyer_license_no;
  std::string lawyer_phone;
  bool operator==(const LawyerProfile&) const = default;
};

// Every user setting of the back end. The five endpoint fields (`provider`
// … `api_key`) always mirror the active compute profile, for the readers that
// predate profiles. A new setting also needs its row in settings_fields.cpp
// (file key, rule, view) and its member in SettingsView.
struct AppSettings {
  std::string ui_lang;
  std::string chat_send_key;
  std::string compute_routing_mode;
  std::string llm_profile_id;
  std::string provider;
  std::string model;
  std::string llm_model;
  std::string base_url;
  std::string api_key;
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
  std::vector<ModelProfile> profiles;
  std::string asr_provider;
  std::string asr_base_url;
  std::string asr_model;
  std::string asr_api_key;
  LawyerProfile lawyer_profile;
  bool court_enabled_confirmed = false;
  bool court_auto_mute = false;
  bool court_prevent_sleep = false;
  std::string court_engine_mode;
  std::string court_local_model_id;
  std::string court_mic_device_id;
  bool operator==(const AppSettings&) const = default;
};

// Default values the front end and the loader rely on.
inline constexpr const char* kDefaultProvider = "qwen_dashscope";
inline constexpr const char* kDefaultVlmModel = "qwen3-vl-plus";
inline constexpr const char* kDefaultLlmModel = "qwen-plus";
inline constexpr const char* kDefaultAsrModel = "FunAudioLLM/SenseVoiceSmall";
inline constexpr const char* kDefaultCourtEngineMode = "local_gemma4_e2b";
inline constexpr const char* kDefaultCourtLocalModelId = "gemma4:e2b";
inline constexpr const char* kDefaultLawyerTitle = "律师";

// Returns a new record with every default, the built-in profile list and
// `prof_primary` active. Cannot fail.
AppSettings default_settings();

// Returns the card read from a JSON object: every key optional (missing gives
// empty text, also for the title), a present key must be a string. Fails with
// a reader text naming "struct LawyerProfile" or the field.
[[nodiscard]] Result<LawyerProfile> read_lawyer_profile(const Json& value);

// Returns the card as a JSON object with its eight keys in declared order.
OrderedJson lawyer_profile_json(const LawyerProfile& card);

}  // namespace km::state
