// The MCP HTTP service: the share snippets and addresses byte for byte, the
// audit log's reading rules, the settings file and the token's home, and the
// four commands against our own server script on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "lib/router/built_neighbours.h"
#include "mcp/mcp_http.h"
#include "lib/assistants/mcp_service.h"
#include "platform/credential_store.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/runtime_core.h"
#include "test_support/temp_dir.h"
#include "util/json.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

TEST(McpHttpUrls, SnippetsAndAddressesAreByteExact) {
  test::TempDir tmp;
  // Nothing writes this file, so the addresses are built with no audit log to read.
  const fs::path no_log = tmp.path() / "none.jsonl";
  auto lan = mcp_http_urls(true, 8765, true, "km_mcp_tok", no_log, "192.168.1.23");
  EXPECT_EQ(lan.local_url, "http://127.0.0.1:8765/mcp");
  EXPECT_EQ(lan.sse_local_url, "http://127.0.0.1:8765/sse");
  EXPECT_EQ(lan.lan_url.value_or(""), "http://192.168.1.23:8765/mcp");
  EXPECT_EQ(lan.sse_lan_url.value_or(""), "http://192.168.1.23:8765/sse");
  EXPECT_EQ(lan.share_mcp_json,
            "{\n  \"mcpServers\": {\n    \"kestrelmound\": {\n      \"headers\": {\n        \"Authorization\": "
            "\"Bearer km_mcp_tok\"\n      },\n      \"type\": \"http\",\n      \"url\": "
            "\"http://192.168.1.23:8765/mcp\"\n    }\n  }\n}");
  EXPECT_EQ(lan.share_sse_json,
            "{\n  \"mcpServers\": {\n    \"kestrelmound\": {\n      \"headers\": {\n        \"Authorization\": "
            "\"Bearer km_mcp_tok\"\n      },\n      \"type\": \"sse\",\n      \"url\": "
            "\"http://192.168.1.23:8765/sse\"\n    }\n  }\n}");
  EXPECT_EQ(lan.claude_http_cmd,
            "claude mcp add --transport http kestrelmound \"http://192.168.1.23:8765/mcp\" --header "
            "\"Authorization: Bearer km_mcp_tok\"");

  struct Case {
    const char* name;
    bool allow_lan;
    std::optional<std::string> lan_ip;
  };
  for (const Case& c : {Case{"LAN switch off", false, "192.168.1.23"}, Case{"no network", true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto s = mcp_http_urls(false, 8765, c.allow_lan, "t\"k", no_log, c.lan_ip);
    // The address is still reported when the switch is off; only its use in the snippets and the
    // command stops.
    EXPECT_EQ(s.lan_ip.has_value(), c.lan_ip.has_value());
    EXPECT_NE(s.share_mcp_json.find("\"url\": \"http://127.0.0.1:8765/mcp\""), std::string::npos);
    EXPECT_NE(s.share_sse_json.find("\"url\": \"http://127.0.0.1:8765/sse\""), std::string::npos);
    // JSON escaping in the snippet, the token as it is on the command line.
    EXPECT_NE(s.share_mcp_json.find("\"Bearer t\\\"k\""), std::string::npos);
    EXPECT_TRUE(s.claude_http_cmd.ends_with("\"http://127.0.0.1:8765/mcp\" --header \"Authorization: Bearer t\"k\""));
  }
  // Walking the written record gives its keys in order, so a field that is renamed, added, dropped
  // or moved fails here.
  std::vector<std::string> keys;
  auto written = args::write_record(lan);
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "port", "allow_lan", "token", "local_url", "lan_ip", "lan_url",
                                            "sse_local_url", "sse_lan_url", "share_mcp_json", "share_sse_json",
                                            "claude_http_cmd", "recent_logs", "token_persistent"}));
}

// Builds one valid log line whose ts and elapsed_ms both carry n: audit_line(7) has "t7" and 7.
// The doubled braces are fmt's escape for single ones. The extra text goes in just before the
// closing brace, so it has to start with a comma.
std::string audit_line(int n, std::string_view extra = "") {
  return fmt::format(R"({{"ts":"t{}","client_ip":"127.0.0.1","method":"ping","ok":true,"status_code":200,)"
                     R"("elapsed_ms":{}{}}})",
                     n, n, extra);
}

