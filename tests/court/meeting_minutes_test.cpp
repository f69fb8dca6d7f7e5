// The meeting minutes: the lawyer and place texts, the script's exact
// standard input and command line (a recording stand-in), every failure
// text, and our own legal_docx.py writing a .docx that python-docx reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/court/meeting_minutes.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/recording_interpreter.h"
#include "test_support/runtime_core.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace km;
using namespace km::lib;
using km::test::read_file;
using km::test::TempDir;
using km::test::write_file;

TEST(MeetingMinutes, LawyerAndPlaceTexts) {
  // The first four fields fill the lawyer's card; the last two are the texts expected from it.
  struct Case {
    const char* name;
    const char* title;
    const char* address;
    const char* firm;
    const char* lawyer_name;
    const char* location;
  };
  // Name and title are trimmed and joined by a space, unless the name already carries the title,
  // as 王某律师 does. A title without a name gives nothing. The address wins as the place; without
  // one, the firm's name gets 会谈室 added, and with neither the place stays empty.
  const Case cases[] = {
      {" 王某 ", " 律师 ", "", " 某某律师事务所 ", "王某 律师", "某某律师事务所会谈室"},
      {"王某律师", "律师", " 北京市某路1号 ", "某某所", "王某律师", "北京市某路1号"},
      {"王某", "  ", "", "", "王某", ""},
      {"  ", "律师", "", "", "", ""},
  };
  for (const auto& c : cases) {
    state::LawyerProfile card;
    card.lawyer_name = c.name;
    card.lawyer_title = c.title;
    card.law_firm_address = c.address;
    card.law_firm_cn = c.firm;
    EXPECT_EQ(minutes_lawyer_name(card), c.lawyer_name) << c.name;
    EXPECT_EQ(minutes_location(card), c.location) << c.name;
  }
}

// The case number is left unset to show that it is still sent, as an empty string. One utterance
// has a star and a note and the other has neither, so both forms pass through the script.
MeetingMinutesDocument sample_document() {
  MeetingMinutesDocument d;
  d.audio_filename = "会谈录音_0301.mp3";
  d.case_name = "张三诉李四";
  d.client_names = {"张三"};
  d.duration_display = "00:12:05";
  d.ended_at = "2025-03-01 11:00";
  d.law_firm = "某某律师事务所";
  d.lawyer_name = "王某 律师";
  d.location = "某某律师事务所会谈室";
  d.started_at = "2025-03-01 10:48";
  d.utterances = Json::parse(R"([{"offset_sec":65,"speaker_label":"律师","text":"您好","starred":true,)"
                             R"("lawyer_note":"开场"},{"offset_sec":70,"speaker_label":"客户","text":"合同在这里"}])");
  return d;
}

// A vault with a script file and an existing output folder, but no interpreter yet: call
// interpreter() before run(), unless the failed launch is what the test wants.
struct ScriptFixture {
  TempDir dir;
  fs::path vault = dir.path() / "vault";
  fs::path python = dir.path() / "python";
  fs::path log = dir.path() / "calls.log";
  fs::path docx = dir.path() / "rec" / "会谈笔录_0301.docx";

  ScriptFixture() {
    fs::create_directories(vault / "core");
    fs::create_directories(docx.parent_path());
    // The recording interpreter is a shell script that never runs this file, so it just has to
    // exist.
    write_file(vault / "core" / "legal_docx.py", "# stand-in\n");
  }
  void interpreter(const std::string& body) { km::test::write_recording_interpreter(python, log, body); }
  Result<void> run(std::chrono::milliseconds timeout = kMinutesScriptTimeout) {
    return write_minutes_docx({.python_path = python, .vault_root = vault, .timeout = timeout}, sample_document(),
                              docx);
  }
};

TEST(MeetingMinutes, TheScriptsCommandLineAndInput) {
  ScriptFixture f;
  // The empty loop leaves the last argument, the output path, in `last`. The file must be written,
  // because an exit code of 0 without a document counts as a failure.
  f.interpreter("for last; do :; done\nprintf docx > \"$last\"\nexit 0");
  ::unsetenv("PYTHONIOENCODING");
  ::unsetenv("PYTHONPATH");
  // The child inherits this process's environment and the log prints these variables, so they are
  // cleared first to keep the expected text the same on each machine.
  ASSERT_TRUE(f.run());
  // The document is sent as an array with one element, its keys sorted, and the second utterance
  // gets no star or note keys added.
  EXPECT_EQ(read_file(f.log),
            "arg " + (f.vault / "core/legal_docx.py").string() + "\narg --meeting-minutes-stdin\narg --output\narg " +
                f.docx.string() + "\ncwd " + f.vault.string() +
                "\nPYTHONUTF8=1 PYTHONIOENCODING= PYTHONPATH=<unset>\n"
                R"(stdin pipe [{"audio_filename":"会谈录音_0301.mp3","case_name":"张三诉李四","case_number":"",)"
                R"("client_names":["张三"],"duration_display":"00:12:05","ended_at":"2025-03-01 11:00",)"
                R"("law_firm":"某某律师事务所","lawyer_name":"王某 律师","location":"某某律师事务所会谈室",)"
                R"("started_at":"2025-03-01 10:48","utterances":[{"lawyer_note":"开场","offset_sec":65,)"
                R"("speaker_label":"律师","starred":true,"text":"您好"},{"offset_sec":70,"speaker_label":"客户",)"
                R"("text":"合同在这里"}]}])"
                "\n--\n");
}

