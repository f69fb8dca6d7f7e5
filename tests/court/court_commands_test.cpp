// The quick court commands against a fake live session: the microphone
// pause and its one frame per pause, the speaker frames and their payloads,
// the broken-lock answers, and the courtroom environment read from the state.
#include <gtest/gtest.h>

#include "test_support/router_harness.h"

namespace {

using namespace km;
using namespace km::lib;
using km::lib::test::RouterFixture;

// Reduces the queued frames to their type bytes in sending order, so one comparison checks both
// how many were sent and which kinds.
std::vector<std::uint8_t> frame_types(const RouterFixture& f) {
  std::vector<std::uint8_t> types;
  for (const auto& fr : f.live->session.frames) types.push_back(fr.type);
  return types;
}

// The answers are compared as whole text, which also fixes the key order and the fields that must
// be null rather than left out.
TEST(CourtCommands, PauseWithoutSessionSendsNothing) {
  RouterFixture f;
  EXPECT_EQ(f.answer_text("set_court_mic_paused", R"({"paused":true})"),
            R"({"running":false,"mic_paused":true,"device_name":"","llm_enabled":false,"llm_endpoint":null,)"
            R"("session_mode":"court","recording_wav_path":null,"recorded_bytes":0})");
  EXPECT_TRUE(f.live->session.frames.empty());
  // The flag stays as set although no session runs.
  EXPECT_TRUE(f.live->session.mic_paused.load());
  // The status command reads the flag back, so the pause is visible to a later call and not just
  // in the answer of the call that set it.
  EXPECT_EQ(f.answer_text("get_court_live_session_status").find(R"("mic_paused":true)") != std::string::npos, true);
}

// A frame of type 2 goes out when the flag turns from false to true. Pausing twice sends one,
// resuming sends none, and pausing again sends the second.
TEST(CourtCommands, OnlyTheChangeToPausedTellsTheWorker) {
  RouterFixture f;
  f.live->session.running = true;
  EXPECT_TRUE(f.call("set_court_mic_paused", R"({"paused":true})"));
  EXPECT_TRUE(f.call("set_court_mic_paused", R"({"paused":true})"));
  EXPECT_EQ(frame_types(f), std::vector<std::uint8_t>{2});
  // The pause frame is a bare signal: its type says everything and the payload stays empty.
  EXPECT_TRUE(f.live->session.frames[0].payload.empty());
  EXPECT_TRUE(f.call("set_court_mic_paused", R"({"paused":false})"));
  EXPECT_TRUE(f.call("set_court_mic_paused", R"({"paused":true})"));
  EXPECT_EQ(frame_types(f), (std::vector<std::uint8_t>{2, 2}));
  // A frame that cannot be queued is ignored; the status still answers.
  f.live->session.queue_accepts = false;
  // The microphone is resumed first so that the next call is a real change to paused and has a
  // frame to queue.
  EXPECT_TRUE(f.call("set_court_mic_paused", R"({"paused":false})"));
  // Position 1 is just behind the opening brace, so this also fixes `running` and `mic_paused` as
  // the first two keys.
  EXPECT_EQ(f.answer_text("set_court_mic_paused", R"({"paused":true})").find(R"("running":true,"mic_paused":true)"),
            1u);
}

// The labels and roles are neither trimmed nor checked against a list: " judge" and "审判长 " reach
// the payload with their spaces.
TEST(CourtCommands, SpeakerFramesCarryTheTextsUnchanged) {
  RouterFixture f;
  // No session: true, nothing sent.
  EXPECT_EQ(f.answer_text("set_court_live_speaker_role",
                          R"({"speakerId":"spk_1","roleCategory":"judge","label":"审判长"})"),
            "true");
  EXPECT_TRUE(f.live->session.frames.empty());

  // The same command as above now has a session to talk to, so from here on the calls leave
  // frames.
  f.live->session.running = true;
  EXPECT_EQ(f.answer_text("set_court_live_speaker_role",
                          R"({"speakerId":"spk_1","roleCategory":" judge","label":"审判长 "})"),
            "true");
  EXPECT_EQ(f.answer_text("reassign_court_utterance_speaker",
                          R"({"utteranceId":"u7","targetSpeakerId":"","roleCategory":"plaintiff","label":"原告"})"),
            "true");
  // Type 4 carries a speaker's role and type 5 moves one utterance to another speaker. ASSERT
  // guards the two indexed reads that follow.
  ASSERT_EQ(frame_types(f), (std::vector<std::uint8_t>{4, 5}));
  // The worker reads the keys in ascending byte order.
  EXPECT_EQ(f.live->session.frames[0].payload, R"({"label":"审判长 ","role_category":" judge","speaker_id":"spk_1"})");
  // An empty targetSpeakerId is a valid value and is passed on as "". Leaving the key out is an
  // error, as the next call shows.
  EXPECT_EQ(f.live->session.frames[1].payload,
            R"({"label":"原告","role_category":"plaintiff","target_speaker_id":"","utterance_id":"u7"})");

  EXPECT_EQ(f.answer_text("reassign_court_utterance_speaker", R"({"utteranceId":"u7","roleCategory":"x","label":"y"})"),
            "error: invalid args `targetSpeakerId` for command `reassign_court_utterance_speaker`: command "
            "reassign_court_utterance_speaker missing required key targetSpeakerId");
  // The text "true" is not accepted for a boolean, and the refusal names both the argument and the
  // type found.
  EXPECT_EQ(f.answer_text("set_court_mic_paused", R"({"paused":"true"})"),
            R"(error: invalid args `paused` for command `set_court_mic_paused`: invalid type: string "true", expected a boolean)");
  // Still the two frames from before: a call refused for its arguments queues nothing.
  EXPECT_EQ(f.live->session.frames.size(), 2u);
}

// The two groups of commands differ when the lock fails. Pausing and the status report the error,
// while the speaker commands still answer true and drop their frame. The session is marked running
// so that the missing frames can be put down to the lock alone.
TEST(CourtCommands, BrokenLiveSessionLock) {
  RouterFixture f;
  f.live->session.running = true;
  f.live->broken = true;
  EXPECT_EQ(f.answer_text("set_court_mic_paused", R"({"paused":true})"), "error: 实时语音会话锁获取失败");
  // The lock is taken before the flag is written, so a failed call leaves the microphone as it
  // was.
  EXPECT_FALSE(f.live->session.mic_paused.load());
  EXPECT_EQ(f.answer_text("get_court_live_session_status"), "error: 实时语音会话锁获取失败");
  EXPECT_EQ(f.answer_text("set_court_live_speaker_role", R"({"speakerId":"a","roleCategory":"b","label":"c"})"),
            "true");
  EXPECT_EQ(f.answer_text("reassign_court_utterance_speaker",
                          R"({"utteranceId":"u","targetSpeakerId":"a","roleCategory":"b","label":"c"})"),
            "true");
  EXPECT_TRUE(f.live->session.frames.empty());
}

TEST(CourtCommands, CourtroomEnvironmentAsItStands) {
  RouterFixture f;
  // prev_output_muted is null while no earlier output state is held, which is different from
  // false, a known unmuted state.
  EXPECT_EQ(f.answer_text("get_courtroom_env_status"),
            R"({"active":false,"muted_by_guard":false,"current_output_muted":false,"prev_output_muted":null,)"
            R"("sleep_prevented":false})");
  // The fields are written straight into the guard instead of entering the courtroom, so the
  // status is tested on its own and each value can be recognised in the answer.
  f.state->courtroom_guard.with([](state::CourtroomEnvGuard& g) {
    g.active = true;
    g.muted_by_guard = true;
    g.current_output_muted = true;
    g.prev_output_muted = false;
    g.sleep_prevented = true;
  });
  EXPECT_EQ(f.answer_text("get_courtroom_env_status"),
            R"({"active":true,"muted_by_guard":true,"current_output_muted":true,"prev_output_muted":false,)"
            R"("sleep_prevented":true})");
  // Put the guard back so that releasing it at the end changes nothing.
  f.state->courtroom_guard.with([](state::CourtroomEnvGuard& g) { g = state::CourtroomEnvGuard{}; });
}

}  // namespace

