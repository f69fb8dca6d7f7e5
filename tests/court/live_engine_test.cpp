// The real live worker with the test engine pack (the speech library's voice
// activity detector, pocketsphinx with a grammar, the product's voiceprint
// path over a small speaker-embedding model of ours):
// two sentences spoken by espeak-ng in two voices, played by the test
// microphone at espeak's own 22,050 Hz through the back end's downmix and
// resampler, come back as two utterances with their words and two speakers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "court_audio/live_frames.h"
#include "court_audio/live_worker.h"
#include "lib/court/live_session_state.h"
#include "platform/process.h"
#include "test_support/app_harness.h"
#include "test_support/fake_audio_input.h"
#include "test_support/files.h"
#include "test_support/wait.h"

namespace {

using namespace km;
namespace fs = std::filesystem;

// The pack scripts/setup.sh assembles (tests/court/make_test_pack.sh).
fs::path test_pack_dir() {
  if (const char* p = std::getenv("KM_COURT_TEST_PACK")) return p;
  return fs::path(KM_SOURCE_ROOT) / "build-cache" / "court_test_pack";
}

// Our worker and the modules it imports, where the runtime copy puts them.
void install_worker(const fs::path& vault) {
  fs::copy(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core", vault / "core",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Mono 16-bit samples of `text` spoken by espeak-ng at 22,050 Hz.
std::vector<std::int16_t> speak(const fs::path& dir, const std::vector<std::string>& voice, const std::string& text) {
  const fs::path wav = dir / "speech.wav";
  platform::Command cmd;
  cmd.program = "/usr/bin/espeak-ng";
  cmd.args = voice;
  cmd.args.insert(cmd.args.end(), {"-s", "140", "-w", wav.string(), text});
  auto run = platform::run(cmd);
  EXPECT_TRUE(run && run->status.success());
  const std::string bytes = test::read_file(wav);
  std::vector<std::int16_t> samples;
  // A plain 44-byte header from espeak; the data chunk follows.
  const auto at = bytes.find("data");
  EXPECT_NE(at, std::string::npos);
  for (std::size_t i = at + 8; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return samples;
}

TEST(LiveEngine, TwoVoicesComeBackAsTwoUtterancesWithTheirWords) {
  const fs::path pack = test_pack_dir();
  if (!fs::exists(pack / "engine.json")) {
    if (in_ci()) FAIL() << "the court test pack is missing: " << pack << " (make setup assembles it)";
    GTEST_SKIP() << "the court test pack is missing: " << pack << " (run make setup)";
  }
  if (!fs::exists("/usr/bin/espeak-ng")) {
    if (in_ci()) FAIL() << "espeak-ng is missing (make setup installs it)";
    GTEST_SKIP() << "espeak-ng is missing";
  }
  test::AppHarness h;
  h.build_state();
  h.copy_schema();
  h.state->python_path = "/usr/bin/python3";
  install_worker(h.vault);
  fs::create_directories(h.vault / "out" / "vault" / "court_models");
  fs::copy(pack, h.vault / "out" / "vault" / "court_models" / "acoustic_v2", fs::copy_options::recursive);
  (void)state::change_settings(*h.state, [](state::AppSettings& s) -> Result<void> {
    s.court_enabled_confirmed = true;
    return {};
  });
  auto audio = test::FakeAudioInput::with_default("Fake Mic");
  audio->config = {22050, 1, platform::SampleFormat::kI16};
  audio->buffer_frames = 441;  // 20 ms callbacks
  const std::vector<std::int16_t> silence(22050, 0);
  auto& s = audio->i16;
  s = silence;
  const auto first = speak(h.vault, {"-v", "en-us", "-p", "25"}, "the court will now hear the case of smith against jones");
  s.insert(s.end(), first.begin(), first.end());
  s.insert(s.end(), silence.begin(), silence.end());
  s.insert(s.end(), silence.begin(), silence.end());
  const auto second = speak(h.vault, {"-v", "en-us+f3", "-p", "80"}, "the witness may step down");
  s.insert(s.end(), second.begin(), second.end());
  s.insert(s.end(), silence.begin(), silence.end());
  h.state->court_live.lock()->audio = audio;
  lib::RouterConfig c;
  c.neighbours.live_session = lib::make_state_live_session(h.state);
  h.route(std::move(c));

  // The case's hotwords reach the worker ahead of the audio and give the
  // names their spelling.
  audio->hold = true;
  const std::string started = h.answer("start_court_live_session", R"({"caseId":"case_1"})");
  ASSERT_EQ(started.find(R"("running":true)"), 1u) << started;
  {
    auto session = h.state->court_live.lock();
    ASSERT_TRUE(court_audio::send_live_frame(*session, court_audio::kFrameCustomHotwords,
                                             court_audio::hotwords_payload({"Smith", "Jones"})));
  }
  audio->hold = false;
  ASSERT_TRUE(test::wait_until([&] { return audio->played_all.load(); }));
  // The stop flushes the detector: the last sentence ends in silence anyway.
  auto utterances = [&] {
    std::vector<Json> out;
    for (const auto& e : h.events->events()) {
      if (e.name == "court-live-event" && e.payload.value("event", "") == "utterance") out.push_back(to_free(e.payload));
      if (e.name == "court-live-event" && e.payload.value("event", "") == "error") {
        ADD_FAILURE() << dump_compact(e.payload);
      }
    }
    return out;
  };
  EXPECT_TRUE(test::wait_until([&] { return utterances().size() >= 2; }, std::chrono::seconds(60)));
  (void)h.answer("stop_court_live_session");
  const auto got = utterances();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["text"], "the court will now hear the case of Smith against Jones");
  EXPECT_EQ(got[1]["text"], "the witness may step down");
  EXPECT_NE(got[0]["speaker_id"], got[1]["speaker_id"]);
  EXPECT_LT(got[0]["offset_sec"].get<double>(), got[1]["offset_sec"].get<double>());
  const std::string id1 = got[0]["utterance_id"], id2 = got[1]["utterance_id"];
  EXPECT_TRUE(id1.starts_with("utt_") && id1.ends_with("_1")) << id1;
  EXPECT_NE(id1, id2);
  EXPECT_TRUE(got[0]["wall_clock"].is_string());
}

TEST(LiveEngine, AMissingPackIsAClearErrorEvent) {
  test::AppHarness h;
  h.build_state();
  h.state->python_path = "/usr/bin/python3";
  install_worker(h.vault);
  // The worker directly: the start's own checks need the pack's files.
  platform::Command cmd;
  cmd.program = "/usr/bin/python3";
  const fs::path script = h.vault / "core" / "court_live_worker.py";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"--acoustic-dir", (h.vault / "none").string(), "--db-path", "x.db", "--case-id", "-c", "--session-mode", "court"},
       R"({"event":"error","message":"本地语音引擎加载失败 (pack): acoustic pack missing: )" + (h.vault / "none").string() +
           "\"}\n"},
      {{"--acoustic-dir", "a", "--case-id"}, R"({"event":"error","message":"语音工作进程参数错误: options come in pairs"})"
                                             "\n"},
  };
  // The product's engine (no engine.json) over a pack whose recogniser
  // model is a placeholder, on which the speech library aborts: the worker
  // outlives it and names the stage and the file.
  const fs::path pack = test_pack_dir();
  if (fs::exists(pack / "engine.json")) {
    fs::create_directories(h.vault / "product");
    fs::copy(pack, h.vault / "product" / "acoustic_v2", fs::copy_options::recursive);
    fs::remove(h.vault / "product" / "acoustic_v2" / "engine.json");
    cases.push_back({{"--acoustic-dir", (h.vault / "product" / "acoustic_v2").string(), "--db-path", "x.db", "--case-id",
                      "c", "--session-mode", "meeting"},
                     R"({"event":"error","message":"本地语音引擎加载失败 (asr): the speech library ended the worker while loading )" +
                         (h.vault / "product" / "acoustic_v2" / "models" / "sense_voice" / "model.int8.onnx").string() +
                         " (signal 6)\"}\n"});
  }
  for (const auto& c : cases) {
    cmd.args = {script.string()};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    auto out = platform::run(cmd, {.stdin_document = std::string("KMPC\x09\0\0\0\0\0\0\0", 12)});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, c.want) << out->stderr_text;
    EXPECT_TRUE(out->status.success());
  }
}

}  // namespace
