// The built opener of a document's original: the resolved canonical path is
// the one argument of the opener program, a missing program is reported with
// the opening text, and nothing is started when the original is not found.
#include "lib/documents/system_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/core/connection.h"
#include "platform/desktop_open.h"
#include "test_support/case_fixture.h"
#include "test_support/vault_fixture.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::db::test::read_file;
using km::db::test::write_file;

// Waits (bounded) for the recorder to finish its one line.
std::string wait_for_line(const fs::path& p) {
  for (int i = 0; i < 400; ++i) {
    std::string s = read_file(p);
    if (s.ends_with("\n")) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "<no record>";
}

struct OpenerCase : cases_test::CaseDb {
  fs::path recorder = dir.path() / "record.py";
  fs::path record = dir.path() / "argv.txt";
  OpenerCase() {
    write_file(recorder, "#!/usr/bin/python3\nimport sys\nopen(" + std::string("'") + record.string() +
                             "', 'w').write(repr(sys.argv[1:]) + '\\n')\n");
    fs::permissions(recorder, fs::perms::owner_all);
    write_file(vault / "cases/-rf 合同.pdf", "x");
    exec("INSERT INTO cases (id, name) VALUES ('c1', '案');"
         "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) "
         "VALUES ('r1', 'c1', '-rf 合同.pdf', 'cases/-rf 合同.pdf', '');"
         "INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('d1', 'c1', 'r1', 't')");
  }
};

TEST(SystemOpener, StartsTheProgramWithTheCanonicalPathAsItsOneArgument) {
  OpenerCase c;
  auto opener = make_system_document_opener(c.recorder);
  auto opened = opener->open_in_system_app(c.db_path, c.vault, "c1", "d1");
  ASSERT_TRUE(opened) << opened.error().text;
  const std::string want = fs::canonical(c.vault / "cases/-rf 合同.pdf").string();
  EXPECT_EQ(*opened, want);
  EXPECT_EQ(wait_for_line(c.record), "['" + want + "']\n");
}

TEST(SystemOpener, FailuresStartNothing) {
  OpenerCase c;
  auto missing = make_system_document_opener(c.dir.path() / "no-such-opener");
  auto r = missing->open_in_system_app(c.db_path, c.vault, "c1", "d1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法调用系统应用打开文件: No such file or directory");

  auto opener = make_system_document_opener(c.recorder);
  r = opener->open_in_system_app(c.db_path, c.vault, "c1", "gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法查询文书原件记录: Query returned no rows");
  // A relative path could read as an option: refused before anything starts.
  EXPECT_FALSE(platform::open_with_desktop(c.recorder, "-rf"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(c.record));
}

TEST(SystemOpener, TheDesktopOpenerUnlessAnotherIsNamed) {
  const char* saved = std::getenv(platform::kDesktopOpenProgramVar);
  ::unsetenv(platform::kDesktopOpenProgramVar);
  EXPECT_EQ(platform::desktop_open_program(), "/usr/bin/xdg-open");
  ::setenv(platform::kDesktopOpenProgramVar, "relative-name", 1);
  EXPECT_EQ(platform::desktop_open_program(), "/usr/bin/xdg-open");
  ::setenv(platform::kDesktopOpenProgramVar, "/opt/opener", 1);
  EXPECT_EQ(platform::desktop_open_program(), "/opt/opener");
  if (saved) {
    ::setenv(platform::kDesktopOpenProgramVar, saved, 1);
  } else {
    ::unsetenv(platform::kDesktopOpenProgramVar);
  }
}

}  // namespace
}  // namespace km::lib
