// The browser host's page-shown dialogs through the page bridge, as the page
// uses them: the request reaches the page as an event, the page's answer
// reaches the waiting command, a bad answer leaves the dialog open, and a
// dialog nobody keeps alive answers "cancelled" within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "shell/fake_host.h"
#include "shell/page_bridge.h"
#include "shell/page_dialogs.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using km::Json;
using km::OrderedJson;
using km::shell::PageBridge;
using km::shell::PageDialogs;

// One browser-host setup per test. Member order matters: `dialogs` is built on `events`, and
// `bridge` on `commands`, `dialogs` and `window`, so each is declared after what it uses.
struct Shown {
  km::RecordingEventSink events;
  PageDialogs dialogs;
  km::shell::test::FakeCommandHost commands;
  km::shell::test::RecordingWindow window;
  PageBridge bridge{commands, dialogs, window};
  km::test::TempDir tmp;

  // The default timing serves tests that answer their dialogs themselves; a test of the time
  // bounds passes short ones.
  explicit Shown(PageDialogs::Timing t = {}) : dialogs(events, t) {}

  // Starts a reserved command and returns the future of its answer.
  std::future<km::lib::CommandAnswer> start(std::string_view name, Json args) {
    // The promise is shared because the callback may run after this function has returned, and
    // because a promise cannot be copied while a stored callback may have to be.
    auto p = std::make_shared<std::promise<km::lib::CommandAnswer>>();
    auto f = p->get_future();
    bridge.invoke(name, args, [p](km::lib::CommandAnswer a) { p->set_value(std::move(a)); });
    return f;
  }
  // Blocks for the answer, so it suits commands that are answered at once. With a command that
  // opens a dialog it would wait for an answer that the blocked test could not send.
  km::lib::CommandAnswer now(std::string_view name, Json args) { return start(name, std::move(args)).get(); }
  // The id of the last request the page was sent.
  std::uint64_t last_id() {
    // Searched from the newest event back, because closed events are recorded in the same list. If
    // there is no request, the test is marked failed and 0 is returned.
    const auto all = events.events();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->name == km::shell::kDialogRequestEvent) return it->payload["id"].get<std::uint64_t>();
    }
    ADD_FAILURE() << "no dialog request";
    return 0;
  }
  // The result here is only the reply to the answer command: null when the dialog accepted it, an
  // error when it was refused. What the dialog finally gave arrives through the future returned by
  // `start`.
  km::lib::CommandAnswer answer(std::uint64_t id, Json value) {
    return now(km::shell::kDialogAnswerCommand, {{"id", id}, {"answer", std::move(value)}});
  }
};

// Folds success and failure into one string, so one comparison covers both and a mismatch prints
// the error text.
std::string text_of(const km::lib::CommandAnswer& a) { return a ? km::dump_compact(*a) : "error: " + a.error().text; }

