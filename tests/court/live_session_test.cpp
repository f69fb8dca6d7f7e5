// The live session through its commands, with a microphone that plays
// generated audio and a stand-in worker that records its command line and
// every byte it receives: the frames in order, pause and roles, the one end
// frame, a stuck or crashed worker, start failures and the meeting recording.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "court_audio/live_frames.h"
#include "court_audio/live_worker.h"
#include "lib/court/live_session_state.h"
#include "test_support/app_harness.h"
#include "test_support/fake_audio_input.h"
#include "test_support/files.h"
#include "test_support/wait.h"

namespace {

using namespace km;
namespace fs = std::filesystem;
using km::test::FakeAudioInput;
using km::test::wait_until;

struct LiveFixture : km::test::AppHarness {
  // Shared with the session: the fixture keeps its own handle, so a test can change devices and
  // errors or read the stream counters while the session works on the same object.
  std::shared_ptr<FakeAudioInput> audio = FakeAudioInput::with_default("Fake Mic");

  LiveFixture() {
    build_state();
    copy_schema();
    state->python_path = "/usr/bin/python3";
    // The fake goes in under the worker script's usual name, so the start finds and runs it like
    // the real one. Removing this file is how the "no worker script" case below gets its failure.
    test::write_file(vault / "core" / "court_live_worker.py",
                     test::read_file(fs::path(KM_SOURCE_ROOT) / "tests/test_support/fake_live_worker.py"));
    const fs::path pack = vault / "out" / "vault" / "court_models" / "acoustic_v2";
    // The start refuses to run when the engine pack is gone, so the files have to be there. Their
    // content does not matter here because the fake worker loads no model.
    for (const char* f : {"lib/libsherpa-onnx-c-api.so", "models/silero_vad.onnx", "models/campplus_zh_en.onnx",
                          "models/sense_voice/model.int8.onnx", "models/sense_voice/tokens.txt"}) {
      test::write_file(pack / f, "placeholder");
    }
    confirm(true);
    // The guard returned by lock() is a temporary that ends with this statement, so the session is
    // unlocked again before the commands are routed and the first one needs it.
    state->court_live.lock()->audio = audio;
    lib::RouterConfig c;
    c.neighbours.live_session = lib::make_state_live_session(state);
    route(std::move(c));
  }
  // Stops whatever a test left running, also after a failed ASSERT. A destructor body runs before
  // members and the base class go, so the state, the routes and the vault are still there for the
  // command. A stop on an idle session does no harm, so tests may stop the session themselves
  // first.
  ~LiveFixture() { (void)answer("stop_court_live_session"); }

