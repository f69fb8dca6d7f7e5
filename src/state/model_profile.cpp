// Built-in profiles, the active-profile mirror, key masking and the view.
#include "state/model_profile.h"

#include <fmt/format.h>

#include "state/network_scope.h"
#include "state/settings.h"
#include "util/text.h"

namespace km::state {

namespace {

// Makes the list of built-in compute profiles, copies the active one into the legacy endpoint
// fields, and converts profiles to and from JSON. The legacy values become the primary profile,
// and sync_active_profile carries data the other way, from the chosen profile back to those
// fields. The stored form is read and written through one field table. An API key leaves here
// masked in the view and blank in the file object.
ModelProfile deepseek_profile() {
  return {kDeepSeekProfileId, "DeepSeek 官方（BYOK）", "byok", "deepseek", kDeepSeekBaseUrl, "",
          "deepseek-flash", "deepseek-flash", true};
}

ModelProfile ollama_profile() {
  // Filled by position: the first empty string is api_key, the second llm_model, and the final
  // false is requires_api_key.
  return {kOllamaProfileId, "本机 Ollama（离线免 Key）", "local", "ollama", "http://127.0.0.1:11434/v1",
          "", "qwen2.5vl:7b", "", false};
}

ModelProfile lmstudio_profile() {
  return {kLmStudioProfileId, "本机 LM Studio（离线免 Key）", "local", "lm_studio",
          "http://127.0.0.1:1234/v1", "", "qwen2.5-vl-7b-instruct", "", false};
}

}  // namespace

ModelProfile builtin_dashscope_profile() {
  return {kDashScopeProfileId, "阿里云百炼 Qwen3-VL-Plus（高精推荐 · BYOK）", "byok", "qwen_dashscope",
          kDashScopeBaseUrl, "", "qwen3-vl-plus", "qwen-plus", true};
}

ModelProfile builtin_hosted_profile() {
  // The suffix has to equal kHostedGatewayPath, since the profile test recognises the hosted
  // gateway by that ending.
  return {kHostedProfileId, "隼丘官方内置算力（点数计费 · 免配 Key）", "saas", "saas",
          std::string(default_service_api_base()) + "/v1/llm", "", "km-vision-pro", "ve-rarez-edu",
          false};
}

BuiltinProfiles builtin_model_profiles(std::string_view provider, std::string_view model,
                                       std::string_view llm_model, std::string_view base_url,
                                       std::string_view api_key) {
  const std::string_view scope = classify_network_scope(base_url);
  ModelProfile primary;
  primary.id = kPrimaryProfileId;
  // The order of tests decides the name: provider first, ignoring ASCII case, then host, then
  // scope. Provider "DeepSeek" with a DashScope address is therefore named as DeepSeek.
  if (text::iequals_ascii(provider, "qwen_dashscope")) {
    primary.name = "阿里云百炼 Qwen3-VL（推荐 BYOK）";
  } else if (text::iequals_ascii(provider, "deepseek")) {
    primary.name = "DeepSeek 官方（BYOK）";
  } else if (text::contains(base_url, kDashScopeHost)) {
    primary.name = "阿里云百炼 Qwen3-VL（推荐 BYOK）";
  } else if (scope == kScopeLoopback) {
    primary.name = fmt::format("本机模型（{}）", provider);
  } else {
    primary.name = fmt::format("默认方案（{}）", provider);
  }
  // Mode and key requirement depend on the address scope alone, not on the provider: only a public
  // address requires a key.
  primary.mode = scope == kScopePrivate ? "on_premise" : scope == kScopeLoopback ? "local" : "byok";
  primary.requires_api_key = scope == kScopePublic;
  primary.provider = provider;
  primary.base_url = base_url;
  primary.api_key = api_key;
  primary.vlm_model = model;
  primary.llm_model = llm_model;

  BuiltinProfiles out;
  out.active_id = kPrimaryProfileId;
  out.profiles.push_back(std::move(primary));
  if (!text::contains(base_url, kDashScopeHost)) out.profiles.push_back(builtin_dashscope_profile());
  if (!text::contains(base_url, kDeepSeekHost)) out.profiles.push_back(deepseek_profile());
  if (!text::contains(base_url, ":11434")) out.profiles.push_back(ollama_profile());
  if (!text::contains(base_url, ":1234")) out.profiles.push_back(lmstudio_profile());
  out.profiles.push_back(builtin_hosted_profile());
  return out;
}

void sync_active_profile(AppSettings& s) {
  if (s.profiles.empty()) return;
  // Starting at the front makes the first profile the fallback when no id matches.
  const ModelProfile* active = &s.profiles.front();
  for (const auto& p : s.profiles) {
    if (p.id == s.active_profile_id) {
      active = &p;
      break;
    }
  }
  // Writing the id back replaces one that matched nothing, so the stored id and the mirrored
  // fields name the same profile. The copy runs one way: values set only in the legacy fields are
  // overwritten here.
  s.active_profile_id = active->id;
  s.provider = active->provider;
  s.base_url = active->base_url;
  s.api_key = active->api_key;
  s.model = active->vlm_model;
  s.llm_model = active->llm_model;
}

std::string mask_api_key(std::string_view key) {
  const std::string_view k = text::trim(key);
  if (k.empty()) return "";
  // Four characters from each end would reveal all of a key this short. Length is counted in
  // characters, not bytes, and the eight bullets also contain kMaskMarker.
  if (text::scalar_count(k) <= 8) return "••••••••";
  // For example, "sk-abcdef123" has 12 characters and becomes "sk-a••••f123".
  return text::first_scalars(k, 4) + std::string(kMaskMarker) + text::last_scalars(k, 4);
}

ModelProfileView model_profile_view(const ModelProfile& p) {
  ModelProfileView v;
  v.id = p.id;
  v.name = p.name;
  v.mode = p.mode;
  v.provider = p.provider;
  v.base_url = p.base_url;
  // Trimmed as in mask_api_key, so a key of blanks gives false here and an empty mask.
  v.has_api_key = !text::trim(p.api_key).empty();
  v.api_key_masked = mask_api_key(p.api_key);
  v.vlm_model = p.vlm_model;
  v.llm_model = p.llm_model;
  v.requires_api_key = p.requires_api_key;
  v.network_scope = std::string(classify_network_scope(p.base_url));
  return v;
}

OrderedJson serialize_model_profile_view(const ModelProfileView& v) { return args::write_record(v); }

namespace {

// The profile's text fields, in the file and in the reader; `required` ones
// must be present for a stored profile to count.
struct TextField {
  const char* key;
  std::string ModelProfile::*slot;
  bool required;
};
// Shared by reader and writer, so a key name cannot differ between them. The order also decides
// which missing field is reported first.
constexpr TextField kTextFields[] = {
    {"id", &ModelProfile::id, true},
    {"name", &ModelProfile::name, true},
    {"mode", &ModelProfile::mode, true},
    {"provider", &ModelProfile::provider, true},
    {"base_url", &ModelProfile::base_url, true},
    {"api_key", &ModelProfile::api_key, false},
    {"vlm_model", &ModelProfile::vlm_model, true},
    {"llm_model", &ModelProfile::llm_model, false},
};
constexpr const char* kRequiresKeyField = "requires_api_key";

}  // namespace

// Stops at the first problem: an object holding only a string id fails with "missing field
// `name`". Keys outside the table and requires_api_key are ignored.
Result<ModelProfile> read_model_profile(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct ModelProfile");
  ModelProfile p;
  for (const auto& f : kTextFields) {
    const Json* v = member(value, f.key);
    if (v == nullptr) {
      if (f.required) return failf("missing field `{}`", f.key);
      // An absent optional field stays empty, but one present with a non-string value still fails
      // below.
      continue;
    }
    if (!v->is_string()) return failf("invalid type for field `{}`: expected a string", f.key);
    p.*f.slot = v->get<std::string>();
  }
  // When absent, the struct's default of true stands.
  if (const Json* v = member(value, kRequiresKeyField)) {
    if (!v->is_boolean()) return failf("invalid type for field `{}`: expected a boolean", kRequiresKeyField);
    p.requires_api_key = v->get<bool>();
  }
  return p;
}

Json model_profile_file_object(const ModelProfile& p) {
  Json out = Json::object();
  for (const auto& f : kTextFields) out[f.key] = p.*f.slot;
  // Must stay after the loop, which has just copied the real key into this entry.
  out["api_key"] = "";  // keys live in the credential store
  out[kRequiresKeyField] = p.requires_api_key;
  return out;
}

}  // namespace km::state

namespace km::args {

const RecordSpec<state::ModelProfileView>& RecordTraits<state::ModelProfileView>::spec() {
  using P = state::ModelProfileView;
  // The view type has no member for the raw key, so a row here can expose only the mask and the
  // flag.
  static const RecordSpec<P> s("ModelProfileView", {
      field("id", &P::id),
      field("name", &P::name),
      field("mode", &P::mode),
      field("provider", &P::provider),
      field("base_url", &P::base_url),
      field("has_api_key", &P::has_api_key),
      field("api_key_masked", &P::api_key_masked),
      field("vlm_model", &P::vlm_model),
      field("llm_model", &P::llm_model),
      field("requires_api_key", &P::requires_api_key),
      field("network_scope", &P::network_scope),
  });
  return s;
}

}  // namespace km::args
