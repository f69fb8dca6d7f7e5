// The case operations against a real database file: classification rules on
// create, update and stage change, the CaseSummary answered, deletion with
// its cascade, the MCP switches, custom hotwords and the party-rules check.
#include "db/cases/cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/case_fixture.h"
#include "db/core/records.h"

namespace km::db {
namespace {

using cases_test::CaseDb;

// Sets only the two fields that these tests always send. The rest stay unset, which create_case
// fills with defaults and update_case reads as "keep what is stored".
CaseFields named(std::string name, std::string level = "byok") {
  CaseFields f;
  f.name = std::move(name);
  f.security_level = std::move(level);
  return f;
}

// On failure the test is marked as failed and gets an empty summary, so later checks in the same
// test may fail as a consequence; the first message is the one to read.
CaseSummary must_create(const CaseDb& db, const CaseFields& f) {
  auto c = create_case(db.db_path, f);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  return c ? *c : CaseSummary{};
}

// Makes an absent value visible in a comparison, so that null and an empty string are not mistaken
// for each other.
std::string opt(const OptText& v) { return v ? *v : "<null>"; }

TEST(CaseStore, NewCaseHasDefaultsZeroCountsAndTheSummaryKeyOrder) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("  张三诉李四\u3000"));
  EXPECT_TRUE(c.id.starts_with("case_"));
  // The prefix "case_" takes 5 characters, which leaves 12 for the part that tells cases apart.
  EXPECT_EQ(c.id.size(), 17u);
  EXPECT_EQ(c.name, "张三诉李四");
  EXPECT_EQ(c.case_number, std::nullopt);
  EXPECT_EQ(c.practice_area, "general");
  EXPECT_EQ(c.trial_stage, "first_instance");
  EXPECT_EQ(c.trial_stage_source, "auto");
  EXPECT_EQ(c.client_side, "na");
  EXPECT_EQ(c.client_party_role, "");
  EXPECT_EQ(c.filing_profile, std::nullopt);
  EXPECT_EQ(c.group_name, "");
  EXPECT_EQ(c.security_level, "byok");
  EXPECT_TRUE(c.mcp_enabled);
  EXPECT_FALSE(c.mcp_redact);
  EXPECT_FALSE(c.redaction_clean_scanned);
  EXPECT_TRUE(c.created_at.has_value());
  for (auto n : {c.doc_count, c.page_count, c.block_count, c.pending_count, c.person_count, c.event_count,
                 c.anomaly_count, c.stamp_count, c.finance_count, c.redaction_total_count}) {
    EXPECT_EQ(n, 0);
  }
  // The sources of the practice area and the case number are not part of the summary, so they are
  // read from the row itself.
  EXPECT_EQ(db.scalar("SELECT practice_area_source FROM cases WHERE id = ?1", c.id), "auto");
  EXPECT_EQ(db.scalar("SELECT case_number_source FROM cases WHERE id = ?1", c.id), "auto");

  std::vector<std::string> keys;
  // The JSON is kept in a variable because items() only refers to it. Calling items() on the
  // temporary would leave the loop reading a destroyed object before C++23.
  const OrderedJson json = to_json(c);
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "id", "name", "case_number", "practice_area", "trial_stage", "trial_stage_source", "client_side",
      "client_party_role", "filing_profile", "source_dir", "filing_dir", "local_mirror_dir", "mirror_synced_at",
      "group_name", "security_level", "mcp_enabled", "mcp_redact", "redaction_enabled_count",
      "redaction_total_count", "redaction_clean_scanned", "created_at", "doc_count", "page_count", "block_count",
      "pending_count", "low_confidence_pending_count", "stamp_count", "finance_count", "person_count",
      "event_count", "anomaly_count"};
  // Comparing the vectors checks the order as well as the set of keys, so a new summary field has
  // to be added here at its exact place.
  EXPECT_EQ(keys, want);
}

