// Hotword extraction with fake scripts (exit codes, output shapes, a hung
// child, a flooded error stream, the exact command line) and with our own
// legal_docx.py over a real case database.
#include "lib/cases/case_hotwords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "test_support/case_fixture.h"
#include "db/cases/cases.h"
#include "platform/process.h"
#include "util/files.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using cases_test::CaseDb;
using Words = std::vector<std::string>;

// The scripts run under this interpreter, so the tests need Python 3 at this path.
constexpr const char* kPython = "/usr/bin/python3";

// One case in a fresh database plus the settings extract_hotwords needs. A test stores words,
// writes a script or leaves it out, then calls run().
struct HotwordFixture {
  CaseDb db;
  std::string case_id;
  HotwordScriptEnv env;

  HotwordFixture() {
    auto c = db::create_case(db.db_path, {.name = "张三诉李四", .security_level = "byok"});
    // A failed creation is recorded and leaves an empty id, so the result is not dereferenced. A
    // fatal assertion cannot be used in a constructor.
    EXPECT_TRUE(c);
    case_id = c ? c->id : "";
    env = {.vault_root = db.vault, .python_path = kPython};
  }
  fs::path script_path() const { return db.vault / "core" / "legal_docx.py"; }
  // The imports are put in front so that bodies can use sys, os and json directly. The stream is a
  // temporary that closes at the end of the statement, so the file is complete before Python reads
  // it.
  void script(std::string_view body) const {
    std::ofstream(script_path(), std::ios::binary) << "import sys, os, json\n" << body << "\n";
  }
  // A failed assertion leaves only this helper; the calling test goes on.
  void store(const Words& words) const { ASSERT_TRUE(db::save_case_custom_hotwords(db.db_path, case_id, words)); }
  CaseHotwords run() const { return extract_hotwords(env, db.db_path, case_id); }
};

// The argument order is custom, automatic, all, matching the fields of CaseHotwords.
CaseHotwords lists(Words custom, Words automatic, Words all) {
  return {std::move(custom), std::move(automatic), std::move(all)};
}

TEST(Hotwords, FallsBackToTheStoredWords) {
  struct Case {
    const char* what;
    const char* script;  // nullptr: no script at all
  } cases[] = {
      {"no script", nullptr},
      {"valid JSON but exit code 1", "print(json.dumps({'custom_hotwords': ['x']})); sys.exit(1)"},
      {"a log line before the JSON", "print('loading'); print(json.dumps({'custom_hotwords': ['x']}))"},
      {"not JSON at all", "print('{not json')"},
      {"nothing printed", "pass"},
      {"killed by a signal", "import signal; os.kill(os.getpid(), signal.SIGKILL)"},
  };
  // A new fixture for each row keeps one row's script from being found by the next. The fallback
  // puts the stored words in both the custom and the full list and leaves the automatic one empty,
  // and no 'x' from a rejected output may show up.
  for (const auto& c : cases) {
    HotwordFixture f;
    f.store({"原告", "被告"});
    if (c.script) f.script(c.script);
    EXPECT_EQ(f.run(), lists({"原告", "被告"}, {}, {"原告", "被告"})) << c.what;
  }
}

TEST(Hotwords, AScriptPathThatIsAFolderFallsBack) {
  HotwordFixture f;
  f.store({"甲"});
  // The path exists but is no script file, so a bare existence check would not be enough to tell
  // that the fallback is needed.
  fs::create_directories(f.script_path());
  EXPECT_EQ(f.run(), lists({"甲"}, {}, {"甲"}));
}

