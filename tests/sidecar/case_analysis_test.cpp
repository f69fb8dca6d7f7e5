// The case analysis job against a fake interpreter: a shell script that
// records its arguments, standard input, working folder and environment and
// then plays the tool's part (progress lines, exits, signals, a long run to
// cancel), so the events in order and every failure text are pinned.
#include "sidecar/case_analysis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "test_support/child_faults.h"
#include "test_support/files.h"
#include "test_support/recording_interpreter.h"
#include "test_support/state_harness.h"
#include "test_support/wait.h"
#include "util/events.h"

namespace km::sidecar {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;

constexpr const char* kStepOne = "阶段 1/2：抽取";
constexpr const char* kStepTwo = "阶段 2/2：排查";

struct FakeAnalysis : ::testing::Test {
  km::test::StateHarness h;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  fs::path log;

  void SetUp() override {
    h.plain_state();
    h.state->set_event_sink(sink);
    log = h.tmp.path() / "calls.log";
  }

  // Makes the interpreter a recording script that then runs `body`.
  void fake(const std::string& body) {
    const fs::path script = h.tmp.path() / "python";
    km::test::write_recording_interpreter(script, log, body);
    h.state->python_path = script;
  }

  AnalysisJob job(std::vector<AnalysisStep> steps, std::string action = "full_ai_audit") {
    AnalysisJob j;
    j.job_id = "anm_0123456789";
    j.case_id = "case_1";
    j.action = std::move(action);
    j.python_path = h.state->python_path;
    j.vault_root = h.vault;
    j.db_path = state::get_db_path(*h.state);
    j.steps = std::move(steps);
    j.job = state::register_job(*h.state, j.job_id);
    return j;
  }

  static AnalysisStep model_step(const char* message, const char* subcommand) {
    return {message, subcommand, {"--case-id", "case_1", "--mode", "llm", "--event-stream", "--config-stdin"},
            std::string(R"({"case_id":"case_1","vlm":{"api_key":"k"}})")};
  }

  // The analysis events so far, one line each: stage|message|done|total|tokens.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.name != state::kAnalysisEvent) continue;
      const auto& p = e.payload;
      EXPECT_EQ(p["job_id"], "anm_0123456789");
      EXPECT_EQ(p["case_id"], "case_1");
      auto n = [&](const char* k) { return p[k].is_null() ? std::string("-") : p[k].dump(); };
      out.push_back(p["stage"].get<std::string>() + "|" + p["message"].get<std::string>() + "|" + n("done") + "|" +
                    n("total") + "|" + n("total_tokens"));
    }
    return out;
  }
};

TEST_F(FakeAnalysis, ProgressLinesBecomeRunningEventsAndBadLinesAreSkipped) {
  // A line that is not UTF-8 comes before good ones: the stream is still read.
  fake("printf '%s\\n' '{\"message\":\"读取文书\",\"done\":3,\"total\":10,\"total_tokens\":1200}'\n"
       "printf '%s\\n' '{\"done\":-1}'\n"
       "printf 'not json\\n\\n   \\n'\n"
       "printf '{\"message\":\"\\377\\376\"}\\n'\n"
       "printf '%s\\r\\n' '[1,2]'\n"
       "printf '%s\\n' '{\"message\":\"\",\"done\":1.5,\"total\":\"9\",\"total_tokens\":7}'\n"
       "printf '%s' '{\"message\":7,\"done\":4}'\n"
       "exit 0");
  run_analysis_job(*h.state, job({model_step(kStepOne, "extract")}, "extract_llm"));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          std::string("running|") + kStepOne + "|-|-|-",
                          "running|读取文书|3|10|1200",
                          "running|处理中…|-|-|-",
                          "running|处理中…|-|-|-",
                          "running||-|-|7",
                          "running|处理中…|4|-|-",
                          "completed|分析任务已全部完成！|-|-|-",
                      }));
  EXPECT_EQ(h.state->jobs.size(), 0u);
}

TEST_F(FakeAnalysis, CommandLineStandardInputAndEnvironment) {
  fake("exit 0");
  AnalysisStep rules{"规则", "analyze", {"--case-id", "case_1", "--mode", "rules", "--event-stream"}, std::nullopt};
  run_analysis_job(*h.state, job({rules, model_step(kStepTwo, "analyze")}));
  const std::string head = "arg -m\narg core.cli\narg --db\narg " + state::get_db_path(*h.state).string() +
                           "\narg --vault-root\narg " + h.vault.string() + "\narg analyze\narg --case-id\narg case_1\n";
  const std::string env = "cwd " + h.vault.string() + "\nPYTHONUTF8=1 PYTHONIOENCODING=utf-8 PYTHONPATH=<unset>\n";
  // A rule run's input is connected to nothing; a model run gets the
  // document's exact bytes, without a trailing line feed.
  EXPECT_EQ(read_file(log), head + "arg --mode\narg rules\narg --event-stream\n" + env + "stdin null []\n--\n" + head +
                                "arg --mode\narg llm\narg --event-stream\narg --config-stdin\n" + env +
                                "stdin pipe [{\"case_id\":\"case_1\",\"vlm\":{\"api_key\":\"k\"}}]\n--\n");
}

