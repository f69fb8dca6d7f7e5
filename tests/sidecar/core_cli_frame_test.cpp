// The run-to-completion frame of the core.cli jobs: the user text made from
// a failed child's standard error, and the frame's start and wait texts told
// apart with a real child that is reaped behind the frame's back.
#include "sidecar/core_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "sidecar/case_jobs.h"
#include "sidecar/organize_jobs.h"
#include "test_support/child_faults.h"
#include "test_support/files.h"
#include "test_support/recording_interpreter.h"
#include "test_support/state_harness.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace km::sidecar {
namespace {

namespace fs = std::filesystem;

TEST(CoreCliFrame, ChildErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "读取失败: 子进程未返回错误详情"},
      {" \n\t\u3000", "读取失败: 子进程未返回错误详情"},
      {"Traceback (most recent call last):\n  File \"a.py\", line 3\nsqlite3.OperationalError: DATABASE IS LOCKED",
       "读取失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"first: database table is locked\nValueError: x", "读取失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试"},
      {"Traceback (most recent call last):\n  File \"a.py\", line 3, in <module>\n    run(x)\n    ~~~^^^\n"
       "KeyError: 'case_id'\n\n",
       "读取失败: KeyError: 'case_id'"},
      // Only header and frame lines: the whole trimmed text is the detail.
      {"  Traceback (most recent call last):\n  File \"a.py\", line 3\n", "读取失败: Traceback (most recent call last):\n  File \"a.py\", line 3"},
      // Marker lines are never the detail; a line with carets and anything else is.
      {"坏了\n  ^^ ~ \n", "读取失败: 坏了"},
      {"坏了\n ^^ here\n", "读取失败: ^^ here"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(child_error_text("读取失败", err), want) << err;
}

TEST(CoreCliFrame, FilteredLinesKeepTheirOrder) {
  EXPECT_EQ(filter_traceback_lines("Traceback (most recent call last):\n  File \"x\"\n  a = 1 \n ^^^\n\nB: c\n"),
            (std::vector<std::string_view>{"a = 1", "B: c"}));
  EXPECT_TRUE(filter_traceback_lines("").empty());
}

TEST(CoreCliFrame, ADeliverableJobEndsWithTheConfigOptionAndUsesOneLabel) {
  km::test::StateHarness h;
  h.plain_state();
  const fs::path log = h.tmp.path() / "calls.log";
  km::test::write_recording_interpreter(h.tmp.path() / "python", log, "echo 'not json'");
  h.state->python_path = h.tmp.path() / "python";
  Json config = Json::object();
  config["z"] = 1;
  config["a"] = "甲";
  auto r = run_deliverable_job(*h.state, "deliverable-outline", {}, config, "生成提纲失败");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("生成提纲失败（JSON 解析失败）: ")) << r.error().text;
  const std::string record = km::test::read_file(log);
  EXPECT_NE(record.find("arg deliverable-outline\narg --config-stdin\ncwd "), std::string::npos) << record;
  EXPECT_NE(record.find("stdin pipe [{\"a\":\"甲\",\"z\":1}]"), std::string::npos) << record;
}

TEST(CoreCliFrame, AFailedChildWithoutErrorOutputStillHasAReason) {
  km::test::TempDir tmp;
  const fs::path script = tmp.path() / "python";
  const std::pair<const char*, const char*> cases[] = {
      // Killed from outside as its first file appeared: the export was stopped.
      {"kill -9 $$", "导出实体案卷失败: 任务被中断（子进程被信号 9 终止），未完成"},
      {"kill -15 $$", "导出实体案卷失败: 任务被中断（子进程被信号 15 终止），未完成"},
      {"exit 3", "导出实体案卷失败: 子进程未返回错误详情（退出码 3）"},
      {"echo '  ' >&2; exit 1", "导出实体案卷失败: 子进程未返回错误详情（退出码 1）"},
      // Error output, when there is some, stays the reason.
      {"echo '写入目标文件夹失败: 磁盘已满' >&2; exit 1", "导出实体案卷失败: 写入目标文件夹失败: 磁盘已满"},
  };
  for (const auto& [body, want] : cases) {
    km::test::write_recording_interpreter(script, tmp.path() / "calls.log", body);
    auto r = run_core_cli_json(core_cli_command(script, tmp.path() / "db", tmp.path(), "filing-export", {}),
                               kExportFoldersTexts);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text, want) << body;
  }
}

// A child that writes its pid to a file and exits at once, while a
// grandchild keeps its output open until the test has reaped the child: the
// frame is still reading then, so its own wait is sure to fail.
struct ReapedChild : ::testing::Test {
  km::test::TempDir tmp;
  fs::path pid_file = tmp.path() / "pid";
  fs::path reaped = tmp.path() / "reaped";

  platform::Command command() {
    const fs::path script = tmp.path() / "python";
    km::test::write_recording_interpreter(script, tmp.path() / "calls.log",
                                          "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                              ".tmp' '" + pid_file.string() + "'\n( while [ ! -e '" +
                                              reaped.string() + "' ]; do sleep 0.01; done ) &\necho '{}'");
    return core_cli_command(script, tmp.path() / "db", tmp.path(), "x", {});
  }

  std::thread reaper() {
    return std::thread([this] {
      ASSERT_TRUE(km::test::wait_until([&] { return fs::exists(pid_file); }));
      EXPECT_TRUE(km::test::reap_behind_its_back(std::stoi(km::test::read_file(pid_file))));
      km::test::write_file(reaped, "");
    });
  }
};

TEST_F(ReapedChild, AJobWithADocumentHasItsWaitText) {
  std::thread t = reaper();
  auto r = run_core_cli_json(command(), kCorrectTermTexts, {.stdin_document = Json::object()});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "等待全局纠错失败: No child processes");
}

TEST_F(ReapedChild, AJobWithoutAWaitTextReportsItAsTheStart) {
  std::thread t = reaper();
  auto r = run_core_cli_json(command(), kAuditFolderTexts);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "启动案卷体检脚本失败: No child processes");
}

}  // namespace
}  // namespace km::sidecar
