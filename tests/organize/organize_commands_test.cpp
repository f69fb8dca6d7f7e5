// The organization commands through the router against a recording
// interpreter: the exact command line and standard-input bytes of every job,
// the mode and routing rules of the two proposals, every failure text, and
// the saved-plan read that answers "no plan" instead of failing.
#include "lib/organize/organize_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "state/app_state.h"
#include "state/compute_routing.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/job_fakes.h"
#include "test_support/recording_interpreter.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::write_file;

// Each test starts from a fresh fixture whose harness carries the commands from name and JSON
// arguments to a fake interpreter, which notes its run in `log`. Tests install the fake with
// `fake()`, send a command with `h.answer()`, and then compare the answer, the log, or both. Two
// cases are seeded, one per compute level. The ids "c1" and "nobody" used further down are not
// among them, so a command that runs for those ids has not insisted on a case row.
struct OrganizeJobs : ::testing::Test {
  km::test::AppHarness h;
  fs::path log;

  // The schema is copied before the case rows go in, and `log` gets its path before any test can
  // call `fake()`, which hands that path to the interpreter.
  void SetUp() override {
    h.build_state();
    h.copy_schema();
    log = h.tmp.path() / "calls.log";
    h.route();
    add_case("c_local", "local_only");
    add_case("c_byok", "byok");
  }

  // The interpreter prints `out` and `err` and exits with `code`, after
  // recording its run.
  void fake(const std::string& out, const std::string& err = "", int code = 0) {
    // An exit code of 0 with empty `err` is the plain success run; a test may call this again to
    // replace the output for the next command.
    km::test::fake_interpreter_output(h, log, out, err, code);
  }

  void add_case(const std::string& id, const std::string& level) { km::test::add_case_row(h, id, level); }

  // The record of one run: the leading arguments, then `rest`, the
  // environment and the standard-input line.
  std::string record(const std::string& rest, const std::string& stdin_line) const {
    // `rest` needs one "arg ..." line per argument, each ending in a newline, because the result
    // is compared with the log byte for byte.
    return km::test::core_cli_run_record(h, rest, stdin_line);
  }

  // The `vlm` and `options` members a routed run adds, as JSON text
  // fragments in byte order.
  std::string vlm_of_local() const {
    // The expected model comes from the routing function itself, with the same level as case
    // "c_local", so the rows don't depend on which provider or model the harness settings name.
    auto route = state::route_compute_profile(*h.state, "local_only", state::kPurposeLlm);
    EXPECT_TRUE(route) << route.error().text;
    // Four members of the route go to the child. They come out as api_key, base_url, model,
    // provider, which is the order the recorded line shows them in.
    Json vlm = {{"provider", route->provider}, {"model", route->model}, {"base_url", route->base_url},
                {"api_key", route->api_key}};
    return dump_compact(vlm);
  }
};

// Wraps a request as the value of the `req` key. get_saved_semantic_plan takes `caseId` at the top
// level instead, so its rows spell out their arguments without this helper.
std::string args_of(const std::string& req) { return R"({"req":)" + req + "}"; }