TEST(CaseStore, CreateAppliesTheClassificationRules) {
  // The strings after the input are the expected values, in the order they are declared; "<null>"
  // is how opt() shows an absent filing profile. For example, the counterclaim row sends the side
  // plaintiff with the role counterclaim_plaintiff and expects the side defendant: a listed role
  // overrides the side that was sent, while the unlisted my_role leaves it alone.
  struct Case {
    const char* what;
    CaseFields in;
    std::string area, stage, source, side, role, filing;
    bool mcp;
  } cases[] = {
      {"local only closes MCP", {.name = "a", .security_level = "local_only"},
       "general", "first_instance", "auto", "na", "", "<null>", false},
      {"non-litigation drops stage, side and role",
       {.name = "a", .security_level = "byok", .practice_area = "non_litigation", .client_side = "plaintiff",
        .trial_stage = "retrial", .client_party_role = "appellee_pl"},
       "non_litigation", "non_litigation", "auto", "na", "", "<null>", true},
      {"listed role decides the side",
       {.name = "a", .security_level = "saas", .practice_area = " civil ", .client_side = "plaintiff",
        .client_party_role = "counterclaim_plaintiff"},
       "civil", "first_instance", "auto", "defendant", "counterclaim_plaintiff", "<null>", true},
      {"side without role becomes the role", {.name = "a", .security_level = "byok", .client_side = "respondent"},
       "general", "first_instance", "auto", "respondent", "respondent", "<null>", true},
      {"role na means none", {.name = "a", .security_level = "byok", .client_side = "na", .client_party_role = " na "},
       "general", "first_instance", "auto", "na", "", "<null>", true},
      {"unlisted role kept as sent",
       {.name = "a", .security_level = "byok", .client_side = "defendant", .client_party_role = " my_role "},
       "general", "first_instance", "auto", "defendant", "my_role", "<null>", true},
      {"arbitration derives its filing profile",
       {.name = "a", .security_level = "on_premise", .filing_profile = " ", .trial_stage = "arbitration",
        .trial_stage_source = " MANUAL "},
       "general", "arbitration", "manual", "na", "", "arbitration", true},
      {"admin review derives administrative", {.name = "a", .security_level = "byok", .trial_stage = "admin_review"},
       "general", "admin_review", "auto", "na", "", "administrative", true},
      {"a sent filing profile wins",
       {.name = "a", .security_level = "byok", .filing_profile = " civil_v2 ", .trial_stage = "arbitration"},
       "general", "arbitration", "auto", "na", "", "civil_v2", true},
      {"alias stage", {.name = "a", .security_level = "byok", .trial_stage = "collateral_review"},
       "general", "retrial", "auto", "na", "", "<null>", true},
  };
  // Each row gets its own database, so no row depends on what an earlier one stored.
  for (const auto& c : cases) {
    CaseDb db;
    const CaseSummary s = must_create(db, c.in);
    EXPECT_EQ(s.practice_area, c.area) << c.what;
    EXPECT_EQ(s.trial_stage, c.stage) << c.what;
    EXPECT_EQ(s.trial_stage_source, c.source) << c.what;
    EXPECT_EQ(s.client_side, c.side) << c.what;
    EXPECT_EQ(s.client_party_role, c.role) << c.what;
    // Only some stages derive a filing profile: arbitration and admin_review do here,
    // first_instance and retrial leave it null. A blank profile counts as not sent, so the row
    // sending " " with arbitration still gets the derived one.
    EXPECT_EQ(opt(s.filing_profile), c.filing) << c.what;
    EXPECT_EQ(s.mcp_enabled, c.mcp) << c.what;
    // The area's source follows from its value in these rows: general counts as automatic, a
    // specific area as chosen by hand. The padded " civil " is trimmed first and so ends up as
    // civil and manual.
    EXPECT_EQ(db.scalar("SELECT practice_area_source FROM cases WHERE id = ?1", s.id),
              s.practice_area == "general" ? "auto" : "manual")
        << c.what;
  }
}

