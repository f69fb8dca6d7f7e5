// The redaction commands through the router against a recording
// interpreter: the exact command line, the bytes the child reads on standard
// input and its environment; every failure text of the five jobs; the
// result readers' rules (array form, defaults, counts, the over-long array);
// and the refusals that stop a job before any child starts.
#include "lib/redaction/redaction_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "sidecar/case_jobs.h"
#include "sidecar/redaction_jobs.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/job_fakes.h"
#include "test_support/recording_interpreter.h"
#include "util/record/args_extra.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::write_file;

// These sample outputs are compact and in the order of the answer's fields, so the same constant
// can serve as what the child prints and as the answer expected from the router.
constexpr const char* kScanOut =
    R"({"case_id":"c1","added":2,"updated":1,"total_entries":3,"enabled_entries":3,"scanned_blocks":40})";
constexpr const char* kExportOut =
    R"({"case_id":"c1","export_mode":"single_md","output_path":"/o/b.md","size_bytes":10,"docs_exported":1,)"
    R"("pages_exported":2,"total_replacements":3,"unique_tokens_used":2,"enabled_rules":2,"residual_warnings":[]})";
constexpr const char* kBackupOut = R"({"case_id":"c1","output_path":"/o/m.json","entry_count":3,"size_bytes":99})";
constexpr const char* kRestoreTextOut =
    R"({"restored_text":"张三","exact_replacements":1,"fuzzy_replacements":0,"unique_tokens_restored":1,)"
    R"("unresolved_tokens":[]})";
// Here one token stays unresolved, which is still a successful answer: the list is passed on to
// the caller and does not turn the job into an error.
constexpr const char* kRestoreFileOut =
    R"({"case_id":"c1","input_path":"/i.md","output_path":"/o.md","format":"md","exact_replacements":1,)"
    R"("fuzzy_replacements":2,"unresolved_tokens":["[人物_ZZZZ]"],"size_bytes":7})";

const char* const kScanArgs = R"({"caseId":"c1"})";
// The export takes one req object with snake_case keys, while the other four commands take
// camelCase keys at the top level.
const char* const kExportArgs = R"({"req":{"case_id":"c1","mode":"single_md","output_path":"/o/b.md"}})";
const char* const kBackupArgs = R"({"caseId":"c1","outputPath":"/o/m.json"})";
const char* const kRestoreTextArgs = R"({"caseId":"c1","text":"[人物_AB23]"})";
const char* const kRestoreFileArgs = R"({"caseId":"c1","inputPath":"/i.md","outputPath":"/o.md"})";

// Each test sets up a fake interpreter or a missing one, sends a command through the router and
// then looks at the answer, the log, or both. The log is written by the child, so its absence
// shows that no child was started.
struct RedactionJobs : ::testing::Test {
  km::test::AppHarness h;
  fs::path log;

  void SetUp() override {
    h.build_state();
    h.copy_schema();
    // Only the path is set here. The file must not exist yet, because some tests take its absence
    // as proof.
    log = h.tmp.path() / "calls.log";
    h.route();
  }

  // The interpreter records its run, prints `out` and `err` and exits `code`.
  void fake(const std::string& out, const std::string& err = "", int code = 0) {
    // It can be called again within a test to change the output. After each run the log is
    // compared with a single record, so it must hold the latest run alone.
    km::test::fake_interpreter_output(h, log, out, err, code);
  }

  // Builds the full log text expected of one run. With `pythonpath` true the child must see the
  // vault directory as its value; with false the variable must not be set at all, shown as
  // "<unset>".
  std::string record(const std::string& rest, const std::string& stdin_line, bool pythonpath) const {
    return km::test::core_cli_run_record(h, rest, stdin_line, pythonpath ? h.vault.string() : "<unset>");
  }
};

