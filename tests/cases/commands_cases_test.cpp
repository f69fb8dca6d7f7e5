// The case commands through the router, as the front end calls them: a new
// user's whole round (create, list, rename, group, delete), the argument
// refusals, the initialisation rules, the folder steps, the MCP toggles,
// custom hotwords reaching a live session, and client log reports.
#include "lib/cases/case_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "lib/cases/case_ports.h"
#include "lib/court/court_ports.h"
#include "lib/telemetry/telemetry_ports.h"
#include "lib/router/command_router.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/fake_live_session.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// Keeps what the commands report instead of sending it. Both lists grow in call order, so entry i
// of one and entry i of the other belong to the same report as long as each report also asks for a
// flush.
struct FakeTelemetry final : TelemetryService {
  struct Recorded {
    bool enabled;
    std::optional<std::string> level;
    TelemetryEvent event;
  };
  std::vector<Recorded> recorded;
  // Each pair holds the enabled flag first and the compliance lock second.
  std::vector<std::pair<bool, bool>> flushes;
  void record_telemetry_event(bool enabled, const std::optional<std::string>& level, TelemetryEvent e) override {
    recorded.push_back({enabled, level, std::move(e)});
  }
  void spawn_telemetry_flush(bool enabled, bool cn_lock) override { flushes.emplace_back(enabled, cn_lock); }
};

using test::FakeLiveSession;

// Builds an app with a router, and fakes in place of the telemetry and live-session neighbours.
// The fixture and the router configuration share the fakes through shared_ptr, so a test can
// change them or read them after the commands have run. The database file is not created here;
// that is left to the commands, and SomeCommandsInitialiseAFreshDatabaseFirst relies on it.
struct CommandFixture : km::test::AppHarness {
  // Must be the file the commands themselves use, since scalar() opens it directly to check what
  // they stored.
  fs::path db_path = vault / "out" / "vault" / "kestrelmound.db";
  std::shared_ptr<FakeTelemetry> telemetry = std::make_shared<FakeTelemetry>();
  std::shared_ptr<FakeLiveSession> live = std::make_shared<FakeLiveSession>();
  std::shared_ptr<CaseFolderRules> rules = std::make_shared<CaseFolderRules>();

  explicit CommandFixture(bool with_folder_rules = true) {
    copy_schema();
    plain_state();
    // Forbids a folder by its last component only and ignores the second argument, so a test can
    // trigger the refusal with a path under its own temporary folder.
    rules->is_forbidden = [](const fs::path& f, const fs::path&) { return f.filename() == "Desktop"; };
    RouterConfig config;
    config.neighbours.telemetry = telemetry;
    config.neighbours.live_session = live;
    // Left out on request, which makes the router use its built-in folder rules.
    if (with_folder_rules) config.neighbours.case_folders = rules;
    route(std::move(config));
  }

  // Gives the raw answer for tests that look at single fields; text() suits tests that compare the
  // whole answer or an error.
  CommandAnswer call(std::string_view name, const Json& args = Json::object()) { return call_with(name, args); }
  // The answer as compact JSON, or "error: {text}".
  std::string text(std::string_view name, const Json& args = Json::object()) { return answer_with(name, args); }
  // Reads one value through a connection of its own, so it sees only what a command has committed.
  // Problems come back as text in angle brackets, which makes the comparison fail with a readable
  // reason. NULL is shown as <null>.
  std::string scalar(std::string_view sql) {
    auto c = db::open_db(db_path);
    if (!c) return "<" + c.error().text + ">";
    auto st = c->prepare(sql);
    if (!st || !st->step().value_or(false)) return "<no row>";
    if (st->is_null(0)) return "<null>";
    if (auto t = st->text(0)) return *t;
    // A value that is not text is read as an integer, so counts and flags are compared as strings
    // such as "1"; -1 stands for a value that cannot be read as either.
    return std::to_string(st->int64(0).value_or(-1));
  }
  std::string new_case(const Json& extra = Json::object()) {
    Json args = {{"name", "张三诉李四"}, {"securityLevel", "byok"}};
    // Overrides the defaults key by key: {"securityLevel": "local_only"} replaces byok and keeps
    // the name.
    args.update(extra);
    auto a = call("create_case", args);
    EXPECT_TRUE(a) << (a ? "" : a.error().text);
    return a ? (*a)["id"].get<std::string>() : "";
  }
};

