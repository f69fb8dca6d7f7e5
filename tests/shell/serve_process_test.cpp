// The real program as a browser host (`kestrelmound --serve` in a scratch
// vault): its command line, bodies it must refuse or pass on as the router
// would, clients that must not stall it, an exit while a command is busy,
// and page text that must not forge lines on its standard error.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "test_support/temp_dir.h"
#include "util/json.h"

namespace km {
namespace {

namespace fs = std::filesystem;

// KM_BINARY_ROOT is set by the build, so the test runs the program from the same build tree and
// not an installed one.
fs::path program() { return fs::path(KM_BINARY_ROOT) / "kestrelmound"; }

// The program's environment: every folder it may write to is in `dir`.
platform::Command program_command(const fs::path& dir, std::vector<std::string> args) {
  // The home, data, vault and database paths are overridden together; with one left out, the
  // program could reach the real folders of whoever runs the test. The folders are only named
  // here, not created.
  platform::Command cmd{.program = program(), .args = std::move(args)};
  cmd.set_env("HOME", (dir / "home").string());
  cmd.set_env("XDG_DATA_HOME", (dir / "data").string());
  cmd.set_env("KESTRELMOUND_VAULT_ROOT", (dir / "vault").string());
  cmd.set_env("KESTRELMOUND_DB_PATH", (dir / "vault" / "km.db").string());
  // Without these two variables the program finds no display, even when the tests run inside a
  // desktop session.
  cmd.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
  return cmd;
}

// Builds valid JSON with exactly `depth` objects inside each other: a depth of 2 gives
// {"a":{"a":1}}. It loops instead of recursing, so a depth of 100000 costs no stack here.
std::string nested_object(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// One running `kestrelmound --serve`; ends it (SIGKILL) if a test did not.
class ServeProcess {
 public:
  // Starts the program and returns once it has printed its address. A failure is kept in `error_`
  // because a constructor has no result to return; callers check `error()` before they use the
  // port or the token.
  explicit ServeProcess(const fs::path& dir) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "vault");
    auto child = platform::spawn(program_command(dir, {"--serve"}));
    if (!child) {
      error_ = child.error().text;
      return;
    }
    child_ = std::move(*child);
    // Standard error is handed to the collector before the blocking read of standard output, so
    // `stderr_text` can later return what was written from the very start.
    stderr_ = std::make_unique<platform::OutputCollector>(child_->take_stderr());
    platform::LineReader out(child_->take_stdout());
    auto line = out.next_line();
    std::smatch m;
    // The read can fail, reach the end of the output or give a line. The first two both become "",
    // which the pattern below rejects with a readable message.
    const std::string first = line && *line ? **line : std::string();
    // The first line carries both things a client needs: one ending in port 4711 and token ab12
    // sets `port_` to 4711 and `token_` to "ab12".
    if (!std::regex_search(first, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/\?token=(\w+))"))) {
      error_ = "unexpected first line: " + first;
      return;
    }
    port_ = std::stoi(m[1].str());
    token_ = m[2].str();
  }
  ~ServeProcess() {
    if (child_) child_->kill();
  }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // Each call makes a separate client, since a thread stuck in one request must not hold up
  // another. Requests that stay open for long pass a longer read timeout.
  std::unique_ptr<httplib::Client> client(int read_timeout_s = 20) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(read_timeout_s, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"Authorization", "Bearer " + token_}}; }
  // `path` goes into the URL as it stands, so a test can send percent-encoded names; the caller
  // does the encoding.
  httplib::Result invoke(httplib::Client& c, const std::string& path, const std::string& body) const {
    return c.Post(("/__km/invoke/" + path).c_str(), headers(), body, "application/json");
  }
  httplib::Result invoke(const std::string& path, const std::string& body) const {
    // The temporary client lives until the end of this statement, which is long enough because the
    // request has finished by then.
    return invoke(*client(), path, body);
  }

  // Asks the program to stop; returns its status if it ended within `limit`.
  std::optional<platform::ExitStatus> terminate(std::chrono::seconds limit) {
    // Signals the process group, so helpers the program started in its group get the signal as
    // well.
    child_->signal_group(SIGTERM);
    auto status = child_->wait_for(limit);
    // A failed wait and a program still running after `limit` both come back as nullopt; only a
    // real exit gives a status.
    if (!status || !*status) return std::nullopt;
    return **status;
  }
  // Everything the program wrote to standard error; call after it ended.
  std::string stderr_text() { return stderr_ ? stderr_->finish() : ""; }

 private:
  std::string error_;
  std::unique_ptr<platform::Child> child_;
  std::unique_ptr<platform::OutputCollector> stderr_;
  int port_ = 0;
  std::string token_;
};