// The whole log is compared, so an extra argument, a lost blank or a changed environment value
// fails the row.
TEST_F(RedactionJobs, CommandLinesStandardInputBytesAndEnvironment) {
  struct Row {
    const char* command;
    std::string args;
    const char* out;
    // One "arg " line for each argument after the common start of the command line, in the order
    // the child gets them.
    std::string rest;
    std::string stdin_line;
    bool pythonpath;
  };
  // Values reach the child untouched: blanks around " c 1 ", quotes in a path and a leading dash
  // all stay. Only include_summary false adds --no-summary; true, null and a missing key add
  // nothing, and the unknown key extra is ignored. The text to restore goes through a pipe, not
  // the command line, and the closing bracket right after the object shows that no line feed
  // follows. The other jobs get null input. Only the scan expects the vault in the environment.
  const Row rows[] = {
      {"scan_case_redaction", R"({"caseId":" c 1 "})", kScanOut, "arg redact-scan\narg --case-id\narg  c 1 \n",
       "stdin null []", true},
      // An empty case id reaches the child; the child decides.
      {"scan_case_redaction", R"({"caseId":""})", kScanOut, "arg redact-scan\narg --case-id\narg \n", "stdin null []",
       true},
      {"export_redacted_bundle",
       R"({"req":{"case_id":"c1","mode":"folder_md","output_path":" /o/它's \"x\" ","include_summary":false,"extra":1}})",
       kExportOut,
       "arg redact-export\narg --case-id\narg c1\narg --mode\narg folder_md\narg --output\narg  /o/它's \"x\" \narg "
       "--no-summary\n",
       "stdin null []", false},
      {"export_redacted_bundle", R"({"req":{"case_id":"c1","mode":"m","output_path":"/o","include_summary":true}})",
       kExportOut, "arg redact-export\narg --case-id\narg c1\narg --mode\narg m\narg --output\narg /o\n",
       "stdin null []", false},
      {"export_redacted_bundle", R"({"req":{"case_id":"c1","mode":"m","output_path":"/o","include_summary":null}})",
       kExportOut, "arg redact-export\narg --case-id\narg c1\narg --mode\narg m\narg --output\narg /o\n",
       "stdin null []", false},
      {"export_redacted_bundle", R"({"req":{"case_id":"c1","mode":"m","output_path":"/o"}})", kExportOut,
       "arg redact-export\narg --case-id\narg c1\narg --mode\narg m\narg --output\narg /o\n", "stdin null []", false},
      {"export_redaction_map_backup", R"({"caseId":"c1","outputPath":" /o/对照 表.json "})", kBackupOut,
       "arg redact-backup\narg --case-id\narg c1\narg --output\narg  /o/对照 表.json \n", "stdin null []", false},
      // The text travels as one compact object, every character escaped as
      // JSON requires, no line feed after it.
      {"restore_redacted_text", R"({"caseId":"c1","text":"他说\"[人物_AB23]\"\\\n\t你好 "})", kRestoreTextOut,
       "arg redact-restore-text\narg --case-id\narg c1\n",
       "stdin pipe [{\"text\":\"他说\\\"[人物_AB23]\\\"\\\\\\n\\t你好 \"}]", false},
      {"restore_redacted_text", R"({"caseId":"c1","text":""})", kRestoreTextOut,
       "arg redact-restore-text\narg --case-id\narg c1\n", "stdin pipe [{\"text\":\"\"}]", false},
      {"restore_redacted_file", R"({"caseId":"c1","inputPath":"/in put.docx","outputPath":"-o.docx"})",
       kRestoreFileOut,
       "arg redact-restore-file\narg --case-id\narg c1\narg --input\narg /in put.docx\narg --output\narg -o.docx\n",
       "stdin null []", false},
  };
  for (const auto& row : rows) {
    fake(row.out);
    const std::string got = h.answer(row.command, row.args);
    // This separates a refused output from a wrong command line: the log could match even when the
    // answer is an error.
    EXPECT_FALSE(got.starts_with("error: ")) << row.args << ": " << got;
    EXPECT_EQ(read_file(log), record(row.rest, row.stdin_line, row.pythonpath)) << row.args;
  }
}

