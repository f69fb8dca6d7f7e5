// The deliverable commands and the case graph through the router against a
// recording interpreter: the exact command line and standard input of each
// job, the checks that end a job before any child (case, route, arguments,
// NUL), the failure texts of the deliverable frame, and the Word file chosen
// for a Markdown export in a temporary project folder.
#include "lib/jobs/deliverable_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "sidecar/deliverable_jobs.h"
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

// Runs the commands through the router with an interpreter that records its call and plays back a
// prepared result. One case can be routed with the default settings and the other, c_byok, cannot.
struct DeliverableJobs : ::testing::Test {
  km::test::AppHarness h;
  // Written when the fake interpreter runs, so a log that does not exist shows that no child was
  // started.
  fs::path log;
  std::string vlm;  // the `vlm` section a local_only case is routed to

  void SetUp() override {
    h.build_state();
    h.copy_schema();
    log = h.tmp.path() / "calls.log";
    h.route();
    // The only lawyer field set here; lawyer() below expects this name and the default for
    // everything else.
    h.state->settings.lock()->value.lawyer_profile.lawyer_name = "李四";
    add_case("c1", "local_only");
    add_case("c_byok", "byok");
    // The expected section is taken from the real routing instead of being spelled out, so it
    // follows the default settings when those change.
    auto route = state::route_compute_profile(*h.state, "local_only", state::kPurposeLlm);
    ASSERT_TRUE(route) << route.error().text;
    vlm = dump_compact(Json{{"api_key", route->api_key},
                            {"base_url", route->base_url},
                            {"model", route->model},
                            {"provider", route->provider}});
    // A valid default answer, for tests that prepare none of their own.
    fake(R"({"ok":true})");
  }

  // Sets the standard output, standard error and exit code of the children started afterwards, so
  // it has to be called before the command under test.
  void fake(const std::string& out, const std::string& err = "", int code = 0) {
    km::test::fake_interpreter_output(h, log, out, err, code);
  }

  void add_case(const std::string& id, const std::string& level, const std::string& source_dir = "") {
    km::test::add_case_row(h, id, level, source_dir);
  }

  // The profile as it appears on standard input, compared as text: members in sorted order, no
  // spaces, and 律师 as the title although SetUp sets none.
  std::string lawyer() const {
    return R"({"law_firm_address":"","law_firm_cn":"","law_firm_en":"","law_firm_phone":"","lawyer_license_no":"",)"
           R"("lawyer_name":"李四","lawyer_phone":"","lawyer_title":"律师"})";
  }
  // Both arguments are JSON fragments pasted in as they are. A string must therefore bring its own
  // quotes, while null or [1] goes in bare.
  std::string llm_doc(const std::string& thinking, const std::string& params) const {
    return R"({"lawyer_profile":)" + lawyer() + R"(,"options":{"thinking":)" + thinking + R"(},"params":)" + params +
           R"(,"vlm":)" + vlm + "}";
  }
  std::string record(const std::string& rest, const std::string& stdin_line) const {
    return km::test::core_cli_run_record(h, rest, stdin_line);
  }
};