TEST(McpAuditLog, ReadsTheLast30GoodLinesNewestFirst) {
  test::TempDir tmp;
  const fs::path log = tmp.path() / "mcp_audit.jsonl";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ts;  // of the entries read, in order
  };
  std::string lines31, mixed;
  for (int i = 1; i <= 31; ++i) lines31 += audit_line(i) + "\n";
  std::vector<std::string> last30;
  for (int i = 31; i >= 2; --i) last30.push_back("t" + std::to_string(i));
  // Each of these breaks a rule and must be skipped without harm to its neighbours: a required
  // field missing, a negative or a fractional elapsed_ms, a status_code of 70000 that does not fit
  // in 16 bits, a repeated ts key, text after the object, an empty line, and plain text.
  const std::string broken[] = {
      R"({"ts":"b","client_ip":"x","method":"m","status_code":200,"elapsed_ms":1})",  // no ok
      R"({"ts":"b","client_ip":"x","method":"m","ok":true,"status_code":200,"elapsed_ms":-1})",
      R"({"ts":"b","client_ip":"x","method":"m","ok":true,"status_code":200,"elapsed_ms":1.5})",
      R"({"ts":"b","client_ip":"x","method":"m","ok":true,"status_code":70000,"elapsed_ms":1})",
      R"({"ts":"b","ts":"c","client_ip":"x","method":"m","ok":true,"status_code":200,"elapsed_ms":1})",
      audit_line(0) + " trailing",
      "",
      "not json",
  };
  std::vector<std::string> mixed_ts;
  for (int i = 1; i <= 3; ++i) {
    mixed += audit_line(i) + "\r\n";
    // All eight broken lines follow each of the three good ones, 27 lines in all. That stays under
    // 30, so an entry missing from the result would be due to the skipping and not to the limit.
    for (const auto& b : broken) mixed += b + "\n";
  }
  for (int i = 3; i >= 1; --i) mixed_ts.push_back("t" + std::to_string(i));
  const Case cases[] = {
      {"no log", "", {}},
      {"31 lines", lines31, last30},
      {"broken lines skipped, CRLF read", mixed, mixed_ts},
      {"one byte that is not UTF-8 empties the list", lines31 + "\xff\n", {}},
      {"a last line without LF", audit_line(7), {"t7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log, and an empty text leaves it that way, so the first case
    // covers a missing file. fs::remove does not fail when there is nothing to remove.
    fs::remove(log);
    if (!c.text.empty()) test::write_file(log, c.text);
    std::vector<std::string> got;
    for (const auto& e : read_recent_mcp_audit_entries(log)) got.push_back(e.ts);
    EXPECT_EQ(got, c.ts);
  }
  // A field that is absent (case_id) and one that is null (note) are both written as null. The
  // output follows the record's own order: tool_name comes right after method, although it stands
  // after elapsed_ms in the log line.
  test::write_file(log, audit_line(1, R"(,"tool_name":"search_case","note":null)"));
  EXPECT_EQ(dump_compact(args::write_value(read_recent_mcp_audit_entries(log))),
            R"([{"ts":"t1","client_ip":"127.0.0.1","method":"ping","tool_name":"search_case","case_id":null,"ok":true,)"
            R"("status_code":200,"elapsed_ms":1,"note":null}])");
}

// A store that says it outlives the process, over a memory store.
class PersistentStore final : public platform::CredentialStore {
 public:
  // Does the actual storing. Only the answers of backend() and persistent() are the class's own,
  // so a difference in behaviour from the plain memory store comes from what the loader makes of
  // those.
  std::shared_ptr<platform::CredentialStore> inner = platform::make_memory_credential_store();
  Result<std::optional<std::string>> read(std::string_view a) override { return inner->read(a); }
  Result<void> write(std::string_view a, std::string_view s) override { return inner->write(a, s); }
  Result<void> erase(std::string_view a) override { return inner->erase(a); }
  Result<std::vector<std::string>> accounts() override { return inner->accounts(); }
  std::string_view backend() const override { return "test"; }
  bool persistent() const override { return true; }
};

TEST(McpHttpConfig, FileAndTokenRules) {
  const std::string defaults = "{\n  \"port\": 8765,\n  \"allow_lan\": false\n}\n";
  const std::string file_token = "km_mcp_fromthefile0123456789";
  struct Case {
    const char* name;
    std::optional<std::string> file;   // none: no file
    std::optional<std::string> stored; // the store's token before
    bool persistent;
    std::uint16_t port;
    std::string file_after;
    std::string token;  // "new": a fresh one
  };
  // The file is rewritten when it is missing, is not JSON, is an empty object or holds a token.
  // The one with port 80 stays byte for byte, and only the loaded port becomes 8765. A stored
  // token is kept if it is long enough: 11 bytes are replaced, while the 12 characters with a
  // space on either side come back with their spaces. A token found in the file moves to the store
  // and leaves the file, with port 9000 kept.
  const Case cases[] = {
      {"no file", std::nullopt, "km_mcp_stored0123456789abcdef", true, 8765, defaults,
       "km_mcp_stored0123456789abcdef"},
      {"not JSON is replaced, the stored token kept", "{oops", "km_mcp_stored0123456789abcdef", true, 8765, defaults,
       "km_mcp_stored0123456789abcdef"},
      {"a privileged port reads as 8765 but stays in the file", "{\"port\": 80, \"allow_lan\": true}",
       "km_mcp_stored0123456789abcdef", true, 8765, "{\"port\": 80, \"allow_lan\": true}",
       "km_mcp_stored0123456789abcdef"},
      {"an 11-byte token is replaced", "{}", "12345678901", true, 8765, defaults, "new"},
      {"a 12-byte token stays", defaults, " 123456789012 ", true, 8765, defaults, " 123456789012 "},
      {"a file token moves into a persistent store", "{\"port\": 9000, \"token\": \"" + file_token + "\"}",
       std::nullopt, true, 9000, "{\n  \"port\": 9000,\n  \"allow_lan\": false\n}\n", file_token},
      {"a file token moves into a store that forgets at exit too, and leaves the file",
       "{\"port\": 9000, \"token\": \"" + file_token + "\"}", std::nullopt, false, 9000,
       "{\n  \"port\": 9000,\n  \"allow_lan\": false\n}\n", file_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    std::shared_ptr<platform::CredentialStore> store =
        c.persistent ? std::shared_ptr<platform::CredentialStore>(std::make_shared<PersistentStore>())
                     : platform::make_memory_credential_store();
    if (c.stored) ASSERT_TRUE(store->write(kMcpHttpTokenAccount, *c.stored));
    if (c.file) test::write_file(tmp.path() / kMcpHttpConfigFile, *c.file);
    auto config = load_mcp_http_config(tmp.path(), *store);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(test::read_file(tmp.path() / kMcpHttpConfigFile), c.file_after);
    if (c.token == "new") {
      // The prefix km_mcp_ takes 7 of the 35 characters and leaves 28. Index 7 + 12 is the 13th
      // character after the prefix, which has to be a 4.
      EXPECT_EQ(config.token.size(), 35u);
      EXPECT_TRUE(config.token.starts_with("km_mcp_"));
      EXPECT_EQ(config.token[7 + 12], '4');
    } else {
      EXPECT_EQ(config.token, c.token);
    }
    // Whether the token came from the store, from the file or was made fresh, the store must hold
    // the same one afterwards, or the next load would return a different token.
    EXPECT_EQ(store->read(kMcpHttpTokenAccount).value().value_or(""), config.token);
  }
  // The file the loader writes is the user's alone.
  test::TempDir tmp;
  auto store = platform::make_memory_credential_store();
  (void)load_mcp_http_config(tmp.path(), *store);
  // The mask keeps just the read, write and execute bits of owner, group and others. The result
  // must be exactly 0600, so a single read bit for the group already fails.
  EXPECT_EQ(fs::status(tmp.path() / kMcpHttpConfigFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A persistent store whose next `failing_reads` reads fail, as a locked
// keyring or a timed-out one does.
class FlakyStore final : public platform::CredentialStore {
 public:
  PersistentStore inner;
  // Goes down by one with each failed read, so an outage set to 1 ends by itself and the next read
  // reaches the inner store.
  int failing_reads = 0;
  // Counts each call before it is passed on, so a test can show that no write was even tried.
  int writes = 0;
  Result<std::optional<std::string>> read(std::string_view a) override {
    if (failing_reads > 0) {
      --failing_reads;
      return fail("keyring locked");
    }
    return inner.read(a);
  }
  Result<void> write(std::string_view a, std::string_view s) override {
    ++writes;
    return inner.write(a, s);
  }
  Result<void> erase(std::string_view a) override { return inner.erase(a); }
  Result<std::vector<std::string>> accounts() override { return inner.accounts(); }
  std::string_view backend() const override { return "test"; }
  bool persistent() const override { return true; }
};

// Without a keyring the token lives in this run's memory, as the account
// tokens do: no file ever holds it, a start or a rotation keeps it there, and
// the next run makes a new one.
TEST(McpHttpConfig, WithoutAKeyringTheTokenLastsThisRunAndNoFileHoldsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // before the first run
  };
  const Case cases[] = {
      {"a fresh install", std::nullopt},
      {"an old token in the file", "{\"port\": 9000, \"token\": \"km_mcp_fromthefile0123456789\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    if (c.file) test::write_file(tmp.path() / kMcpHttpConfigFile, *c.file);
    // Each run has a memory store of its own over the same folder, so whatever reaches the second
    // run can only have come through the file.
    auto first_run = platform::make_memory_credential_store("no keyring");
    auto config = load_mcp_http_config(tmp.path(), *first_run);
    const std::string token = config.token;
    if (c.file) EXPECT_EQ(token, "km_mcp_fromthefile0123456789");
    EXPECT_EQ(test::read_file(tmp.path() / kMcpHttpConfigFile).find("token"), std::string::npos);
    // Saving writes the file anew, so the token has to be kept out of it here as well as on
    // loading. The changed port shows that the save took place.
    config.port = 9100;
    ASSERT_TRUE(save_mcp_http_config(tmp.path(), *first_run, config));
    EXPECT_EQ(test::read_file(tmp.path() / kMcpHttpConfigFile), "{\n  \"port\": 9100,\n  \"allow_lan\": false\n}\n");
    EXPECT_EQ(load_mcp_http_config(tmp.path(), *first_run).token, token);  // the same for the whole run
    auto second_run = platform::make_memory_credential_store("no keyring");
    auto again = load_mcp_http_config(tmp.path(), *second_run);
    EXPECT_NE(again.token, token);
    EXPECT_EQ(again.token.size(), 35u);
    // The port comes back because the file holds it; the token cannot, since only the first run's
    // store had it.
    EXPECT_EQ(again.port, 9100);
    EXPECT_EQ(test::read_file(tmp.path() / kMcpHttpConfigFile).find("token"), std::string::npos);
  }
}

TEST(McpHttpConfig, AStoreThatCannotBeReadKeepsItsToken) {
  test::TempDir tmp;
  FlakyStore store;
  // The first load finds no token, makes one and stores it. That token, the file and the write
  // count are what the outage must leave unchanged.
  const std::string before = load_mcp_http_config(tmp.path(), store).token;
  const std::string file_before = test::read_file(tmp.path() / kMcpHttpConfigFile);
  const int writes_before = store.writes;

  store.failing_reads = 1;
  // The checked form hands the store's error back beside the config. A failed read must not be
  // taken for "no token", since a fresh one would then be written over the real one. Hence the
  // empty token, the same write count and the same file.
  auto loaded = detail::load_http_config_checked(tmp.path(), store);
  EXPECT_EQ(loaded.store_error.value_or(""), "keyring locked");
  EXPECT_EQ(loaded.config.token, "");
  EXPECT_EQ(store.writes, writes_before);
  EXPECT_EQ(test::read_file(tmp.path() / kMcpHttpConfigFile), file_before);
  // An empty token is never saved over the real one.
  EXPECT_FALSE(save_mcp_http_config(tmp.path(), store, loaded.config));
  // The store would have accepted a write by now, as only its reads fail and the one failure is
  // used up. The unchanged count shows that the save was refused before it reached the store.
  EXPECT_EQ(store.writes, writes_before);

  // After the outage the token is the one from before.
  EXPECT_EQ(load_mcp_http_config(tmp.path(), store).token, before);
  EXPECT_EQ(store.inner.read(kMcpHttpTokenAccount).value().value_or(""), before);
}

// ---------------------------------------------------------------------------
// The commands against our server script

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so the port asked for is 0 and the kernel picks an unused one on the
  // loopback interface. getsockname then reads the number back in network byte order, hence the
  // ntohs at the end.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the commands against a real server process. The router is given the same StateMcpService
// that is kept in mcp, and the server script is installed under the harness's vault.
struct HttpFixture : test::AppHarness {
  std::shared_ptr<lib::StateMcpService> mcp;
  HttpFixture() {
    // The order matters: the steps below need the state this call makes, and python_path has to be
    // set before a command can start the server.
    build_state();
    test::install_runtime_core(vault);
    state->python_path = test::runtime_python();
    // The LAN lookup answers that there is no address, so the results do not depend on the network
    // of the machine.
    mcp = std::make_shared<lib::StateMcpService>(state, [] { return std::optional<std::string>(); });
    lib::RouterConfig config;
    config.neighbours.mcp = mcp;
    route(std::move(config));
  }
  // Ends the child even when a test returns early at an ASSERT. This body runs before the
  // AppHarness base is destroyed, so the state is still there to stop it with.
  ~HttpFixture() { stop_mcp_http_child(*state); }
  // A failed command is recorded with its name and error text, and an empty value is returned in
  // place of the missing answer.
  OrderedJson ok(std::string_view name, std::string_view args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error().text);
    return a ? *a : OrderedJson();
  }
};

// The steps build on each other: one port and one server serve from the start through the rotation
// to the stop, and the tokens returned on the way are the ones probed next.
TEST(McpHttpService, StartStatusRotateAndStopAgainstOurServer) {
  HttpFixture f;
  const std::uint16_t port = free_port();
  const std::string start = fmt::format(R"({{"port":{},"allowLan":false}})", port);

  // 1023 is one below the lowest port allowed. The refusal comes before anything is saved, which
  // the missing settings file shows.
  EXPECT_EQ(test::AppHarness::text_of(f.call("start_mcp_http_server", R"({"port":1023,"allowLan":false})")),
            "error: 端口请使用 1024–65535 范围内的非特权端口（推荐 8765）");
  EXPECT_FALSE(fs::exists(f.vault / kMcpHttpConfigFile));

  auto started = f.ok("start_mcp_http_server", start);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["port"], port);
  const std::string token = started["token"];
  EXPECT_TRUE(probe_mcp_http(port, token));
  // One character too many or no token at all is refused, so a probe that succeeds shows that the
  // server knows this very token and not just that the port is open.
  EXPECT_FALSE(probe_mcp_http(port, token + "x"));
  EXPECT_FALSE(probe_mcp_http(port, ""));
  EXPECT_EQ(f.ok("get_mcp_http_status")["running"], true);
  // The slot is free while the status reads the audit log and looks up the
  // LAN address (the wait only bounds a slot that stays locked).
  bool slot_free = false;
  auto live = mcp_http_status(*f.state, [&] {
    // The lock is tried on another thread, because taking it on this one could deadlock if the
    // status call still held it. launch::async makes sure a thread is started; a deferred task
    // would never be reported as ready by wait_for. The lock itself is a temporary and is released
    // at once.
    auto locker = std::async(std::launch::async, [&] { (void)f.state->mcp_http.lock(); });
    slot_free = locker.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return std::optional<std::string>();
  });
  EXPECT_TRUE(live.running);
  EXPECT_TRUE(slot_free);
  // The probe's own requests are in the audit log, newest first, without the token.
  auto logs = f.ok("get_mcp_http_status")["recent_logs"];
  ASSERT_GE(logs.size(), 3u);
  // The last two probes carried a wrong and an empty token, so the newest entry is a refusal. The
  // status calls made since then have put no accepted request on top of it.
  EXPECT_EQ(logs[0]["status_code"], 401);
  EXPECT_EQ(test::read_file(mcp_audit_log_path(f.vault)).find(token), std::string::npos);
  // The harness's store forgets at exit: the token stays in it, never in the
  // file, and the status says it lasts this run only.
  ASSERT_FALSE(f.state->credentials->persistent());
  EXPECT_EQ(test::read_file(f.vault / kMcpHttpConfigFile),
            fmt::format("{{\n  \"port\": {},\n  \"allow_lan\": false\n}}\n", port));
  EXPECT_EQ(started["token_persistent"], false);
  EXPECT_EQ(f.ok("get_mcp_http_status")["token_persistent"], false);

  auto rotated = f.ok("rotate_mcp_http_token");
  EXPECT_EQ(rotated["running"], true);
  EXPECT_NE(rotated["token"], token);
  // The rotation has to reach the running server and not only the store: on the same port the old
  // token is now refused and the new one accepted.
  EXPECT_FALSE(probe_mcp_http(port, token));
  EXPECT_TRUE(probe_mcp_http(port, rotated["token"]));

  auto stopped = f.ok("stop_mcp_http_server");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_FALSE(probe_mcp_http(port, rotated["token"]));
  // Rotation while stopped starts nothing.
  auto rotated_stopped = f.ok("rotate_mcp_http_token");
  EXPECT_EQ(rotated_stopped["running"], false);
  // The token is replaced even though there is no server to take it.
  EXPECT_NE(rotated_stopped["token"], rotated["token"]);
  // Stopping a server that is already stopped is not an error; it reports the same state again.
  EXPECT_EQ(f.ok("stop_mcp_http_server")["running"], false);
}

TEST(McpHttpService, AStartDuringAKeyringOutageFailsAndKeepsTheToken) {
  HttpFixture f;
  // Replaces the harness's store with one that can fail, and keeps the typed pointer so that
  // failing_reads can be set later. Loading once while the store still works leaves a token that
  // the outage could destroy.
  auto store = std::make_shared<FlakyStore>();
  f.state->credentials = store;
  const std::string before = load_mcp_http_config(f.vault, *store).token;
  // One failing read is enough: the start uses it up and gives up with the store's message,
  // without going on with an empty or a fresh token. The load at the end of the test reads
  // normally again.
  store->failing_reads = 1;
  EXPECT_EQ(test::AppHarness::text_of(
                f.call("start_mcp_http_server", fmt::format(R"({{"port":{},"allowLan":false}})", free_port()))),
            "error: 保存 MCP HTTP 配置失败: keyring locked");
  // The start must give up before a child is put in the slot.
  EXPECT_EQ(f.state->mcp_http.lock()->process, nullptr);
  EXPECT_EQ(load_mcp_http_config(f.vault, *store).token, before);
}

TEST(McpHttpService, AChildThatExitsAtOnceSaysWhy) {
  HttpFixture f;
  // Overwrites the server script that the fixture installed. The stub waits until its input is
  // closed, writes to stderr and exits with 1. The error then carries that exit code and the
  // stderr text, with the blanks and the line break around "boom" removed.
  test::write_file(f.vault / "core" / "mcp_server.py", "import sys\nsys.stdin.read()\nsys.stderr.write(' boom \\n')\nsys.exit(1)\n");
  EXPECT_EQ(test::AppHarness::text_of(f.call("start_mcp_http_server", fmt::format(R"({{"port":{},"allowLan":false}})", free_port()))),
            "error: MCP HTTP 服务启动后退出 (code=1)：boom");
  // The failed start leaves no process in the slot, so the dead child is not kept as if it were a
  // running server.
  EXPECT_EQ(f.state->mcp_http.lock()->process, nullptr);
}

}  // namespace
}  // namespace km::mcp