TEST_F(FakeAnalysis, FailedStepsAndTheirTexts) {
  struct Case {
    const char* body;
    const char* final_event;
  };
  const Case cases[] = {
      {"exit 2", "failed|分析失败: 分析子进程异常退出 (code=2)|-|-|-"},
      {"printf '  \\n' >&2; exit 1", "failed|分析失败: 分析子进程异常退出 (code=1)|-|-|-"},
      {"kill -9 $$", "failed|分析失败: 分析子进程异常退出 (code=-9)|-|-|-"},
      {"printf '\\n  模型服务拒绝请求: 401 \\n' >&2; exit 4", "failed|分析失败: 模型服务拒绝请求: 401|-|-|-"},
      // Error output that reads like a cancel is still a failure.
      {"echo CANCELLED >&2; exit 1", "failed|分析失败: CANCELLED|-|-|-"},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<RecordingEventSink>();
    h.state->set_event_sink(sink);
    fake(c.body);
    // The first step fails: the second one's text is never sent.
    run_analysis_job(*h.state, job({model_step(kStepOne, "extract"), model_step(kStepTwo, "analyze")}));
    EXPECT_EQ(events(), (std::vector<std::string>{std::string("running|") + kStepOne + "|-|-|-", c.final_event}))
        << c.body;
  }
  sink = std::make_shared<RecordingEventSink>();
  h.state->set_event_sink(sink);
  h.state->python_path = h.tmp.path() / "no-python";
  run_analysis_job(*h.state, job({model_step(kStepOne, "extract")}));
  EXPECT_EQ(events().back(), "failed|分析失败: 无法启动分析引擎 (extract): No such file or directory|-|-|-");
  sink = std::make_shared<RecordingEventSink>();
  h.state->set_event_sink(sink);
  run_analysis_job(*h.state, job({}, "unknown"));
  EXPECT_EQ(events(), (std::vector<std::string>{"failed|分析失败: 未知分析动作|-|-|-"}));
  EXPECT_EQ(h.state->jobs.size(), 0u);
}

// Reaps the child whose pid a progress line names, so the runner's own wait
// finds no child: the wait step fails with the system's text.
struct ReapingSink final : EventSink {
  RecordingEventSink seen;
  void emit(std::string_view name, const OrderedJson& payload) override {
    seen.emit(name, payload);
    const std::string message = payload["message"].get<std::string>();
    if (!message.empty() && message.find_first_not_of("0123456789") == std::string::npos) {
      km::test::reap_behind_its_back(std::stoi(message));
    }
  }
};

TEST_F(FakeAnalysis, AChildReapedElsewhereIsTheWaitText) {
  fake("echo \"{\\\"message\\\":\\\"$$\\\"}\"; sleep 0.2; exit 0");
  auto reaper = std::make_shared<ReapingSink>();
  h.state->set_event_sink(reaper);
  run_analysis_job(*h.state, job({model_step(kStepOne, "extract")}));
  const auto seen = reaper->seen.events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].payload["stage"], "failed");
  // The bare system text: neither the start text nor an exit code.
  EXPECT_EQ(seen[2].payload["message"], "分析失败: No child processes");
}

TEST_F(FakeAnalysis, CancelDuringTheFirstStepEndsTheJobCancelled) {
  fake("printf '%s\\n' '{\"message\":\"开始\"}'; exec sleep 30");
  AnalysisJob j = job({model_step(kStepOne, "extract"), model_step(kStepTwo, "analyze")});
  // start_analysis_job gives the job its own id and handle.
  h.state->jobs.remove_job(j.job_id, *j.job);
  state::AppState& st = *h.state;
  auto id = start_analysis_job(h.state, std::move(j));
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->size(), 14u);
  EXPECT_TRUE(id->starts_with("anm_"));
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 4), std::string::npos);
  auto has = [&](const std::string& stage) {
    for (const auto& e : sink->events()) {
      if (e.payload["stage"] == stage && (stage != "running" || e.payload["message"] == "开始")) return true;
    }
    return false;
  };
  ASSERT_TRUE(km::test::wait_until([&] { return has("running"); }));
  EXPECT_TRUE(state::cancel_job(st, *id));
  ASSERT_TRUE(km::test::wait_until([&] { return has("cancelled"); }));
  std::vector<std::string> stages;
  for (const auto& e : sink->events()) stages.push_back(e.payload["stage"].get<std::string>() + "|" +
                                                        e.payload["message"].get<std::string>());
  EXPECT_EQ(stages, (std::vector<std::string>{std::string("running|") + kStepOne, "running|开始",
                                              "cancelled|分析任务已中止"}));
  EXPECT_EQ(st.jobs.size(), 0u);
  EXPECT_FALSE(state::cancel_job(st, *id));
}

TEST_F(FakeAnalysis, AWorkerThatCannotStartLeavesNoJob) {
  fake("exit 0");
  AnalysisJob j = job({model_step(kStepOne, "extract")});
  h.state->jobs.remove_job(j.job_id, *j.job);
  auto id = start_analysis_job(h.state, std::move(j),
                               [](std::function<void()>) -> Result<void> { return fail("Resource temporarily unavailable"); });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text, "后台任务执行异常: Resource temporarily unavailable");
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace km::sidecar