// The first four rows also have a blank name, yet the other field is what gets reported, which
// shows that the name is checked last. The security level is compared as sent: " byok" is refused
// with its space kept in the message, whereas the practice area is trimmed on create. The values
// are case-sensitive, so Civil and NA are refused.
TEST(CaseStore, CreateRefusesInOrderAndWritesNothing) {
  struct Case {
    CaseFields in;
    std::string want;
  } cases[] = {
      {{.name = "  ", .security_level = " byok"}, "不支持的保密级别:  byok"},
      {{.name = "  ", .security_level = "byok", .practice_area = "Civil"},
       "不支持的业务类型: Civil（可选：general, civil, criminal, administrative, non_litigation）"},
      {{.name = " ", .security_level = "byok", .trial_stage = "fourth"}, "不支持的审级/程序阶段: fourth"},
      {{.name = " ", .security_level = "byok", .client_side = "NA"},
       "不支持的我方立场: NA（可选：na, plaintiff, defendant, claimant, respondent, defender, victim_rep）"},
      {{.name = "\u3000", .security_level = "byok"}, "案件名称不能为空"},
  };
  CaseDb db;
  for (const auto& c : cases) {
    auto r = create_case(db.db_path, c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.want);
  }
  // The rows share one database, so a single count at the end covers them all.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cases"), "0");
}

TEST(CaseStore, CaseNumberAndItsSource) {
  CaseDb db;
  CaseFields f = named("a");
  f.case_number = " (2024)京01民初1号 ";
  // A number sent on create is trimmed, and its source becomes manual because it came with the
  // request.
  const CaseSummary c = must_create(db, f);
  EXPECT_EQ(opt(c.case_number), "(2024)京01民初1号");
  EXPECT_EQ(db.scalar("SELECT case_number_source FROM cases WHERE id = ?1", c.id), "manual");

  // An automatic pass set the number: the same number keeps its source.
  db.exec("UPDATE cases SET case_number_source = 'auto'");
  // The fields still hold the number with spaces around it. It must be trimmed before it is
  // compared with the stored one, or this save would count as a change and turn the source to
  // manual.
  ASSERT_TRUE(update_case(db.db_path, c.id, f));
  EXPECT_EQ(db.scalar("SELECT case_number_source FROM cases WHERE id = ?1", c.id), "auto");
  // A changed number is the lawyer's.
  f.case_number = "(2024)京01民初2号";
  ASSERT_TRUE(update_case(db.db_path, c.id, f));
  EXPECT_EQ(db.scalar("SELECT case_number_source FROM cases WHERE id = ?1", c.id), "manual");
  // Blank clears it and hands it back to the automatic passes.
  f.case_number = " ";
  auto cleared = update_case(db.db_path, c.id, f);
  ASSERT_TRUE(cleared);
  // A blank number is stored as null, not as an empty string.
  EXPECT_EQ(cleared->case_number, std::nullopt);
  EXPECT_EQ(db.scalar("SELECT case_number_source FROM cases WHERE id = ?1", c.id), "auto");
}

TEST(CaseStore, UpdateKeepsWhatIsNotSent) {
  CaseDb db;
  CaseFields f = named("a");
  f.practice_area = "civil";
  f.trial_stage = "labor_arbitration";
  f.trial_stage_source = "manual";
  f.client_party_role = "labor_claimant";
  const CaseSummary c = must_create(db, f);
  // Only the role and the stage were sent. The side claimant comes from the role labor_claimant,
  // and the filing profile comes from the stage.
  ASSERT_EQ(c.client_side, "claimant");
  ASSERT_EQ(opt(c.filing_profile), "labor_arbitration");

  // Sends a name and a security level and nothing else, so the values checked below must come from
  // the stored row. Creating with the same input would give general, first_instance and na.
  auto u = update_case(db.db_path, c.id, named(" 新名称 "));
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->name, "新名称");
  EXPECT_EQ(u->practice_area, "civil");
  EXPECT_EQ(u->trial_stage, "labor_arbitration");
  EXPECT_EQ(u->trial_stage_source, "manual");
  EXPECT_EQ(u->client_side, "claimant");
  EXPECT_EQ(u->client_party_role, "labor_claimant");
  EXPECT_EQ(opt(u->filing_profile), "labor_arbitration");
  // Keeping the area must also keep its source; a save that did not send the area must not hand it
  // back to automatic.
  EXPECT_EQ(db.scalar("SELECT practice_area_source FROM cases WHERE id = ?1", c.id), "manual");

  // Non-litigation clears stage, side and role even when none is sent.
  CaseFields nl = named("a");
  nl.practice_area = "non_litigation";
  // The stored stage is labor_arbitration and the stored role labor_claimant, so this shows that
  // the area overrides stored values and not only sent ones.
  u = update_case(db.db_path, c.id, nl);
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->trial_stage, "non_litigation");
  EXPECT_EQ(u->client_side, "na");
  EXPECT_EQ(u->client_party_role, "");

  // An empty role is not replaced by the side on update.
  CaseFields side_only = named("a");
  // The area has to be sent here: the case is non-litigation after the previous step, and that
  // area would force the side back to na.
  side_only.practice_area = "civil";
  side_only.client_party_role = "";
  side_only.client_side = "plaintiff";
  u = update_case(db.db_path, c.id, side_only);
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->client_side, "plaintiff");
  // On create a side without a role is copied into the role, as the respondent row above shows. On
  // update an empty role means that the user cleared it.
  EXPECT_EQ(u->client_party_role, "");
}

