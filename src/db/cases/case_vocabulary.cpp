// The case vocabularies as constant tables, and their checks. Refusal texts
// are the ones the case dialogs show; their full-width brackets and colon
// (U+FF08, U+FF09, U+FF1A) are part of the text.
#include "db/cases/case_vocabulary.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/text.h"

namespace km::db {

namespace {

// Turns the text sent for a case's classification into one of a fixed set of stored strings, or
// into a refusal. Settle the practice area first: the trial-stage and party-role rules take it as
// an argument, and a non-litigation area overrides whatever else was sent. Optional fields share
// one path, where trimming comes first, then a default for a blank value, then an exact,
// case-sensitive table lookup. Results point at constants rather than at the input, so they stay
// valid after the caller's text is gone.
constexpr std::array<std::string_view, 4> kSecurityLevels = {"byok", "saas", "local_only", "on_premise"};

// The spellings must match kPracticeGeneral and kPracticeNonLitigation, since other rules compare
// against those constants instead of searching this list.
constexpr std::array<std::string_view, 5> kPracticeAreas = {"general", "civil", "criminal", "administrative",
                                                            "non_litigation"};

// Each side is also listed as a role in kRoleSides that implies itself, so a role filled in from
// the side, as fresh_role_and_side does, leads back to the same side.
constexpr std::array<std::string_view, 7> kClientSides = {"na",       "plaintiff",  "defendant", "claimant",
                                                          "respondent", "defender", "victim_rep"};

// Trial-stage input (trimmed) -> stored stage. "non_litigation" outside a
// non-litigation case is stored as the default first instance.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTrialStages = {{
    {"first_instance", "first_instance"},
    {"second_instance", "second_instance"},
    {"interlocutory_appeal", "second_instance"},
    {"third_instance", "third_instance"},
    {"death_penalty_review", "death_penalty_review"},
    {"retrial", "retrial"},
    {"retrial_review", "retrial"},
    {"collateral_review", "retrial"},
    {"preservation_enforcement", "preservation_enforcement"},
    {"labor_arbitration", "labor_arbitration"},
    {"arbitration", "arbitration"},
    {"admin_review", "admin_review"},
    {"non_litigation", "first_instance"},
}};

// Procedural role -> the client side it implies. Roles outside this table
// are stored as sent; they imply nothing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kRoleSides = {{
    {"na", "na"},
    {"plaintiff", "plaintiff"},
    {"defendant", "defendant"},
    {"claimant", "claimant"},
    {"respondent", "respondent"},
    {"defender", "defender"},
    {"victim_rep", "victim_rep"},
    {"third_party", "na"},
    {"orig_third_party", "na"},
    {"outsider_objector", "na"},
    {"counterclaim_plaintiff", "defendant"},
    {"admin_plaintiff", "plaintiff"},
    {"admin_defendant", "defendant"},
    {"appellant_pl", "plaintiff"},
    {"appellant_def", "defendant"},
    {"appellee_pl", "plaintiff"},
    {"appellee_def", "defendant"},
    {"final_appellant_pl", "plaintiff"},
    {"final_appellant_def", "defendant"},
    {"final_appellee_pl", "plaintiff"},
    {"final_appellee_def", "defendant"},
    {"retrial_applicant_pl", "plaintiff"},
    {"retrial_applicant_def", "defendant"},
    {"retrial_respondent_pl", "plaintiff"},
    {"retrial_respondent_def", "defendant"},
    {"enforcement_applicant", "plaintiff"},
    {"person_subject_to_enforcement", "defendant"},
    {"labor_claimant", "claimant"},
    {"labor_respondent", "respondent"},
    {"labor_counter_claimant", "respondent"},
    {"arb_counterclaimant", "respondent"},
    {"criminal_defendant", "defender"},
    {"crim_appellant_defender", "defender"},
    {"crim_appellee_defender", "defender"},
    {"death_review_or_final_defender", "defender"},
    {"crim_retrial_defender", "defender"},
    {"crim_victim_rep", "victim_rep"},
    {"crim_retrial_victim", "victim_rep"},
    {"victim_private_prosecutor", "victim_rep"},
    {"collateral_civil_plaintiff", "victim_rep"},
}};

// Returns the table's entry rather than `v`, which may point into a buffer that the caller soon
// frees.
template <std::size_t N>
std::optional<std::string_view> find_in(const std::array<std::string_view, N>& list, std::string_view v) {
  for (std::string_view entry : list) {
    if (entry == v) return entry;
  }
  return std::nullopt;
}

