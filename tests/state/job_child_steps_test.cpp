// run_job_child tells its failures apart: a child that never started, one
// whose end could not be learnt, and a read failure that only ends the
// reading while the child's own exit still counts.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/job_registry.h"
#include "test_support/child_faults.h"

namespace km::state {
namespace {

platform::Command python_job(std::string script) {
  platform::Command c = platform::build_sidecar_command("/usr/bin/python3");
  c.args = {"-c", std::move(script)};
  return c;
}

// The child prints its pid first, so the test can reach it from on_line.
constexpr const char* kPidThenExit =
    "import os, sys, time\n"
    "print(os.getpid(), flush=True)\n"
    "time.sleep(0.2)\n"
    "sys.stderr.write('done')\n";

TEST(JobChildSteps, AMissingProgramIsAStartFailure) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_start");
  platform::Command missing;
  missing.program = "/nonexistent/python";
  auto out = run_job_child(*job, missing, std::string("{}"), nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().step, platform::RunStep::kStart);
  EXPECT_NE(out.error().text.find("No such file"), std::string::npos);
  EXPECT_FALSE(job_has_child(*job));
}

TEST(JobChildSteps, AChildReapedElsewhereIsAWaitFailure) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_wait");
  bool reaped = false;
  auto out = run_job_child(*job, python_job(kPidThenExit), std::nullopt, [&](std::string_view line) {
    reaped = km::test::reap_behind_its_back(std::stoi(std::string(line)));
  });
  ASSERT_TRUE(reaped);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().step, platform::RunStep::kWait);
  EXPECT_FALSE(out.error().text.empty());
  EXPECT_FALSE(job_has_child(*job));
}

TEST(JobChildSteps, AReadFailureEndsTheReadingButTheExitStillCounts) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_read");
  std::vector<std::string> lines;
  auto out = run_job_child(*job, python_job(kPidThenExit), std::nullopt, [&](std::string_view line) {
    lines.emplace_back(line);
    EXPECT_TRUE(km::test::break_our_read_end_of_stdout(std::stoi(std::string(line))));
  });
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(out->read_error.has_value());
  EXPECT_FALSE(out->read_error->empty());
  EXPECT_EQ(lines.size(), 1u);
  // Not killed for it: the child ran to its own end.
  EXPECT_TRUE(out->status.success()) << platform::describe(out->status);
  EXPECT_EQ(out->stderr_text, "done");
  EXPECT_FALSE(out->cancelled);
}

TEST(JobChildSteps, ASignalDeathHasANegativeSignedCode) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_signal");
  auto out = run_job_child(*job, python_job("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n"),
                           std::nullopt, nullptr);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(out->status.signed_code(), -9);
  EXPECT_EQ((platform::ExitStatus{.code = 4}).signed_code(), 4);
}

}  // namespace
}  // namespace km::state