TEST(CaseStore, UpdateSecurityLevelAndMcp) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("a"));
  ASSERT_TRUE(c.mcp_enabled);
  auto u = update_case(db.db_path, c.id, named("a", "local_only"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->security_level, "local_only");
  // The switch to local_only closes MCP in the same save, though the request says nothing about
  // MCP.
  EXPECT_FALSE(u->mcp_enabled);
  u = update_case(db.db_path, c.id, named("a", "byok"));
  ASSERT_TRUE(u);
  // Opening the case again takes a separate call to set_case_mcp_enabled, so a change of level
  // alone does not expose a case that was kept local.
  EXPECT_FALSE(u->mcp_enabled);  // switching away does not reopen it
}

TEST(CaseStore, UpdateRefusals) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("a"));
  // The order of the checks matters in the second row. The case is unknown, the name is blank and
  // the level is wrong, and the level is what gets reported, so it is checked before the case is
  // looked up.
  struct Case {
    std::string id;
    CaseFields in;
    std::string want;
  } cases[] = {
      {"case_nope", named("a"), "案件不存在: case_nope"},
      {"case_nope", named(" ", "x"), "不支持的保密级别: x"},
      {c.id, named(" "), "案件名称不能为空"},
      {c.id, {.name = "b", .security_level = "byok", .trial_stage = "x"}, "不支持的审级/程序阶段: x"},
      {c.id, {.name = "b", .security_level = "byok", .client_side = "x"},
       "不支持的我方立场: x（可选：na, plaintiff, defendant, claimant, respondent, defender, victim_rep）"},
  };
  for (const auto& k : cases) {
    auto r = update_case(db.db_path, k.id, k.in);
    ASSERT_FALSE(r.has_value()) << k.want;
    EXPECT_EQ(r.error().text, k.want);
  }
  // The last two rows send the valid name b together with a bad field. The name is still a, so a
  // refused update does not store the fields that were fine.
  EXPECT_EQ(db.scalar("SELECT name FROM cases"), "a");
}

// A side process holds the write lock and changes the practice area while
// the lawyer saves the case without touching it: the save must build on the
// side process's value, not on one read before it committed.
TEST(CaseStore, UpdateDoesNotLoseAConcurrentChange) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("a"));
  // Signals that the side process holds the lock and has made its change. Without it the save
  // could run first, and the test would pass without any overlap.
  std::promise<void> locked;
  std::thread writer([&] {
    auto conn = db.open();
    // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait until the first
    // write.
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(conn.execute("UPDATE cases SET practice_area = 'criminal', practice_area_source = 'auto'"));
    locked.set_value();
    // Keeps the lock long enough for update_case to run into it. The save has to wait it out, so
    // this pause must stay shorter than the time its connection is willing to wait for a lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(conn.exec("COMMIT"));
  });
  locked.get_future().wait();
  auto u = update_case(db.db_path, c.id, named("renamed"));
  // Joined before the assertion, because ASSERT_TRUE returns from the test on failure, and
  // destroying a thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->name, "renamed");
  // The save sent no area, so it keeps the stored one. Had it read the row before the commit, it
  // would have written general back over criminal.
  EXPECT_EQ(u->practice_area, "criminal");
}