  void confirm(bool yes) {
    (void)state::change_settings(*state, [yes](state::AppSettings& s) -> Result<void> {
      s.court_enabled_confirmed = yes;
      return {};
    });
  }
  // Selects how the fake worker behaves. Call it before the start command, since the worker may
  // look for the file as soon as it runs.
  void mode(std::string_view m) { test::write_file(vault / "fake_worker_mode", m); }
  // A meeting start straight to the worker, recording to `rec`, waiting
  // 100 ms for the microphone.
  court_audio::LiveStartRequest meeting_request(const fs::path& rec) const {
    // Goes round the command and its settings checks, so the caller must hold the session guard
    // itself and pass the request to start_live_worker. The acoustic folder is just the vault, as
    // no model is loaded from it.
    court_audio::LiveStartRequest req;
    req.python_path = state->python_path;
    req.vault_root = vault;
    req.acoustic_dir = vault;
    req.db_path = state::get_db_path(*state);
    req.case_id = "c1";
    req.session_mode = "meeting";
    req.recording_path = rec;
    // Well below the 800 ms start delay used in the time-out test, so that the wait ends first
    // there by a wide margin.
    req.mic_ready_wait = std::chrono::milliseconds(100);
    return req;
  }
  // 48 kHz stereo I16 at left 0.5, right −0.25: every block of 1600 output
  // samples holds 0.125.
  void play_seconds(double seconds) {
    // An I16 sample is scaled by 32768, so 16384 is 0.5 and -8192 is -0.25; their mean, the mono
    // value, is 0.125. The samples are interleaved, two per frame: 0.5 s is 24000 frames or 48000
    // values. A constant signal keeps its value through resampling, so a test may look at a sample
    // without caring about its position.
    audio->config = {48000, 2, platform::SampleFormat::kI16};
    audio->i16.clear();
    for (std::size_t i = 0; i < static_cast<std::size_t>(48000 * seconds); ++i) audio->i16.insert(audio->i16.end(), {16384, -8192});
  }
  Json started_worker() {
    // The checks here are EXPECT because gtest's ASSERT cannot be used in a function that returns
    // a value. After a time-out or broken JSON the test is marked failed but the caller still goes
    // on, with an empty object if the text did not parse.
    EXPECT_TRUE(wait_until([&] { return fs::exists(vault / "fake_worker_start.json"); }));
    auto start = parse_json(test::read_file(vault / "fake_worker_start.json"));
    EXPECT_TRUE(start) << start.error().text;
    return start ? *start : Json::object();
  }
  // Reads the bytes the fake worker got on its standard input. The file is complete when that
  // worker has ended, so call this after a stop or after a second start has replaced the worker.
  // Bytes that do not parse as frames fail the test and give an empty list.
  std::vector<court_audio::ParsedFrame> received_frames() {
    EXPECT_TRUE(wait_until([&] { return fs::exists(vault / "fake_worker_stdin.bin"); }));
    auto frames = court_audio::parse_frames(test::read_file(vault / "fake_worker_stdin.bin"));
    EXPECT_TRUE(frames) << frames.error().text;
    return frames ? *frames : std::vector<court_audio::ParsedFrame>{};
  }
  // Payloads are dumped compactly with their keys in sorted order, so tests can compare whole
  // strings whatever key order the worker wrote. Level readings and other events are left out,
  // which keeps the counts and positions in the list predictable.
  std::vector<std::string> live_events() {
    std::vector<std::string> out;
    for (const auto& e : events->events()) {
      if (e.name == "court-live-event") out.push_back(dump_compact(e.payload));
    }
    return out;
  }
};

// Builds the whole status answer as text, so a field added, renamed or moved shows up as a
// failure. `path_json` goes in as it is: pass null, or a path with its quotes. The byte count has
// to stay the last field, because the meeting test cuts the text at its last colon to leave the
// count out.
std::string status_text(bool running, std::string_view device, std::string_view mode, std::string_view path_json,
                        std::uint64_t bytes) {
  return std::string(R"({"running":)") + (running ? "true" : "false") + R"(,"mic_paused":false,"device_name":")" +
         std::string(device) + R"(","llm_enabled":false,"llm_endpoint":null,"session_mode":")" + std::string(mode) +
         R"(","recording_wav_path":)" + std::string(path_json) + R"(,"recorded_bytes":)" + std::to_string(bytes) + "}";
}