TEST(CaseCommands, ANewUsersRound) {
  CommandFixture f;
  EXPECT_EQ(f.text("list_cases"), "[]");

  // Optional arguments are sent as explicit nulls, which must be accepted like missing keys and
  // not refused as values of the wrong type.
  auto created = f.call("create_case", {{"name", " 张三诉李四 "},
                                        {"caseNumber", nullptr},
                                        {"securityLevel", "byok"},
                                        {"practiceArea", "general"},
                                        {"clientSide", "na"},
                                        {"filingProfile", nullptr},
                                        {"sourceDir", nullptr},
                                        {"groupName", nullptr},
                                        {"trialStage", nullptr},
                                        {"trialStageSource", nullptr},
                                        {"clientPartyRole", ""}});
  ASSERT_TRUE(created) << created.error().text;
  const std::string id = (*created)["id"];
  EXPECT_EQ((*created)["name"], "张三诉李四");

  auto listed = f.call("list_cases");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Refers into listed, which therefore must not be reassigned while c is in use.
  const OrderedJson& c = (*listed)[0];
  EXPECT_EQ(c["id"], id);
  for (const char* count : {"doc_count", "page_count", "block_count", "pending_count", "low_confidence_pending_count",
                            "stamp_count", "finance_count", "person_count", "event_count", "anomaly_count",
                            "redaction_enabled_count", "redaction_total_count"}) {
    EXPECT_EQ(c[count], 0) << count;
  }
  // The null that was sent comes back as null, while the group that was sent as null reads as an
  // empty string.
  EXPECT_EQ(c["case_number"], nullptr);
  EXPECT_EQ(c["group_name"], "");
  // The answer is ordered JSON, so the first key is the first one written, not the first by
  // alphabet.
  EXPECT_EQ(c.begin().key(), "id");

  auto renamed = f.call("update_case", {{"caseId", id}, {"name", "张三诉李四（二审）"}, {"securityLevel", "byok"}});
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ((*renamed)["name"], "张三诉李四（二审）");

  EXPECT_EQ(f.text("create_case_group", {{"name", "进行中"}}), R"(["进行中"])");
  auto grouped = f.call("set_case_group", {{"caseId", id}, {"groupName", "进行中"}});
  ASSERT_TRUE(grouped) << grouped.error().text;
  EXPECT_EQ((*grouped)["group_name"], "进行中");
  EXPECT_EQ(f.text("rename_case_group", {{"oldName", "进行中"}, {"newName", "已结案"}}), R"(["已结案"])");
  // The rename must reach the case row too, because a case stores the name of its group and not a
  // reference to it.
  EXPECT_EQ(f.scalar("SELECT group_name FROM cases"), "已结案");
  EXPECT_EQ(f.text("list_case_groups"), R"(["已结案"])");

  EXPECT_EQ(f.text("delete_case", {{"caseId", id}}), "null");
  EXPECT_EQ(f.text("list_cases"), "[]");
  EXPECT_EQ(f.text("delete_case_group", {{"name", "已结案"}}), "[]");
  // The message ends with the id that was sent, here the case that was deleted above.
  EXPECT_EQ(f.text("delete_case", {{"caseId", id}}), "error: 案件不存在: " + id);
}