TEST_F(DeliverableJobs, CommandLinesAndStandardInput) {
  // rest holds the arguments particular to the command, and document is the exact JSON expected on
  // standard input.
  struct Row {
    const char* command;
    const char* args;
    std::string rest;
    std::string document;
  };
  // A thinking member that is left out (first row) or null (third) becomes "disabled", while other
  // texts pass unchanged. Parameters arrive with sorted members: title, doc_kind goes in and
  // doc_kind, title comes out. The spaces around /o/a.docx are kept, since a path that is not
  // blank is handed over untouched.
  const Row rows[] = {
      {"generate_deliverable_outline", R"({"caseId":"c1","params":{"title":"起诉状","doc_kind":"complaint"}})",
       "arg deliverable-outline\narg --case-id\narg c1\n",
       llm_doc(R"("disabled")", R"({"doc_kind":"complaint","title":"起诉状"})")},
      // Null parameters stay null; an empty thinking text is passed on.
      {"generate_deliverable_outline", R"({"caseId":"c1","params":null,"thinking":""})",
       "arg deliverable-outline\narg --case-id\narg c1\n", llm_doc(R"("")", "null")},
      {"generate_deliverable_draft",
       R"({"caseId":"c1","deliverableId":"dlv_0123456789ab","params":[1],"thinking":null})",
       "arg deliverable-draft\narg --case-id\narg c1\narg --deliverable-id\narg dlv_0123456789ab\n",
       llm_doc(R"("disabled")", "[1]")},
      {"revise_deliverable_draft",
       R"({"caseId":"c1","deliverableId":"dlv_1","instruction":"","thinking":"enabled"})",
       "arg deliverable-revise\narg --case-id\narg c1\narg --deliverable-id\narg dlv_1\n",
       llm_doc(R"("enabled")", R"({"instruction":""})")},
      // No case id, no route; an empty output is the tool's to refuse.
      {"export_deliverable_docx", R"({"deliverableId":"dlv_1","outputPath":"","caseId":"nobody"})",
       "arg deliverable-export-docx\narg --deliverable-id\narg dlv_1\narg --output\narg \n",
       R"({"lawyer_profile":)" + lawyer() + "}"},
      {"export_markdown_deliverable_docx",
       R"({"caseId":"c1","docKind":"","title":"","contentMarkdown":"","outputPath":" /o/a.docx "})",
       "arg deliverable-export-markdown\narg --case-id\narg c1\narg --output\narg  /o/a.docx \n",
       R"({"content_markdown":"","doc_kind":"","lawyer_profile":)" + lawyer() + R"(,"title":""})"},
      {"generate_case_graph", R"({"req":{"case_id":"c1","force":true}})",
       "arg case-graph\narg --case-id\narg c1\narg --config-stdin\narg --force\n",
       R"({"options":{"thinking":"disabled"},"vlm":)" + vlm + "}"},
  };
  for (const auto& row : rows) {
    // The spaces, the newline and the b-before-a order show that the output is parsed and written
    // anew, not copied: the answer is {"a":[],"b":1}.
    fake(" {\"b\":1,\"a\":[]}\n");
    EXPECT_EQ(h.answer(row.command, row.args), R"({"a":[],"b":1})") << row.args;
    // The graph command puts --force after --config-stdin, so its row spells out both. For the
    // others --config-stdin is the last argument and is appended here.
    const bool graph = std::string(row.command) == "generate_case_graph";
    EXPECT_EQ(read_file(log),
              record(row.rest + (graph ? "" : "arg --config-stdin\n"), "stdin pipe [" + row.document + "]"))
        << row.args;
  }
}