TEST(CaseStore, TrialStageChange) {
  CaseDb db;
  CaseFields f = named("a");
  f.trial_stage = "labor_arbitration";
  f.client_party_role = "labor_claimant";
  f.trial_stage_source = "manual";
  const CaseSummary c = must_create(db, f);
  ASSERT_EQ(opt(c.filing_profile), "labor_arbitration");

  // Only the stage is sent. The stored source is manual, yet the result is auto: unlike
  // update_case, this operation does not keep a source that was left out.
  auto s = update_case_trial_stage(db.db_path, c.id, {.trial_stage = "second_instance"});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->trial_stage, "second_instance");
  EXPECT_EQ(s->trial_stage_source, "auto");
  EXPECT_EQ(opt(s->filing_profile), "civil");  // left the arbitration scheme

  s = update_case_trial_stage(db.db_path, c.id, {.trial_stage = "admin_review", .client_side = "claimant"});
  ASSERT_TRUE(s);
  EXPECT_EQ(opt(s->filing_profile), "administrative");
  EXPECT_EQ(s->client_side, "claimant");
  // A side without a role becomes the role here, as on create and unlike an update that sends an
  // empty role.
  EXPECT_EQ(s->client_party_role, "claimant");

  // With nothing sent the stage goes back to first_instance and the side and role are cleared.
  // Callers must therefore send the values they want to keep.
  s = update_case_trial_stage(db.db_path, c.id, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->trial_stage, "first_instance");
  EXPECT_EQ(s->trial_stage_source, "auto");
  EXPECT_EQ(s->client_side, "na");
  EXPECT_EQ(s->client_party_role, "");
  // Compare the first change above: labor_arbitration was replaced by civil when the stage left
  // arbitration, while administrative survives a move to first_instance.
  EXPECT_EQ(opt(s->filing_profile), "administrative");  // not an arbitration scheme: kept

  auto missing = update_case_trial_stage(db.db_path, "case_x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "案件不存在: case_x");
  auto bad = update_case_trial_stage(db.db_path, c.id, {.trial_stage = "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "不支持的审级/程序阶段: nope");
}

TEST(CaseStore, DeleteCascadesAndReportsAMissingCase) {
  CaseDb db;
  const CaseSummary keep = must_create(db, named("keep"));
  const CaseSummary gone = must_create(db, named("gone"));
  // Inserted directly, since only the link through case_id matters for the cascade.
  db.exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', '" + gone.id + "', 't')");
  ASSERT_EQ(db.scalar("SELECT COUNT(*) FROM documents"), "1");
  ASSERT_TRUE(delete_case(db.db_path, gone.id));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM documents"), "0");
  // The other case must survive, which shows that the delete is limited to the given id.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM cases"), "1");
  // A second delete is an error and not a silent success, so a caller can tell that nothing was
  // removed.
  auto again = delete_case(db.db_path, gone.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "案件不存在: " + gone.id);
}

TEST(CaseStore, ListIsNewestFirstThenById) {
  CaseDb db;
  const CaseSummary a = must_create(db, named("a"));
  const CaseSummary b = must_create(db, named("b"));
  // Created last but given the oldest date below. A list in order of insertion, or in its reverse,
  // would therefore put it in the wrong place.
  const CaseSummary old = must_create(db, named("old"));
  // The times are set by hand because cases created within one test may share a timestamp. Here a
  // and b get the same one on purpose, so that only the id can order them.
  db.exec("UPDATE cases SET created_at = '2026-01-01 10:00:00' WHERE id IN ('" + a.id + "', '" + b.id + "')");
  db.exec("UPDATE cases SET created_at = '2025-01-01 10:00:00' WHERE id = '" + old.id + "'");
  auto list = list_cases(db.db_path);
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 3u);
  // The ids are not known in advance, so the expected order of the tie is worked out here.
  // std::minmax returns references to a.id and b.id, which live until the end of the test.
  const auto& [first, second] = std::minmax(a.id, b.id);
  EXPECT_EQ((*list)[0].id, first);
  EXPECT_EQ((*list)[1].id, second);
  EXPECT_EQ((*list)[2].id, old.id);
}

TEST(CaseStore, McpSwitches) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("a"));
  const CaseSummary local = must_create(db, named("b", "local_only"));

  // The switches answer the state after the call, so setting the value that is already stored
  // succeeds and returns it.
  EXPECT_EQ(set_case_mcp_enabled(db.db_path, c.id, true), Result<bool>(true));  // already on
  EXPECT_EQ(set_case_mcp_enabled(db.db_path, c.id, false), Result<bool>(false));
  EXPECT_EQ(db.scalar("SELECT mcp_enabled FROM cases WHERE id = ?1", c.id), "0");
  EXPECT_EQ(set_case_mcp_redact(db.db_path, c.id, true), Result<bool>(true));
  EXPECT_EQ(db.scalar("SELECT mcp_redact FROM cases WHERE id = ?1", c.id), "1");

  // A case kept on this machine cannot be opened; closing it is fine.
  auto opened = set_case_mcp_enabled(db.db_path, local.id, true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, kLocalOnlyMcpRefusal);
  EXPECT_EQ(db.scalar("SELECT mcp_enabled FROM cases WHERE id = ?1", local.id), "0");
  EXPECT_EQ(set_case_mcp_enabled(db.db_path, local.id, false), Result<bool>(false));
  // Redaction may be switched on for a local case; only opening MCP is refused.
  EXPECT_EQ(set_case_mcp_redact(db.db_path, local.id, true), Result<bool>(true));

  // Both directions are tried, because closing is allowed even where opening is refused. An
  // unknown case must still be reported when closing, not answered with false.
  for (bool on : {true, false}) {
    auto e = set_case_mcp_enabled(db.db_path, "case_none", on);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "案件不存在: case_none");
    auto r = set_case_mcp_redact(db.db_path, "case_none", on);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "案件不存在: case_none");
  }
}

