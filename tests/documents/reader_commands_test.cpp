// The reader's asynchronous commands through the router, with a recording
// interpreter standing in for Python: one page with its fallbacks, the page
// image as a data URL, the case overview after at most one party extraction
// per case at a time, the entity scope with its extraction, and region OCR's
// command line and the answer read from the script's JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "documents/docs_fixture.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/recording_interpreter.h"
#include "test_support/wait.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::write_file;

// Sends commands by name through the router to a state built on the fixture database and vault,
// and checks both the answer and what the command started. A shell script takes the place of
// Python: it logs its arguments and surroundings, then runs a body chosen by the test, which sets
// the output, exit code and duration. Tests therefore call fake() before a command that should
// reach the interpreter and read runs() afterwards. The state's set of busy cases is what keeps
// two extractions of one case apart, and several tests look at it or hold an entry themselves.
class ReaderCommands : public ::testing::Test {
 protected:
  ReaderCommands() {
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    h.route();
    // Every page image of the fixture exists, and so does the script path
    // (the recording interpreter never runs it).
    for (const char* p : {"img/a1.png", "img/a2.png", "img/a3.png", "img/b1.png"}) write_file(db.vault / p, "png");
    write_file(db.vault / "engines/vlm-scan-transcription/scripts/local_ocr.py", "# stand-in\n");
  }

  // Makes the interpreter record each run and then run `body` (a shell text).
  void fake(const std::string& body) {
    // A later call puts a new body at the same path, so a test can change the script's behaviour
    // between two commands without rebuilding the state.
    const fs::path script = h.tmp.path() / "python";
    km::test::write_recording_interpreter(script, log, body);
    h.state->python_path = script;
  }

  // The arguments of every run so far, joined by spaces.
  std::vector<std::string> runs() const {
    // The log holds one "arg " line per argument and a "--" line at the end of a run: "arg -m",
    // "arg core.cli", "--" becomes "-m core.cli". An argument that is itself "--" is logged as
    // "arg --" and does not end the run. Other lines, such as the working directory, are skipped,
    // and a log that does not exist yet means no runs.
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    std::string current;
    std::string text = km::test::read_file(log);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      // On a last line without a newline, end is npos and end + 1 would wrap round to 0, so the
      // scan would start again for ever; jumping to the end of the text stops it.
      pos = end == std::string::npos ? text.size() : end + 1;
      if (line == "--") {
        out.push_back(current);
        current.clear();
      } else if (line.starts_with("arg ")) {
        current += (current.empty() ? "" : " ") + line.substr(4);
      }
    }
    return out;
  }

  std::string answer(std::string_view name, std::string_view args) { return h.answer(name, args); }
  bool busy(const char* case_id) {
    return h.state->busy_cases.with([&](auto& set) { return set.contains(case_id); });
  }

  docs_test::DocsDb db;
  km::test::AppHarness h;
  // Must stay below h: members are initialised in the order they are declared, and this path is
  // built from the harness's temporary directory.
  fs::path log = h.tmp.path() / "calls.log";
};

// --- Pages and page images -----------------------------------------------------