// The answer is written anew from the record that was read, not copied from the child's output, so
// key order, white space and unknown keys in that output leave no trace.
TEST_F(RedactionJobs, AnswersAreTheRecordsInDeclarationOrder) {
  struct Row {
    const char* command;
    const char* args;
    std::string out;
    std::string answer;
  };
  // A short array such as ["c1",1,2,3,4] fills the fields in order and leaves scanned_blocks at 0.
  // The size 18446744073709551615 is the largest unsigned 64-bit value; it would be rounded if it
  // passed through a double. The unknown key x may even occur twice, while a repeated known key is
  // refused, as the next test shows.
  const Row rows[] = {
      // Reverse order, an unknown key with deep nesting, white space around.
      {"scan_case_redaction", kScanArgs,
       "\n {\"scanned_blocks\":40,\"x\":{\"a\":[[[{\"b\":null}]]]},\"x\":1,\"enabled_entries\":3,\"total_entries\":3,"
       "\"updated\":1,\"added\":2,\"case_id\":\"c1\"}\n\n",
       kScanOut},
      // scanned_blocks may be left out, in both forms.
      {"scan_case_redaction", kScanArgs,
       R"({"case_id":"c1","added":0,"updated":0,"total_entries":0,"enabled_entries":0})",
       R"({"case_id":"c1","added":0,"updated":0,"total_entries":0,"enabled_entries":0,"scanned_blocks":0})"},
      {"scan_case_redaction", kScanArgs, R"(["c1",1,2,3,4])",
       R"({"case_id":"c1","added":1,"updated":2,"total_entries":3,"enabled_entries":4,"scanned_blocks":0})"},
      {"export_redacted_bundle", kExportArgs,
       R"(["c1","folder_md","/o/d",18446744073709551615,1,2,3,4,5,["身份证号疑似未脱敏"]])",
       R"({"case_id":"c1","export_mode":"folder_md","output_path":"/o/d","size_bytes":18446744073709551615,)"
       R"("docs_exported":1,"pages_exported":2,"total_replacements":3,"unique_tokens_used":4,"enabled_rules":5,)"
       R"("residual_warnings":["身份证号疑似未脱敏"]})"},
      {"export_redaction_map_backup", kBackupArgs, kBackupOut, kBackupOut},
      {"restore_redacted_text", kRestoreTextArgs, kRestoreTextOut, kRestoreTextOut},
      {"restore_redacted_file", kRestoreFileArgs, kRestoreFileOut, kRestoreFileOut},
      // Bytes that are not UTF-8 arrive as U+FFFD.
      {"restore_redacted_text", kRestoreTextArgs,
       "{\"restored_text\":\"a\xff\",\"exact_replacements\":0,\"fuzzy_replacements\":0,"
       "\"unique_tokens_restored\":0,\"unresolved_tokens\":[]}",
       "{\"restored_text\":\"a\xEF\xBF\xBD\",\"exact_replacements\":0,\"fuzzy_replacements\":0,"
       "\"unique_tokens_restored\":0,\"unresolved_tokens\":[]}"},
  };
  for (const auto& row : rows) {
    // With exit code 0, text on standard error neither fails the job nor shows up in the answer.
    fake(row.out, "warnings on standard error are dropped");
    EXPECT_EQ(h.answer(row.command, row.args), row.answer) << row.out;
  }
}