TEST(CaseCommands, ArgumentRefusalsComeBeforeAnyWrite) {
  CommandFixture f;
  // One existing case gives the refused commands something to change, so the checks at the end can
  // notice a write.
  const std::string id = f.new_case();
  struct Case {
    const char* name;
    Json args;
    std::string want;
  } cases[] = {
      {"toggle_case_mcp", {{"caseId", id}, {"enabled", "true"}},
       "error: invalid args `enabled` for command `toggle_case_mcp`: invalid type: string \"true\", expected a boolean"},
      {"toggle_case_mcp_redact", {{"caseId", id}},
       "error: invalid args `enabled` for command `toggle_case_mcp_redact`: command toggle_case_mcp_redact missing "
       "required key enabled"},
      {"create_case", {{"name", "x"}, {"caseNumber", 12}, {"securityLevel", "byok"}},
       "error: invalid args `caseNumber` for command `create_case`: invalid type: integer `12`, expected a string"},
      {"update_case_custom_hotwords", {{"caseId", id}, {"customHotwords", {"a", 1}}},
       "error: invalid args `customHotwords` for command `update_case_custom_hotwords`: invalid type: integer `1`, "
       "expected a string"},
      {"delete_case", Json::object(),
       "error: invalid args `caseId` for command `delete_case`: command delete_case missing required key caseId"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.text(c.name, c.args), c.want) << c.name;
  // Still the one case from the set-up: create_case with a number as caseNumber added nothing.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM cases"), "1");
  // A missing enabled flag is an error; it is not read as true or false.
  EXPECT_EQ(f.scalar("SELECT mcp_redact FROM cases"), "0");
  // The list ["a", 1] is refused as a whole. Its valid first word is not stored either.
  EXPECT_EQ(f.scalar("SELECT custom_hotwords_json FROM cases"), "[]");
}

TEST(CaseCommands, SomeCommandsInitialiseAFreshDatabaseFirst) {
  for (const char* name : {"list_case_groups", "create_case_group"}) {
    // Each command needs a fresh fixture, because the first one to run creates the database and
    // would hide a missing initialisation in the next.
    CommandFixture f;
    ASSERT_FALSE(fs::exists(f.db_path));
    // Both commands get the same arguments; the name, which list_case_groups does not need, does
    // no harm there.
    EXPECT_TRUE(f.call(name, {{"name", "A"}})) << name;
    EXPECT_TRUE(fs::exists(f.db_path)) << name;
  }
  CommandFixture f;
  // The answer names the unknown case and not a missing table, which shows that this command sets
  // up the tables before it looks for the case.
  EXPECT_EQ(f.text("toggle_case_mcp_redact", {{"caseId", "case_x"}, {"enabled", true}}),
            "error: 案件不存在: case_x");
  // Without initialisation the table is missing, and the store says so.
  CommandFixture g;
  EXPECT_EQ(g.text("delete_case", {{"caseId", "case_x"}}), "error: 删除案件失败: no such table: cases");
}

TEST(CaseCommands, McpToggles) {
  CommandFixture f;
  const std::string id = f.new_case();
  const std::string local = f.new_case({{"securityLevel", "local_only"}});
  // The toggles answer the new state as plain JSON, not the case summary that the other case
  // commands return.
  EXPECT_EQ(f.text("toggle_case_mcp", {{"caseId", id}, {"enabled", false}}), "false");
  EXPECT_EQ(f.text("toggle_case_mcp", {{"caseId", id}, {"enabled", true}}), "true");
  EXPECT_EQ(f.text("toggle_case_mcp_redact", {{"caseId", id}, {"enabled", true}}), "true");
  EXPECT_EQ(f.text("toggle_case_mcp", {{"caseId", local}, {"enabled", true}}),
            std::string("error: ") + db::kLocalOnlyMcpRefusal);
  EXPECT_EQ(f.text("toggle_case_mcp", {{"caseId", "case_none"}, {"enabled", true}}), "error: 案件不存在: case_none");
}

TEST(CaseCommands, CreateAndUpdateFolderAndGroupSteps) {
  CommandFixture f;
  // A forbidden project folder refuses before anything is written.
  EXPECT_EQ(f.text("create_case", {{"name", "a"}, {"securityLevel", "byok"},
                                   {"sourceDir", (f.tmp.path() / "Desktop").string()}}),
            std::string("error: ") + db::kForbiddenProjectFolderText);
  // The folder check comes before the insert, so the refusal leaves no half-made case behind.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM cases"), "0");

  // A group name that is too long fails the step; the case stays, ungrouped.
  EXPECT_EQ(f.text("create_case", {{"name", "a"}, {"securityLevel", "byok"}, {"groupName", std::string(49, 'g')}}),
            "error: 分组名称请控制在 48 个字符以内");
  // Creating the case and assigning its group are separate steps, and the first is not undone when
  // the second fails. After this error a caller finds a new case in the list, and trying again
  // would add another.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM cases WHERE group_name = ''"), "1");

  // Blank folder and group are skipped on create.
  auto c = f.call("create_case", {{"name", "b"}, {"securityLevel", "byok"}, {"sourceDir", "  "}, {"groupName", " "}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ((*c)["source_dir"], nullptr);
  const std::string id = (*c)["id"];

  // Nothing in the test creates this folder, so update_case has to.
  const fs::path project = f.tmp.path() / "cases" / "b";
  auto u = f.call("update_case", {{"caseId", id}, {"name", "b2"}, {"securityLevel", "byok"},
                                  {"sourceDir", project.string()}, {"groupName", "G"}});
  ASSERT_TRUE(u) << u.error().text;
  // fs::canonical throws for a path that does not exist, so this also checks that the folder was
  // made. The stored path is the resolved one, which can differ from the one sent when the
  // temporary folder lies behind a symbolic link.
  EXPECT_EQ((*u)["source_dir"], fs::canonical(project).string());
  EXPECT_EQ((*u)["group_name"], "G");
  // Absent keys keep folder and group; a blank group and folder clear them.
  u = f.call("update_case", {{"caseId", id}, {"name", "b3"}, {"securityLevel", "byok"}});
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["group_name"], "G");
  EXPECT_EQ((*u)["source_dir"], fs::canonical(project).string());
  // Blank means different things in the two commands: create has nothing to clear and skips it,
  // while update removes the stored group and folder.
  u = f.call("update_case",
             {{"caseId", id}, {"name", "b3"}, {"securityLevel", "byok"}, {"groupName", ""}, {"sourceDir", ""}});
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["group_name"], "");
  EXPECT_EQ((*u)["source_dir"], nullptr);

  // An unknown case writes nothing, even with a group given.
  EXPECT_EQ(f.text("update_case", {{"caseId", "case_none"}, {"name", "x"}, {"securityLevel", "byok"},
                                   {"groupName", "H"}}),
            "error: 案件不存在: case_none");
  // The store's set_case_group writes the group row before it notices that the case is missing.
  // The command must therefore find out about the unknown case before it comes to the group step.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM case_groups WHERE name = 'H'"), "0");

  // The folder setters.
  auto filing = f.call("set_case_filing_dir", {{"caseId", id}, {"filingDir", " /elsewhere "}});
  ASSERT_TRUE(filing);
  // The filing folder is trimmed before it is stored.
  EXPECT_EQ((*filing)["filing_dir"], "/elsewhere");
  // The sourceDir key may be left out here; that means no folder and is not refused as a missing
  // argument.
  auto src = f.call("set_case_source_dir", {{"caseId", id}});
  ASSERT_TRUE(src) << src.error().text;
  EXPECT_EQ((*src)["source_dir"], nullptr);
}

TEST(CaseCommands, WithoutGivenRulesTheBuiltInFolderRulesApply) {
  CommandFixture f(/*with_folder_rules=*/false);
  const std::string id = f.new_case();
  // The vault folder itself is forbidden as a project folder, and the next call shows the same for
  // a folder inside it.
  EXPECT_EQ(f.text("set_case_source_dir", {{"caseId", id}, {"sourceDir", f.vault.string()}}),
            std::string("error: ") + db::kForbiddenProjectFolderText);
  EXPECT_EQ(f.text("create_case", {{"name", "a"}, {"securityLevel", "byok"}, {"sourceDir", (f.vault / "x").string()}}),
            std::string("error: ") + db::kForbiddenProjectFolderText);
  // Only the case from the set-up is there; the refused create_case added none.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM cases"), "1");
  const fs::path project = f.tmp.path() / "projects" / "a";
  auto c = f.call("create_case", {{"name", "a"}, {"securityLevel", "byok"}, {"sourceDir", project.string()}});
  ASSERT_TRUE(c) << c.error().text;
  // A folder outside the vault passes the same rules, is created and is stored in resolved form.
  EXPECT_EQ((*c)["source_dir"], fs::canonical(project).string());
}

// Every command that takes a case folder refuses a bad folder text before it
// writes anything: no case is created or renamed, no folder is made (below
// the working folder or, through "..", in the vault), nothing is stored.
TEST(CaseCommands, FolderTextsAreRefusedBeforeAnythingIsWritten) {
  CommandFixture f(/*with_folder_rules=*/false);
  const std::string id = f.new_case();
  const fs::path work = f.tmp.path() / "work";
  // The folder must exist before the process can change into it. It starts empty, so a relative
  // path that was wrongly accepted would leave a visible folder here.
  fs::create_directories(work);
  // Puts the working folder back even when an assertion leaves the test early; it belongs to the
  // whole process, so other tests would be affected. The old path is saved by the member
  // initialiser, which runs before the constructor body changes it. As cwd is declared after the
  // fixture, it is destroyed first, and the process has left the temporary folder before the
  // fixture goes.
  struct Cwd {
    fs::path before = fs::current_path();
    explicit Cwd(const fs::path& to) { fs::current_path(to); }
    ~Cwd() { fs::current_path(before); }
  } cwd(work);

  struct Case {
    std::string folder;
    std::string project_refusal;
    std::optional<std::string> filing_refusal;  // none: not a filing-folder case
  };
  // The first path reaches the vault only through "..", so it has to be normalised before it is
  // compared. "~" is not expanded and counts as relative. The last text needs its explicit length
  // of 3, since a plain literal would end at the zero byte and become just "a".
  const Case cases[] = {
      {(f.tmp.path() / "x" / ".." / "vault" / "made").string(), db::kForbiddenProjectFolderText, std::nullopt},
      {"relative/dir", "项目文件夹必须是绝对路径: relative/dir", "标准案卷目录必须是绝对路径: relative/dir"},
      {"~", "项目文件夹必须是绝对路径: ~", "标准案卷目录必须是绝对路径: ~"},
      {std::string("a\0b", 3), db::kPathInvalidCharsText, db::kPathInvalidCharsText},
  };
  // Each text goes to the three commands that take a project folder, and where a filing refusal is
  // given also to set_case_filing_dir.
  for (const Case& c : cases) {
    const std::string project = "error: " + c.project_refusal;
    EXPECT_EQ(f.text("create_case", {{"name", "新案"}, {"securityLevel", "byok"}, {"sourceDir", c.folder}}), project)
        << c.folder;
    EXPECT_EQ(f.text("update_case", {{"caseId", id}, {"name", "改名"}, {"securityLevel", "byok"},
                                     {"sourceDir", c.folder}}),
              project)
        << c.folder;
    EXPECT_EQ(f.text("set_case_source_dir", {{"caseId", id}, {"sourceDir", c.folder}}), project) << c.folder;
    if (c.filing_refusal) {
      EXPECT_EQ(f.text("set_case_filing_dir", {{"caseId", id}, {"filingDir", c.folder}}), "error: " + *c.filing_refusal)
          << c.folder;
    }
  }
  // Puts the whole state in one line: one case, its name unchanged and both folders unset. The
  // name 改名 here would mean that update_case saved the name before it checked the folder.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) || ':' || name || ':' || COALESCE(source_dir, 'none') || ':' || "
                     "COALESCE(filing_dir, 'none') FROM cases"),
            "1:张三诉李四:none:none");
  EXPECT_TRUE(fs::is_empty(work));
  // The folder x never existed. Creating the first path as written, without normalising it, could
  // have left x behind even if the vault stayed untouched.
  EXPECT_FALSE(fs::exists(f.tmp.path() / "x"));
  EXPECT_FALSE(fs::exists(f.vault / "made"));
}