TEST(MeetingMinutes, FailureTexts) {
  struct Case {
    const char* what;
    std::string body;  // the interpreter's part; empty: none is there
    bool script_there;
    std::string text;  // the failure; empty: success
  };
  // The error output is trimmed at its ends but keeps its inner line break. Rows with an empty
  // text are checked separately in the loop, since their messages contain a path or a reason from
  // the system.
  const std::vector<Case> cases = {
      {"script failed", "echo '  boom\nline 2 ' >&2; exit 1", true, "生成 Word《会谈笔录》失败: boom\nline 2"},
      {"exit 0 without a document", "exit 0", true, "生成 Word《会谈笔录》失败: "},
      {"script missing", "exit 0", false, ""},
      {"no interpreter", "", true, ""},
  };
  for (const auto& c : cases) {
    ScriptFixture f;
    if (!c.body.empty()) f.interpreter(c.body);
    if (!c.script_there) fs::remove(f.vault / "core" / "legal_docx.py");
    auto r = f.run();
    ASSERT_FALSE(r) << c.what;
    if (!c.script_there) {
      EXPECT_EQ(r.error().text, "未找到本地 Word 笔录排版引擎: " + (f.vault / "core/legal_docx.py").string());
    } else if (c.body.empty()) {
      // Just the start is compared, as the rest is the system's own reason.
      EXPECT_TRUE(r.error().text.starts_with("启动 Word 会谈笔录生成进程失败: ")) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.text) << c.what;
    }
  }
}

TEST(MeetingMinutes, AHungScriptIsKilledAtItsTimeLimit) {
  ScriptFixture f;
  // The hidden temporary file the script had begun when it hung (made here,
  // so that no race decides whether it exists before the kill).
  const fs::path rec = f.docx.parent_path();
  write_file(rec / ".会谈笔录_0301.docx.1a2b3c4d.part", "half");
  // exec replaces the shell with sleep, so the process that is killed at the limit is the sleeping
  // one and no child is left behind.
  f.interpreter("exec sleep 60");
  // Files that are not this document's temporary stay.
  write_file(rec / ".会谈笔录_0301.docx.notes", "a");
  // Each of the three files kept misses the temporary's pattern in one way: another ending,
  // another document's name, or no leading dot.
  write_file(rec / ".会谈笔录_0302.docx.1a2b3c4d.part", "b");
  write_file(rec / "会谈笔录_0301.docx.1a2b3c4d.part", "c");
  auto r = f.run(std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "等待 Word 会谈笔录生成失败: 超时");
  EXPECT_FALSE(fs::exists(f.docx));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rec)) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".会谈笔录_0301.docx.notes", ".会谈笔录_0302.docx.1a2b3c4d.part",
                                            "会谈笔录_0301.docx.1a2b3c4d.part"}));
}

TEST(MeetingMinutes, OurScriptWritesADocumentPythonDocxReads) {
  TempDir dir;
  const fs::path vault = dir.path() / "vault";
  // Here the real script and a real Python run, unlike the tests above.
  km::test::install_runtime_tree(vault, "core");
  const fs::path docx = dir.path() / "rec" / "会谈笔录_0301.docx";
  fs::create_directories(docx.parent_path());
  const fs::path python = km::test::runtime_python();
  ASSERT_TRUE(write_minutes_docx({.python_path = python, .vault_root = vault}, sample_document(), docx));

  // Reading the file back with python-docx checks the document itself and not just the exit code.
  // The path is passed as an argument and so needs no quoting inside the code.
  platform::Command read;
  read.program = python;
  read.args = {"-c",
               "import docx, sys\n"
               "d = docx.Document(sys.argv[1])\n"
               "print(d.paragraphs[0].text)\n"
               "print('|'.join(c.text for c in d.tables[0].rows[1].cells))\n"
               "print('\\n'.join(p.text for p in d.paragraphs if p.text.startswith('[')))\n",
               docx.string()};
  auto out = platform::run(read);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.success()) << out->stderr_text;
  // The offsets of 65 and 70 seconds become [01:05] and [01:10], and star and note follow the text
  // of the first line alone.
  EXPECT_EQ(out->stdout_text, "会谈笔录\n案件|张三诉李四\n[01:05] 律师：您好 ★（律师批注：开场）\n[01:10] 客户：合同在这里\n");

  // The reserved name is never replaced: a second run on it fails and keeps it.
  const std::string first = read_file(docx);
  auto again = write_minutes_docx({.python_path = python, .vault_root = vault}, sample_document(), docx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with("生成 Word《会谈笔录》失败: ")) << again.error().text;
  // The whole content is compared, so a partial rewrite would show as well.
  EXPECT_EQ(read_file(docx), first);
}

}  // namespace
