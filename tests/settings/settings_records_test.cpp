// How the settings and compute-profile records decode from the front end:
// optional keys and nulls, strict types (a fraction or a negative count, a
// string for a card), the lawyer's card in both forms, required profile
// fields in order, and the refusal texts word for word.
#include "lib/settings/settings_requests.h"

#include <gtest/gtest.h>

#include "test_support/decode.h"

namespace km::lib {
namespace {

using km::test::decoded;
using km::test::refusal;
using state::UpdateSettingsPayload;
using state::UpsertProfilePayload;
using sidecar::TestProfileRequest;

// Wraps the given JSON as the payload argument and returns the refusal text, so a case needs to
// spell out only the payload itself.
std::string patch_refusal(std::string_view payload) {
  return refusal<UpdateSettingsPayload>("update_settings", "payload",
                                        std::string(R"({"payload":)") + std::string(payload) + "}");
}

TEST(UpdateSettingsPayloadRecord, AbsentNullAndUnknownKeys) {
  // A null counts as an absent key, and the unknown key "future" is ignored instead of refused.
  const auto p = decoded<UpdateSettingsPayload>(
      "update_settings", "payload", R"({"payload":{"ui_lang":null,"dpi":null,"lawyer_profile":null,"future":1}})");
  EXPECT_FALSE(p.ui_lang || p.dpi || p.lawyer_profile || p.db_path || p.advanced_mode);
  // Decoding checks type and not sense: an empty string stays a present value, and 0 workers is
  // accepted. The integer 1 is fine for the f64 tile_overlap, though the reverse, a float for a
  // u32 field, is refused below.
  const auto q = decoded<UpdateSettingsPayload>(
      "update_settings", "payload",
      R"({"payload":{"ui_lang":" EN ","llm_profile_id":"","dpi":1000,"tile_overlap":1,"workers":0,"advanced_mode":true}})");
  EXPECT_EQ(q.ui_lang, " EN ");  // decoding never trims
  EXPECT_EQ(q.llm_profile_id, "");
  EXPECT_EQ(q.dpi, 1000u);
  EXPECT_EQ(q.tile_overlap, 1.0);
  EXPECT_EQ(q.workers, 0u);
  EXPECT_EQ(q.advanced_mode, true);
}

TEST(UpdateSettingsPayloadRecord, Refusals) {
  const std::string prefix = "invalid args `payload` for command `update_settings`: ";
  struct Case {
    const char* payload;
    std::string detail;
  };
  // "Invalid type" means the wrong kind of JSON value, "invalid value" an integer outside the
  // range: 4294967296 is 2^32, one more than a u32 holds. 300.0 is refused although it is whole,
  // because it is written as a float. A null card is allowed, but a null field inside the card is
  // not. An array is a possible form of the payload too, so [] is refused for its length and not
  // its type.
  const std::vector<Case> cases = {
      {R"({"dpi":300.0})", "invalid type: floating point `300.0`, expected u32"},
      {R"({"dpi":300.5})", "invalid type: floating point `300.5`, expected u32"},
      {R"({"dpi":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"workers":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_tokens":"8192"})", "invalid type: string \"8192\", expected u32"},
      {R"({"tile_overlap":"0.1"})", "invalid type: string \"0.1\", expected f64"},
      {R"({"ui_lang":5})", "invalid type: integer `5`, expected a string"},
      {R"({"advanced_mode":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"lawyer_profile":"张三"})", "invalid type: string \"张三\", expected struct LawyerProfile"},
      {R"({"lawyer_profile":{"lawyer_name":null}})", "invalid type: null, expected a string"},
      {R"({"lawyer_profile":["a","b","c","d","e","f","g","h","i"]})", "invalid length 9, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct UpdateSettingsPayload"},
      {"[]", "invalid length 0, expected struct UpdateSettingsPayload with 34 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_refusal(c.payload), prefix + c.detail) << c.payload;
  // Here the payload key itself is missing, so the detail names the command and key instead of a
  // JSON type.
  EXPECT_EQ(refusal<UpdateSettingsPayload>("update_settings", "payload", "{}"),
            prefix + "command update_settings missing required key payload");
}

TEST(UpdateSettingsPayloadRecord, LawyerCardForms) {
  // Both {} and [] give a card that is present with every field at its default, which differs from
  // null, where there is no card at all. The assertion guards the dereference that follows.
  const auto empty_obj = decoded<UpdateSettingsPayload>("update_settings", "payload", R"({"payload":{"lawyer_profile":{}}})");
  ASSERT_TRUE(empty_obj.lawyer_profile);
  EXPECT_EQ(*empty_obj.lawyer_profile, state::LawyerProfile{});
  const auto empty_arr = decoded<UpdateSettingsPayload>("update_settings", "payload", R"({"payload":{"lawyer_profile":[]}})");
  ASSERT_TRUE(empty_arr.lawyer_profile);
  EXPECT_EQ(*empty_arr.lawyer_profile, state::LawyerProfile{});
  // The array form fills fields by position, so the second element is law_firm_en, and places not
  // given stay empty. Unlike the payload itself, the card may be shorter than its field list.
  const auto short_arr =
      decoded<UpdateSettingsPayload>("update_settings", "payload", R"({"payload":{"lawyer_profile":["甲所","A Firm"]}})");
  EXPECT_EQ(short_arr.lawyer_profile->law_firm_en, "A Firm");
  EXPECT_EQ(short_arr.lawyer_profile->lawyer_phone, "");
  // Unknown keys inside the card are ignored, as they are in the payload.
  const auto named = decoded<UpdateSettingsPayload>(
      "update_settings", "payload", R"({"payload":{"lawyer_profile":{"lawyer_title":"合伙人","x":1}}})");
  EXPECT_EQ(named.lawyer_profile->lawyer_title, "合伙人");
}

TEST(UpsertProfilePayloadRecord, RequiredFieldsInOrder) {
  const std::string prefix = "invalid args `payload` for command `upsert_model_profile`: ";
  auto r = [](std::string_view payload) {
    return refusal<UpsertProfilePayload>("upsert_model_profile", "payload",
                                         std::string(R"({"payload":)") + std::string(payload) + "}");
  };
  // Four required fields are missing here, and the refusal names only the first in field order.
  // Each following case supplies more of them, so the next missing one is reported.
  EXPECT_EQ(r(R"({"vlm_model":"v"})"), prefix + "missing field `name`");
  EXPECT_EQ(r(R"({"name":"n","vlm_model":"v"})"), prefix + "missing field `mode`");
  EXPECT_EQ(r(R"({"name":"n","mode":"","provider":"","vlm_model":"v"})"), prefix + "missing field `base_url`");
  EXPECT_EQ(r(R"({"name":"n","mode":"","provider":"","base_url":""})"), prefix + "missing field `vlm_model`");
  EXPECT_EQ(r(R"({"name":"n","mode":"","provider":"","base_url":"","vlm_model":"v","activate":"yes"})"),
            prefix + "invalid type: string \"yes\", expected a boolean");
  // A required field does not take null as absent: the text complains of the type, not of a
  // missing field. The optional id and api_key below do accept null.
  EXPECT_EQ(r(R"({"name":null,"mode":"","provider":"","base_url":"","vlm_model":"v"})"),
            prefix + "invalid type: null, expected a string");
  // Optional fields stay unset whether null or left out, so later code can tell "not given" from a
  // given false or empty value.
  const auto p = decoded<UpsertProfilePayload>(
      "upsert_model_profile", "payload",
      R"({"payload":{"id":null,"name":"n","mode":"","provider":"p","base_url":"u","vlm_model":"v","api_key":null}})");
  EXPECT_FALSE(p.id || p.api_key || p.clear_api_key || p.llm_model || p.requires_api_key || p.activate);
  EXPECT_EQ(p.provider, "p");
}

TEST(TestProfileRequestRecord, FieldsAndForms) {
  const std::string prefix = "invalid args `req` for command `test_model_profile`: ";
  EXPECT_EQ(refusal<TestProfileRequest>("test_model_profile", "req", R"({"req":{"vlm_model":"v"}})"),
            prefix + "missing field `base_url`");
  EXPECT_EQ(refusal<TestProfileRequest>("test_model_profile", "req", R"({"req":{"base_url":"u"}})"),
            prefix + "missing field `vlm_model`");
  // The array form must cover all six fields; five are refused even though the missing last one,
  // test_vision, is optional by name. This is stricter than the lawyer's card.
  EXPECT_EQ(refusal<TestProfileRequest>("test_model_profile", "req", R"({"req":[null,"u",null,"v",null]})"),
            prefix + "invalid length 5, expected struct TestProfileRequest with 6 elements");
  // Same array with the sixth element added, which now decodes. The nulls in third and fifth place
  // are the optional api_key and llm_model, so a place has to be filled with null and cannot be
  // skipped.
  const auto t = decoded<TestProfileRequest>("test_model_profile", "req", R"({"req":["p","u",null,"v",null,false]})");
  EXPECT_EQ(t.profile_id, "p");
  EXPECT_EQ(t.base_url, "u");
  EXPECT_EQ(t.test_vision, false);
  EXPECT_FALSE(t.api_key || t.llm_model);
}

}  // namespace
}  // namespace km::lib
