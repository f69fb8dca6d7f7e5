// Defaults of the settings record and the lawyer's card reader and writer.
#include "state/settings.h"

#include "state/model_profile.h"

namespace km::state {

// Builds the starting settings record and converts the lawyer's card to and from JSON. Loading a
// file begins with these defaults, so a setting the file lacks keeps its value from here. Card
// reading and writing walk one table, so a new card field needs a row there to be stored.
AppSettings default_settings() {
  AppSettings s;
  s.ui_lang = "zh";
  s.chat_send_key = "enter";
  s.compute_routing_mode = "unified";
  s.provider = kDefaultProvider;
  s.model = kDefaultVlmModel;
  s.llm_model = kDefaultLlmModel;
  s.base_url = kDashScopeBaseUrl;
  s.dpi = 300;
  s.local_ocr = "auto";
  s.tile_grid = "2x3";
  s.tile_overlap = 0.06;
  s.thinking = "disabled";
  s.workers = 5;
  s.max_tokens = 8192;
  // Must follow the endpoint assignments above, since the list is built from them; `api_key` is
  // still empty here.
  auto built = builtin_model_profiles(s.provider, s.model, s.llm_model, s.base_url, s.api_key);
  s.active_profile_id = built.active_id;
  s.profiles = std::move(built.profiles);
  s.auto_route_by_security = true;
  s.telemetry_enabled = true;
  s.asr_provider = "auto";
  s.asr_model = kDefaultAsrModel;
  s.lawyer_profile.lawyer_title = kDefaultLawyerTitle;
  s.court_auto_mute = true;
  s.court_prevent_sleep = true;
  s.court_engine_mode = kDefaultCourtEngineMode;
  s.court_local_model_id = kDefaultCourtLocalModelId;
  return s;
}

namespace {

// The card's fields in declared order, for its reader and its writer.
struct CardField {
  const char* key;
  // A pointer to member, so one loop can reach each field of whichever card it is given.
  std::string LawyerProfile::*slot;
};
constexpr CardField kCardFields[] = {
    {"law_firm_cn", &LawyerProfile::law_firm_cn},
    {"law_firm_en", &LawyerProfile::law_firm_en},
    {"law_firm_address", &LawyerProfile::law_firm_address},
    {"law_firm_phone", &LawyerProfile::law_firm_phone},
    {"lawyer_name", &LawyerProfile::lawyer_name},
    {"lawyer_title", &LawyerProfile::lawyer_title},
    {"lawyer_license_no", &LawyerProfile::lawyer_license_no},
    {"lawyer_phone", &LawyerProfile::lawyer_phone},
};

}  // namespace

Result<LawyerProfile> read_lawyer_profile(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct LawyerProfile");
  LawyerProfile card;
  for (const auto& f : kCardFields) {
    // Only table keys are looked up, so unknown keys in the object are ignored.
    const Json* v = member(value, f.key);
    if (v == nullptr) continue;
    if (!v->is_string()) return failf("invalid type for field `{}`: expected a string", f.key);
    // `f.slot` binds before `.*`, so this reads as `card.*(f.slot)`; for "lawyer_name" it sets
    // `card.lawyer_name`.
    card.*f.slot = v->get<std::string>();
  }
  return card;
}

OrderedJson lawyer_profile_json(const LawyerProfile& c) {
  OrderedJson out = OrderedJson::object();
  // Empty fields are written too, and insertion order fixes the key order.
  for (const auto& f : kCardFields) out[f.key] = c.*f.slot;
  return out;
}

}  // namespace km::state
