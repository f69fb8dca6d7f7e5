// The courtroom and session record commands through the router, over a real
// state and case database: entering, the mute by hand and leaving (with the
// live session, the model server and the guard released in that order), the
// record folder preview, saving and discarding transcripts, and the minutes
// from the transcript to a .docx opened through a stand-in opener.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "platform/courtroom_controls.h"
#include "platform/desktop_open.h"
#include "platform/process.h"
#include "state/courtroom_guard.h"
#include "test_support/files.h"
#include "test_support/router_harness.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;
using namespace km;
using km::lib::test::RouterFixture;
using km::test::read_file;
using km::test::write_file;

// What happened, in order, across the fakes.
using Log = std::shared_ptr<std::vector<std::string>>;

// Its putting back notes whether the model server was still running then.
struct FakeControls final : platform::CourtroomControls {
  Log log;
  // Not an owner. The state belongs to the fixture's base class and so outlives the fixture's own
  // hold on these controls.
  state::AppState* st;
  // The pretended speaker state. It starts unmuted, which is why entering reports
  // prev_output_muted as false.
  bool output = false;
  FakeControls(Log l, state::AppState* s) : log(std::move(l)), st(s) {}
  // Port 0 stands for no model server. The state is read at the moment of the call, so a log entry
  // shows what had already been shut down by then.
  std::string server() const { return st->local_llm_process.lock()->port != 0 ? " (server up)" : " (server down)"; }
  std::optional<bool> query_output_mute() override { return output; }
  bool set_output_mute(bool m) override {
    // The + binds tighter than the ?:, so the server note is added to "unmute" alone. Muting is
    // logged as plain "mute".
    log->push_back(m ? "mute" : "unmute" + server());
    output = m;
    return true;
  }
  bool request_keep_awake() override {
    log->push_back("awake");
    return true;
  }
  void release_keep_awake() override { log->push_back("release" + server()); }
};

// Stands in for the worker of a running session. It notes when it is stopped and whether the model
// server was still there, which is how the tests see the shutdown order.
struct FakeWorker final : state::LiveWorker {
  Log log;
  std::shared_ptr<state::AppState> st;
  explicit FakeWorker(Log l, std::shared_ptr<state::AppState> s) : log(std::move(l)), st(std::move(s)) {}
  // Takes each frame and drops it, as the tests using this worker look at stopping and not at what
  // is sent.
  bool queue_frame(std::uint8_t, std::string, std::chrono::milliseconds) override { return true; }
  void stop() override {
    // Stopped while the model server still runs.
    log->push_back(st->local_llm_process.lock()->port != 0 ? "live stopped" : "live stopped after the server");
  }
};

struct CourtRecords : RouterFixture {
  // Declared before `controls`, which receives it. Members are initialised in the order they are
  // declared, so swapping the two would hand over an empty log.
  Log log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeControls> controls = std::make_shared<FakeControls>(log, state.get());

  // The database is real, but the fake controls go into the guard before any command runs.
  // Entering a courtroom in these tests therefore does not touch the sound or sleep settings of
  // the machine.
  CourtRecords() {
    copy_schema();
    EXPECT_TRUE(db::init_db(state::get_db_path(*state), vault));
    state->courtroom_guard.with([&](state::CourtroomEnvGuard& g) { g.controls = controls; });
  }
  ~CourtRecords() {
    // Empties the guard while the log, the fake controls and the state all still exist. Members
    // and base are destroyed after this body, and a guard let go later could call controls that
    // read a state already being torn down.
    state->courtroom_guard.with([](state::CourtroomEnvGuard& g) { g = state::CourtroomEnvGuard{}; });
  }
  // Returns the id of a new case. A given `source_dir` is created on disk and bound to the case;
  // without it the case has no project folder. An empty `number` is stored as absent, not as an
  // empty text.
  std::string new_case(const std::string& name, const std::optional<fs::path>& source_dir = std::nullopt,
                       const std::string& number = "") {
    auto c = db::create_case(state::get_db_path(*state),
                             {.name = name, .case_number = number.empty() ? OptText{} : OptText(number),
                              .security_level = "byok"});
    EXPECT_TRUE(c);
    if (source_dir) {
      fs::create_directories(*source_dir);
      auto conn = db::open_db(state::get_db_path(*state));
      EXPECT_TRUE(conn);
      // The folder is written straight into the row, so binding it does not depend on any command.
      EXPECT_TRUE(conn->execute("UPDATE cases SET source_dir = ?1 WHERE id = ?2", source_dir->string(), c->id));
    }
    return c->id;
  }
  // Marks a session as running without a real one. The recording decides the mode: with a path it
  // is a "meeting", without one it is "court".
  void running_session(const std::optional<std::string>& recording = std::nullopt) {
    auto s = state->court_live.lock();
    s->worker = std::make_unique<FakeWorker>(log, state);
    s->running = true;
    s->session_mode = recording ? "meeting" : "court";
    s->recording_wav_path = recording;
  }
  bool session_running() { return state->court_live.lock()->running; }
  // A port other than 0 is all it takes to count as running. No process is started.
  void running_model_server() { state->local_llm_process.lock()->port = 18123; }
  // For calls that must succeed: an error fails the test and shows its text. The answer is written
  // out and parsed again, so it is compared in the form a caller receives.
  Json answer_json(std::string_view name, const Json& args) {
    auto a = call_with(name, args);
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error().text);
    return a ? Json::parse(dump_compact(*a)) : Json();
  }
  using OptText = std::optional<std::string>;
};