// Runs one command per row and checks both ends of it: what the child received and what the caller
// got back. A changed flag, a different argument order or a stray space fails the row.
TEST_F(OrganizeJobs, CommandLinesAndStandardInputBytes) {
  const std::string vlm = vlm_of_local();
  // `rest` is the argument part of the record, one line per argument, so an untrimmed id " c1 "
  // shows up as two spaces after "arg". `stdin_line` is "stdin pipe [...]" with the document
  // between the brackets, or "stdin null []" for a job that sends no document.
  struct Row {
    const char* command;
    std::string args;
    std::string rest;
    std::string stdin_line;
  };
  // The record shows document keys in byte order at every level, whatever order the job wrote them
  // in. For filing-export, `include_source` false becomes --md-only while true adds no flag, and
  // `minimal` adds a flag just when true. Absent `overrides` send {}, but a given value goes
  // through unchecked, so ["x"] arrives as ["x"]. Both apply jobs send a document without the
  // --config-stdin flag, so the flag can't be used to tell whether standard input is in use.
  const Row rows[] = {
      // Catalogues: doc_ids null when absent, [] kept.
      {"detect_dossier_catalogs", args_of(R"({"case_id":"c1"})"),
       "arg organize-catalogs\narg --case-id\narg c1\narg --config-stdin\n", R"(stdin pipe [{"doc_ids":null}])"},
      {"detect_dossier_catalogs", args_of(R"({"case_id":"c1","doc_ids":[],"extra":1})"),
       "arg organize-catalogs\narg --case-id\narg c1\narg --config-stdin\n", R"(stdin pipe [{"doc_ids":[]}])"},
      // Every mode but exactly "llm" is rules, without lookup: the unknown case reaches the child.
      {"propose_dossier_organization", args_of(R"({"case_id":"nobody","mode":"rules"})"),
       "arg organize-propose\narg --case-id\narg nobody\narg --mode\narg rules\narg --config-stdin\n",
       R"(stdin pipe [{"catalog_ids":null,"doc_ids":null,"explicit_party":"","split_granularity":"document","use_catalog":false}])"},
      {"propose_dossier_organization",
       args_of(R"({"case_id":" c1 ","mode":"LLM","thinking":"enabled","doc_ids":[],"use_catalog":true,)"
               R"("catalog_ids":["k1"],"split_granularity":"page","explicit_party":"原告"})"),
       "arg organize-propose\narg --case-id\narg  c1 \narg --mode\narg rules\narg --config-stdin\n",
       R"(stdin pipe [{"catalog_ids":["k1"],"doc_ids":[],"explicit_party":"原告","split_granularity":"page","use_catalog":true}])"},
      {"propose_dossier_organization", args_of(R"({"case_id":"c1","mode":"vlm"})"),
       "arg organize-propose\narg --case-id\narg c1\narg --mode\narg rules\narg --config-stdin\n",
       R"(stdin pipe [{"catalog_ids":null,"doc_ids":null,"explicit_party":"","split_granularity":"document","use_catalog":false}])"},
      {"propose_dossier_organization", args_of(R"({"case_id":"c_local","mode":"llm"})"),
       "arg organize-propose\narg --case-id\narg c_local\narg --mode\narg llm\narg --config-stdin\n",
       R"(stdin pipe [{"catalog_ids":null,"doc_ids":null,"explicit_party":"","options":{"thinking":"disabled"},"split_granularity":"document","use_catalog":false,"vlm":)" +
           vlm + "}]"},
      // Apply: no --config-stdin, all nine keys of a group, absent ones null; [] handed on.
      {"apply_dossier_organization",
       args_of(R"({"case_id":"c1","groups":[{"title":"起诉状","doc_type":"complaint","page_ids":["p2","p1"],"evidence_no":""}]})"),
       "arg organize-apply\narg --case-id\narg c1\n",
       R"(stdin pipe [{"groups":[{"bundle_parent":null,"confidence":null,"doc_type":"complaint","evidence_no":"","material_role":null,"page_ids":["p2","p1"],"party_reason":null,"submitting_party":null,"title":"起诉状"}]}])"},
      {"apply_dossier_organization", args_of(R"({"case_id":"c1","groups":[]})"),
       "arg organize-apply\narg --case-id\narg c1\n", R"(stdin pipe [{"groups":[]}])"},
      // Filing: options trimmed, blank ones left out, ids untrimmed.
      {"propose_case_filing", args_of(R"({"case_id":" c1 "})"), "arg filing-propose\narg --case-id\narg  c1 \n",
       "stdin null []"},
      {"propose_case_filing",
       args_of(R"({"case_id":"c1","profile":" civil ","lang":"  ","side":"plaintiff","minimal":true})"),
       "arg filing-propose\narg --case-id\narg c1\narg --profile\narg civil\narg --side\narg plaintiff\narg --minimal\n",
       "stdin null []"},
      {"export_case_folders", args_of(R"({"case_id":"c1","target_dir":" /卷宗 ","minimal":false,"include_source":true})"),
       "arg filing-export\narg --case-id\narg c1\narg --target-dir\narg  /卷宗 \narg --config-stdin\n", "stdin pipe [{}]"},
      {"export_case_folders",
       args_of(R"({"case_id":"c1","target_dir":"/d","lang":" en ","minimal":true,"include_source":false,)"
               R"("overrides":{"version_resolutions":{},"folder_overrides":{"d1":"05"}}})"),
       "arg filing-export\narg --case-id\narg c1\narg --target-dir\narg /d\narg --config-stdin\narg --lang\narg "
       "en\narg --minimal\narg --md-only\n",
       R"(stdin pipe [{"folder_overrides":{"d1":"05"},"version_resolutions":{}}])"},
      {"export_case_folders", args_of(R"({"case_id":"c1","target_dir":"/d","overrides":["x"]})"),
       "arg filing-export\narg --case-id\narg c1\narg --target-dir\narg /d\narg --config-stdin\n",
       R"(stdin pipe [["x"]])"},
      // Semantic: rules without lookup, defaults filled, thinking nowhere.
      {"propose_semantic_organization", args_of(R"({"case_id":"nobody","mode":"rules","thinking":"enabled"})"),
       "arg semantic-organize-propose\narg --case-id\narg nobody\narg --config-stdin\n",
       R"(stdin pipe [{"instruction":"","lang":"zh","minimal":false,"mode":"rules","profile":null,"side":null}])"},
      // Absent mode, a routed case: "auto" with the model.
      {"propose_semantic_organization", args_of(R"({"case_id":"c_local","instruction":" 按证据 ","profile":"civil"})"),
       "arg semantic-organize-propose\narg --case-id\narg c_local\narg --config-stdin\n",
       R"(stdin pipe [{"instruction":" 按证据 ","lang":"zh","minimal":false,"mode":"auto","options":{"thinking":"disabled"},"profile":"civil","side":null,"vlm":)" +
           vlm + "}]"},
      // Absent mode, no usable profile: the rules, no failure.
      {"propose_semantic_organization", args_of(R"({"case_id":"c_byok"})"),
       "arg semantic-organize-propose\narg --case-id\narg c_byok\narg --config-stdin\n",
       R"(stdin pipe [{"instruction":"","lang":"zh","minimal":false,"mode":"rules","profile":null,"side":null}])"},
      {"get_saved_semantic_plan", R"({"caseId":" c1 "})", "arg semantic-organize-saved\narg --case-id\narg  c1 \n",
       "stdin null []"},
      // Apply: item keys in byte order, null items handed on for the tool to refuse.
      {"apply_semantic_organization", args_of(R"({"case_id":"c1","items":[{"z":1,"doc_id":"d1"}]})"),
       "arg semantic-organize-apply\narg --case-id\narg c1\n",
       R"(stdin pipe [{"apply_renames":true,"items":[{"doc_id":"d1","z":1}],"lock_standard_folders":true,"use_custom_folders":false}])"},
      {"apply_semantic_organization",
       args_of(R"({"case_id":"c1","items":null,"apply_renames":false,"lock_standard_folders":false,"use_custom_folders":true})"),
       "arg semantic-organize-apply\narg --case-id\narg c1\n",
       R"(stdin pipe [{"apply_renames":false,"items":null,"lock_standard_folders":false,"use_custom_folders":true}])"},
      {"export_semantic_folders", args_of(R"({"case_id":"c1","target_dir":"/t","custom_folders":[],"items":[]})"),
       "arg semantic-organize-export\narg --case-id\narg c1\narg --target-dir\narg /t\narg --config-stdin\n",
       R"(stdin pipe [{"custom_folders":[],"include_source":true,"instruction":"","items":[],"plan_summary":""}])"},
  };
  // The fake is set up anew for each row, and the log is read straight after that row's answer,
  // before the next run can touch it.
  for (const auto& row : rows) {
    fake(R"({"ok":1})");
    EXPECT_EQ(h.answer(row.command, row.args), R"({"ok":1})") << row.args;
    EXPECT_EQ(read_file(log), record(row.rest, row.stdin_line)) << row.args;
  }
}