TEST(PageDialogs, TheRequestReachesThePageAndItsAnswerTheWaitingCommand) {
  Shown s;
  const auto folder = s.tmp.path() / "case";
  std::filesystem::create_directory(folder);
  std::ofstream(s.tmp.path() / "a.pdf") << "1";
  std::ofstream(s.tmp.path() / "b.pdf") << "2";

  auto picked = s.start(km::shell::kOpenDialogCommand,
                        {{"directory", true}, {"title", "选择项目文件夹"}, {"purpose", "case_folder"}});
  // The request event is sent before invoke returns, so the last event can be read without
  // waiting.
  const auto req = s.events.events().back();
  EXPECT_EQ(req.name, km::shell::kDialogRequestEvent);
  EXPECT_EQ(req.payload["kind"], "open");
  EXPECT_EQ(req.payload["directory"], true);
  EXPECT_EQ(req.payload["title"], "选择项目文件夹");
  EXPECT_EQ(req.payload["purpose"], "case_folder");
  EXPECT_EQ(picked.wait_for(50ms), std::future_status::timeout) << "waits for the page";
  // The page answers an open dialog with an array even for a single choice; the waiting command
  // then receives the bare path, as the next check shows.
  EXPECT_EQ(text_of(s.answer(s.last_id(), Json::array({folder.string()}))), "null");
  EXPECT_EQ(text_of(picked.get()), km::dump_compact(Json(folder.string())));
  EXPECT_EQ(s.events.events().back().name, km::shell::kDialogClosedEvent);
  EXPECT_EQ(s.dialogs.open_count(), 0u);

  auto files = s.start(km::shell::kOpenDialogCommand, {{"multiple", true}});
  const auto a = (s.tmp.path() / "a.pdf").string(), b = (s.tmp.path() / "b.pdf").string();
  // With `multiple` set, the same kind of answer reaches the command as the whole array.
  EXPECT_EQ(text_of(s.answer(s.last_id(), Json::array({a, b}))), "null");
  EXPECT_EQ(text_of(files.get()), km::dump_compact(Json::array({a, b})));

  auto save = s.start(km::shell::kSaveDialogCommand, {{"defaultPath", "报告.docx"}});
  EXPECT_EQ(s.events.events().back().payload["defaultPath"], "报告.docx");
  const auto target = (s.tmp.path() / "报告.docx").string();
  // A save dialog is answered with plain text, not an array, and the target does not have to exist
  // yet.
  EXPECT_EQ(text_of(s.answer(s.last_id(), target)), "null");
  EXPECT_EQ(text_of(save.get()), km::dump_compact(Json(target)));

  auto ok = s.start(km::shell::kConfirmDialogCommand, {{"message", "删除？"}});
  EXPECT_EQ(s.events.events().back().payload["message"], "删除？");
  EXPECT_EQ(text_of(s.answer(s.last_id(), true)), "null");
  EXPECT_EQ(text_of(ok.get()), "true");

  auto cancelled = s.start(km::shell::kOpenDialogCommand, {{"directory", true}});
  // Null is the page's way to cancel. The reply to the answer command and the outcome of the
  // dialog are then both null.
  EXPECT_EQ(text_of(s.answer(s.last_id(), nullptr)), "null");
  EXPECT_EQ(text_of(cancelled.get()), "null");
}

TEST(PageDialogs, AnAnswerNoGtkDialogCouldGiveIsRefusedAndTheDialogStaysOpen) {
  Shown s;
  const auto file = s.tmp.path() / "a.pdf";
  std::ofstream(file) << "1";
  struct Case {
    const char* what;
    Json open_args;
    Json answer;
    const char* text_part;
  };
  // Each row pairs the open arguments with an answer that does not fit them. The NUL row passes a
  // length of 6 so that the string keeps the byte after the NUL; without the length it would be
  // cut to a plain "/tmp".
  const Case cases[] = {
      {"relative path", {{"directory", true}}, Json::array({"cases/zhang"}), "不是绝对路径"},
      {"NUL in the path", {{"directory", true}}, Json::array({std::string("/tmp\0x", 6)}), "NUL"},
      {"missing folder", {{"directory", true}}, Json::array({(s.tmp.path() / "gone").string()}), "不存在"},
      {"a file for a folder", {{"directory", true}}, Json::array({file.string()}), "不是文件夹"},
      {"a folder for a file", Json::object(), Json::array({s.tmp.path().string()}), "请选择文件"},
      {"two for a single choice", Json::object(), Json::array({file.string(), file.string()}), "只能选择一项"},
      {"not text", Json::object(), Json::array({1}), "路径文本"},
  };
  for (const auto& c : cases) {
    auto waiting = s.start(km::shell::kOpenDialogCommand, c.open_args);
    // One id serves both the bad answer and the later cancel, which works only if the refusal left
    // the same dialog open.
    const auto id = s.last_id();
    auto refused = s.answer(id, c.answer);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_NE(refused.error().text.find(c.text_part), std::string::npos) << c.what << ": " << refused.error().text;
    // The refusal goes to the sender of the answer alone; the command that opened the dialog must
    // still be waiting.
    EXPECT_EQ(waiting.wait_for(10ms), std::future_status::timeout) << c.what;
    // Cancelling ends the row with its dialog closed, so `last_id` and the next row deal with a
    // fresh one.
    EXPECT_EQ(text_of(s.answer(id, nullptr)), "null") << c.what;
    EXPECT_EQ(text_of(waiting.get()), "null") << c.what;
  }
  auto save = s.start(km::shell::kSaveDialogCommand, Json::object());
  auto no_parent = s.answer(s.last_id(), (s.tmp.path() / "nowhere" / "x.docx").string());
  // For a save only the parent folder must exist already, so a new file name in a missing folder
  // is refused.
  ASSERT_FALSE(no_parent);
  EXPECT_NE(no_parent.error().text.find("文件夹不存在"), std::string::npos);
  EXPECT_FALSE(s.answer(s.last_id(), s.tmp.path().string())) << "a folder is no file name";
  EXPECT_EQ(text_of(s.answer(s.last_id(), nullptr)), "null");
  EXPECT_EQ(text_of(save.get()), "null");

  // An id that is gone (answered, cancelled, never given) is named as closed.
  EXPECT_EQ(text_of(s.answer(999, nullptr)), "error: 对话框已关闭");
  EXPECT_EQ(text_of(s.now(km::shell::kDialogKeepAliveCommand, {{"id", 999}})), "error: 对话框已关闭");
  // Here the id itself is missing, which is reported as bad arguments and not as a closed dialog.
  EXPECT_NE(text_of(s.now(km::shell::kDialogAnswerCommand, {{"answer", true}})).find("missing field `id`"),
            std::string::npos);
}