// Puts the log on one line, so the order of events is part of the comparison: {"awake", "mute"}
// gives "awake, mute".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(CourtroomCommands, EnterToggleAndLeaveInTheirOrder) {
  CourtRecords f;
  // A null sessionMode is treated as a hearing, so the speaker is muted. The state found before
  // that is kept as prev_output_muted.
  EXPECT_EQ(f.answer_text("enter_courtroom_env", R"({"sessionMode":null})"),
            R"({"active":true,"muted_by_guard":true,"current_output_muted":true,"prev_output_muted":false,)"
            R"("sleep_prevented":true})");
  // With no `muted` argument the speaker goes from muted to audible. muted_by_guard stays true,
  // because it records what entering did and not what is heard now.
  EXPECT_EQ(f.answer_text("set_courtroom_speaker_muted", "{}"),
            R"({"active":true,"muted_by_guard":true,"current_output_muted":false,"prev_output_muted":false,)"
            R"("sleep_prevented":true})");
  // A wrong type is refused, and the status read next shows that the refused call changed nothing.
  EXPECT_EQ(f.answer_text("set_courtroom_speaker_muted", R"({"muted":"yes"})").find("error: "), 0u);
  EXPECT_EQ(f.answer_text("get_courtroom_env_status"),
            R"({"active":true,"muted_by_guard":true,"current_output_muted":false,"prev_output_muted":false,)"
            R"("sleep_prevented":true})");
  f.running_session();
  f.running_model_server();
  // Entering and the mute by hand have logged entries too. They are cleared so that the comparison
  // covers leaving alone.
  f.log->clear();
  EXPECT_EQ(f.answer_text("leave_courtroom_env"),
            R"({"active":false,"muted_by_guard":false,"current_output_muted":false,"prev_output_muted":null,)"
            R"("sleep_prevented":false})");
  // The live session while the server still runs, then the server, then the guard.
  EXPECT_EQ(join(*f.log), "live stopped, release (server down), unmute (server down)");
  EXPECT_FALSE(f.session_running());
  // The port is back at 0, the same sign the fakes read as no server.
  EXPECT_EQ(f.state->local_llm_process.lock()->port, 0);

  // A meeting keeps awake but never mutes; leaving twice changes nothing more.
  f.log->clear();
  // The mode is trimmed and its case ignored, so " MEETING " counts as a meeting.
  EXPECT_EQ(f.answer_text("enter_courtroom_env", R"({"sessionMode":" MEETING "})"),
            R"({"active":true,"muted_by_guard":false,"current_output_muted":false,"prev_output_muted":false,)"
            R"("sleep_prevented":true})");
  EXPECT_TRUE(f.call("leave_courtroom_env"));
  EXPECT_TRUE(f.call("leave_courtroom_env"));
  // There is one release for two leaves, and no "unmute", as the guard had not muted anything for
  // the meeting.
  EXPECT_EQ(join(*f.log), "awake, release (server down)");
}

