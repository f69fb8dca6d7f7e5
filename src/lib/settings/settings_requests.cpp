// The field tables of the settings and compute-profile records.
#include "lib/settings/settings_requests.h"

namespace km::args {

// Tells the argument decoder which key fills which member of four request records, one table per
// record. Command handlers name a record in their Args list, and its spec() then supplies the
// table for decoding. Each table is a function-local static, so it is built on the first call,
// once even if pool threads arrive together, and the returned reference stays valid afterwards.
// The lawyer's card here is also decoded as a nested record, through the lawyer_profile entry of
// the settings patch.
const RecordSpec<state::LawyerProfile>& RecordTraits<state::LawyerProfile>::spec() {
  using L = state::LawyerProfile;
  static const RecordSpec<L> s("LawyerProfile", {
      field("law_firm_cn", &L::law_firm_cn, std::string()),
      field("law_firm_en", &L::law_firm_en, std::string()),
      field("law_firm_address", &L::law_firm_address, std::string()),
      field("law_firm_phone", &L::law_firm_phone, std::string()),
      field("lawyer_name", &L::lawyer_name, std::string()),
      field("lawyer_title", &L::lawyer_title, std::string()),
      field("lawyer_license_no", &L::lawyer_license_no, std::string()),
      field("lawyer_phone", &L::lawyer_phone, std::string()),
  });
  return s;
}

const RecordSpec<state::UpdateSettingsPayload>& RecordTraits<state::UpdateSettingsPayload>::spec() {
  using P = state::UpdateSettingsPayload;
  // The order of the entries is part of the format, because the array form is read by position:
  // ui_lang is the first element, lawyer_profile the 28th and court_mic_device_id the 34th.
  // Inserting or moving an entry shifts every later position, even though the keyed form would
  // still decode.
  static const RecordSpec<P> s("UpdateSettingsPayload", {
      field("ui_lang", &P::ui_lang),
      field("chat_send_key", &P::chat_send_key),
      field("compute_routing_mode", &P::compute_routing_mode),
      field("active_profile_id", &P::active_profile_id),
      field("llm_profile_id", &P::llm_profile_id),
      field("db_path", &P::db_path),
      field("provider", &P::provider),
      field("model", &P::model),
      field("llm_model", &P::llm_model),
      field("base_url", &P::base_url),
      field("api_key", &P::api_key),
      field("dpi", &P::dpi),
      field("local_ocr", &P::local_ocr),
      field("tile_grid", &P::tile_grid),
      field("tile_overlap", &P::tile_overlap),
      field("thinking", &P::thinking),
      field("workers", &P::workers),
      field("max_tokens", &P::max_tokens),
      field("auto_route_by_security", &P::auto_route_by_security),
      field("cn_compliance_lock", &P::cn_compliance_lock),
      field("telemetry_enabled", &P::telemetry_enabled),
      field("advanced_mode", &P::advanced_mode),
      field("onboarding_completed", &P::onboarding_completed),
      field("asr_provider", &P::asr_provider),
      field("asr_base_url", &P::asr_base_url),
      field("asr_model", &P::asr_model),
      field("asr_api_key", &P::asr_api_key),
      field("lawyer_profile", &P::lawyer_profile),
      field("court_enabled_confirmed", &P::court_enabled_confirmed),
      field("court_auto_mute", &P::court_auto_mute),
      field("court_prevent_sleep", &P::court_prevent_sleep),
      field("court_engine_mode", &P::court_engine_mode),
      field("court_local_model_id", &P::court_local_model_id),
      field("court_mic_device_id", &P::court_mic_device_id),
  });
  return s;
}

const RecordSpec<state::UpsertProfilePayload>& RecordTraits<state::UpsertProfilePayload>::spec() {
  using U = state::UpsertProfilePayload;
  // The optional id comes first, so in an array the required name is the second element, not the
  // first. A new profile can leave id out of the keyed form.
  static const RecordSpec<U> s("UpsertProfilePayload", {
      field("id", &U::id),
      field("name", &U::name),
      field("mode", &U::mode),
      field("provider", &U::provider),
      field("base_url", &U::base_url),
      field("api_key", &U::api_key),
      field("clear_api_key", &U::clear_api_key),
      field("vlm_model", &U::vlm_model),
      field("llm_model", &U::llm_model),
      field("requires_api_key", &U::requires_api_key),
      field("activate", &U::activate),
  });
  return s;
}

const RecordSpec<sidecar::TestProfileRequest>& RecordTraits<sidecar::TestProfileRequest>::spec() {
  using T = sidecar::TestProfileRequest;
  // The two required entries are not adjacent: base_url is the second position and vlm_model the
  // fourth, with the optional api_key between them.
  static const RecordSpec<T> s("TestProfileRequest", {
      field("profile_id", &T::profile_id),
      field("base_url", &T::base_url),
      field("api_key", &T::api_key),
      field("vlm_model", &T::vlm_model),
      field("llm_model", &T::llm_model),
      field("test_vision", &T::test_vision),
  });
  return s;
}

}  // namespace km::args