TEST(LiveSession, StartGivesTheWorkerItsCommandLine) {
  LiveFixture f;
  // A case id that looks like an option reaches the worker as one value.
  EXPECT_EQ(f.answer("start_court_live_session", R"({"caseId":"--help -x","sessionMode":null})"),
            status_text(true, "Fake Mic", "court", "null", 0));
  const Json start = f.started_worker();
  // The expected list below also pins two defaults: a null sessionMode becomes "court", and no
  // recording option is passed at all.
  const std::vector<std::string> argv = start["argv"];
  EXPECT_EQ(start["script"], (f.vault / "core" / "court_live_worker.py").string());
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "--acoustic-dir",
                      (f.vault / "out" / "vault" / "court_models" / "acoustic_v2").string(), "--db-path",
                      state::get_db_path(*f.state).string(), "--case-id", "--help -x", "--session-mode", "court"}));
  EXPECT_EQ(start["cwd"], f.vault.string());
  // Unbuffered output lets each event line reach the app when it is printed instead of sitting in
  // Python's pipe buffer. UTF-8 mode keeps Chinese text independent of the system locale.
  EXPECT_EQ(start["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(start["PYTHONUTF8"], "1");
  // The worker's first line arrives on its own time, after the start has answered; front() on a
  // still empty list would be undefined behaviour.
  EXPECT_TRUE(wait_until([&] { return !f.live_events().empty(); }));
  EXPECT_EQ(f.live_events().front(), R"({"event":"ready"})");
  EXPECT_EQ(f.answer("get_court_live_session_status"), status_text(true, "Fake Mic", "court", "null", 0));
  EXPECT_EQ(f.answer("stop_court_live_session"), status_text(false, "Fake Mic", "court", "null", 0));
  // A stop with nothing left to end gives the same answer again, with the last device and mode
  // still in it. The fixture's destructor depends on this.
  EXPECT_EQ(f.answer("stop_court_live_session"), status_text(false, "Fake Mic", "court", "null", 0));
}

TEST(LiveSession, FramesArriveInOrderAndStopWritesOneEndFrameLast) {
  LiveFixture f;
  f.play_seconds(0.5);
  ASSERT_EQ(f.answer("start_court_live_session", R"({"caseId":"c1"})"), status_text(true, "Fake Mic", "court", "null", 0));
  // Lets the whole half second play before the first pause, so that the number of audio frames is
  // settled and the control frames come after them.
  ASSERT_TRUE(wait_until([&] { return f.audio->played_all.load(); }));
  // Position 1 means right after the opening brace: these two fields come first and side by side
  // in the answer.
  EXPECT_EQ(f.answer("set_court_mic_paused", R"({"paused":true})").find(R"("running":true,"mic_paused":true)"), 1u);
  (void)f.answer("set_court_mic_paused", R"({"paused":true})");
  (void)f.answer("set_court_mic_paused", R"({"paused":false})");
  EXPECT_EQ(f.answer("set_court_live_speaker_role", R"({"speakerId":"spk_2","roleCategory":"our_side","label":"我方"})"),
            "true");
  EXPECT_EQ(f.answer("reassign_court_utterance_speaker",
                     R"({"utteranceId":"u1","targetSpeakerId":"spk_2","roleCategory":"judge","label":"审判长"})"),
            "true");
  (void)f.answer("stop_court_live_session");

  const auto frames = f.received_frames();
  std::vector<int> types;
  for (const auto& fr : frames) types.push_back(fr.type);
  // Half a second is 24000 input frames, which become 8000 output samples at 16 kHz, or five
  // blocks of 1600: the five frames of type 1. Three pause commands give a single frame of type 2,
  // since the repeated pause changes nothing and resuming sends no frame. Then come the role (4),
  // the reassignment (5) and the end (9), in the order of the commands.
  EXPECT_EQ(types, (std::vector<int>{1, 1, 1, 1, 1, 2, 4, 5, 9}));
  // The size is tested in the loop condition too, because the EXPECT above does not stop the test
  // when frames are missing.
  for (std::size_t i = 0; i < 5 && i < frames.size(); ++i) {
    // 1600 samples of four bytes each.
    ASSERT_EQ(frames[i].payload.size(), 6400u);
    float first;
    // The payload is a byte string with no promise of float alignment, so the value is copied out
    // instead of read through a cast pointer.
    std::memcpy(&first, frames[i].payload.data() + 4, 4);
    EXPECT_FLOAT_EQ(first, 0.125f);
  }
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_TRUE(frames[5].payload.empty());
  // The command's camelCase names arrive as snake_case keys in sorted order, and the label as
  // plain UTF-8 without escapes.
  EXPECT_EQ(frames[6].payload, R"({"label":"我方","role_category":"our_side","speaker_id":"spk_2"})");
  EXPECT_EQ(frames[7].payload, R"({"label":"审判长","role_category":"judge","target_speaker_id":"spk_2","utterance_id":"u1"})");
  EXPECT_TRUE(frames[8].payload.empty());
  // The level meter ran.
  bool level = false;
  for (const auto& e : f.events->events()) level = level || e.name == "court-mic-level";
  EXPECT_TRUE(level);
}

TEST(LiveSession, ASecondStartEndsTheFirstWorker) {
  LiveFixture f;
  ASSERT_EQ(f.answer("start_court_live_session", R"({"caseId":"c1"})").find(R"("running":true)"), 1u);
  const int first_pid = f.started_worker()["pid"];
  // Without this, started_worker() further down would find the first worker's file at once and
  // check the wrong process.
  fs::remove(f.vault / "fake_worker_start.json");
  ASSERT_EQ(f.answer("start_court_live_session", R"({"caseId":"c2"})").find(R"("running":true)"), 1u);
  const auto frames = f.received_frames();  // the first worker's, complete at its end
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, 9);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& fr) { return fr.type == 9; }), 1);
  // Signal 0 delivers nothing and just asks whether the process exists. A process that has ended
  // but was not reaped still counts as existing, so a failure here means it was also waited for.
  EXPECT_NE(::kill(first_pid, 0), 0) << "the first worker is gone";
  const Json second = f.started_worker();
  // Index 5 is the value after --case-id: two options with their values take up 0 to 3, and the
  // option itself is 4.
  EXPECT_EQ(second["argv"][5], "c2");
}