// The preview tells where a record would go, without making the folder. The two subfolders exist
// beforehand, so hearing and meeting can each be led to its own.
TEST(CourtroomCommands, PreviewCreatesNothing) {
  CourtRecords f;
  const fs::path project = f.tmp.path() / "项目";
  const std::string id = f.new_case("张三诉李四", project);
  fs::create_directories(project / "09_庭审材料");
  fs::create_directories(project / "01_会谈");
  Json args = {{"caseId", id}};
  EXPECT_EQ(f.answer_json("preview_court_archive_target", args),
            Json({{"target_dir", (project / "09_庭审材料").string()},
                  {"target_kind", "hearing_dir"},
                  {"display_label", "庭审目录（09_庭审材料）"},
                  {"has_bound_project_dir", true}}));
  // The mode "Meeting" moves the target from the hearing folder to the meeting folder, again
  // whatever the case of the letters.
  args["sessionMode"] = "Meeting";
  EXPECT_EQ(f.answer_json("preview_court_archive_target", args)["target_dir"], (project / "01_会谈").string());
  // An unknown case is not an error here. The answer falls back to the vault and says that no
  // project folder is bound.
  const Json unknown = f.answer_json("preview_court_archive_target", {{"caseId", "case_none"}});
  EXPECT_EQ(unknown["target_kind"], "vault_fallback");
  EXPECT_EQ(unknown["has_bound_project_dir"], false);
  // The fallback path was worked out but not created, even though nothing exists there yet.
  EXPECT_FALSE(fs::exists(unknown["target_dir"].get<std::string>()));
}

// This project has no hearing folder, so the transcript lands in the project folder itself and
// target_kind says "project_dir".
TEST(CourtroomCommands, SaveAndDiscardATranscript) {
  CourtRecords f;
  const fs::path project = f.tmp.path() / "项目";
  const std::string id = f.new_case("张三诉李四", project);
  Json save = {{"caseId", id}, {"fileStem", "庭审记录_0301"}, {"markdownContent", "十个汉字的庭审记录正文"}};
  const Json first = f.answer_json("save_court_session_transcript", save);
  // bytes_written counts UTF-8 bytes, not characters: the text has 11 Chinese characters of 3
  // bytes each, which makes 33.
  EXPECT_EQ(first, Json({{"saved_path", (project / "庭审记录_0301.md").string()},
                         {"target_dir", project.string()},
                         {"target_kind", "project_dir"},
                         {"bytes_written", 33}}));
  // With existingPath the later save goes to the same file and replaces its whole content, so the
  // shorter second text leaves nothing of the first behind.
  save["existingPath"] = first["saved_path"];
  save["markdownContent"] = "第二版";
  EXPECT_EQ(f.answer_json("save_court_session_transcript", save)["saved_path"], first["saved_path"]);
  EXPECT_EQ(read_file(project / "庭审记录_0301.md"), "第二版");
  // markdownContent is required. Without it the call is refused.
  EXPECT_EQ(f.answer_text("save_court_session_transcript", R"({"caseId":"x","fileStem":"a"})").find("error: "), 0u);

  // Discarding: a refused transcript ends the command and keeps the recording.
  write_file(project / "会谈录音_0301.mp3", "mp3");
  // A note with the same .md ending in the same folder. It shows that the ending alone does not
  // make a file deletable.
  write_file(project / "notes.md", "律师笔记");
  f.running_session((project / "会谈录音_0301.mp3").string());
  const Json refused = {{"caseId", id},
                        {"savedPath", (project / "notes.md").string()},
                        {"recordingWavPath", (project / "会谈录音_0301.mp3").string()}};
  // The refusal covers the whole call: the recording named beside the note would be acceptable by
  // itself, as the next discard shows, but it is kept.
  EXPECT_EQ(f.answer_text("delete_court_session_transcript", dump_compact(refused)),
            "error: 安全拦截：仅允许清理当前开庭或会谈会话自动生成的记录草稿 (.md / .mp3 / .wav)");
  EXPECT_FALSE(f.session_running()) << "the recording's session is stopped first";
  EXPECT_TRUE(fs::exists(project / "会谈录音_0301.mp3"));
  EXPECT_TRUE(fs::exists(project / "notes.md"));
  const Json discard = {{"caseId", id},
                        {"savedPath", first["saved_path"]},
                        {"recordingWavPath", (project / "会谈录音_0301.mp3").string()}};
  // Both files are recognised this time and both go, and the answer is true.
  EXPECT_EQ(f.answer_text("delete_court_session_transcript", dump_compact(discard)), "true");
  EXPECT_FALSE(fs::exists(project / "庭审记录_0301.md"));
  EXPECT_FALSE(fs::exists(project / "会谈录音_0301.mp3"));
  // Discarding the same files again is no error. The answer false says that there was nothing left
  // to delete.
  EXPECT_EQ(f.answer_text("delete_court_session_transcript", dump_compact(discard)), "false");
  // A blank path with a meeting mode deletes nothing but still stops the session.
  f.running_session();
  EXPECT_EQ(f.answer_text("delete_court_session_transcript",
                          R"({"caseId":")" + id + R"(","savedPath":"  ","sessionMode":"meeting"})"),
            "false");
  EXPECT_FALSE(f.session_running());
}

