// The page bridge: reserved names answered by the shell with the forms the
// front end expects, everything else passed to the router untouched; the
// window's message format; the event hub.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/fake_host.h"
#include "test_support/temp_dir.h"
#include "shell/page_bridge.h"
#include "shell/window_host.h"

namespace km::shell {
namespace {

using test::FakeCommandHost;
using test::RecordingWindow;

// Blocks until the bridge has answered, so a test reads the result of a command that answers at
// once, such as "echo", and of one that answers late, such as "later", in the same way.
lib::CommandAnswer call(PageBridge& bridge, std::string_view name, const Json& args) {
  return lib::invoke_and_wait(bridge, name, args);
}

struct BridgeFixture : ::testing::Test {
  FakeCommandHost router;
  ScriptedDialogs dialogs;
  RecordingWindow window;
  std::vector<std::string> violations;
  // Declared last because it is built from the members above it and its log callback pushes into
  // `violations`. Members are destroyed in reverse order, so the bridge goes first and never
  // outlives what it uses.
  PageBridge bridge{router, dialogs, window, [this](const std::string& l) { violations.push_back(l); }};
};

TEST_F(BridgeFixture, OrdinaryCommandsReachTheRouterUnchanged) {
  const Json args = {{"caseId", "case_1"}, {"req", {{"doc_id", 3}}}};
  auto answer = call(bridge, "echo", args);
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_free(*answer), args);
  EXPECT_EQ(call(bridge, "fail", Json::object()).error().text, "案件不存在");
  auto late = call(bridge, "later", Json::object());
  ASSERT_TRUE(late);
  EXPECT_EQ(dump_compact(*late), R"({"late":true})");
  // The failed and the late command count too: the fake records a call when it arrives, whatever
  // its answer turns out to be.
  ASSERT_EQ(router.calls().size(), 3u);
  EXPECT_EQ(router.calls()[0].name, "echo");
}

TEST_F(BridgeFixture, DialogAnswersHaveThePageForms) {
  // Each dialog kind has its own queue of scripted answers, used up in table order. Both open
  // answers hold two paths: the first row asks for several and gets the array, the second asks for
  // one folder and gets only the first path. The third open row then finds the queue empty, as do
  // the second save and the second confirm.
  dialogs.push_open(std::vector<std::string>{"/v/a.pdf", "/v/b.pdf"});
  dialogs.push_open(std::vector<std::string>{"/v/a.pdf", "/v/b.pdf"});
  dialogs.push_save(std::string("/v/out.docx"));
  dialogs.push_confirm(true);
  // Table: command, args, the answer's compact JSON.
  const struct {
    std::string_view command;
    Json args;
    std::string answer;
  } cases[] = {
      {kOpenDialogCommand, {{"multiple", true}, {"title", "导入"}}, R"(["/v/a.pdf","/v/b.pdf"])"},
      {kOpenDialogCommand, {{"directory", true}}, R"("/v/a.pdf")"},  // single: the first path
      {kOpenDialogCommand, Json::object(), "null"},                    // queue empty: cancelled
      {kSaveDialogCommand, {{"defaultPath", "x.docx"}}, R"("/v/out.docx")"},
      {kSaveDialogCommand, Json::object(), "null"},
      {kConfirmDialogCommand, {{"message", "删除？"}}, "true"},
      {kConfirmDialogCommand, {{"message", "再删？"}}, "false"},
      {kMessageDialogCommand, {{"message", "完成"}, {"kind", "warning"}}, "null"},
  };
  for (const auto& c : cases) {
    auto answer = call(bridge, c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    // Compared as compact JSON text, so the type counts as well as the value: a lone path is a
    // quoted string, not an array of one, and a cancelled confirm is false where a cancelled file
    // dialog is null.
    EXPECT_EQ(dump_compact(*answer), c.answer) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(router.calls().empty()) << "reserved names never reach the router";
  // Shows that the `title` argument was handed on to the dialog; the first row is the only one
  // that gives this title.
  EXPECT_EQ(dialogs.seen().front(), "导入");
}

// Reads the bytes unchanged. A file that cannot be opened gives "", so a comparison with non-empty
// text also fails when the file is absent.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The page hands the text and a proposed name; the file written is the one
// the lawyer chose in the save dialog, and nothing is written when cancelled.
TEST_F(BridgeFixture, SaveTextFileWritesTheChosenFileOnly) {
  ::km::test::TempDir dir;
  // The chosen and the proposed path differ on purpose: a bridge that wrote to `defaultPath`
  // instead of the dialog's answer would leave `proposed.html` behind.
  const auto chosen = dir.path() / "图谱.html";
  const auto proposed = dir.path() / "proposed.html";
  const std::string html = "<!DOCTYPE html>\n<p>张三 &amp; 李四</p>\n";
  dialogs.push_save(chosen.string());
  auto saved = call(bridge, kSaveTextFileCommand, {{"defaultPath", proposed.string()}, {"contents", html}, {"title", "导出"}});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(dump_compact(*saved), Json(chosen.string()).dump());
  EXPECT_EQ(file_text(chosen), html);
  EXPECT_FALSE(std::filesystem::exists(proposed));

  // An existing file the lawyer chose again is replaced whole.
  dialogs.push_save(chosen.string());
  // The new text is shorter than the old one, so a write that did not truncate would leave the
  // tail of the HTML after "short". It also shows that `defaultPath` and `title` may be left out.
  ASSERT_TRUE(call(bridge, kSaveTextFileCommand, {{"contents", "short"}}));
  EXPECT_EQ(file_text(chosen), "short");

  // Cancelled: null, and the queue's empty answer writes nothing.
  auto cancelled = call(bridge, kSaveTextFileCommand, {{"defaultPath", proposed.string()}, {"contents", html}});
  // Cancelling is a successful answer holding null, not an error, so the page can tell it from a
  // save that failed.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(dump_compact(*cancelled), "null");
  EXPECT_FALSE(std::filesystem::exists(proposed));
  EXPECT_TRUE(router.calls().empty());
}

TEST_F(BridgeFixture, SaveTextFileRefusesWhatItCannotWrite) {
  ::km::test::TempDir dir;
  // Table: the dialog's answer, the args, the start of the error text.
  const struct {
    std::optional<std::string> chosen;
    Json args;
    std::string error;
  } cases[] = {
      {std::nullopt, {{"defaultPath", "x.html"}}, "invalid args `contents` for command `__km.dialog.save_text_file`: missing field `contents`"},
      {std::nullopt, {{"contents", 3}}, "invalid args `contents`"},
      {std::string("relative.html"), {{"contents", "x"}}, "保存文件失败: 路径不是绝对路径: relative.html"},
      {(dir.path() / "no-such-folder" / "g.html").string(), {{"contents", "x"}}, "保存文件失败: "},
  };
  for (const auto& c : cases) {
    // The first two rows script no dialog answer. An empty queue alone would count as cancelled
    // and succeed with null, so the error they get shows that bad `contents` is refused whatever
    // the dialog would say.
    if (c.chosen) dialogs.push_save(*c.chosen);
    auto answer = call(bridge, kSaveTextFileCommand, c.args);
    ASSERT_FALSE(answer) << c.args.dump();
    // A search that may only match at position 0 is a prefix test. The table gives just the start
    // of the text where the rest is detail, such as the reason the missing folder could not be
    // written to.
    EXPECT_EQ(answer.error().text.rfind(c.error, 0), 0u) << answer.error().text;
  }
  // A relative path would resolve against the working directory of the test process, not the
  // temporary folder, so that is where a stray file would appear.
  EXPECT_FALSE(std::filesystem::exists("relative.html"));
}

TEST_F(BridgeFixture, TitleViolationsAndUnknownReservedNames) {
  ASSERT_TRUE(call(bridge, kSetTitleCommand, {{"title", "kESTRELmOUND"}}));
  EXPECT_EQ(window.titles, std::vector<std::string>{"kESTRELmOUND"});
  EXPECT_FALSE(call(bridge, kSetTitleCommand, Json::object()));
  // Still one title: the call without `title` was refused before it touched the window.
  EXPECT_EQ(window.titles.size(), 1u);

  ASSERT_TRUE(call(bridge, kPolicyViolationCommand, {{"directive", "script-src-elem"}, {"blocked", "inline"}}));
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("script-src-elem"), std::string::npos);

  // An unknown name with the reserved prefix is answered by the bridge itself. If it fell through,
  // the router would have recorded a call, which the next check rules out.
  EXPECT_EQ(call(bridge, "__km.nothing", Json::object()).error().text, "未知的界面命令: __km.nothing");
  EXPECT_TRUE(router.calls().empty());
}

// The application menu's item reaches the router's menu handler from the
// page (the browser host's own item), and the page labels the window's item.
TEST_F(BridgeFixture, MenuEventsAndTheItemsLabel) {
  EXPECT_TRUE(call(bridge, kMenuEventCommand, {{"id", "toggle_advanced_mode"}}));
  EXPECT_FALSE(call(bridge, kMenuEventCommand, Json::object()));
  EXPECT_FALSE(call(bridge, kMenuEventCommand, {{"id", 3}}));
  // Only the call with a text id got through; the missing id and the numeric id were refused
  // before the menu handler ran.
  EXPECT_EQ(router.menu_events(), std::vector<std::string>{"toggle_advanced_mode"});

  EXPECT_TRUE(call(bridge, kMenuItemCommand,
                   {{"id", "toggle_advanced_mode"}, {"label", "Advanced Mode"}, {"menu", "View"}, {"checked", true}}));
  // Only `id` and `label` are required. Without `menu` the field is recorded empty, and a
  // `checked` that is not a boolean, here "yes", counts as unchecked instead of being refused.
  EXPECT_TRUE(call(bridge, kMenuItemCommand, {{"id", "toggle_advanced_mode"}, {"label", "进阶模式"}, {"checked", "yes"}}));
  EXPECT_FALSE(call(bridge, kMenuItemCommand, {{"id", "toggle_advanced_mode"}}));
  EXPECT_EQ(window.menu_items, (std::vector<std::string>{"toggle_advanced_mode|Advanced Mode|View|checked",
                                                          "toggle_advanced_mode|进阶模式||unchecked"}));
  EXPECT_TRUE(router.calls().empty()) << "no menu name reaches the command table";
}

TEST(BridgeMessage, ParsesRequestsAndRefusesMalformedOnes) {
  auto ok = parse_bridge_message(R"({"id":7,"command":"list_cases","args":{"a":1}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->command, "list_cases");
  EXPECT_EQ(ok->args, (Json{{"a", 1}}));
  auto no_args = parse_bridge_message(R"({"id":1,"command":"x","args":null})");
  ASSERT_TRUE(no_args);
  // Null arguments are turned into an empty object, so a command without arguments looks the same
  // whether the page sent null or {}.
  EXPECT_EQ(no_args->args, Json::object());
  // In turn: no JSON at all, not an object, no id, an id given as text, no command, and an id with
  // a fraction. The id has to be a whole number because the answer is matched to the request by
  // it.
  for (const char* bad : {"", "[]", R"({"command":"x"})", R"({"id":"1","command":"x"})", R"({"id":1})",
                          R"({"id":1.5,"command":"x"})"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
  // Arguments that are not an object go to the router as they are.
  auto list = parse_bridge_message(R"({"id":2,"command":"delete_case","args":[1]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->args, Json::array({1}));
  EXPECT_FALSE(list->args_too_deep);
}

// Arguments as deep as the browser host accepts pass; deeper ones are never
// built, yet the request is still known by its id so it can be answered.
TEST(BridgeMessage, ArgumentsNestedTooDeepAreMarkedNotBuilt) {
  // Builds arguments of exactly `depth` nested arrays; a depth of 2 gives [[]] as `args`.
  auto message = [](std::size_t depth) {
    return R"({"id":9,"command":"list_cases","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The bound is counted from the arguments, not from the message around them: this message as a
  // whole is one level deeper than kMaxJsonDepth and still passes.
  auto at_bound = parse_bridge_message(message(kMaxJsonDepth));
  ASSERT_TRUE(at_bound);
  EXPECT_FALSE(at_bound->args_too_deep);
  // One level over pins the exact edge; 100000 levels would break a parser or a copy that recurses
  // once per level.
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
    auto deep = parse_bridge_message(message(depth));
    ASSERT_TRUE(deep) << depth;
    EXPECT_EQ(deep->id, 9);
    EXPECT_EQ(deep->command, "list_cases");
    EXPECT_TRUE(deep->args_too_deep) << depth;
    // The arguments are left as an empty object, just as for a request that sent none.
    // `args_too_deep` is the only thing that tells the two apart, so a caller has to check it
    // before it runs the command.
    EXPECT_EQ(deep->args, Json::object());
  }
  EXPECT_EQ(body_too_deep_text(), "请求体 JSON 嵌套超过 256 层");
}

TEST(LogText, ControlCharactersAndSeparatorsAreEscaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain 文本", "plain 文本"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"nul\x01\x1f\x7f", "nul\\u{1}\\u{1f}\\u{7f}"},
      {"c1 \xc2\x85 \xc2\x9f \xc2\xa0", "c1 \\u{85} \\u{9f} \xc2\xa0"},
      {"sep \u2028 \u2029 \u2014", "sep \\u{2028} \\u{2029} \u2014"},
      {"back\\slash", "back\\\\slash"},
      {"bad \xff", "bad \uFFFD"},
  };
  // Neighbours of the escaped ranges are in the table to pin their edges: U+009F is escaped but
  // U+00A0 is kept, U+2029 is escaped but U+2014 is kept. A backslash is doubled so that a typed
  // \n cannot be confused with an escaped line break, and a byte that is not valid UTF-8 becomes
  // U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
}

TEST(BridgeScripts, SettleAndEventScriptsCarryJsonSafely) {
  // The script first tests that the page's function exists, so it does nothing on a page that has
  // not defined it. Keys keep their insertion order, "b" before "a".
  EXPECT_EQ(settle_script(3, OrderedJson{{"b", 1}, {"a", "隼"}}),
            R"(window.__km_host_settle__ && window.__km_host_settle__(3, true, {"b":1,"a":"隼"});)");
  // An error travels as a JSON string with false before it. Its quotes and line break are escaped,
  // so the text cannot end the string literal early.
  EXPECT_EQ(settle_script(4, fail("保存失败: \"x\"\n")),
            R"(window.__km_host_settle__ && window.__km_host_settle__(4, false, "保存失败: \"x\"\n");)");
  EXPECT_EQ(event_script("chat-event", OrderedJson{{"event", "error"}}),
            R"(window.__km_host_event__ && window.__km_host_event__("chat-event", {"event":"error"});)");
  // Coordinates are floating-point numbers, so 10 is written as 10.0.
  EXPECT_EQ(dump_compact(drag_drop_payload("drop", {"/a b.pdf"}, 10, 20.5)),
            R"({"type":"drop","paths":["/a b.pdf"],"position":{"x":10.0,"y":20.5}})");
}

TEST(UriList, FileUrisBecomeDecodedPaths) {
  // Lines end in CRLF. The comment and the http address are skipped, and percent escapes are
  // decoded byte by byte: %E5%8D%B7 is the three UTF-8 bytes of 卷.
  EXPECT_EQ(paths_from_uri_list("file:///tmp/a%20b.pdf\r\n# comment\r\nhttp://x/y\r\nfile:///v/%E5%8D%B7.pdf\r\n"),
            (std::vector<std::string>{"/tmp/a b.pdf", "/v/卷.pdf"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

TEST(EventHub, BroadcastsToEverySubscriberUntilUnsubscribed) {
  EventHub hub;
  std::vector<std::string> a, b;
  const auto ida = hub.subscribe([&](std::string_view n, const OrderedJson&) { a.emplace_back(n); });
  hub.subscribe([&](std::string_view n, const OrderedJson& p) { b.push_back(std::string(n) + dump_compact(p)); });
  hub.emit("import-progress", OrderedJson{{"stage", "ocr"}});
  hub.unsubscribe(ida);
  hub.emit("advanced-mode-changed", OrderedJson(true));
  // Read straight after emit without any wait, so subscribers have to be called before emit
  // returns.
  EXPECT_EQ(a, std::vector<std::string>{"import-progress"});
  EXPECT_EQ(b, (std::vector<std::string>{R"(import-progress{"stage":"ocr"})", "advanced-mode-changedtrue"}));
}

TEST(EventHub, ASubscriberMayUnsubscribeItselfWhileBeingCalled) {
  EventHub hub;
  int calls = 0;
  // Declared before the lambda, which captures it by reference. The real id is stored when
  // subscribe returns, in time for the first emit.
  std::uint64_t id = 0;
  id = hub.subscribe([&](std::string_view, const OrderedJson&) {
    ++calls;
    // Runs inside emit, so emit must neither hold a lock that unsubscribe needs nor walk a list
    // that this removal would invalidate.
    hub.unsubscribe(id);
  });
  hub.emit("x", nullptr);
  hub.emit("x", nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace km::shell