TEST(Hotwords, TheScriptsListsAreTakenAsPrinted) {
  struct Case {
    const char* what;
    const char* output;
    CaseHotwords want;
  } cases[] = {
      {"strings trimmed, others dropped, repeats kept",
       R"( {"custom_hotwords": ["  甲公司 ", "", 7, "乙", "乙", null]} )" "\n",
       lists({"甲公司", "乙", "乙"}, {}, {})},
      {"a JSON array is no object", R"(["a"])", lists({}, {}, {})},
      {"an empty object", "{}", lists({}, {}, {})},
      {"wrong types are empty lists",
       R"({"custom_hotwords": "a", "auto_hotwords": {"x": 1}, "all_hotwords": ["z"], "other": 1})",
       lists({}, {}, {"z"})},
      {"all three", R"({"custom_hotwords":["a"],"auto_hotwords":["b"],"all_hotwords":["a","b"]})",
       lists({"a"}, {"b"}, {"a", "b"})},
  };
  for (const auto& c : cases) {
    HotwordFixture f;
    // This word must not appear in any result: once the script succeeds, its answer counts even
    // when its lists are empty. The full list is not worked out from the other two either, as the
    // row with only "z" shows.
    f.store({"stored"});
    std::ofstream(f.db.dir.path() / "out.txt", std::ios::binary) << c.output;
    // The output goes through a file so that its quotes need no escaping inside Python source.
    // write() adds no newline, so the child prints exactly the row's text.
    f.script("sys.stdout.write(open(" + ("'" + (f.db.dir.path() / "out.txt").string() + "'") +
             ", encoding='utf-8').read())");
    EXPECT_EQ(f.run(), c.want) << c.what;
  }
}

TEST(Hotwords, CommandLineWorkingFolderAndEnvironment) {
  HotwordFixture f;
  // Quotes, spaces and $HOME would be split or expanded by a shell; they must reach the script
  // unchanged as one argument.
  const std::string odd_id = "case \"x\" 'y' $HOME";
  const fs::path odd_db = f.db.dir.path() / "with space" / "k m.db";
  const fs::path record = f.db.dir.path() / "argv.json";
  // The script records what it was started with, then prints an empty object so that the run
  // counts as a success.
  f.script("json.dump({'argv': sys.argv, 'cwd': os.getcwd(), 'utf8': os.environ.get('PYTHONUTF8')}, "
           "open('" + record.string() + "', 'w'))\nprint('{}')");
  ::unsetenv("PYTHONIOENCODING");
  const CaseHotwords got = extract_hotwords(f.env, odd_db, odd_id);
  EXPECT_EQ(got, lists({}, {}, {}));
  // A missing record becomes empty text, which fails to parse and stops the test at the assertion
  // below.
  auto doc = parse_json(files::read_all(record).value_or(""));
  ASSERT_TRUE(doc) << doc.error().text;
  // sys.argv begins with the script path; the interpreter is not part of it.
  const Json want_argv = {f.script_path().string(), "--extract-hotwords", "--db-path", odd_db.string(),
                          "--case-id", odd_id};
  EXPECT_EQ((*doc)["argv"], want_argv);
  // getcwd() reports the resolved folder, so the expected path has its links resolved too.
  EXPECT_EQ((*doc)["cwd"], fs::canonical(f.db.vault).string());
  EXPECT_EQ((*doc)["utf8"], "1");
}

