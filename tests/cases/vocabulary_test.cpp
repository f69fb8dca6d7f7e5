// The case vocabularies: every list entry, alias and default, and the exact
// refusal texts (full-width brackets and colon included).
#include "db/cases/case_vocabulary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace km::db {
namespace {

using Opt = std::optional<std::string_view>;
// Absent and empty are different inputs, so the tables pass both. The normalisers are expected to
// treat them alike.
constexpr Opt kAbsent = std::nullopt;

// Either the stored value or the refusal text, for one-line expectations.
template <typename R>
std::string outcome(const R& r) {
  // The prefix keeps a stored value and a refusal apart even if their words were equal: "civil"
  // becomes "ok:civil", and a refusal becomes "err:" followed by its text. The value is copied
  // into the string before it is compared.
  return r ? "ok:" + std::string(*r) : "err:" + r.error().text;
}

// Unlike the normalisers below, this check neither trims nor falls back to a default. An empty
// level is refused, and its text ends right after the colon and space. Upper case is refused too.
TEST(CaseVocabulary, SecurityLevelIsExactAndUntrimmed) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"byok", "ok:byok"},
      {"saas", "ok:saas"},
      {"local_only", "ok:local_only"},
      {"on_premise", "ok:on_premise"},
      {" byok", "err:不支持的保密级别:  byok"},  // the text's space and the value's
      {"BYOK", "err:不支持的保密级别: BYOK"},
      {"", "err:不支持的保密级别: "},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The streamed
  // input names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(check_security_level(c.in)), c.want) << c.in;
}

// Trimming covers the ideographic space U+3000 and the no-break space U+00A0 as well as the ASCII
// space. What is blank after trimming counts as absent and gives "general". Case still matters, so
// "Civil" is refused. The refusal quotes the trimmed value: " tax " is reported as "tax".
TEST(CaseVocabulary, PracticeArea) {
  // The refusal spells out the choices in list order, so adding, renaming or reordering an area
  // changes the refused rows too.
  const std::string list = "general, civil, criminal, administrative, non_litigation";
  struct Case {
    Opt in;
    // An owning string, because some rows are joined from `list` at run time. A view would point
    // into a temporary that is gone before the loop reads it.
    std::string want;
  } cases[] = {
      {kAbsent, "ok:general"},
      {"", "ok:general"},
      {"\u3000 ", "ok:general"},
      {"general", "ok:general"},
      {"civil", "ok:civil"},
      {" civil\u3000", "ok:civil"},
      {"\u00a0criminal", "ok:criminal"},
      {"administrative", "ok:administrative"},
      {"non_litigation", "ok:non_litigation"},
      {"Civil", "err:不支持的业务类型: Civil（可选：" + list + "）"},
      {" tax ", "err:不支持的业务类型: tax（可选：" + list + "）"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_practice_area(c.in)), c.want) << c.in.value_or("<absent>");
}

// The area is looked at as well as the stage. In a non_litigation area the result is
// non_litigation whatever was sent, even "whatever". The other way round, the stage non_litigation
// in a civil case falls back to first_instance. Aliases are stored under their main name:
// interlocutory_appeal becomes second_instance, and retrial_review and collateral_review become
// retrial.
TEST(CaseVocabulary, TrialStage) {
  struct Case {
    Opt in;
    std::string_view area;
    std::string want;
  } cases[] = {
      {kAbsent, "civil", "ok:first_instance"},
      {" ", "civil", "ok:first_instance"},
      {"first_instance", "civil", "ok:first_instance"},
      {"second_instance", "civil", "ok:second_instance"},
      {"interlocutory_appeal", "civil", "ok:second_instance"},
      {"third_instance", "civil", "ok:third_instance"},
      {"death_penalty_review", "criminal", "ok:death_penalty_review"},
      {"retrial", "civil", "ok:retrial"},
      {"retrial_review", "civil", "ok:retrial"},
      {"collateral_review", "civil", "ok:retrial"},
      {"preservation_enforcement", "civil", "ok:preservation_enforcement"},
      {"labor_arbitration", "civil", "ok:labor_arbitration"},
      {"\u3000arbitration ", "criminal", "ok:arbitration"},  // no restriction by area
      {"admin_review", "administrative", "ok:admin_review"},
      {"non_litigation", "civil", "ok:first_instance"},
      {"non_litigation", "non_litigation", "ok:non_litigation"},
      {"whatever", "non_litigation", "ok:non_litigation"},
      {kAbsent, "non_litigation", "ok:non_litigation"},
      {" whatever ", "civil", "err:不支持的审级/程序阶段: whatever"},
      {"Retrial", "general", "err:不支持的审级/程序阶段: Retrial"},
  };
  // The area is printed with the stage because the same input appears under two areas with
  // different results.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(normalize_trial_stage(c.in, c.area)), c.want) << c.in.value_or("<absent>") << " / " << c.area;
  }
}