// Used for the list of choices in a refusal; client sides begin "na, plaintiff, defendant".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// The trimmed value, or none when it is absent or blank.
std::optional<std::string_view> trimmed_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // This view still points into the caller's text, so it serves for lookups and messages but must
  // not be returned as a stored value.
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// The three spans look straight into the constant arrays; nothing is copied and they stay valid
// for the whole run.
std::span<const std::string_view> security_levels() { return kSecurityLevels; }
std::span<const std::string_view> practice_areas() { return kPracticeAreas; }
std::span<const std::string_view> client_sides() { return kClientSides; }

Result<std::string_view> check_security_level(std::string_view value) {
  // There is no default here: an empty level is refused like an unknown one.
  if (auto hit = find_in(kSecurityLevels, value)) return *hit;
  return failf("不支持的保密级别: {}", value);
}

Result<std::string_view> normalize_practice_area(std::optional<std::string_view> value) {
  auto t = trimmed_value(value);
  // Blank input gets its default before the lookup, so it can never cause a refusal.
  if (!t) return kPracticeGeneral;
  if (auto hit = find_in(kPracticeAreas, *t)) return *hit;
  return failf("不支持的业务类型: {}（可选：{}）", *t, joined(kPracticeAreas));
}

Result<std::string_view> normalize_trial_stage(std::optional<std::string_view> value,
                                               std::string_view practice_area) {
  // Tested before the value is read, so an unknown stage is not refused in such a case. The
  // comparison is exact, so pass the area as normalize_practice_area returned it.
  if (practice_area == kPracticeNonLitigation) return kStageNonLitigation;
  auto t = trimmed_value(value);
  if (!t) return kStageFirstInstance;
  // For example, " interlocutory_appeal " is trimmed, matches its row and is stored as
  // "second_instance".
  for (const auto& [input, stored] : kTrialStages) {
    if (input == *t) return stored;
  }
  return failf("不支持的审级/程序阶段: {}", *t);
}

Result<std::string_view> normalize_client_side(std::optional<std::string_view> value) {
  auto t = trimmed_value(value);
  if (!t) return kClientSideNa;
  if (auto hit = find_in(kClientSides, *t)) return *hit;
  return failf("不支持的我方立场: {}（可选：{}）", *t, joined(kClientSides));
}

std::optional<std::string_view> implied_client_side(std::string_view role) {
  // A result of "na" differs from none: "third_party" implies "na" and settles the side, while an
  // unlisted role leaves the question to the caller.
  for (const auto& [listed, side] : kRoleSides) {
    if (listed == role) return side;
  }
  return std::nullopt;
}

Result<std::string_view> normalize_client_party_role(std::string_view role,
                                                     std::optional<std::string_view> client_side,
                                                     std::string_view practice_area) {
  if (practice_area == kPracticeNonLitigation) return kClientSideNa;
  std::string_view r = text::trim(role);
  if (!r.empty()) {
    // A listed role wins over the sent side: "counterclaim_plaintiff" sent with "plaintiff" gives
    // "defendant", and an invalid sent side goes unnoticed.
    if (auto side = implied_client_side(r)) return *side;
  }
  // Reached with no role or an unlisted one. An unlisted role is not refused itself, but an
  // unknown side sent with it is; with no side the result is "na".
  return normalize_client_side(client_side);
}

std::string_view normalize_value_source(std::optional<std::string_view> value) {
  if (!value) return kSourceAuto;
  // " Manual " gives "manual". Either branch returns a constant, so the lower-cased text is needed
  // only for the comparison.
  return text::ascii_lower(text::trim(*value)) == kSourceManual ? kSourceManual : kSourceAuto;
}

std::optional<std::string_view> filing_profile_for_stage(std::string_view trial_stage) {
  // Expects a stage as normalize_trial_stage returns it, because nothing is trimmed or mapped
  // here.
  if (trial_stage == "arbitration") return std::string_view("arbitration");
  if (trial_stage == "labor_arbitration") return std::string_view("labor_arbitration");
  if (trial_stage == "admin_review") return std::string_view("administrative");
  // None means that the stage has no say: create_case then stores no derived profile, and an
  // update can keep the one already stored.
  return std::nullopt;
}

}  // namespace km::db