// The minutes from a running meeting to a document python-docx reads,
// opened through a stand-in opener that notes its one argument.
TEST(CourtroomCommands, MeetingMinutesEndToEnd) {
  CourtRecords f;
  // Supplies the script that lays out the document. The failure test further down leaves this step
  // out to get its error.
  km::test::install_runtime_core(f.vault);
  f.state->python_path = km::test::runtime_python();
  const fs::path project = f.tmp.path() / "项目";
  const std::string id = f.new_case("张三诉李四", project, "(2025)京0105民初1号");
  fs::create_directories(project / "01_会谈");
  f.state->settings.with([](state::VersionedSettings& s) {
    s.value.lawyer_profile.lawyer_name = "王某";
    s.value.lawyer_profile.lawyer_title = "律师";
    s.value.lawyer_profile.law_firm_cn = "某某律师事务所";
  });
  const fs::path recording = project / "01_会谈" / "会谈录音_0301.mp3";
  // The file has to exist, because a recording that is not on disk is left out of the result.
  write_file(recording, "mp3");
  f.running_session(recording.string());
  f.running_model_server();

  const fs::path opened = f.tmp.path() / "opened.log";
  const fs::path opener = f.tmp.path() / "opener";
  write_file(opener, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + opened.string() + "'\nexit \"$KM_OPENER_EXIT\"\n");
  // The opener is started as a program, so the file needs the execute permission.
  fs::permissions(opener, fs::perms::owner_all);
  ::setenv(platform::kDesktopOpenProgramVar, opener.c_str(), 1);
  ::setenv("KM_OPENER_EXIT", "0", 1);

  // recordingWavPath is blank on purpose: the recording must then come from the running session. A
  // null existingMdPath means that a new Markdown file is made from mdFileStem.
  Json args = {{"caseId", id},
               {"mdFileStem", "会谈记录_0301_张三诉李四"},
               {"docxFileStem", "会谈笔录_0301_张三诉李四"},
               {"markdownContent", "# 会谈记录\n"},
               {"existingMdPath", nullptr},
               {"recordingWavPath", "  "},
               {"startedAt", "2025-03-01 10:48"},
               {"endedAt", "2025-03-01 11:00"},
               {"durationDisplay", "00:12:00"},
               {"utterances", Json::parse(R"([{"offset_sec":5,"speaker_label":"律师","text":"请讲"}])")}};
  // One call stops the session, saves the Markdown, builds the document and opens it. The checks
  // below take these effects one at a time.
  const Json result = f.answer_json("finalize_meeting_minutes_docx", args);
  const fs::path meeting = project / "01_会谈";
  EXPECT_EQ(result, Json({{"md_path", (meeting / "会谈记录_0301_张三诉李四.md").string()},
                          {"docx_path", (meeting / "会谈笔录_0301_张三诉李四.docx").string()},
                          {"wav_path", recording.string()},
                          {"target_dir", meeting.string()},
                          {"display_label", "会谈目录（01_会谈）"},
                          {"opened_in_word", true},
                          {"open_fallback_reason", nullptr}}));
  EXPECT_FALSE(f.session_running());
  EXPECT_EQ(f.state->local_llm_process.lock()->port, 0);
  // A single line with the count 1 shows that the opener ran once and got the path as one
  // argument.
  EXPECT_EQ(read_file(opened), "1|" + (meeting / "会谈笔录_0301_张三诉李四.docx").string() + "\n");

  // The document is read back with python-docx in a process of its own, so the test checks what a
  // reader finds in it and not how it was written.
  platform::Command read;
  read.program = f.state->python_path;
  // rows[1:4] leaves out the first table row and takes the next three. With two cells each they
  // give the six values joined by "|". The paragraphs starting with "[" are the spoken lines,
  // where offset_sec 5 appears as [00:05].
  read.args = {"-c",
               "import docx, sys\nd = docx.Document(sys.argv[1])\n"
               "print('|'.join(c.text for r in d.tables[0].rows[1:4] for c in r.cells))\n"
               "print([p.text for p in d.paragraphs if p.text.startswith('[')])",
               (meeting / "会谈笔录_0301_张三诉李四.docx").string()};
  auto out = platform::run(read);
  // Stops here if Python could not run or failed, and shows its error output, as the text compared
  // next would mean nothing.
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().text);
  EXPECT_EQ(out->stdout_text,
            "案件|张三诉李四|案号|(2025)京0105民初1号|会谈时间|2025-03-01 10:48 至 2025-03-01 11:00\n"
            "['[00:05] 律师：请讲']\n");

  // Again with the saved transcript: one Markdown file, a second numbered
  // document; the opener fails, so the folder is shown instead.
  ::setenv("KM_OPENER_EXIT", "1", 1);
  // Passing the saved path back keeps the Markdown at one file, while everything else in the
  // request stays the same.
  args["existingMdPath"] = result["md_path"];
  const Json second = f.answer_json("finalize_meeting_minutes_docx", args);
  EXPECT_EQ(second["md_path"], result["md_path"]);
  // The name of the first document is taken, so the new one gets "_2" and the first is not
  // overwritten.
  EXPECT_EQ(second["docx_path"], (meeting / "会谈笔录_0301_张三诉李四_2.docx").string());
  // The first call already stopped the session, yet its recording path is still known to the state
  // and is used again for the blank argument.
  EXPECT_EQ(second["wav_path"], recording.string()) << "the stopped session's recording";
  EXPECT_EQ(second["opened_in_word"], false);
  EXPECT_EQ(second["open_fallback_reason"], "系统未能启动默认 Word / WPS 程序");
  // The fallback is asked for once and gets the path of the new document, so the folder can be
  // shown with that file.
  EXPECT_EQ(f.files->calls, std::vector<std::string>{"reveal:" + second["docx_path"].get<std::string>()});

  // Not asked to open; an unknown case goes to the vault's meeting folder
  // with the placeholder name; a recording that is gone is left out.
  f.files->calls.clear();
  // The arguments are replaced as a whole, so no existing path is carried over. Empty times and
  // null utterances are accepted, and autoOpenWord turns opening off.
  args = {{"caseId", "case_none"},   {"mdFileStem", "会谈记录_x"},   {"docxFileStem", "会谈笔录_x"},
          {"markdownContent", ""},   {"recordingWavPath", (project / "gone.mp3").string()},
          {"startedAt", ""},         {"endedAt", ""},                {"durationDisplay", ""},
          {"utterances", nullptr},   {"autoOpenWord", false}};
  const Json none = f.answer_json("finalize_meeting_minutes_docx", args);
  // Without a bound project the files go to a vault folder named after the case id.
  EXPECT_EQ(none["target_dir"], (f.vault / "out/vault/meeting_records/case_none").string());
  EXPECT_EQ(none["wav_path"], nullptr);
  EXPECT_EQ(none["opened_in_word"], false);
  // No reason is given because opening was not tried. That keeps "not asked" apart from "failed",
  // where opened_in_word is false as well.
  EXPECT_EQ(none["open_fallback_reason"], nullptr);
  EXPECT_TRUE(f.files->calls.empty());
  EXPECT_TRUE(fs::is_regular_file(none["docx_path"].get<std::string>()));
  ::unsetenv(platform::kDesktopOpenProgramVar);
  ::unsetenv("KM_OPENER_EXIT");
}