TEST_F(ReaderCommands, DocumentPageWithItsFallbacksAndRefusals) {
  auto page = h.call("get_document_page", R"({"caseId":"case_1","docId":"doc_a","seqPageNum":2})");
  ASSERT_TRUE(page.has_value()) << page.error().text;
  EXPECT_EQ((*page)["page_id"], "page_a2");
  EXPECT_EQ(dump_compact((*page)["page_numbers_in_doc"]), "[1,2,3]");

  // A number the document does not have gives its first page.
  page = h.call("get_document_page", R"({"caseId":"case_1","docId":"doc_a","seqPageNum":-7})");
  ASSERT_TRUE(page.has_value()) << page.error().text;
  EXPECT_EQ((*page)["seq_page_num"], 1);
  EXPECT_EQ((*page)["blocks"].size(), 2u);

  db.exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_empty', 'case_1', '空')");
  // The fallback to the first page needs a page to fall back on; a document without pages is an
  // error.
  EXPECT_EQ(answer("get_document_page", R"({"caseId":"case_1","docId":"doc_empty","seqPageNum":1})"),
            "error: 文书 doc_empty 暂无页面数据");

  const std::string invalid = "error: invalid args `seqPageNum` for command `get_document_page`: ";
  // The page number must be a JSON integer that fits 64 signed bits. 3.0 is refused although it is
  // whole, and 9223372036854775808 is 2^63, one above the largest value.
  for (const char* n : {"3.0", "\"3\"", "9223372036854775808", "null"}) {
    const std::string got =
        answer("get_document_page", std::string(R"({"caseId":"case_1","docId":"doc_a","seqPageNum":)") + n + "}");
    EXPECT_TRUE(got.starts_with(invalid)) << n << ": " << got;
  }
  // A key left out gets its own wording, while an explicit null above is refused as a value of the
  // wrong type.
  EXPECT_EQ(answer("get_document_page", R"({"caseId":"case_1","docId":"doc_a"})"),
            "error: invalid args `seqPageNum` for command `get_document_page`: command get_document_page missing "
            "required key seqPageNum");
}

TEST_F(ReaderCommands, PageImageAsADataUrl) {
  // The fixture file holds the three bytes "png", which encode to cG5n without padding. They are
  // not a valid image, so the command encodes the file without decoding it. The outer quotes are
  // there because the answer is JSON.
  EXPECT_EQ(answer("read_page_image_data_url", R"({"imageRelPath":"img/a1.png"})"),
            "\"data:image/png;base64,cG5n\"");
  // The leading slash alone causes the refusal: the same path without it was read just above.
  EXPECT_EQ(answer("read_page_image_data_url", R"({"imageRelPath":"/img/a1.png"})"), "error: 拒绝访问绝对路径图像");
  EXPECT_EQ(answer("read_page_image_data_url", R"({"imageRelPath":"img/none.png"})"),
            "error: 原件扫描图不存在: img/none.png");
  EXPECT_TRUE(answer("read_page_image_data_url", R"({"imageRelPath":null})")
                  .starts_with("error: invalid args `imageRelPath` for command `read_page_image_data_url`"));
  EXPECT_EQ(answer("read_page_image_data_url", "{}"),
            "error: invalid args `imageRelPath` for command `read_page_image_data_url`: command "
            "read_page_image_data_url missing required key imageRelPath");
}

// --- The overview and its party refresh ------------------------------------------

TEST_F(ReaderCommands, OverviewRefreshesOnlyACaseBehindThatHasDocuments) {
  fake("exit 0");
  // At 13 the case counts as up to date and no extraction starts; the value 7 set further down is
  // behind and starts one.
  db.exec("UPDATE cases SET party_rules_version = 13 WHERE id = 'case_1'");
  // Every document was read by the rules extraction (a document never read
  // is caught up by the whole extraction instead).
  db.exec("CREATE TABLE rules_extracted_documents (doc_id TEXT PRIMARY KEY, case_id TEXT, rules_version INTEGER)");
  db.exec("INSERT INTO rules_extracted_documents SELECT id, case_id, 3 FROM documents");
  auto o = h.call("get_case_overview", R"({"caseId":"case_1"})");
  ASSERT_TRUE(o.has_value()) << o.error().text;
  EXPECT_EQ((*o)["case_summary"]["id"], "case_1");
  EXPECT_EQ((*o)["documents"].size(), 2u);
  EXPECT_TRUE(runs().empty());

  EXPECT_TRUE(h.call("get_case_overview", R"({"caseId":"case_2"})").has_value());  // behind, but no document
  EXPECT_TRUE(answer("get_case_overview", R"({"caseId":"case_none"})").starts_with("error: 案件不存在: "));
  EXPECT_TRUE(runs().empty());

  // A failed extraction is not the overview's failure.
  db.exec("UPDATE cases SET party_rules_version = 7 WHERE id = 'case_1'");
  // The script fails with exit code 3, yet the overview is still answered; the log proves that the
  // extraction was tried.
  fake("echo 'Traceback' >&2; exit 3");
  o = h.call("get_case_overview", R"({"caseId":"case_1"})");
  ASSERT_TRUE(o.has_value()) << o.error().text;
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0], "-m core.cli --db " + db.db_path.string() +
                           " extract --case-id case_1 --mode rules --parties-only --reconcile");
  // PYTHONPATH puts the vault on Python's module search path, which is where "-m core.cli" is
  // looked up.
  EXPECT_NE(km::test::read_file(log).find("PYTHONPATH=" + db.vault.string()), std::string::npos);
  // The case is released after a failed run too; otherwise later extractions of it would keep
  // waiting.
  EXPECT_FALSE(busy("case_1"));
}