// Covers the requests that must end before a process is started: a missing case, no usable route,
// arguments that don't decode, and text that can't be passed as a process argument.
TEST_F(OrganizeJobs, RefusalsBeforeAnyChild) {
  // A working interpreter is installed although none should run: if a command did start it, the
  // run would leave a log file for the last check to find.
  fake("{}");
  // The refusal text is taken from the routing function, so the rows check that the commands hand
  // it on unchanged without fixing its wording here. The assertion has to stop the test, since
  // `byok.error()` is read while the rows are built.
  const auto byok = state::route_compute_profile(*h.state, "byok", state::kPurposeLlm);
  ASSERT_FALSE(byok) << "the default settings give a byok case no key";
  // Shared start of the decoding refusals for `req`. The saved-plan row writes its text in full
  // because its argument is called `caseId`.
  const std::string bad = "invalid args `req` for command ";
  // `answer` is the complete reply, including the "error: " prefix, so the comparison also catches
  // extra text at the end.
  struct Row {
    const char* command;
    std::string args;
    std::string answer;
  };
  // Case "c_byok" is refused here for mode "llm", while the command-line test shows the same case
  // falling back to the rules when the mode is absent. An unknown case gets no such fallback:
  // "auto" and an absent mode both refuse "nobody". A missing `req` is reported as a missing key,
  // a gap inside it as a missing field. The NUL rows use the same text prefix as a failed start of
  // that command.
  const Row rows[] = {
      {"propose_dossier_organization", args_of(R"({"case_id":"nobody","mode":"llm"})"), "error: 案件不存在: nobody"},
      {"propose_dossier_organization", args_of(R"({"case_id":"c_byok","mode":"llm"})"), "error: " + byok.error().text},
      {"propose_semantic_organization", args_of(R"({"case_id":"c_byok","mode":"llm"})"), "error: " + byok.error().text},
      {"propose_semantic_organization", args_of(R"({"case_id":"nobody","mode":"auto"})"), "error: 案件不存在: nobody"},
      {"propose_semantic_organization", args_of(R"({"case_id":"nobody"})"), "error: 案件不存在: nobody"},
      {"detect_dossier_catalogs", "{}",
       "error: " + bad + "`detect_dossier_catalogs`: command detect_dossier_catalogs missing required key req"},
      {"propose_dossier_organization", args_of(R"({"case_id":"c1"})"),
       "error: " + bad + "`propose_dossier_organization`: missing field `mode`"},
      {"apply_dossier_organization", args_of(R"({"case_id":"c1","groups":[{"title":"t","doc_type":"x"}]})"),
       "error: " + bad + "`apply_dossier_organization`: missing field `page_ids`"},
      {"export_case_folders", args_of(R"({"case_id":"c1"})"),
       "error: " + bad + "`export_case_folders`: missing field `target_dir`"},
      {"apply_semantic_organization", args_of(R"({"case_id":"c1"})"),
       "error: " + bad + "`apply_semantic_organization`: missing field `items`"},
      {"export_semantic_folders", args_of(R"({"case_id":"c1","custom_folders":[],"items":[]})"),
       "error: " + bad + "`export_semantic_folders`: missing field `target_dir`"},
      {"get_saved_semantic_plan", "{}",
       "error: invalid args `caseId` for command `get_saved_semantic_plan`: command get_saved_semantic_plan missing "
       "required key caseId"},
      // U+0000 would cut the argument: the job would run on case "c1".
      {"propose_case_filing", args_of(R"({"case_id":"c1\u0000x"})"), "error: 启动案卷归位预案脚本失败: 参数含有 NUL 字符"},
      {"export_case_folders", args_of(R"({"case_id":"c1","target_dir":"/d\u0000/x"})"),
       "error: 启动标准案卷导出失败: 参数含有 NUL 字符"},
      {"get_saved_semantic_plan", R"({"caseId":"c1\u0000x"})", "error: 读取语义整理预案失败: 参数含有 NUL 字符"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.answer(row.command, row.args), row.answer) << row.args;
  }
  // One check after the loop covers all the rows, because a log left by any of them would still be
  // there.
  EXPECT_FALSE(fs::exists(log));
}