// The script for the layout is not installed here, so building the document fails. The session has
// been stopped and the Markdown saved by then, which means a failed document does not cost the
// user the transcript.
TEST(CourtroomCommands, MinutesFailuresLeaveTheSessionStoppedAndTheTranscriptSaved) {
  CourtRecords f;
  const fs::path project = f.tmp.path() / "项目";
  const std::string id = f.new_case("张三诉李四", project);
  f.running_session();
  // recordingWavPath, existingMdPath and autoOpenWord are left out. The call still gets as far as
  // the layout step, so they are optional.
  const Json args = {{"caseId", id},      {"mdFileStem", "会谈记录_1"}, {"docxFileStem", "会谈笔录_1"},
                     {"markdownContent", "记录"}, {"startedAt", "a"},      {"endedAt", "b"},
                     {"durationDisplay", "c"},    {"utterances", Json::array()}};
  EXPECT_EQ(f.answer_with("finalize_meeting_minutes_docx", args),
            "error: 未找到本地 Word 笔录排版引擎: " + (f.vault / "core/legal_docx.py").string());
  EXPECT_FALSE(f.session_running());
  // The project has no meeting folder, so the Markdown is found directly in the project folder.
  EXPECT_EQ(read_file(project / "会谈记录_1.md"), "记录");
  EXPECT_FALSE(fs::exists(project / "会谈笔录_1.docx"));
  Json missing = args;
  // The key must be there even though null is accepted as its value in the test above. Removing it
  // makes the call fail.
  missing.erase("utterances");
  EXPECT_EQ(f.answer_with("finalize_meeting_minutes_docx", missing).find("error: "), 0u);
}

}  // namespace