TEST(LiveSession, StopEndsAWorkerThatNeverReadsItsInput) {
  LiveFixture f;
  f.mode("ignore_input");
  // 12 s make 120 blocks of 6400 bytes, 768,000 bytes in all.
  f.play_seconds(12);  // more than the pipe and the queue hold: the last blocks are dropped
  ASSERT_EQ(f.answer("start_court_live_session", R"({"caseId":"c1"})").find(R"("running":true)"), 1u);
  const int pid = f.started_worker()["pid"];
  // That the audio plays to its end while the worker reads nothing shows that a full pipe does not
  // block the microphone callback.
  ASSERT_TRUE(wait_until([&] { return f.audio->played_all.load(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.answer("stop_court_live_session").find(R"("running":false)"), 1u);
  std::printf("[ info ] stop with a stuck worker took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  EXPECT_NE(::kill(pid, 0), 0) << "the stuck worker was killed and reaped";
  EXPECT_EQ(f.audio->streams_alive.load(), 0);
}

TEST(LiveSession, ACrashedWorkerIsNotReportedRunning) {
  LiveFixture f;
  f.mode("crash");
  // The start succeeds; whether its answer still shows the worker running
  // depends on how soon it crashes.
  ASSERT_EQ(f.answer("start_court_live_session", R"({"caseId":"c1"})").rfind(R"({"running":)", 0), 0u);
  // The exit is noticed some time after the start, so the status is asked for once the error event
  // has come and not before.
  ASSERT_TRUE(wait_until([&] { return f.live_events().size() >= 2; }));
  EXPECT_EQ(f.live_events(), (std::vector<std::string>{R"({"event":"ready"})",
                                                       R"({"event":"error","message":"本地语音工作进程已退出"})"}));
  EXPECT_EQ(f.answer("get_court_live_session_status").find(R"("running":false)"), 1u);
  // A stop after the crash reports no second error.
  (void)f.answer("stop_court_live_session");
  EXPECT_EQ(f.live_events().size(), 2u);
}

TEST(LiveSession, WorkerLinesArePassedOnAsParsed) {
  LiveFixture f;
  // In this mode the fake worker writes out the content of fake_worker_lines, so each line below
  // tries one case of the reader.
  f.mode("lines");
  // A line that is not UTF-8 is skipped like broken JSON; the stream goes on.
  std::string lines = "{}\n   \n{broken\n\"\xff\xfe\"\n";
  // Apart from its length this is a valid JSON string, so nothing but the line cap can be what
  // drops it.
  lines += "\"" + std::string(2 * 1024 * 1024, 'x') + "\"\n";  // over the line cap: skipped
  lines += "{\"text\":\"好\", \"event\":\"utterance\"}\r\n[1,2]\n";
  test::write_file(f.vault / "fake_worker_lines", lines);
  ASSERT_EQ(f.answer("start_court_live_session", R"({"caseId":"c1"})").find(R"("running":true)"), 1u);
  // Four events are the ready line and the three lines that parse. The last good line is also the
  // last one written, so a bad line wrongly passed on would already be in the list by then.
  ASSERT_TRUE(wait_until([&] { return f.live_events().size() >= 4; }));
  // The carriage return before the line feed does no harm, the keys come out sorted, and a value
  // that is not an object, such as [1,2], is passed on as well.
  EXPECT_EQ(f.live_events(), (std::vector<std::string>{R"({"event":"ready"})", "{}",
                                                       R"({"event":"utterance","text":"好"})", "[1,2]"}));
}

TEST(LiveSession, StartFailuresLeaveTheSessionIdle) {
  // Each case breaks one thing in a fixture that would otherwise start. The first breaks two,
  // which pins the order: the missing confirmation is reported before the missing engine.
  struct Case {
    const char* what;
    std::function<void(LiveFixture&)> setup;
    std::string error;
  } cases[] = {
      {"not confirmed, engine missing too",
       [](LiveFixture& f) {
         f.confirm(false);
         fs::remove_all(f.vault / "out" / "vault" / "court_models");
       },
       "尚未在「设置 → 开庭模式」中确认启用本地模型。"},
      {"engine missing", [](LiveFixture& f) { fs::remove_all(f.vault / "out" / "vault" / "court_models"); },
       "本地实时语音与声纹引擎尚未下载完成，请前往「设置 → 开庭模式」一键下载。"},
      {"no microphone",
       [](LiveFixture& f) {
         // Both have to go: with the default device left in place, the start could still fall back
         // to it.
         f.audio->devices.clear();
         f.audio->default_device.reset();
       },
       "未检测到可用麦克风输入设备，请检查系统声音输入设置或麦克风权限。"},
      {"unreadable format", [](LiveFixture& f) { f.audio->config_error = "busy"; },
       "无法读取麦克风音频格式（请确认已授予麦克风权限）: busy"},
      {"32-bit integer device", [](LiveFixture& f) { f.audio->config.format = platform::SampleFormat::kI32; },
       "当前麦克风采样格式暂不支持 (I32)"},
      {"stream refused", [](LiveFixture& f) { f.audio->build_error = "denied"; },
       "打开麦克风输入流失败（请检查系统隐私设置中的麦克风权限）: denied"},
      {"stream does not start", [](LiveFixture& f) { f.audio->start_error = "gone"; }, "启动麦克风实时采音失败: gone"},
      {"no worker script", [](LiveFixture& f) { fs::remove(f.vault / "core" / "court_live_worker.py"); },
       "未找到本地开庭语音处理脚本: "},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so that no setting, file or worker of one case reaches the next.
    LiveFixture f;
    c.setup(f);
    const std::string got = f.answer("start_court_live_session", R"({"caseId":"c1","sessionMode":"meeting"})");
    // rfind from position 0 is a prefix test. It is needed because the last error text goes on
    // with a path that differs from run to run.
    EXPECT_EQ(got.rfind("error: " + c.error, 0), 0u) << c.what << ": " << got;
    EXPECT_EQ(f.answer("get_court_live_session_status").find(R"("running":false)"), 1u) << c.what;
    // A recording made for the failed start is gone again.
    const fs::path records = f.vault / "out" / "vault" / "meeting_records";
    // The folder itself may stay behind; what must not stay is a file in it.
    EXPECT_TRUE(!fs::exists(records / "c1") || fs::is_empty(records / "c1")) << c.what;
    // Some failures come before a worker is launched and others after. If one got as far as
    // writing its start file, it has to be ended as well.
    if (fs::exists(f.vault / "fake_worker_start.json")) {
      const int pid = f.started_worker()["pid"];
      EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; })) << c.what << ": the worker was ended";
    }
  }
}

TEST(LiveSession, AMeetingRecordsAnMp3OfTheCountedSize) {
  LiveFixture f;
  f.play_seconds(3);
  // The slash is dropped from the case id "case/x", so the id cannot open a subfolder.
  const fs::path dir = f.vault / "out" / "vault" / "meeting_records" / "casex";
  // This is the default name: the stem given below is blank and counts as none. The mode "
  // MEETING " is trimmed and lowered to "meeting".
  const std::string first = (dir / "会谈录音.mp3").string();
  // The bytes already counted depend on how far the microphone got.
  const std::string started =
      f.answer("start_court_live_session", R"({"caseId":"case/x","sessionMode":"  MEETING ","recordWavStem":"  "})");
  const std::string want = status_text(true, "Fake Mic", "meeting", "\"" + first + "\"", 0);
  // Everything up to the last colon is compared, which leaves out just the byte count.
  ASSERT_EQ(started.substr(0, started.rfind(':')), want.substr(0, want.rfind(':')));
  ASSERT_TRUE(wait_until([&] { return f.audio->played_all.load(); }));
  auto stopped = parse_json(f.answer("stop_court_live_session"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_EQ((*stopped)["recording_wav_path"], first);
  const std::uint64_t bytes = (*stopped)["recorded_bytes"];
  // 48 kbit/s is 6000 bytes a second, so 3 s should give about 18000 bytes; 1000 are allowed for
  // rounding to whole MP3 frames.
  EXPECT_GT(bytes, 3u * 6000 - 1000) << "3 s at 48 kbit/s";
  EXPECT_EQ(fs::file_size(first), bytes);
  const std::string mp3 = test::read_file(first);
  // An MP3 frame starts with a run of set bits, so the first byte is 0xFF; a WAV header would
  // start with "R".
  EXPECT_EQ(static_cast<unsigned char>(mp3[0]), 0xFF);
  // The next meeting takes the next free name; a court session never records.
  const std::string second = f.answer("start_court_live_session", R"({"caseId":"case/x","sessionMode":"meeting"})");
  EXPECT_NE(second.find("\"" + (dir / "会谈录音_2.mp3").string() + "\""), std::string::npos) << second;
  EXPECT_EQ(f.answer("start_court_live_session", R"({"caseId":"case/x","sessionMode":"court","recordWavStem":"x"})"),
            status_text(true, "Fake Mic", "court", "null", 0));
}

TEST(LiveSession, AMicrophoneThatNeverAnswersTimesOut) {
  LiveFixture f;
  f.audio->start_delay = std::chrono::milliseconds(800);
  const fs::path rec = f.vault / "rec" / "m.mp3";
  court_audio::LiveStartRequest req = f.meeting_request(rec);
  // Holds the session lock until the test ends. It is declared after the fixture and so is
  // destroyed first; otherwise the stop command in the fixture's destructor would wait for this
  // lock forever.
  auto session = f.state->court_live.lock();
  auto r = court_audio::start_live_worker(*session, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "等待麦克风硬件响应超时，请检查麦克风连接或系统权限。");
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_FALSE(session->running);
  EXPECT_EQ(session->worker, nullptr);
  EXPECT_EQ(f.audio->streams_alive.load(), 0);
}

// A driver whose stream open never returns must not keep the session locked:
// the start gives up with the time-out text and the status still answers.
TEST(LiveSession, AMicrophoneOpenThatNeverReturnsDoesNotHoldTheSession) {
  LiveFixture f;
  f.audio->block_open = true;
  const fs::path rec = f.vault / "rec" / "m.mp3";
  court_audio::LiveStartRequest req = f.meeting_request(rec);
  std::atomic<bool> returned{false};
  std::optional<std::string> error;
  // The start runs on its own thread so that a start that hangs fails the test instead of blocking
  // it. The guard lives inside the lambda and is released when the thread ends.
  std::thread starter([&] {
    auto session = f.state->court_live.lock();
    auto r = court_audio::start_live_worker(*session, req);
    if (!r) error = r.error().text;
    returned = true;
  });
  const bool ended = wait_until([&] { return returned.load(); });
  // Has to come before the join, which would never return if the start were still stuck in the
  // open.
  if (!ended) f.audio->release_open();  // lets the test end even when it fails
  starter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(error, "等待麦克风硬件响应超时，请检查麦克风连接或系统权限。");
  // Shows that the start gave up by itself, while the driver call was still stuck.
  EXPECT_EQ(f.audio->opens_waiting.load(), 1) << "the open is still blocked";
  const std::string status = f.answer("get_court_live_session_status");
  EXPECT_NE(status.find("\"running\":false"), std::string::npos) << status;
  EXPECT_FALSE(fs::exists(rec));
  // Once the driver returns, the left thread drops its stream and ends.
  f.audio->release_open();
  // One stream built and none alive means that the late stream was made and then dropped, not that
  // the open never finished.
  EXPECT_TRUE(wait_until([&] { return f.audio->streams_built.load() == 1 && f.audio->streams_alive.load() == 0; }));
  EXPECT_FALSE(fs::exists(rec));
}

// A driver whose stream never closes must not hold the stop (and with it
// the session lock) either: the stop answers within its bound, the worker is
// ended, the recording is finished at the size the stop reports, the
// callbacks the driver goes on making add nothing to it and send no level
// readings, and the left thread finishes once the driver lets go.
TEST(LiveSession, AStopWhoseMicrophoneNeverClosesAnswersInTime) {
  LiveFixture f;
  f.play_seconds(30);
  // At this pace 30 s of sound last about 30 s, long enough for callbacks to be still running when
  // the checks are made.
  f.audio->pace = std::chrono::milliseconds(10);  // 480 frames at 48 kHz: real time
  auto started = parse_json(f.answer("start_court_live_session", R"({"caseId":"c1","sessionMode":"meeting"})"));
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["running"], true);
  const std::string rec = (*started)["recording_wav_path"];
  (void)f.started_worker();
  auto levels = [&] {
    return std::ranges::count_if(f.events->events(), [](const auto& e) { return e.name == "court-mic-level"; });
  };
  // Three readings show that sound is flowing into the recording before the close is blocked.
  ASSERT_TRUE(wait_until([&] { return levels() >= 3; }));
  f.audio->block_close = true;
  const auto t0 = std::chrono::steady_clock::now();
  std::string stopped;
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    stopped = f.answer("stop_court_live_session");
    returned = true;
  });
  const bool ended = wait_until([&] { return returned.load(); });
  // From here to the join the results are just stored. A failed ASSERT would leave the function
  // with the thread still joinable, which ends the whole program.
  const bool closing = f.audio->closes_waiting.load() == 1;
  const auto levels_at_stop = levels();
  const std::uintmax_t size_at_stop = fs::file_size(rec);
  // About 40 more callbacks at 10 ms each, enough for a late write or level reading to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the driver keeps calling back meanwhile
  const bool still_playing = !f.audio->played_all.load();
  const auto levels_later = levels();
  const std::uintmax_t size_later = fs::file_size(rec);
  f.audio->release_close();  // lets the test end even when it fails
  stopper.join();
  ASSERT_TRUE(ended) << "the stop waited for the microphone";
  std::printf("[ info ] stop with a microphone that never closes took %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  auto status = parse_json(stopped);
  ASSERT_TRUE(status) << stopped;
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE(closing) << "the close was not the one holding the microphone thread";
  EXPECT_TRUE(still_playing) << "the fake microphone ran out before the check";
  EXPECT_EQ(size_at_stop, (*status)["recorded_bytes"].get<std::uint64_t>());
  EXPECT_GT(size_at_stop, 0u);
  EXPECT_EQ(size_later, size_at_stop);
  EXPECT_EQ(levels_later, levels_at_stop);
  EXPECT_EQ(static_cast<unsigned char>(test::read_file(rec)[0]), 0xFF);
  EXPECT_EQ(f.answer("get_court_live_session_status").find(R"("running":false)"), 1u);
  EXPECT_TRUE(wait_until([&] { return f.audio->streams_alive.load() == 0; }));
}

TEST(LiveSession, ModeAndRecordingChecksOfTheStart) {
  LiveFixture f;
  court_audio::LiveStartRequest req;
  req.python_path = f.state->python_path;
  req.vault_root = f.vault;
  // The request has no database path and no engine folder: both refusals below come from the mode
  // and recording rules before those are needed.
  req.session_mode = "hearing";
  auto session = f.state->court_live.lock();
  auto bad_mode = court_audio::start_live_worker(*session, req);
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error().text, "不支持的语音工作台模式: hearing");
  // Spaces and capitals are accepted in a mode, so this one gets past the mode check and reaches
  // the recording rule.
  req.session_mode = " Court ";
  req.recording_path = f.vault / "x.mp3";
  auto recorded_court = court_audio::start_live_worker(*session, req);
  ASSERT_FALSE(recorded_court);
  EXPECT_EQ(recorded_court.error().text, "安全拦截：开庭模式严格维持 100% 纯内存零录音，禁止传入任何音频落盘路径！");
}