// The lookup answers an optional and not a Result. An unknown case and a path that is not the
// case's database both give nullopt, so callers cannot tell these apart and have to choose what an
// unknown level means for them.
TEST(CaseStore, SecurityLevelLookupNeverFails) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("a", "on_premise"));
  EXPECT_EQ(get_case_security_level(db.db_path, c.id), std::optional<std::string>("on_premise"));
  EXPECT_EQ(get_case_security_level(db.db_path, "case_none"), std::nullopt);
  EXPECT_EQ(get_case_security_level(db.dir.path() / "file" / "\0x", c.id), std::nullopt);
}

TEST(CaseStore, CustomHotwords) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("a"));
  const std::string forty_nine(49, 'x');
  // Seven words go in and three come out. The first is trimmed, which makes the second a
  // duplicate; abc repeats ABC when case is ignored, and the first spelling wins; the empty word
  // is dropped; the 49-character word is dropped whole and not cut, while the one with 48 stays.
  const std::vector<std::string> sent = {" 证据链\u3000", "证据链", "ABC", "abc", "", forty_nine, std::string(48, 'y')};
  auto saved = save_case_custom_hotwords(db.db_path, c.id, sent);
  ASSERT_TRUE(saved) << saved.error().text;
  const std::vector<std::string> want = {"证据链", "ABC", std::string(48, 'y')};
  EXPECT_EQ(*saved, want);
  // The cleaned list is what gets stored, as compact JSON with the Chinese characters unescaped.
  EXPECT_EQ(db.scalar("SELECT custom_hotwords_json FROM cases WHERE id = ?1", c.id),
            "[\"证据链\",\"ABC\",\"" + std::string(48, 'y') + "\"]");
  EXPECT_EQ(get_case_custom_hotwords(db.db_path, c.id), Result<std::vector<std::string>>(want));

  std::vector<std::string> many;
  for (int i = 0; i < 130; ++i) many.push_back("词" + std::to_string(i));
  saved = save_case_custom_hotwords(db.db_path, c.id, many);
  ASSERT_TRUE(saved);
  // 130 different words are sent and the first 120 are kept, 词0 to 词119. The last ten are dropped
  // without an error, so a caller has to look at the returned list to see what was saved.
  ASSERT_EQ(saved->size(), 120u);
  EXPECT_EQ(saved->back(), "词119");

  // Stored values are cleaned on the way out too; broken ones read as [].
  db.exec("UPDATE cases SET custom_hotwords_json = '[\" a \",\"A\",\"b\"]'");
  EXPECT_EQ(get_case_custom_hotwords(db.db_path, c.id), Result<std::vector<std::string>>({"a", "b"}));
  // One wrong element spoils the whole list: ["a",1] reads as empty and not as ["a"]. Valid JSON
  // that is not an array, such as an object or null, is treated the same way.
  for (const char* broken : {"not json", "{\"a\":1}", "[\"a\",1]", "null"}) {
    auto conn = db.open();
    ASSERT_TRUE(conn.execute("UPDATE cases SET custom_hotwords_json = ?1", std::string(broken)));
    EXPECT_EQ(get_case_custom_hotwords(db.db_path, c.id), Result<std::vector<std::string>>({})) << broken;
  }
  // A missing case reads as an empty list, the same answer as a case without hotwords.
  EXPECT_EQ(get_case_custom_hotwords(db.db_path, "case_none"), Result<std::vector<std::string>>({}));
  // An unknown case is not an error when saving either.
  EXPECT_TRUE(save_case_custom_hotwords(db.db_path, "case_none", sent));
}