namespace {

// The hotword update through the router: the normalised list is stored and
// handed at once to a running session's worker as one frame; without a
// session nothing is sent and the lists still answer.
TEST(CourtroomCommands, HotwordUpdateReachesARunningSession) {
  CourtRecords f;
  const std::string id = f.new_case("张三诉李四");
  // Set on the harness's fake session and not through running_session(), because this fake keeps
  // its frames for the test to read.
  f.live->session.running = true;
  const std::string update =
      R"({"caseId":")" + id + R"(","customHotwords":[" 张三 ","张三","","ABC","abc","李四公司"]})";
  // Six words go in and three come out. " 张三 " is trimmed and makes the second one a duplicate,
  // the empty word is dropped, and "abc" counts as the same as "ABC", whose spelling came first
  // and stays.
  EXPECT_EQ(f.answer_text("update_case_custom_hotwords", update),
            R"({"custom_hotwords":["张三","ABC","李四公司"],"auto_hotwords":[],"all_hotwords":["张三","ABC","李四公司"]})");
  // Exactly one frame for the whole update, not one for each word. ASSERT protects the indexed
  // reads below.
  ASSERT_EQ(f.live->session.frames.size(), 1u);
  EXPECT_EQ(f.live->session.frames[0].type, 6);
  // The worker gets the normalised custom list, not the words as they were sent, and without the
  // two other lists of the answer.
  EXPECT_EQ(f.live->session.frames[0].payload, R"({"custom_hotwords":["张三","ABC","李四公司"]})");

  f.live->session.running = false;
  // An empty list is a valid update that clears the stored words.
  EXPECT_EQ(f.answer_text("update_case_custom_hotwords", R"({"caseId":")" + id + R"(","customHotwords":[]})"),
            R"({"custom_hotwords":[],"auto_hotwords":[],"all_hotwords":[]})");
  // The count has not moved since the first update, because no session was running for the second.
  EXPECT_EQ(f.live->session.frames.size(), 1u);
  // A number among the words is refused before anything is stored.
  EXPECT_EQ(f.answer_text("update_case_custom_hotwords", R"({"caseId":")" + id + R"(","customHotwords":["a",1]})")
                .find("error: "),
            0u);
  // Reading the words back shows that "a" was not stored either, although it was valid: the list
  // is taken as a whole or refused as a whole.
  EXPECT_EQ(f.answer_text("get_case_hotwords", R"({"caseId":")" + id + R"("})"),
            R"({"custom_hotwords":[],"auto_hotwords":[],"all_hotwords":[]})");
}

}  // namespace