TEST(CaseCommands, TrialStageCommand) {
  CommandFixture f;
  // Starts at arbitration so that the case already has an arbitration filing profile; that is what
  // the change to second_instance has to replace with civil.
  const std::string id = f.new_case({{"trialStage", "arbitration"}});
  auto s = f.call("update_case_trial_stage", {{"caseId", id}, {"trialStage", "second_instance"}});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ((*s)["trial_stage"], "second_instance");
  EXPECT_EQ((*s)["filing_profile"], "civil");
}

TEST(CaseCommands, CustomHotwordsReachARunningSession) {
  CommandFixture f;
  const std::string id = f.new_case();
  // The update looks at the session when the command runs, so setting the flag after the router
  // was built is enough.
  f.live->session.running = true;
  auto a = f.call("update_case_custom_hotwords", {{"caseId", id}, {"customHotwords", {" 甲公司 ", "甲公司", "Li", "LI", ""}}});
  ASSERT_TRUE(a) << a.error().text;
  // No script in the vault: the stored words are the answer.
  EXPECT_EQ(dump_compact(*a), R"({"custom_hotwords":["甲公司","Li"],"auto_hotwords":[],"all_hotwords":["甲公司","Li"]})");
  // Asserted before frames[0] is read below, since the index is invalid if nothing was sent.
  ASSERT_EQ(f.live->session.frames.size(), 1u);
  EXPECT_EQ(f.live->session.frames[0].type, 6);
  // The session gets the cleaned words that were stored, not the five that were sent: 甲公司 is
  // trimmed and its repeat dropped, and LI repeats Li when case is ignored.
  EXPECT_EQ(f.live->session.frames[0].payload, R"({"custom_hotwords":["甲公司","Li"]})");
  // Reading the words back gives the same answer as the update did, so the front end can use
  // either.
  EXPECT_EQ(f.text("get_case_hotwords", {{"caseId", id}}),
            R"({"custom_hotwords":["甲公司","Li"],"auto_hotwords":[],"all_hotwords":["甲公司","Li"]})");

  // Without a session the update still succeeds; an empty list clears.
  f.live->session.running = false;
  EXPECT_EQ(f.text("update_case_custom_hotwords", {{"caseId", id}, {"customHotwords", Json::array()}}),
            R"({"custom_hotwords":[],"auto_hotwords":[],"all_hotwords":[]})");
  // Still the one frame from before, so nothing is sent while no session is running.
  EXPECT_EQ(f.live->session.frames.size(), 1u);
  EXPECT_EQ(f.scalar("SELECT custom_hotwords_json FROM cases"), "[]");
}