// Takes eight commands through four outcomes: a printed value, a non-zero exit, output that
// doesn't parse, and an interpreter that can't be started. The saved-plan read joins in for the
// last one alone, because its other failures are answered differently.
TEST_F(OrganizeJobs, AnswersPassThroughAndFailureTexts) {
  // These are small requests that still reach the child. Case "c1" has no row, so the two
  // proposals ask for mode "rules", which skips the case check and the routing.
  const std::string catalogs = args_of(R"({"case_id":"c1"})");
  const std::string propose = args_of(R"({"case_id":"c1","mode":"rules"})");
  const std::string apply = args_of(R"({"case_id":"c1","groups":[]})");
  const std::string filing = args_of(R"({"case_id":"c1"})");
  const std::string exported = args_of(R"({"case_id":"c1","target_dir":"/d"})");
  const std::string semantic = args_of(R"({"case_id":"c1","mode":"rules"})");
  const std::string sem_apply = args_of(R"({"case_id":"c1","items":[]})");
  const std::string sem_export = args_of(R"({"case_id":"c1","target_dir":"/t","custom_folders":[],"items":[]})");
  // The order matters: the failure loops below use the same index for this table and for `texts`,
  // so a command added here needs its texts at the same position.
  const std::pair<const char*, std::string> commands[] = {
      {"detect_dossier_catalogs", catalogs},  {"propose_dossier_organization", propose},
      {"apply_dossier_organization", apply},  {"propose_case_filing", filing},
      {"export_case_folders", exported},      {"propose_semantic_organization", semantic},
      {"apply_semantic_organization", sem_apply}, {"export_semantic_folders", sem_export},
  };
  // Whatever value the tool prints reaches the page unchanged (keys in byte order).
  for (const auto& [command, args] : commands) {
    // The output is a bare array with blank space around it, so this shows both that no object is
    // required and that the value is parsed and written again in compact form rather than copied
    // as text.
    fake("\n  [3, {\"z\":1,\"a\":\"字\"}, \"s\"]  \n");
    EXPECT_EQ(h.answer(command, args), R"([3,{"a":"字","z":1},"s"])") << command;
  }
  // The message prefixes for one command, by the stage that failed: launching the process, its
  // exit code, or reading its output. `quotes_output` says whether a parse failure also repeats
  // the raw output in parentheses at the end.
  struct Texts {
    const char* start;
    const char* failure;
    const char* parse;  // up to the parser's message
    bool quotes_output;
  };
  // Entries pair with `commands` by position. Detection, the two proposals that can take a model,
  // and the dossier apply quote the bad output; the other four do not.
  const Texts texts[] = {
      {"启动证据目录检测失败: ", "检测证据目录失败: ", "解析证据目录检测结果失败: ", true},
      {"启动卷宗整理分析失败: ", "生成整理方案失败: ", "解析整理方案失败: ", true},
      {"启动卷宗整理写库失败: ", "执行卷宗整理失败: ", "解析整理结果失败: ", true},
      {"启动案卷归位预案脚本失败: ", "生成归位预案失败: ", "解析归位预案 JSON 失败: ", false},
      {"启动标准案卷导出失败: ", "导出实体案卷失败: ", "解析实体案卷导出结果失败: ", false},
      {"启动文件语义理解整理失败: ", "文件语义理解分析失败: ", "解析语义整理方案失败: ", true},
      {"启动语义整理写库失败: ", "应用语义整理失败: ", "解析语义整理写库结果失败: ", false},
      {"启动自定义语义目录导出失败: ", "导出自定义语义目录失败: ", "解析自定义语义目录导出结果失败: ", false},
  };
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    const auto& [command, args] = commands[i];
    // A non-zero exit: the trimmed error output, no traceback filtering, bad bytes replaced.
    fake("{}", "  Traceback (most recent call last):\n坏 \xff\n", 1);
    // Standard output held a valid {} but the exit code decides, so it is ignored. The outer blank
    // space is gone while the inner line break stays, and the lone byte FF, which is not valid
    // UTF-8, comes back as EF BF BD, the replacement character U+FFFD.
    EXPECT_EQ(h.answer(command, args),
              std::string("error: ") + texts[i].failure + "Traceback (most recent call last):\n坏 \xEF\xBF\xBD")
        << command;
    // Two documents, text after one, and nothing at all are parse failures.
    for (const std::string out : {"{} {}\n", "{}x", ""}) {
      // The exit code is 0 here, so the failure can come from nothing but the output itself.
      fake(out);
      const std::string got = h.answer(command, args);
      // Just the prefix is compared, which leaves the wording of the JSON parser free to change.
      EXPECT_TRUE(got.starts_with(std::string("error: ") + texts[i].parse)) << command << ": " << got;
      // The quoted output is not trimmed: "{} {}\n" must end the message as " ({} {}\n)" with its
      // line break, and empty output as " ()". Comparing with the flag also proves that the other
      // commands leave the quote out.
      EXPECT_EQ(got.ends_with(" (" + out + ")"), texts[i].quotes_output) << command << ": " << got;
    }
  }
  // The path names a file that doesn't exist, so the launch itself fails. This changes the state
  // for the rest of the test and therefore comes after the checks that need a running child.
  h.state->python_path = h.tmp.path() / "no-python";
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    EXPECT_EQ(h.answer(commands[i].first, commands[i].second),
              std::string("error: ") + texts[i].start + "No such file or directory")
        << commands[i].first;
  }
  // A child that can't be started is still an error for the saved-plan read; the quiet "no plan"
  // answer covers failures after the start.
  EXPECT_EQ(h.answer("get_saved_semantic_plan", R"({"caseId":"c1"})"),
            "error: 读取语义整理预案失败: No such file or directory");
}