TEST_F(ReaderCommands, TwoOverviewsAtOnceStartOneExtraction) {
  // The one-second sleep keeps the case busy long enough for the second overview to arrive during
  // the run.
  fake("sleep 1; exit 0");
  std::thread first([&] { EXPECT_TRUE(h.call("get_case_overview", R"({"caseId":"case_1"})").has_value()); });
  // Waiting for the busy mark ensures that the first call owns the extraction before the second is
  // sent.
  ASSERT_TRUE(km::test::wait_until([&] { return busy("case_1"); }));
  // The second one waits for the running extraction and reads after it.
  auto second = h.call("get_case_overview", R"({"caseId":"case_1"})");
  // Joined before the next ASSERT, which leaves the test when it fails: destroying a thread that
  // is still joinable terminates the program.
  first.join();
  ASSERT_TRUE(second.has_value()) << second.error().text;
  // One run in total shows that the second call did not start its own extraction once its wait was
  // over.
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(busy("case_1"));
}

// --- Entity scope -----------------------------------------------------------------

TEST_F(ReaderCommands, EntityScopeWritesThenExtracts) {
  fake("exit 0");
  // Gives the case a finished redaction scan, so that the test can see the scope change reset it.
  db.exec("UPDATE cases SET redaction_scanned_at = '2026-01-01', redaction_scanned_blocks = 9 WHERE id = 'case_1'");
  // The first case counts doc_a, doc_a again and doc_b, which makes 3; doc_x adds nothing. The
  // spaces around " doc_b " and " approved " are trimmed. The empty list updates nothing but still
  // runs the extraction, which is why two runs are expected below.
  struct Case {
    std::string args;
    std::string expected;
  } cases[] = {
      // Unknown ids count nothing; an id listed twice is written twice.
      {R"({"caseId":"case_1","docIds":["doc_a","doc_x","doc_a"," doc_b "],"status":" approved "})",
       R"({"updated":3})"},
      {R"({"caseId":"case_1","docIds":[],"status":"excluded"})", R"({"updated":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("set_document_entity_scope", c.args), c.expected) << c.args;
  EXPECT_EQ(db.scalar("SELECT entity_scope_status FROM documents WHERE id = 'doc_b'"), "approved");
  EXPECT_EQ(db.scalar("SELECT redaction_scanned_at FROM cases WHERE id = 'case_1'"), "<null>");
  // Every call that wrote (or had nothing to write) extracts, whatever the version.
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1], "-m core.cli --db " + db.db_path.string() +
                           " extract --case-id case_1 --mode rules --parties-only --reconcile");

  // Refused before anything is written or run.
  EXPECT_EQ(answer("set_document_entity_scope", R"({"caseId":"case_1","docIds":["doc_a"],"status":"EXCLUDED"})"),
            "error: 无效的文件主体准入状态: EXCLUDED");
  // One element that is not a string refuses the whole list: doc_a, although valid, keeps
  // "approved".
  EXPECT_TRUE(answer("set_document_entity_scope", R"({"caseId":"case_1","docIds":["doc_a",3],"status":"auto"})")
                  .starts_with("error: invalid args `docIds` for command `set_document_entity_scope`"));
  EXPECT_EQ(db.scalar("SELECT entity_scope_status FROM documents WHERE id = 'doc_a'"), "approved");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_FALSE(busy("case_1"));
}