// Same pattern as the practice area, with "na" as the default for absent or blank input. The
// refused rows show that case counts and that the quoted value is trimmed.
TEST(CaseVocabulary, ClientSide) {
  const std::string list = "na, plaintiff, defendant, claimant, respondent, defender, victim_rep";
  struct Case {
    Opt in;
    std::string want;
  } cases[] = {
      {kAbsent, "ok:na"},
      {"", "ok:na"},
      {" na ", "ok:na"},
      {"plaintiff", "ok:plaintiff"},
      {"defendant", "ok:defendant"},
      {"claimant", "ok:claimant"},
      {"respondent", "ok:respondent"},
      {"defender", "ok:defender"},
      {"\u3000victim_rep", "ok:victim_rep"},
      {"NA", "err:不支持的我方立场: NA（可选：" + list + "）"},
      {" judge ", "err:不支持的我方立场: judge（可选：" + list + "）"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_client_side(c.in)), c.want) << c.in.value_or("<absent>");
}

// The side follows the original position, not who took the latest step: appellant_pl and
// appellee_pl are both plaintiff. Counterclaim roles therefore turn round, so
// counterclaim_plaintiff gives defendant and labor_counter_claimant gives respondent.
TEST(CaseVocabulary, EveryListedRoleImpliesItsSide) {
  struct Case {
    std::string_view role;
    std::string_view side;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    // ASSERT ends the test at the first wrong role, since the normalised result below rests on the
    // same mapping.
    ASSERT_EQ(implied_client_side(c.role), std::optional(c.side)) << c.role;
    // The role decides even against a sent side outside the list.
    EXPECT_EQ(outcome(normalize_client_party_role(c.role, "bogus", "civil")), "ok:" + std::string(c.side)) << c.role;
  }
  // The lookup is exact in case. An unlisted role gives no side, which leaves the choice to the
  // side that was sent.
  EXPECT_EQ(implied_client_side("Plaintiff"), std::nullopt);
}

TEST(CaseVocabulary, ClientSideFromRole) {
  const std::string list = "na, plaintiff, defendant, claimant, respondent, defender, victim_rep";
  struct Case {
    std::string_view role;
    Opt side;
    std::string_view area;
    std::string want;
  } cases[] = {
      {"counterclaim_plaintiff", "plaintiff", "civil", "ok:defendant"},
      {" appellee_pl ", "???", "civil", "ok:plaintiff"},
      {"appellee_pl", "plaintiff", "non_litigation", "ok:na"},
      {"anything", "???", "non_litigation", "ok:na"},
      {"", "respondent", "civil", "ok:respondent"},
      {"", kAbsent, "civil", "ok:na"},
      {"my_own_role", "defendant", "general", "ok:defendant"},
      {"my_own_role", "???", "general", "err:不支持的我方立场: ???（可选：" + list + "）"},
      {"", " NA ", "general", "err:不支持的我方立场: NA（可选：" + list + "）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(normalize_client_party_role(c.role, c.side, c.area)), c.want) << c.role << " / " << c.area;
  }
}

// There is no refusal here. "manual" in any of the tested casings, trimmed, stays manual, and the
// rest becomes auto. The whole word must match, so "manually" is auto.
TEST(CaseVocabulary, ValueSource) {
  struct Case {
    Opt in;
    std::string_view want;
  } cases[] = {
      {kAbsent, "auto"}, {"", "auto"},       {"manual", "manual"}, {" MANUAL\u3000", "manual"},
      {"Manual", "manual"}, {"auto", "auto"}, {"hand", "auto"},     {"manually", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_value_source(c.in), c.want) << c.in.value_or("<absent>");
}

// The profile is not always named like the stage: admin_review files as "administrative". A stage
// without a profile of its own gives no value rather than a default, and so does an empty stage.
TEST(CaseVocabulary, FilingProfileFollowsStage) {
  EXPECT_EQ(filing_profile_for_stage("arbitration"), std::optional<std::string_view>("arbitration"));
  EXPECT_EQ(filing_profile_for_stage("labor_arbitration"), std::optional<std::string_view>("labor_arbitration"));
  EXPECT_EQ(filing_profile_for_stage("admin_review"), std::optional<std::string_view>("administrative"));
  for (std::string_view other : {"first_instance", "second_instance", "retrial", "non_litigation", ""}) {
    EXPECT_EQ(filing_profile_for_stage(other), std::nullopt) << other;
  }
}

// The first entries, "general" and "na", are also the defaults used above. The order between the
// ends is held by the refusal texts of those two vocabularies.
TEST(CaseVocabulary, ListsInDisplayOrder) {
  ASSERT_EQ(security_levels().size(), 4u);
  EXPECT_EQ(practice_areas().front(), "general");
  EXPECT_EQ(practice_areas().back(), "non_litigation");
  EXPECT_EQ(client_sides().front(), "na");
  EXPECT_EQ(client_sides().back(), "victim_rep");
}

}  // namespace
}  // namespace km::db