TEST(PageDialogs, ADialogNobodyKeepsAliveAnswersCancelledWithinItsBound) {
  // Two bounds apply: `first_sight` runs until a page first reports the dialog, and `lease` is
  // renewed by each keep-alive after that.
  Shown s({.first_sight = 150ms, .lease = 300ms});
  // Never seen by a page: cancelled after the first-sight bound.
  const auto t0 = std::chrono::steady_clock::now();
  auto unseen = s.start(km::shell::kOpenDialogCommand, {{"directory", true}});
  ASSERT_EQ(unseen.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(text_of(unseen.get()), "null");
  // One second is far above the 150 ms bound, which leaves room for a slow machine, yet short
  // enough to catch the long default timing being used.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The closed event follows the answer on the reaper's thread.
  km::test::wait_until([&] { return s.events.events().back().name == km::shell::kDialogClosedEvent; }, 2s);
  EXPECT_EQ(s.events.events().back().name, km::shell::kDialogClosedEvent);

  // Kept alive, it stays past both bounds; once the page stops (closed,
  // reloaded), it is cancelled within one lease.
  auto shown = s.start(km::shell::kConfirmDialogCommand, {{"message", "删除？"}});
  const auto id = s.last_id();
  // Six rounds of 100 ms make about 600 ms, past both 150 and 300 ms, while each single gap stays
  // well inside the lease.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(text_of(s.now(km::shell::kDialogKeepAliveCommand, {{"id", id}})), "null");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(shown.wait_for(0ms), std::future_status::timeout) << "still shown after 600 ms of keep-alives";
  // The last keep-alive came about 100 ms earlier, so the lease runs out roughly 200 ms from here.
  ASSERT_EQ(shown.wait_for(2s), std::future_status::ready);
  // A confirm dialog has no null outcome: running out of time counts as "no".
  EXPECT_EQ(text_of(shown.get()), "false");
  EXPECT_EQ(s.dialogs.open_count(), 0u);
}

TEST(PageDialogs, StoppingTheHostCancelsEveryOpenDialog) {
  Shown s;
  auto a = s.start(km::shell::kOpenDialogCommand, Json::object());
  auto b = s.start(km::shell::kSaveTextFileCommand, {{"contents", "x"}});
  EXPECT_EQ(s.dialogs.open_count(), 2u);
  // Both commands are still waiting here. Each gets its normal cancelled answer, so no caller is
  // left blocked when the host stops.
  s.dialogs.cancel_all();
  EXPECT_EQ(text_of(a.get()), "null");
  EXPECT_EQ(text_of(b.get()), "null");
}

TEST(PageDialogs, TheSaveOfThePagesTextWritesTheFileThePageChose) {
  Shown s;
  auto saved = s.start(km::shell::kSaveTextFileCommand, {{"contents", "<html>图</html>"}, {"defaultPath", "g.html"}});
  const auto target = s.tmp.path() / "g.html";
  EXPECT_EQ(text_of(s.answer(s.last_id(), target.string())), "null");
  // The file is read right after this answer, so the shell has to finish writing it before it
  // settles the command.
  EXPECT_EQ(text_of(saved.get()), km::dump_compact(Json(target.string())));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<html>图</html>");
}

}  // namespace