TEST_F(DeliverableJobs, RefusedBeforeAnyChild) {
  // The route's own error text is reused in the expected answers, so those rows check that it is
  // passed on, whatever its wording.
  const auto byok = state::route_compute_profile(*h.state, "byok", state::kPurposeLlm);
  ASSERT_FALSE(byok) << "the default settings give a byok case no key";
  struct Row {
    const char* command;
    const char* args;
    std::string answer;
  };
  // Case ids are matched exactly: neither "C1" nor "c1 " with a trailing space finds c1, and the
  // answer quotes the id as it was given.
  const Row rows[] = {
      {"generate_deliverable_outline", R"({"caseId":"C1","params":{}})", "error: 案件不存在: C1"},
      {"generate_deliverable_draft", R"({"caseId":"c1 ","deliverableId":"d","params":{}})", "error: 案件不存在: c1 "},
      {"revise_deliverable_draft", R"({"caseId":"c_byok","deliverableId":"d","instruction":"i"})",
       "error: " + byok.error().text},
      {"generate_case_graph", R"({"req":{"case_id":"nobody"}})", "error: 案件不存在: nobody"},
      {"generate_case_graph", R"({"req":{"case_id":"c_byok"}})", "error: " + byok.error().text},
      // An argument the operating system would cut at U+0000 names another deliverable or file.
      {"generate_deliverable_draft", R"({"caseId":"c1","deliverableId":"dlv_1\u0000x","params":{}})",
       "error: 生成正式文书失败: 参数含有 NUL 字符"},
      {"export_deliverable_docx", R"({"deliverableId":"d","outputPath":"/o/a\u0000.docx"})",
       "error: 导出法院标准 Word 文档失败: 参数含有 NUL 字符"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.answer(row.command, row.args), row.answer) << row.args;
  }
  // Argument errors: the frame's own words, whatever they are.
  const std::pair<const char*, const char*> bad_args[] = {
      {"generate_deliverable_outline", R"({"caseId":"c1"})"},
      {"generate_deliverable_outline", R"({"caseId":"c1","params":{},"thinking":true})"},
      {"export_deliverable_docx", R"({"deliverableId":"d"})"},
      {"export_markdown_deliverable_docx", R"({"caseId":"c1","docKind":"k","title":"t"})"},
      {"revise_deliverable_draft", R"({"caseId":"c1","deliverableId":"d","instruction":null})"},
  };
  // The rows leave out a required member or give one the wrong type. A null instruction is refused
  // here, whereas the empty one in the test above is accepted.
  for (const auto& [command, args] : bad_args) {
    EXPECT_TRUE(h.answer(command, args).starts_with("error: ")) << args;
  }
  // Checked after both loops, so a child started by any of these rows would show up.
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(DeliverableJobs, FailureTextsAreTheLabelsAndTheChildsWords) {
  const std::string outline = R"({"caseId":"c1","params":{}})";
  const std::string markdown = R"({"caseId":"c1","docKind":"k","title":"t","contentMarkdown":"m","outputPath":"/o"})";
  const std::string graph = R"({"req":{"case_id":"c1"}})";
  struct Row {
    const char* command;
    std::string args;
    const char* out;
    const char* err;
    int code;
    std::string head;  // the whole answer for an exit other than 0, else its start
  };
  // A non-zero exit decides the outcome even when the output is valid JSON, and standard error is
  // trimmed before it follows the label: " 坏 " becomes 坏. With exit 0 the whole output has to be
  // JSON, so a log line ahead of {} is a parse failure. The graph command has a separate label for
  // that.
  const Row rows[] = {
      {"generate_deliverable_outline", outline, "{}", "", 1, "error: 生成文书大纲失败: "},
      // The child's own words: a busy database is not reworded here.
      {"generate_deliverable_outline", outline, "{}", " database is locked \n", 3,
       "error: 生成文书大纲失败: database is locked"},
      {"export_markdown_deliverable_docx", markdown, "{}", "Traceback\nValueError: x", 1,
       "error: 导出法院标准 Word 文档失败: Traceback\nValueError: x"},
      {"generate_deliverable_outline", outline, "log line\n{}", "", 0, "error: 生成文书大纲失败（JSON 解析失败）: "},
      {"export_markdown_deliverable_docx", markdown, "", "", 0, "error: 导出法院标准 Word 文档失败（JSON 解析失败）: "},
      {"generate_case_graph", graph, "{}", " 坏 ", 1, "error: 生成案件关系图失败: 坏"},
      {"generate_case_graph", graph, "x", "", 0, "error: 解析案件关系图失败: "},
  };
  for (const auto& row : rows) {
    fake(row.out, row.err, row.code);
    const std::string got = h.answer(row.command, row.args);
    // After exit 0 the text behind the label is the parser's own message, so only the start is
    // compared.
    if (row.code != 0) {
      EXPECT_EQ(got, row.head) << row.command;
    } else {
      EXPECT_TRUE(got.starts_with(row.head)) << got;
    }
  }
  // Left to the end because it breaks every later start in this test. The graph command words a
  // failed start differently from a failed run; the outline command uses one label for both.
  h.state->python_path = h.tmp.path() / "no-python";
  EXPECT_EQ(h.answer("generate_deliverable_outline", outline),
            "error: 生成文书大纲失败: No such file or directory");
  EXPECT_EQ(h.answer("generate_case_graph", graph), "error: 启动关系图生成失败: No such file or directory");
}

// The Word file a Markdown export without an output path goes to.
TEST_F(DeliverableJobs, MarkdownExportChoosesAFreeNameInTheProjectFolder) {
  // The project folder becomes the case's source directory, and the chosen file is expected in the
  // subfolder 隼丘交付 inside it.
  const fs::path project = h.tmp.path() / "项目";
  fs::create_directories(project);
  add_case("c_proj", "local_only", project.string());
  const fs::path out = project / "隼丘交付";
  // 48 plus 12 characters; the expected file name keeps the first 48 only.
  const std::string long_title = std::string(48, 'a') + "bbbbbbbbbbbb";
  // Shows that the cut comes before the trim: the first 48 characters are all spaces, so nothing
  // of 起诉状 is left and the default name 法律文书 is used.
  const std::string spaces48(48, ' ');
  struct Row {
    std::string title;
    const char* output;  // the outputPath member, or "" for none
    std::string existing;  // names made first, "|" between them
    std::string expected;
  };
  // An outputPath that is absent, null, empty or made only of blanks, U+3000 included, means the
  // name is chosen here. Characters unfit for a file name each become an underscore, as in a:b/c?d
  // to a_b_c_d. Numbering starts at _2, the plain name counting as the first.
  const Row rows[] = {
      {"起诉状", "", "", "起诉状.docx"},
      {"起诉状", R"(,"outputPath":null)", "起诉状.docx", "起诉状_2.docx"},
      {"起诉状", R"(,"outputPath":"")", "起诉状.docx|起诉状_2.docx", "起诉状_3.docx"},
      {"起诉状", R"(,"outputPath":" \u3000 ")", "", "起诉状.docx"},
      {"a:b/c?d", "", "", "a_b_c_d.docx"},
      // Control characters would make names no dialog shows.
      {"a\nb\tc\u007f", "", "", "a_b_c_.docx"},
      {long_title, "", "", std::string(48, 'a') + ".docx"},
      {"", "", "", "法律文书.docx"},
      {"  \u3000 ", "", "法律文书.docx", "法律文书_2.docx"},
      {spaces48 + "起诉状", "", "", "法律文书.docx"},
      {"  答辩状  ", "", "", "答辩状.docx"},
  };
  for (const auto& row : rows) {
    // Emptied for every row, since a file left by an earlier one would push the number up.
    fs::remove_all(out);
    fs::create_directories(out);
    // Makes one file per name. For "x|y" the first pass writes x and moves past the bar; the
    // second finds no bar, takes the rest and sets at to npos, which ends the loop. An empty list
    // never enters it.
    for (std::size_t at = 0; !row.existing.empty() && at != std::string::npos;) {
      const auto bar = row.existing.find('|', at);
      write_file(out / row.existing.substr(at, bar == std::string::npos ? bar : bar - at), "x");
      at = bar == std::string::npos ? bar : bar + 1;
    }
    fake("{}");
    Json args{{"caseId", "c_proj"}, {"docKind", "complaint"}, {"title", row.title}, {"contentMarkdown", "# x"}};
    // The fragment starts with a comma, which is dropped to make an object of its own. An empty
    // fragment has a zero character first, so nothing is cut and the result is {}.
    auto extra = parse_json("{" + std::string(row.output).substr(row.output[0] ? 1 : 0) + "}");
    ASSERT_TRUE(extra);
    for (auto& [k, v] : extra->items()) args[k] = v;
    ASSERT_EQ(h.answer_with("export_markdown_deliverable_docx", args), "{}") << row.title;
    // The closing newline makes the match cover the whole argument, not just the beginning of a
    // longer path.
    EXPECT_NE(read_file(log).find("arg --output\narg " + (out / row.expected).string() + "\n"), std::string::npos)
        << row.title << "\n"
        << read_file(log);
    // The title itself reaches the tool unshortened.
    EXPECT_NE(read_file(log).find(dump_compact(Json(row.title))), std::string::npos) << row.title;
  }
}

TEST_F(DeliverableJobs, EveryNameTakenFailsInsteadOfOverwriting) {
  const fs::path folder = h.tmp.path() / "full";
  fs::create_directories(folder / "起诉状.docx");  // a folder takes the name too
  // The plain name and the numbers 2 to 999 make 999 names, all taken, so the search has to give
  // up.
  for (int i = 2; i <= 999; ++i) write_file(folder / ("起诉状_" + std::to_string(i) + ".docx"), "");
  auto path = sidecar::free_deliverable_path(folder, "起诉状");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text, "导出法院标准 Word 文档失败: 同名文件过多");
  // Freeing the highest number shows that 999 itself is still tried before the search fails.
  fs::remove(folder / "起诉状_999.docx");
  path = sidecar::free_deliverable_path(folder, "起诉状");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder / "起诉状_999.docx");
  // A dangling link still names something: writing through it would land elsewhere.
  fs::create_symlink(h.tmp.path() / "nowhere", folder / "起诉状_999.docx");
  // An ordinary existence check follows the link and reports nothing there, so the link itself has
  // to be looked at for the name to count as taken.
  EXPECT_FALSE(sidecar::free_deliverable_path(folder, "起诉状"));
}

}  // namespace
}  // namespace km::lib