TEST(CaseCommands, ClientLogReports) {
  CommandFixture f;
  const std::string local = f.new_case({{"securityLevel", "local_only"}});
  // Both settings are switched on so that the flags checked below are seen to come from the
  // settings.
  ASSERT_TRUE(state::change_settings(*f.state, [](state::AppSettings& s) -> Result<void> {
    s.telemetry_enabled = true;
    s.cn_compliance_lock = true;
    return {};
  }));
  // The level is the security level of the case named in the payload. Without a case_id, with a
  // blank one or with an unknown one there is no level, and the report is still recorded.
  struct Case {
    Json payload;
    std::optional<std::string> level;
  } cases[] = {
      {{{"severity", "error"}, {"category", "ui"}, {"event_name", "render_failed"}, {"message", "boom"}},
       std::nullopt},
      {{{"severity", "error"}, {"category", "ui"}, {"event_name", "e"}, {"message", "m"}, {"case_id", local},
        {"error_code", "E1"}, {"detail_json", {{"k", 1}}}},
       "local_only"},
      {{{"severity", "info"}, {"category", "ui"}, {"event_name", "e"}, {"message", "m"}, {"case_id", " \u3000"},
        {"detail_json", nullptr}},
       std::nullopt},
      {{{"severity", "info"}, {"category", "ui"}, {"event_name", "e"}, {"message", "m"}, {"case_id", "case_none"}},
       std::nullopt},
  };
  // The answer is null for each payload, so the front end is not told that a case was unknown.
  for (const auto& c : cases) EXPECT_EQ(f.text("report_client_log", {{"payload", c.payload}}), "null");
  // Both sizes are asserted because the loop below indexes the two lists with the same i.
  ASSERT_EQ(f.telemetry->recorded.size(), 4u);
  ASSERT_EQ(f.telemetry->flushes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = f.telemetry->recorded[i];
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.level, cases[i].level) << i;
    EXPECT_EQ(f.telemetry->flushes[i], std::make_pair(true, true));
    // Only the length is checked, because the time itself differs from run to run.
    EXPECT_EQ(r.event.client_ts.size(), 20u) << r.event.client_ts;
    // The payload has no such fields, so they must be left empty and not filled with invented
    // values.
    EXPECT_TRUE(r.event.compute_mode.empty() && r.event.provider.empty() && r.event.model.empty());
    EXPECT_FALSE(r.event.page_count.has_value());
  }
  EXPECT_EQ(f.telemetry->recorded[0].event.error_code, "");
  // A missing detail_json is recorded as an empty object, and so is the explicit null in the third
  // report; readers of an event do not have to handle null.
  EXPECT_EQ(f.telemetry->recorded[0].event.detail_json, Json::object());
  EXPECT_EQ(f.telemetry->recorded[1].event.error_code, "E1");
  EXPECT_EQ(f.telemetry->recorded[1].event.detail_json, (Json{{"k", 1}}));
  EXPECT_EQ(f.telemetry->recorded[2].event.detail_json, Json::object());
  EXPECT_EQ(f.telemetry->recorded[0].event.event_name, "render_failed");
  EXPECT_EQ(f.telemetry->recorded[0].event.message, "boom");

  // A report without its message is refused by the reader and not recorded.
  const std::string refused = f.text(
      "report_client_log", {{"payload", {{"severity", "e"}, {"category", "c"}, {"event_name", "n"}}}});
  EXPECT_TRUE(refused.starts_with("error: invalid args `payload` for command `report_client_log`: ")) << refused;
  EXPECT_NE(refused.find("missing field `message`"), std::string::npos) << refused;
  // The count is still 4 after the refused report, so arguments are checked before anything is
  // handed to telemetry.
  EXPECT_EQ(f.telemetry->recorded.size(), 4u);
}

}  // namespace
}  // namespace km::lib