TEST(ServeCommandLine, UnknownOptionsPrintTheUsageAndTouchNothing) {
  const struct {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
  } cases[] = {
      {{"--help"}, 0, true},
      {{"--hepl"}, 2, false},
      {{"--serve", "--verbose"}, 2, false},
      {{"serve"}, 2, false},
      {{"--serve", "--help"}, 0, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so files made by one command line cannot hide or spoil the
    // result of another.
    test::TempDir dir;
    auto out = platform::run(program_command(dir.path(), c.args), {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << out.error().text;
    // A bad option exits with 2 and prints the usage on standard error; asking for help exits with
    // 0 and prints it on standard output. "--serve --help" shows that help wins over serving, and
    // "serve" without dashes is not accepted as the option.
    EXPECT_EQ(out->status.code, c.code) << c.args.front() << " " << out->stderr_text;
    const std::string& usage = c.usage_on_stdout ? out->stdout_text : out->stderr_text;
    EXPECT_TRUE(usage.starts_with("usage: kestrelmound [--serve]")) << c.args.front() << ": " << usage;
    // This also covers the home and vault folders: only ServeProcess creates those, and this test
    // does not use it.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.args.front() << ": no vault, home or data folder is made";
  }
}

struct ServeFixture : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<ServeProcess> serve;
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program())) << program();
    // The vault's scripts, as an installed program keeps them.
    fs::create_directories(dir.path() / "vault");
    fs::copy(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core", dir.path() / "vault" / "core",
             fs::copy_options::recursive);
    // Runs after the vault has its scripts and before the program starts, so a derived fixture can
    // still change what the program finds at startup.
    prepare(dir.path());
    serve = std::make_unique<ServeProcess>(dir.path());
    ASSERT_EQ(serve->error(), "");
  }
  // Does nothing by default; a derived fixture overrides it.
  virtual void prepare(const fs::path&) {}
  // Returns whether the program still answers a cheap command.
  bool answers() const {
    // Goes over a new connection each time, so it also proves that the program still accepts
    // clients. Only the start of the body is compared because the settings themselves do not
    // matter here.
    auto res = serve->invoke("get_settings", "{}");
    return res && res->status == 200 && res->body.starts_with(R"({"ok":{)");
  }
};

TEST_F(ServeFixture, DeeplyNestedBodiesAreRefusedBeforeAnythingCopiesThem) {
  // The nested part is 600001 bytes: five for each opening, one for the value and one for each
  // closing brace. That is far below the 64 MiB body limit, so only the depth can be the cause of
  // the refusal.
  const std::string deep = nested_object(100000);
  const std::string refusal = dump_compact(OrderedJson{{"err", "请求体 JSON 嵌套超过 256 层"}});
  // Asynchronous and synchronous commands, an unused key and a free-JSON field.
  for (const std::string& body : {R"({"zz":)" + deep + "}",
                                  R"({"severity":"info","category":"c","eventName":"e","detailJson":)" + deep + "}"}) {
    // The same refusal is expected for each name, so the depth check has to come before the
    // command is looked at.
    for (const char* command : {"list_cases", "create_case", "report_client_log", "save_deliverable"}) {
      auto res = serve->invoke(command, body);
      // No result at all would mean the connection broke, as it does when the program runs out of
      // stack.
      ASSERT_TRUE(res) << command << ": the program ended";
      EXPECT_EQ(res->status, 400) << command;
      EXPECT_EQ(res->body, refusal) << command;
    }
  }
  // The outer object is one level itself, so kMaxJsonDepth - 1 levels inside it make exactly
  // kMaxJsonDepth.
  auto at_bound = serve->invoke("list_cases", R"({"zz":)" + nested_object(kMaxJsonDepth - 1) + "}");
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->status, 200) << "a body exactly at the bound is served";
  EXPECT_TRUE(answers());
}