TEST(Hotwords, AHungScriptIsKilledAndTheStoredWordsAnswered) {
  HotwordFixture f;
  f.store({"甲"});
  f.env.timeout = std::chrono::milliseconds(300);
  // The JSON is flushed before the sleep, so valid output is already waiting when the 300 ms run
  // out. It must still be dropped.
  f.script("import time\nprint(json.dumps({'custom_hotwords': ['late']}), flush=True)\ntime.sleep(30)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.run(), lists({"甲"}, {}, {"甲"}));
  // Ten seconds leaves room for a slow machine yet is far below the 30 second sleep, so passing
  // means the child was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Hotwords, AFloodedErrorStreamDoesNotStallTheScript) {
  HotwordFixture f;
  // 4 << 20 is 4,194,304 bytes, more than a pipe normally holds. If the error stream were not
  // drained, the child would block in this write and not reach the print.
  f.script("sys.stderr.write('x' * (4 << 20)); sys.stderr.flush()\nprint(json.dumps({'auto_hotwords': ['ok']}))");
  EXPECT_EQ(f.run(), lists({}, {"ok"}, {}));
}

TEST(Hotwords, AnUnknownCaseWithoutScriptGivesThreeEmptyLists) {
  HotwordFixture f;
  EXPECT_EQ(extract_hotwords(f.env, f.db.db_path, "case_none"), lists({}, {}, {}));
}

TEST(Hotwords, CollectJsonStrings) {
  // U+3000 is the full-width space. It is trimmed like an ordinary one, which leaves an empty
  // string that is dropped.
  EXPECT_EQ(collect_json_strings(Json::parse(R"([" a ", "\u3000", 1, true, "b", "b"])")), (Words{"a", "b", "b"}));
  EXPECT_EQ(collect_json_strings(Json::object()), Words{});
}

TEST(Hotwords, JsonFormKeepsTheKeyOrder) {
  // Comparing the whole text pins the order; sorted keys would put all_hotwords first.
  EXPECT_EQ(dump_compact(to_json(lists({"甲"}, {}, {"甲"}))),
            R"({"custom_hotwords":["甲"],"auto_hotwords":[],"all_hotwords":["甲"]})");
}

// Our own script: the lawyer's words first, then names the case's records
// hold, without repeats, excluded persons and one-character names.
TEST(Hotwords, OurScriptReadsTheCaseDatabase) {
  HotwordFixture f;
  fs::copy_file(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core/legal_docx.py", f.script_path());
  f.store({"证据链", "Zhang"});
  const std::string id = f.case_id;
  // Of the five persons only two remain: 张三 is trimmed and 李四 kept, 王五 is excluded, ZHANG repeats
  // the stored Zhang apart from case, and 赵 has one character.
  f.db.exec("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES "
            "('p1', '" + id + "', ' 张三 ', 'plaintiff'), ('p2', '" + id + "', '李四', NULL), "
            "('p3', '" + id + "', '王五', 'excluded'), ('p4', '" + id + "', 'ZHANG', NULL), "
            "('p5', '" + id + "', '赵', NULL)");
  f.db.exec("INSERT INTO entities_stamps (id, case_id, entity_name) VALUES ('s1', '" + id + "', '某某有限公司')");
  // 李四 is already known as a person, so only the payee adds a name.
  f.db.exec("INSERT INTO entities_finance (id, case_id, payer_name, payee_name) VALUES "
            "('f1', '" + id + "', '李四', '某某银行')");
  // Automatic names come in the order persons, stamps, finance, and the full list is the custom
  // words followed by them.
  EXPECT_EQ(f.run(), lists({"证据链", "Zhang"}, {"张三", "李四", "某某有限公司", "某某银行"},
                           {"证据链", "Zhang", "张三", "李四", "某某有限公司", "某某银行"}));
  // Another case's records never leak in.
  auto other = db::create_case(f.db.db_path, {.name = "其他", .security_level = "byok"});
  ASSERT_TRUE(other);
  EXPECT_EQ(extract_hotwords(f.env, f.db.db_path, other->id), lists({}, {}, {}));
}

TEST(Hotwords, OurScriptFailsOnAMissingDatabaseSoTheBackEndFallsBack) {
  HotwordFixture f;
  fs::copy_file(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core/legal_docx.py", f.script_path());
  // The parent folder is missing too, so SQLite cannot simply create an empty database there.
  const fs::path missing = f.db.dir.path() / "none" / "x.db";
  // The script is run directly because extract_hotwords would hide the exit code behind its
  // fallback.
  auto out = platform::run(platform::Command{.program = kPython,
                                           .args = {f.script_path().string(), "--extract-hotwords", "--db-path",
                                                    missing.string(), "--case-id", "c"}});
  ASSERT_TRUE(out);
  // Exit code 1 with nothing on stdout is one of the outcomes that lead to the stored words.
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->stdout_text, "");
}

}  // namespace
}  // namespace km::lib