// First a good plan passes through unchanged, then four kinds of failed run must each give
// {"plan":null} to the caller and a note on standard error.
TEST_F(OrganizeJobs, TheSavedPlanReadAnswersNoPlanInsteadOfFailing) {
  const std::string args = R"({"caseId":"c1"})";
  fake(R"({"plan":{"items":[],"mode_used":"rules"}})");
  EXPECT_EQ(h.answer("get_saved_semantic_plan", args), R"({"plan":{"items":[],"mode_used":"rules"}})");
  struct Row {
    const char* out;
    const char* err;
    int code;
  };
  // The second row prints a readable plan but exits with 3, so a plan from a failed run must not
  // be used. The last two exit with 0 and fail in parsing, once for two documents and once for no
  // output.
  const Row rows[] = {
      {"{}", "sqlite3.OperationalError: database is locked", 1},
      {R"({"plan":{}})", "", 3},
      {"{} {}", "", 0},
      {"", "", 0},
  };
  for (const auto& row : rows) {
    fake(row.out, row.err, row.code);
    // Capturing starts after the fake is installed and ends right after the answer, so the text
    // belongs to this one command. GoogleTest allows one standard-error capture at a time, so each
    // start needs its matching read before the next row.
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.answer("get_saved_semantic_plan", args), R"({"plan":null})") << row.out;
    const std::string err = testing::internal::GetCapturedStderr();
    // One diagnostic line, so the quiet answer is not invisible.
    EXPECT_TRUE(err.starts_with("[sidecar] ")) << err;
    // Exactly one line break means that even the multi-word database error stays within a single
    // line of the log.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace km::lib