TEST_F(ServeFixture, AnswersEveryNameAndBodyAsTheRouterDoes) {
  const std::string missing =
      "invalid args `caseId` for command `delete_case`: command delete_case missing required key caseId";
  // The status tells two kinds of failure apart. Text that is not JSON gets 400; whatever parses
  // is passed on and gets 200, with any error under "err". An array, a string, null or a number
  // counts as arguments with no keys, hence the same missing-key text in four rows. Names are
  // decoded but not trimmed: "list_cases%20" keeps its space, so the message has two spaces before
  // "not found".
  const struct {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"no%20such", "{}", 200, dump_compact(OrderedJson{{"err", "Command no such not found"}})},
      {"list_cases%20", "{}", 200, dump_compact(OrderedJson{{"err", "Command list_cases  not found"}})},
      {"%E6%A1%88", "{}", 200, dump_compact(OrderedJson{{"err", "Command 案 not found"}})},
      {"delete_case", "[1,2]", 200, dump_compact(OrderedJson{{"err", missing}})},
      {"delete_case", R"("caseId")", 200, dump_compact(OrderedJson{{"err", missing}})},
      {"delete_case", "null", 200, dump_compact(OrderedJson{{"err", missing}})},
      {"delete_case", "7", 200, dump_compact(OrderedJson{{"err", missing}})},
      {"delete_case", "not json", 400, dump_compact(OrderedJson{{"err", "请求体必须是一个 JSON 对象"}})},
      // A key given twice is never read as either value.
      {"get_case_hotwords", R"({"caseId":"c1","caseId":"c2"})", 200,
       dump_compact(OrderedJson{{"err", "invalid args `caseId` for command `get_case_hotwords`: duplicate field `caseId`"}})},
      {"start_case_chat", R"({"req":{"case_id":"c1","message":"m","case_id":"c2"}})", 200,
       dump_compact(OrderedJson{{"err", "invalid args `req` for command `start_case_chat`: duplicate field `case_id`"}})},
  };
  for (const auto& c : cases) {
    auto res = serve->invoke(c.path, c.body);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res->body, c.answer) << c.path << " " << c.body;
  }
  // An array without keys is enough here because list_cases requires none. The empty list also
  // shows that the scratch vault starts without cases.
  auto listed = serve->invoke("list_cases", "[]");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"ok":[]})") << "optional arguments are simply not given";
}

// Returns a connected socket that the caller has to close, or -1. A raw socket is used because an
// HTTP client would send a complete request, while these tests need a connection that stays silent
// or stops halfway.
int connect_loopback(int port) {
  // Close-on-exec keeps the socket out of any process started later; an inherited copy would hold
  // the connection open after the test closed its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServeFixture, OpenStreamsAndIdleOrTricklingClientsDoNotStallCommands) {
  // 12 event streams, 12 silent connections and 12 sending half a request
  // line: more than the server ever had threads for.
  std::vector<std::unique_ptr<httplib::Client>> sse_clients;
  std::vector<std::thread> readers;
  // Counted by twelve reader threads while the test thread polls it, hence atomic.
  std::atomic<int> streams_open{0};
  for (int i = 0; i < 12; ++i) {
    sse_clients.push_back(serve->client(30));
    // The client pointer is copied into the lambda. The vector may move its elements as it grows,
    // but the client each one points to stays where it is.
    readers.emplace_back([&, c = sse_clients.back().get()] {
      bool counted = false;
      c->Get("/__km/events", serve->headers(), [&](const char*, size_t) {
        // The receiver runs for every chunk, so `counted` makes each stream count once, at its
        // first data. Returning true keeps the stream open.
        if (!counted) ++streams_open;
        counted = true;
        return true;
      });
    });
  }
  std::vector<int> raw;
  for (int i = 0; i < 24; ++i) {
    const int fd = connect_loopback(serve->port());
    ASSERT_GE(fd, 0);
    // Odd connections send the first 13 bytes of a request line and then stop; even ones send
    // nothing. That gives twelve of each kind.
    if (i % 2) (void)!::write(fd, "POST /__km/in", 13);
    raw.push_back(fd);
  }
  // Waits up to 5 seconds, 500 rounds of 10 ms, until all twelve streams have received data. The
  // commands are only a fair trial once the streams really occupy the server.
  for (int i = 0; i < 500 && streams_open < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(streams_open.load(), 12);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers()) << "command " << i << " while the clients hold on";

  for (int fd : raw) ::close(fd);
  // Stopping the clients ends their blocking Get calls. It has to come before the joins, which
  // would otherwise wait on streams that stay open.
  for (auto& c : sse_clients) c->stop();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(answers());
}

// Returns the status line the program answers to `request`, sent whole over
// a raw connection ("" when there is none within 30 s).
std::string status_line_for(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char buf[512];
    // One recv may bring only part of the line, so reading goes on until a CRLF has arrived, the
    // program closes the connection or the wait runs out.
    while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 30000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  // Without a CRLF the search gives npos, and substr then returns all that was received, possibly
  // "".
  return got.substr(0, got.find("\r\n"));
}