#include "lib/court/live_session_state.h"

namespace {

// Runs the commands against the live session kept in the application state, in place of the
// harness's fake. It must behave like the fake does with no session.
TEST(CourtCommands, StateSessionWithoutWorkerIsIdle) {
  km::lib::test::RouterFixture f;
  // The fixture's configuration is reused and just the live session is exchanged. That has to
  // happen before the router is built from it.
  auto config = f.config(false);
  config.neighbours.live_session = km::lib::make_state_live_session(f.state);
  km::lib::CommandRouter router(config);
  // Gives either the compact JSON or "error: " and the text, so that results can be compared as
  // plain strings. The arguments must be valid JSON, since the parse result is used unchecked.
  auto answer = [&](std::string_view name, const char* args) {
    auto a = km::lib::invoke_and_wait(router, name, *km::parse_json(args));
    return a ? km::dump_compact(*a) : "error: " + a.error().text;
  };
  EXPECT_EQ(answer("set_court_mic_paused", R"({"paused":true})"),
            R"({"running":false,"mic_paused":true,"device_name":"","llm_enabled":false,"llm_endpoint":null,)"
            R"("session_mode":"court","recording_wav_path":null,"recorded_bytes":0})");
  // Reads the flag from the state itself, to show that the pause was stored there and not just
  // echoed in the answer.
  EXPECT_TRUE(f.state->court_live.with([](const km::state::CourtLiveSession& s) { return s.mic_paused->load(); }));
  EXPECT_EQ(answer("set_court_live_speaker_role", R"({"speakerId":"a","roleCategory":"b","label":"c"})"), "true");
}

}  // namespace