TEST_F(ReaderCommands, EntityScopeExtractionFailureIsTheAnswerButTheStatusesStay) {
  // Prints a three-line traceback to stderr. The answer quotes just its last line, the one that
  // names the error.
  fake("printf 'Traceback (most recent call last):\\n  File \"x.py\", line 1\\nValueError: 规则文件损坏\\n' >&2; "
       "exit 1");
  EXPECT_EQ(answer("set_document_entity_scope", R"({"caseId":"case_1","docIds":["doc_a"],"status":"excluded"})"),
            "error: 刷新案件涉案主体失败: ValueError: 规则文件损坏");
  // The status is written before the extraction starts and is not rolled back when that fails.
  EXPECT_EQ(db.scalar("SELECT entity_scope_status FROM documents WHERE id = 'doc_a'"), "excluded");

  // An interpreter that cannot be started is reported under the same prefix as a failing script.
  // The empty id list still gets this far, since it also leads to an extraction.
  h.state->python_path = h.tmp.path() / "no-python";
  EXPECT_TRUE(answer("set_document_entity_scope", R"({"caseId":"case_1","docIds":[],"status":"auto"})")
                  .starts_with("error: 刷新案件涉案主体失败: "));
}

TEST_F(ReaderCommands, EntityScopeWaitsForARunningExtractionOfTheCase) {
  // This file records the order of events: it exists only after the other extraction is about to
  // end.
  const fs::path released = h.tmp.path() / "released";
  // The job's own extraction must start only once the other one has ended.
  fake("test -e '" + released.string() + "' || { echo 'ran during the other extraction' >&2; exit 1; }");
  // Holding the guard makes the test itself play the running extraction.
  std::optional<state::BusyCaseGuard> other = state::acquire_busy_case(*h.state, "case_1");
  ASSERT_TRUE(other.has_value());
  std::thread release([&] {
    // The delay gives the command time to reach its wait while the case is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The file must be written before the guard is released; in the other order the waiting
    // command could start its script in between and fail.
    write_file(released, "");
    other.reset();
  });
  EXPECT_EQ(answer("set_document_entity_scope", R"({"caseId":"case_1","docIds":["doc_a"],"status":"auto"})"),
            R"({"updated":1})");
  release.join();
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(busy("case_1"));
}

// --- Region OCR ---------------------------------------------------------------------

constexpr const char* kOcrOk =
    R"(printf '%s\n' '{"ok":true,"engine":"tesseract","text":"借款合同","mean_confidence":0.91,"char_count":4,"error":null}')";