TEST(CaseStore, PartyRulesStatus) {
  CaseDb db;
  const CaseSummary c = must_create(db, named("a"));
  EXPECT_FALSE(party_rules_status(db.db_path, c.id));  // version 0, no documents
  db.exec("UPDATE cases SET party_rules_version = 7");
  // The version is now 7, but there is still no document, so the answer stays false.
  EXPECT_FALSE(party_rules_status(db.db_path, c.id));
  db.exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', '" + c.id + "', 't')");
  // The same version gives true once the case has a document. Both conditions count, and the next
  // step takes the version to 13 to show the other one turning the answer back to false.
  EXPECT_TRUE(party_rules_status(db.db_path, c.id));
  db.exec("UPDATE cases SET party_rules_version = 13");
  EXPECT_FALSE(party_rules_status(db.db_path, c.id));
  EXPECT_FALSE(party_rules_status(db.db_path, "case_none"));
}

// A document stored but never read by the rules extraction (the import was
// killed after its ingest) is found; one the extraction marked, or one with
// facts from elsewhere, is not.
TEST(CaseStore, DocumentsAwaitingExtraction) {
  // Created by some of the rows and not for all of them, because the function also has to answer
  // when this table does not exist: the second row expects true in that state.
  const std::string marker_table =
      "CREATE TABLE rules_extracted_documents (doc_id TEXT PRIMARY KEY, case_id TEXT NOT NULL, "
      "rules_version INTEGER NOT NULL)";
  struct Case {
    const char* what;
    // Statements run in the order given. DOC is shorthand for inserting doc_1, and it comes first
    // because the later rows refer to that document.
    std::vector<std::string> setup;  // {case} stands for the case id
    bool awaiting;
  };
  const std::vector<Case> cases = {
      {"no document", {}, false},
      {"a document and no extraction ever", {"DOC"}, true},
      {"a document, the marker table without its row", {"DOC", marker_table}, true},
      {"a marked document", {"DOC", marker_table, "INSERT INTO rules_extracted_documents VALUES ('doc_1', '{case}', 3)"},
       false},
      {"a document with facts from elsewhere",
       {"DOC", marker_table,
        "INSERT INTO entities_events (id, case_id, doc_id, event_date_raw, event_title) "
        "VALUES ('ev_1', '{case}', 'doc_1', '2021年6月1日', '转账')"},
       false},
      {"one marked, one not",
       {"DOC", marker_table, "INSERT INTO rules_extracted_documents VALUES ('doc_1', '{case}', 3)",
        "INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_2', '{case}', 'u')"},
       true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    CaseDb db;
    const CaseSummary c = must_create(db, named("a"));
    // Taken by value because the statement is edited below, while the table of cases is const.
    for (std::string sql : t.setup) {
      if (sql == "DOC") sql = "INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', '{case}', 't')";
      // Replaces the 6 characters of {case} until none is left. Searching from the start again is
      // fine, because an id does not contain the placeholder and the loop therefore ends.
      for (auto at = sql.find("{case}"); at != std::string::npos; at = sql.find("{case}")) sql.replace(at, 6, c.id);
      db.exec(sql);
    }
    // One document without a marker is enough: in the last row doc_1 is marked, doc_2 is not, and
    // the answer is true.
    EXPECT_EQ(documents_awaiting_extraction(db.db_path, c.id), t.awaiting);
    // The answer must be limited to the given case. In several rows a document is waiting, but it
    // belongs to another case than this one.
    EXPECT_FALSE(documents_awaiting_extraction(db.db_path, "case_none"));
  }
}

}  // namespace
}  // namespace km::db