TEST_F(ServeFixture, BodiesOverTheLimitAreRefusedWith413) {
  // The refusal comes from the declared length, before any of the body is
  // read: a client streaming the whole body would race the closing socket.
  const std::string request = "POST /__km/invoke/list_cases HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(serve->port()) + "\r\nAuthorization: " +
                              serve->headers().begin()->second + "\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string((std::size_t{64} << 20) + 1) + "\r\n\r\n{}";
  // The declared length is 64 MiB plus one, 67108865 bytes, while only the two bytes "{}" are
  // sent. An answer therefore cannot depend on the body having arrived.
  EXPECT_EQ(status_line_for(serve->port(), request), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(answers());
}

TEST_F(ServeFixture, PageTextReachesStandardErrorEscapedOnOneLine) {
  // The values carry a line feed, a carriage return, U+2028, DEL, the control character U+0085 and
  // a typed backslash followed by n. Each could split a line, act on a terminal or pass for an
  // escape.
  const std::string body = dump_compact(Json{{"directive", "script-src\nkestrelmound panicked: forged"},
                                             {"blocked", "a\rb\u2028c\x7f"},
                                             {"sample", "\xc2\x85z\\n"}});
  auto res = serve->invoke("__km.page.policy_violation", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":null})");
  // The program has to end first, since the collected standard error is complete only then.
  ASSERT_TRUE(serve->terminate(std::chrono::seconds(60)));
  const std::string err = serve->stderr_text();
  EXPECT_EQ(err.find("\nkestrelmound panicked: forged"), std::string::npos) << err;
  // The expected text ends in one real line break, so the whole report is a single line. The line
  // feed in the directive shows as \n, while the typed backslash is doubled, which keeps the two
  // apart.
  EXPECT_NE(err.find("page policy violation: script-src\\nkestrelmound panicked: forged blocked "
                     "a\\rb\\u{2028}c\\u{7f} \\u{85}z\\\\n\n"),
            std::string::npos)
      << err;
}

// A command whose side process never ends in time: the model test's first
// request goes to a local endpoint that takes the connection and never
// answers, so the probe waits for its answer well past the program's exit.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0 in the address, so the system picks a free one and getsockname reads
    // it back. If any step fails, `port_` stays 0, which the test checks before going on.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() {
    // Closing the taken connection ends the waiting probe too.
    if (taken_ >= 0) ::close(taken_);
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  // Returns whether a client connected within `limit`; the connection is kept.
  bool wait_for_client(std::chrono::milliseconds limit) {
    // Polling first puts a limit on the wait; accept alone would block for as long as no client
    // came.
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    // The accepted connection is held open without a reply, and that is what keeps the client
    // waiting.
    taken_ = ::accept(listener_, nullptr, nullptr);
    return taken_ >= 0;
  }

 private:
  int listener_ = -1;
  int taken_ = -1;
  int port_ = 0;
};

TEST_F(ServeFixture, TerminationEndsTheProgramWhileACommandIsStillBusy) {
  SilentEndpoint endpoint;
  ASSERT_NE(endpoint.port(), 0);
  std::atomic<bool> answered{false};
  const std::string body = dump_compact(OrderedJson{
      {"req", OrderedJson{{"base_url", "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/v1"},
                          {"api_key", "sk-test"},
                          {"vlm_model", "m"},
                          {"test_vision", false}}}});
  // The request blocks until the program answers or goes away, so it needs a thread of its own
  // while the test sends the signal.
  std::thread caller([&] {
    // 120 seconds is longer than the 30 for the connection and the 60 for the exit together, so
    // the client does not give up before the program has had its time.
    auto c = serve->client(120);
    auto res = serve->invoke(*c, "test_model_profile", body);
    answered = res && res->status == 200;
  });
  // A connection at the endpoint proves that the command is under way. A signal sent earlier might
  // end the program before the command had started.
  const bool busy = endpoint.wait_for_client(std::chrono::seconds(30));
  std::optional<platform::ExitStatus> status;
  if (busy) status = serve->terminate(std::chrono::seconds(60));
  // Destroying the process object kills the program if it is still running, which breaks the
  // caller's connection so that the join below can return. The assertions wait until after the
  // join: a fatal one returns from the test, and destroying a thread that was not joined would end
  // the test process.
  serve.reset();
  caller.join();
  ASSERT_TRUE(busy) << "the slow command reached its endpoint";
  EXPECT_TRUE(status) << "the program ended although the command is still running";
  // Code 0 means that the program shut down in its own way after the signal.
  if (status) EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(answered.load()) << "the command was cut off, not answered";
}

}  // namespace
}  // namespace km