TEST_F(ReaderCommands, RegionOcrCommandLine) {
  fake(kOcrOk);
  db.exec("UPDATE pages SET reading_direction = 'vertical_rl' WHERE id = 'page_a2'");
  // The leading space is deliberate: the stored direction is not trimmed, so this page is read as
  // ltr.
  db.exec("UPDATE pages SET reading_direction = ' vertical_rl' WHERE id = 'page_a3'");
  // The lambda returns void because ASSERT_TRUE needs that; a failure leaves the lambda, not the
  // test.
  auto settings = [&](const char* engine) {
    ASSERT_TRUE(state::change_settings(*h.state, [&](state::AppSettings& s) -> Result<void> {
                  s.local_ocr = engine;
                  return {};
                }).has_value());
  };
  const std::string script = (db.vault / "engines/vlm-scan-transcription/scripts/local_ocr.py").string();
  // The image path is passed with symbolic links resolved, so the expected one is built from the
  // canonical directory. The script path is passed as joined.
  const std::string image = fs::canonical(db.vault / "img").string();
  // Both "off" and "auto" reach the script as "--engine auto", while "rapidocr" goes through
  // unchanged. Crop values are printed with five decimals, so 0.123456 becomes 0.12346. Rotations
  // are passed on as they are: -90 is not turned into 270.
  struct Case {
    const char* engine;
    std::string req;
    std::string args;  // after the script
  } cases[] = {
      {"off", R"({"case_id":"case_1","page_id":"page_a1","norm_rect":[0.1,0.2,0.5,0.6],"rotation_deg":0})",
       "--image " + image + "/a1.png --crop 0.10000,0.20000,0.50000,0.60000 --rotation 0 --direction ltr --engine auto"},
      {"rapidocr", R"({"case_id":"case_1","page_id":"page_a2","norm_rect":[0,0,1,1],"rotation_deg":-90})",
       "--image " + image +
           "/a2.png --crop 0.00000,0.00000,1.00000,1.00000 --rotation -90 --direction vertical_rl --engine rapidocr"},
      // Only exactly "vertical_rl" is vertical; the corners go on as given.
      {"auto", R"({"case_id":"case_1","page_id":"page_a3","norm_rect":[0.9,0.8,0.123456,0.7],"rotation_deg":270})",
       "--image " + image + "/a3.png --crop 0.90000,0.80000,0.12346,0.70000 --rotation 270 --direction ltr --engine auto"},
  };
  for (const auto& c : cases) {
    settings(c.engine);
    // Runs add up in the log, so it is removed to let the count below cover this case alone.
    fs::remove(log);
    EXPECT_EQ(answer("ocr_cropped_page_region", std::string(R"({"req":)") + c.req + "}"),
              R"({"ok":true,"engine":"tesseract","text":"借款合同","mean_confidence":0.91,"char_count":4,"error":null})");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0], script + " " + c.args);
  }
  // The log now holds the last case. The script runs in the vault, with UTF-8 forced so that
  // Chinese text does not depend on the locale, and with a null stdin so that it cannot wait for
  // input.
  const std::string record = km::test::read_file(log);
  EXPECT_NE(record.find("cwd " + fs::canonical(db.vault).string()), std::string::npos) << record;
  EXPECT_NE(record.find("PYTHONUTF8=1 PYTHONIOENCODING=utf-8"), std::string::npos) << record;
  EXPECT_NE(record.find("stdin null"), std::string::npos) << record;
}

TEST_F(ReaderCommands, RegionOcrAnswerReadFromTheScriptsJson) {
  const std::string req = R"({"req":{"case_id":"case_1","page_id":"page_a1","norm_rect":[0,0,1,1],"rotation_deg":0}})";
  // What the answer holds when the script's JSON gives no usable value for a field.
  const std::string defaults = R"({"ok":false,"engine":"none","text":"","mean_confidence":0.0,"char_count":0,"error":null})";
  // Fields are read one by one, and a wrong type falls back to that field's default: "yes" is no
  // boolean, -1 and 2.5 are no valid counts, and an error of false becomes null. Empty strings are
  // valid and stay, so engine "" does not turn into "none". A whole confidence such as 1 is
  // answered as 1.0. JSON that is not an object gives the defaults, and blank lines around it do
  // no harm.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      // The exit code is not looked at.
      {R"(echo '{"ok":false,"engine":"tesseract","text":"","mean_confidence":0,"char_count":0,"error":"超时"}'; exit 2)",
       R"({"ok":false,"engine":"tesseract","text":"","mean_confidence":0.0,"char_count":0,"error":"超时"})"},
      {"echo '[1,2]'", defaults},
      {"echo '{\"other\":1}'", defaults},
      {R"(echo '{"ok":"yes","engine":7,"text":null,"mean_confidence":"0.5","char_count":-1,"error":false}')", defaults},
      {R"(echo '{"ok":true,"engine":"","text":"x","mean_confidence":1,"char_count":2.5,"error":""}')",
       R"({"ok":true,"engine":"","text":"x","mean_confidence":1.0,"char_count":0,"error":""})"},
      {"printf '  \\n{\"ok\":true}\\n\\n'", R"({"ok":true,"engine":"none","text":"","mean_confidence":0.0,"char_count":0,"error":null})"},
  };
  for (const auto& c : cases) {
    fake(c.body);
    EXPECT_EQ(answer("ocr_cropped_page_region", req), c.expected) << c.body;
  }

  // With nothing on stdout there is no JSON to parse. The error then ends with the script's stderr
  // in brackets, its final newline included.
  fake("echo 'ModuleNotFoundError: No module named PIL' >&2; exit 1");
  const std::string crashed = answer("ocr_cropped_page_region", req);
  EXPECT_TRUE(crashed.starts_with("error: 解析本机 OCR 输出失败: ")) << crashed;
  EXPECT_TRUE(crashed.ends_with(" (ModuleNotFoundError: No module named PIL\n)")) << crashed;
  // The output must be a single JSON value; a second one after it makes the whole answer an error,
  // even though the first is complete.
  fake("echo '{\"ok\":true} {}'");
  EXPECT_TRUE(answer("ocr_cropped_page_region", req).starts_with("error: 解析本机 OCR 输出失败: "));
}