TEST_F(RedactionJobs, ReaderRefusals) {
  // Each output is refused; the answer is the job's parse text with the
  // reader's message (and the output where the text quotes it).
  struct Row {
    const char* command;
    const char* args;
    std::string out;
    std::string message;  // the reader's message, position included
  };
  // Columns count from 1 and point at the place where reading stopped. In ["c1",1,2,3,4,5,6] the
  // surplus 6 is at column 17, while the too short ["c1",1,2,3] is refused at its closing bracket,
  // column 12. Leaving scanned_blocks out gives 0, but an explicit null is an error. Numbers must
  // be unsigned integers: -1, 1.0 and "1" are refused with three different messages.
  const Row rows[] = {
      {"scan_case_redaction", kScanArgs, "", "EOF while parsing a value at line 1 column 0"},
      {"scan_case_redaction", kScanArgs, R"(["c1",1,2,3])",
       "invalid length 4, expected struct RedactionScanResult with 6 elements at line 1 column 12"},
      {"scan_case_redaction", kScanArgs, R"(["c1",1,2,3,4,5,6])", "trailing characters at line 1 column 17"},
      {"scan_case_redaction", kScanArgs, R"({"case_id":"c1"})", "missing field `added` at line 1 column 16"},
      {"scan_case_redaction", kScanArgs,
       R"({"case_id":"c1","added":0,"updated":0,"total_entries":0,"enabled_entries":0,"scanned_blocks":null})",
       "invalid type: null, expected u64 at line 1 column 97"},
      {"export_redacted_bundle", kExportArgs, "[]",
       "invalid length 0, expected struct RedactExportResult with 10 elements at line 1 column 2"},
      {"export_redacted_bundle", kExportArgs, "{}", "missing field `case_id` at line 1 column 2"},
      {"export_redacted_bundle", kExportArgs, R"(["c","m","o",1,1,1,1,1,1,null])",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {"export_redaction_map_backup", kBackupArgs, R"({"case_id":"c1","output_path":"/o","entry_count":1,"size_bytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 66"},
      {"export_redaction_map_backup", kBackupArgs, R"(["c1","/o",1,1.0])",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 16"},
      {"export_redaction_map_backup", kBackupArgs, R"(["c1","/o",1,"1"])",
       "invalid type: string \"1\", expected u64 at line 1 column 16"},
      {"export_redaction_map_backup", kBackupArgs, R"(["c1","/o",1,2,3])", "trailing characters at line 1 column 16"},
      {"export_redaction_map_backup", kBackupArgs, R"({"case_id":"c1","case_id":"c1"})",
       "duplicate field `case_id` at line 1 column 25"},
      {"export_redaction_map_backup", kBackupArgs, R"("c1")",
       "invalid type: string \"c1\", expected struct RedactBackupResult at line 1 column 4"},
      {"restore_redacted_text", kRestoreTextArgs, "{}", "missing field `restored_text` at line 1 column 2"},
      {"restore_redacted_text", kRestoreTextArgs, std::string("log line\n") + kRestoreTextOut,
       "expected value at line 1 column 1"},
      // size_bytes put fifth: the seventh element is then a count where a list is wanted.
      {"restore_redacted_file", kRestoreFileArgs, R"(["c","i","o","md",7,1,2,[]])",
       "invalid type: integer `2`, expected a sequence at line 1 column 23"},
  };
  // The flag tells whether the error text repeats the child's raw output in parentheses after the
  // message. Only the scan leaves it out.
  const std::pair<std::string, bool> parse_of[] = {
      {"scan_case_redaction", false}, {"export_redacted_bundle", true}, {"export_redaction_map_backup", true},
      {"restore_redacted_text", true}, {"restore_redacted_file", true}};
  // The last return serves restore_redacted_file, so a row for a new command would silently get
  // that text unless a case is added here.
  const auto head = [](const std::string& command) -> std::string {
    if (command == "scan_case_redaction") return "error: 解析扫描结果失败: ";
    if (command == "export_redacted_bundle") return "error: 解析脱敏导出结果失败: ";
    if (command == "export_redaction_map_backup") return "error: 解析备份结果失败: ";
    if (command == "restore_redacted_text") return "error: 解析还原结果失败: ";
    return "error: 解析文件还原结果失败: ";
  };
  for (const auto& row : rows) {
    fake(row.out);
    bool quoted = false;
    for (const auto& [c, q] : parse_of) {
      if (c == row.command) quoted = q;
    }
    const std::string want = head(row.command) + row.message + (quoted ? " (" + row.out + ")" : "");
    EXPECT_EQ(h.answer(row.command, row.args), want) << row.out;
  }
}

// The scan and the export shorten standard error to one helpful line; the backup and both restores
// pass it on whole, apart from the white space at its ends.
TEST_F(RedactionJobs, ChildFailureTexts) {
  // A usual Python traceback with the real message on its last line, so one sample shows both
  // treatments: the scan answers with that line alone, the text restore with all of it.
  const std::string traceback = "Traceback (most recent call last):\n  File \"x.py\", line 1, in <module>\n    go()\n"
                                "    ^^^^\nValueError: 坏的案件\n";
  struct Row {
    const char* command;
    const char* args;
    std::string err;
    std::string answer;
  };
  const Row rows[] = {
      {"scan_case_redaction", kScanArgs, "", "error: 敏感词扫描失败: 子进程未返回错误详情"},
      {"scan_case_redaction", kScanArgs, traceback, "error: 敏感词扫描失败: ValueError: 坏的案件"},
      {"scan_case_redaction", kScanArgs, "sqlite3.OperationalError: database is locked",
       "error: 敏感词扫描失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"export_redacted_bundle", kExportArgs, "x\nDatabase Table Is Locked\n",
       "error: 脱敏导出失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"export_redacted_bundle", kExportArgs, " 脱敏导出失败: 没有启用的脱敏规则 \n",
       "error: 脱敏导出失败: 脱敏导出失败: 没有启用的脱敏规则"},
      // The other three show the whole trimmed standard error, even a lock.
      {"export_redaction_map_backup", kBackupArgs, "", "error: 备份对照表失败: "},
      {"export_redaction_map_backup", kBackupArgs, " database is locked\n", "error: 备份对照表失败: database is locked"},
      {"restore_redacted_text", kRestoreTextArgs, "", "error: 文本还原失败: "},
      {"restore_redacted_text", kRestoreTextArgs, traceback,
       "error: 文本还原失败: " + traceback.substr(0, traceback.size() - 1)},
      {"restore_redacted_file", kRestoreFileArgs, "\n不能原地还原\n", "error: 文件还原失败: 不能原地还原"},
  };
  for (const auto& row : rows) {
    // A valid record on standard output does not save a non-zero exit.
    fake(kScanOut, row.err, 1);
    // The answer carries the failure text alone; nothing of the record on standard output appears
    // in it.
    EXPECT_EQ(h.answer(row.command, row.args), row.answer) << row.err;
  }
}

TEST_F(RedactionJobs, RefusedBeforeAnyChildStarts) {
  // A working interpreter is set up on purpose. If a refusal failed to stop the job, the child
  // would run and leave a log, which the check after the loop would find.
  fake(kScanOut);
  struct Row {
    const char* command;
    const char* args;
    std::string answer;
  };
  // When several keys are missing, the first one is named: the file restore lacks both paths but
  // reports inputPath. A field missing inside the export's object is reported under the argument
  // req. The NUL rows use the same prefixes as an interpreter that cannot be started, and they
  // cover paths as well as case ids.
  const Row rows[] = {
      {"scan_case_redaction", "{}",
       "error: invalid args `caseId` for command `scan_case_redaction`: command scan_case_redaction missing required "
       "key caseId"},
      {"restore_redacted_file", R"({"caseId":"c1"})",
       "error: invalid args `inputPath` for command `restore_redacted_file`: command restore_redacted_file missing "
       "required key inputPath"},
      {"export_redaction_map_backup", R"({"caseId":7,"outputPath":"/o"})",
       "error: invalid args `caseId` for command `export_redaction_map_backup`: invalid type: integer `7`, expected a "
       "string"},
      {"export_redacted_bundle", R"({"req":{"case_id":"c1","output_path":"/o"}})",
       "error: invalid args `req` for command `export_redacted_bundle`: missing field `mode`"},
      {"restore_redacted_text", R"({"caseId":"c1","text":null})",
       "error: invalid args `text` for command `restore_redacted_text`: invalid type: null, expected a string"},
      // An argument holding U+0000 would reach the child cut short there.
      {"scan_case_redaction", R"({"caseId":"c1\u0000x"})", "error: 启动敏感词扫描失败: 参数含有 NUL 字符"},
      {"export_redacted_bundle", R"({"req":{"case_id":"c1","mode":"single_md","output_path":"/o/a\u0000.md"}})",
       "error: 启动脱敏导出失败: 参数含有 NUL 字符"},
      {"export_redaction_map_backup", R"({"caseId":"c1","outputPath":"/o\u0000"})",
       "error: 备份对照表失败: 参数含有 NUL 字符"},
      {"restore_redacted_text", R"({"caseId":"\u0000","text":"t"})", "error: 启动文本还原失败: 参数含有 NUL 字符"},
      {"restore_redacted_file", R"({"caseId":"c1","inputPath":"/i","outputPath":"/o\u0000x"})",
       "error: 启动文件还原失败: 参数含有 NUL 字符"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.answer(row.command, row.args), row.answer) << row.args;
  }
  // One check after the loop is enough, since a single run in any row would have created the file.
  EXPECT_FALSE(fs::exists(log));

  // A NUL inside the text to restore is only JSON on standard input: it runs.
  fake(kRestoreTextOut);
  // The earlier output was a scan record, which the reader of the text restore would refuse, so a
  // fitting one is set before this call.
  EXPECT_FALSE(h.answer("restore_redacted_text", R"({"caseId":"c1","text":"a\u0000b"})").starts_with("error: "));
  EXPECT_EQ(read_file(log), record("arg redact-restore-text\narg --case-id\narg c1\n",
                                   "stdin pipe [{\"text\":\"a\\u0000b\"}]", false));
}

// The scan prepares the case database in this process before it starts the child, so a file
// swapped in beneath the running app gets its tables first.
TEST_F(RedactionJobs, TheScanSetsUpAReplacedDatabaseFirst) {
  fake(kScanOut);
  const fs::path db = state::get_db_path(*h.state);
  fs::create_directories(db.parent_path());
  // SQLite takes a file of zero length as a valid database without tables, so the schema has to
  // come from the scan command itself.
  write_file(db, "");
  EXPECT_EQ(h.answer("scan_case_redaction", kScanArgs), kScanOut);
  auto conn = db::open_db(db);
  ASSERT_TRUE(conn);
  // The statement compiles only if the table cases exists and has this column; no rows are needed,
  // so it tests the schema alone.
  EXPECT_TRUE(conn->exec("SELECT redaction_scanned_at FROM cases"));

  // A database that cannot be set up: its text, and no child.
  fs::remove(db);
  // A directory at the database path cannot be opened as a database file, which makes the setup
  // fail whatever user runs the test.
  fs::create_directories(db);
  // The successful scan above left a log. It has to go, or the last check would find the old run.
  fs::remove(log);
  const std::string got = h.answer("scan_case_redaction", kScanArgs);
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  // Both the scan's start failure and its run failure contain these words, so their absence shows
  // that the error came from setting up the database.
  EXPECT_EQ(got.find("敏感词扫描"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(RedactionJobs, StartFailures) {
  // The path lies in the test's own temporary directory, where nothing has this name, so the start
  // fails the same way on every machine.
  h.state->python_path = h.tmp.path() / "no-python";
  // The reason after the prefix is the system's text for a missing file. The backup uses one
  // prefix for a failed start and a failed run, while the other four put 启动 in front when the
  // start fails.
  const std::pair<const char*, const char*> rows[] = {
      {"scan_case_redaction", "error: 启动敏感词扫描失败: No such file or directory"},
      {"export_redacted_bundle", "error: 启动脱敏导出失败: No such file or directory"},
      {"export_redaction_map_backup", "error: 备份对照表失败: No such file or directory"},
      {"restore_redacted_text", "error: 启动文本还原失败: No such file or directory"},
      {"restore_redacted_file", "error: 启动文件还原失败: No such file or directory"},
  };
  // Paired with the rows above by index, so both lists must keep the same order and length.
  const char* const args[] = {kScanArgs, kExportArgs, kBackupArgs, kRestoreTextArgs, kRestoreFileArgs};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(h.answer(rows[i].first, args[i]), rows[i].second);
  }
}

// The command-record reader keeps its own refusal of an over-long array;
// only the job result records answer "trailing characters".
TEST(RedactionResultReader, OverLongArrayRuleIsTheJobRecordsOwn) {
  // The blanks before the 6 are skipped: the error points at the surplus element itself, column
  // 18, and not at the comma in column 15.
  auto scan = args::read_text<sidecar::RedactionScanResult>(R"(["c",1,2,3,4,5,  6])");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text, "trailing characters at line 1 column 18");
  // This reader goes through the array to its end before it refuses, so the message can give the
  // full length of 8 and the position is the closing bracket, column 25.
  auto other = args::read_text<sidecar::ExportReportResult>(R"(["c","r","f","o",1,2,3,4])");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "invalid length 8, expected fewer elements in array at line 1 column 25");
}

}  // namespace
}  // namespace km::lib