TEST(LiveSession, DeviceListAndChoice) {
  LiveFixture f;
  // A device without a name is left out, and the default is matched by name, so both devices
  // called B are marked and come first.
  f.audio->devices = {{"B", 0}, {"A", 1}, {std::nullopt, 2}, {"B", 3}, {"C", 4}};
  f.audio->default_device = f.audio->devices[0];
  EXPECT_EQ(f.answer("list_court_input_devices"),
            R"([{"id":"B","name":"B","is_default":true},{"id":"B","name":"B","is_default":true},)"
            R"({"id":"A","name":"A","is_default":false},{"id":"C","name":"C","is_default":false}])");
  // A listing that fails gives an empty list, not an error.
  f.audio->list_fails = true;
  EXPECT_EQ(f.answer("list_court_input_devices"), "[]");
  f.audio->list_fails = false;

  // A stored name is trimmed before it is compared. "default", an empty setting and a device that
  // is no longer plugged in all fall back to the default device, B.
  struct Case {
    const char* setting;
    const char* device;
  } cases[] = {{"C", "C"}, {"  A ", "A"}, {"default", "B"}, {"", "B"}, {"unplugged", "B"}};
  for (const auto& c : cases) {
    (void)state::change_settings(*f.state, [&](state::AppSettings& s) -> Result<void> {
      s.court_mic_device_id = c.setting;
      return {};
    });
    const std::string got = f.answer("start_court_live_session", R"({"caseId":"c1"})");
    EXPECT_NE(got.find(std::string(R"("device_name":")") + c.device + "\""), std::string::npos) << c.setting << got;
    // Checks the device that was really opened, not just the name in the answer.
    EXPECT_EQ(f.audio->last_device, c.device);
  }
}

}  // namespace