TEST_F(ReaderCommands, RegionOcrRefusalsBeforeTheScriptRuns) {
  fake(kOcrOk);
  // One path climbs out of the vault with "..", the other starts with a Windows drive letter,
  // which counts as absolute on every platform this test runs on.
  db.exec("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path) VALUES "
          "('page_out', 'case_1', 'doc_b', 'raw_1', 2, '../outside.png'), "
          "('page_abs', 'case_1', 'doc_b', 'raw_1', 3, 'C:\\scans\\p.png')");
  // The outside file really exists, so the refusal comes from the check on the vault's boundary
  // and not from a failed lookup.
  write_file(db.vault.parent_path() / "outside.png", "png");
  // The request leaves out rotation_deg and is still accepted: the first use below gets as far as
  // the page query.
  auto req = [](const char* page, const char* rect = "[0,0,1,1]") {
    return std::string(R"({"req":{"case_id":"case_1","page_id":")") + page + R"(","norm_rect":)" + rect + "}}";
  };
  EXPECT_EQ(answer("ocr_cropped_page_region", req("page_none")), "error: 查询页面原件路径失败: Query returned no rows");
  EXPECT_TRUE(answer("ocr_cropped_page_region",
                     R"({"req":{"case_id":"case_2","page_id":"page_a1","norm_rect":[0,0,1,1]}})")
                  .starts_with("error: 查询页面原件路径失败: "));  // the page of another case
  EXPECT_EQ(answer("ocr_cropped_page_region", req("page_out")), "error: 安全拦截：拒绝越界访问卷宗目录外文件");
  EXPECT_EQ(answer("ocr_cropped_page_region", req("page_abs")), "error: 拒绝访问绝对路径图像");
  // The rectangle must be exactly four numbers. page_none would fail in the page query, so getting
  // the argument error instead shows that the request is decoded first.
  for (const char* rect : {"[0,0,1]", "[0,0,1,1,1]", "[0,0,\"1\",1]"}) {
    EXPECT_TRUE(answer("ocr_cropped_page_region", req("page_none", rect))
                    .starts_with("error: invalid args `req` for command `ocr_cropped_page_region`"))
        << rect;
  }
  EXPECT_TRUE(runs().empty());

  const fs::path script = db.vault / "engines/vlm-scan-transcription/scripts/local_ocr.py";
  // Without the script the command stops with an error that names the full path; once it is back,
  // an interpreter that cannot start gives a different error.
  fs::remove(script);
  EXPECT_EQ(answer("ocr_cropped_page_region", req("page_a1")), "error: 未找到本机离线 OCR 脚本: " + script.string());
  write_file(script, "");
  h.state->python_path = h.tmp.path() / "no-python";
  EXPECT_TRUE(answer("ocr_cropped_page_region", req("page_a1")).starts_with("error: 调用本机离线 OCR 失败: "));
}

}  // namespace
}  // namespace km::lib
