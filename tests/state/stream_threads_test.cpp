// A child whose stream threads cannot be created after the spawn: the shared
// runners kill and wait for it, close every pipe and report the failure, so
// no child is left blocked on an input nobody writes or closes.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "state/job_registry.h"

namespace km::platform {
namespace {

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The children of this process that still exist (any thread's).
std::string live_children() {
  std::string all;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    ::closedir(d);
  }
  return all;
}

Command sleeper() {
  Command c = build_sidecar_command("/usr/bin/python3");
  // Never reads its input, never exits by itself within the test.
  c.args = {"-c", "import time; time.sleep(60)"};
  return c;
}

struct Refusal {
  const char* name;
  bool job_runner;      // run_job_child, else run_steps
  int refused_thread;   // 1: the input feeder, 2: the standard-error reader
};

class RefusedStreamThread : public ::testing::TestWithParam<Refusal> {
 protected:
  void TearDown() override { refuse_nth_stream_thread_for_testing(0); }
};

TEST_P(RefusedStreamThread, ChildIsKilledPipesCloseAndTheRunFails) {
  const Refusal& c = GetParam();
  const int fds_before = open_descriptors();
  refuse_nth_stream_thread_for_testing(c.refused_thread);
  std::string text;
  if (c.job_runner) {
    state::JobRegistry jobs;
    auto job = jobs.register_job("job_threads");
    bool saw_line = false;
    auto out = state::run_job_child(*job, sleeper(), std::string("{}"), [&](std::string_view) { saw_line = true; });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().step, platform::RunStep::kStreams);
    EXPECT_FALSE(state::job_has_child(*job));
    EXPECT_FALSE(saw_line);
    text = out.error().text;
  } else {
    RunOptions options;
    options.stdin_document = "{}";
    auto out = run_steps(sleeper(), options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().step, RunStep::kStreams);
    text = out.error().text;
  }
  EXPECT_TRUE(text.starts_with("无法创建读写线程: ")) << text;
  EXPECT_EQ(live_children(), "");
  EXPECT_EQ(open_descriptors(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Runners, RefusedStreamThread,
                         ::testing::Values(Refusal{"run_steps_feeder", false, 1},
                                           Refusal{"job_feeder", true, 1},
                                           Refusal{"job_error_reader", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefusedStreamThread, TheSeamRefusesOnlyTheNamedThread) {
  // After the refused one, threads start again: the next run succeeds.
  refuse_nth_stream_thread_for_testing(1);
  RunOptions options;
  options.stdin_document = "x";
  Command cat = build_sidecar_command("/usr/bin/python3");
  cat.args = {"-c", "import sys; sys.stdout.write(sys.stdin.read())"};
  EXPECT_FALSE(run_steps(cat, options));
  auto again = run_steps(cat, options);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->stdout_text, "x");
}

}  // namespace
}  // namespace km::platform
