// The MCP HTTP service: settings, token, status, probe and the child.
#include "mcp/mcp_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "db/core/connection.h"
#include "mcp/mcp_launch.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/record/args_extra.h"
#include "util/text.h"

namespace km::mcp::detail {

// What a settings file may hold; any other shape counts as broken.
struct StoredHttpConfig {
  std::uint16_t port = kDefaultMcpHttpPort;
  bool allow_lan = false;
  // Held as raw JSON so that a token of another type, such as a number, still reaches the loader,
  // which checks for a string itself.
  std::optional<Json> token;
};

}  // namespace km::mcp::detail

template <>
struct km::args::RecordTraits<km::mcp::detail::StoredHttpConfig> {
  static const RecordSpec<km::mcp::detail::StoredHttpConfig>& spec() {
    using km::mcp::detail::StoredHttpConfig;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this first construction thread-safe.
    static const RecordSpec<StoredHttpConfig> s("StoredHttpConfig", {
        field("port", &StoredHttpConfig::port, km::mcp::kDefaultMcpHttpPort),
        field("allow_lan", &StoredHttpConfig::allow_lan, false),
        field("token", &StoredHttpConfig::token),
    });
    return s;
  }
};

namespace km::mcp {

namespace fs = std::filesystem;
using args::field;
using args::RecordSpec;
using detail::StoredHttpConfig;

namespace {

// Start-up waits: attempts, the pause between them, and the probe's limits.
constexpr int kStartAttempts = 30;
// Thirty attempts with this pause give a new child at least three seconds, plus the time the
// probes themselves take.
constexpr std::chrono::milliseconds kStartPause{100};
constexpr int kProbeConnectMs = 180;
// Applies to each receive call, not to the whole reply.
constexpr int kProbeReadMs = 450;
constexpr int kProbeWriteMs = 300;
// The status line and both JSON markers must lie within this many bytes for a probe to succeed.
constexpr std::size_t kProbeReplyBytes = 2048;
// Standard error kept of a running service: its last bytes only.
constexpr std::size_t kStderrTailBytes = 8192;
// How long an early exit's standard error is waited for.
constexpr std::chrono::milliseconds kStderrWait{2000};

constexpr const char* kServerKey = "kestrelmound";

fs::path config_path(const fs::path& vault_root) { return vault_root / kMcpHttpConfigFile; }

// The file's keys stand in this order, so it is written from an ordered
// record. The token is never written: it lives in the credential store,
// which without a keyring is this run's memory, like the account tokens.
std::string config_file_text(const PersistedMcpHttpConfig& c) {
  OrderedJson doc{{"port", c.port}, {"allow_lan", c.allow_lan}};
  return doc.dump(2) + "\n";
}

Result<void> write_config_file(const fs::path& vault_root, const PersistedMcpHttpConfig& c) {
  // Mode 0600 leaves the file readable and writable by its owner only.
  return files::write_atomic(config_path(vault_root), config_file_text(c), 0600);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The token of the store: nullopt when there is none or it is too short to
// use, the store's failure text when it could not be read (a locked keyring,
// a time-out), which is no reason to replace the token it holds.
Result<std::optional<std::string>> stored_token(platform::CredentialStore& store) {
  auto t = store.read(kMcpHttpTokenAccount);
  if (!t) return std::unexpected(t.error());
  // The length is measured without surrounding white space, so padding cannot make a short token
  // long enough.
  if (!*t || trimmed(**t).size() < kMinMcpTokenBytes) return std::optional<std::string>();
  return *t;
}

// A TCP connection to 127.0.0.1:port within `timeout_ms`, or -1.
int connect_loopback(std::uint16_t port, int timeout_ms) {
  // A non-blocking socket makes connect return at once, which leaves the waiting time to poll; a
  // blocking one would follow the system's much longer limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS means the attempt is still under way; every other error leaves r non-zero and ends
  // in the -1 below.
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // poll also reports a refused connection as writable, so SO_ERROR must be read to tell success
    // from failure. A time-out makes poll return 0 and leaves r non-zero.
    if (::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The socket is blocking again here, since the send and receive time-outs set later have no
  // effect on non-blocking calls. The caller owns it and must close it.
  return fd;
}

void set_timeout(int fd, int option, int ms) {
  // Splits milliseconds into seconds and microseconds: 450 becomes 0 and 450000, 1200 would become
  // 1 and 200000.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::string snippet(const std::string& token, const std::string& url, const char* type) {
  // The JSON library reads a braced list of pairs that start with a string as an object, so each
  // pair needs its own braces; losing one level would change the shape to an array.
  Json doc = {{"mcpServers", {{kServerKey, {{"headers", {{"Authorization", "Bearer " + token}}}, {"type", type},
                                            {"url", url}}}}}};
  return dump_pretty(doc);
}

std::string exit_text(const platform::ExitStatus& status, std::string_view stderr_bytes) {
  // Output that is not valid UTF-8 is left out of the message, and the exit code is still
  // reported.
  const std::string err = text::is_valid_utf8(stderr_bytes) ? trimmed(stderr_bytes) : "";
  return fmt::format("MCP HTTP 服务启动后退出 (code={})：{}", status.signed_code(), err);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings and token

fs::path mcp_audit_log_path(const fs::path& vault_root) { return vault_root / "out" / "vault" / "mcp_audit.jsonl"; }

// The fixed prefix has 7 characters, so with 28 hex digits a token is 35 characters long.
std::string new_mcp_http_token() { return "km_mcp_" + crypto::random_uuid_hex().substr(0, 28); }

namespace detail {

// Settles port and LAN switch from the file first, then the token: one found in the file moves to
// the store, otherwise the store's is used, and a new one is made only when the store answered
// that it has none usable. Loading can therefore write both the file and the store.
LoadedHttpConfig load_http_config_checked(const fs::path& vault_root, platform::CredentialStore& store) {
  LoadedHttpConfig loaded;
  PersistedMcpHttpConfig& config = loaded.config;
  auto text = files::read_all(config_path(vault_root));
  std::optional<StoredHttpConfig> stored;
  if (text && text::is_valid_utf8(*text)) {
    if (auto r = args::read_text<StoredHttpConfig>(*text)) stored = std::move(*r);
  }
  // A missing, unreadable or misshapen file is replaced by the defaults config still holds. A
  // failed write is ignored, since those defaults serve this call anyway.
  if (!stored) {
    (void)write_config_file(vault_root, config);
  } else {
    config.port = stored->port;
    config.allow_lan = stored->allow_lan;
    if (stored->token) {
      // An earlier version kept the token here: it moves into the store
      // and the file is written without it. Should the store refuse it,
      // the file stays as it is, so the token is not lost.
      const std::string found = stored->token->is_string() ? trimmed(stored->token->get<std::string>()) : "";
      const bool usable = found.size() >= kMinMcpTokenBytes;
      // The order of the two tests matters: an unusable token is never offered to the store, where
      // it would replace a good one, and is simply dropped from the file.
      if (!usable || store.write(kMcpHttpTokenAccount, found)) {
        (void)write_config_file(vault_root, config);
      } else {
        // A token set here skips the store lookup below, so the file's token wins when the store
        // would not take it.
        config.token = found;
      }
    }
  }
  // Still empty after a successful move as well, in which case the token is read back from the
  // store.
  if (config.token.empty()) {
    auto t = stored_token(store);
    if (!t) {
      // The token is still there, only unreadable now: nothing is written,
      // and the caller that needs it says why.
      loaded.store_error = t.error().text;
    } else if (*t) {
      config.token = **t;
    } else {
      // The new token is returned to the caller even if the store refuses it; the file is written
      // again only after the store has accepted it.
      config.token = new_mcp_http_token();
      if (store.write(kMcpHttpTokenAccount, config.token)) (void)write_config_file(vault_root, config);
    }
  }
  // Done after the writes above, so only the returned record changes: a file with port 80 keeps
  // that number while callers see the default. Port 1024 is accepted.
  if (config.port < 1024) config.port = kDefaultMcpHttpPort;
  return loaded;
}

}  // namespace detail

// Drops store_error, so an empty token may mean that the store could not be read. Code that must
// not go on without a token has to use the checked loader.
PersistedMcpHttpConfig load_mcp_http_config(const fs::path& vault_root, platform::CredentialStore& store) {
  return detail::load_http_config_checked(vault_root, store).config;
}

Result<void> save_mcp_http_config(const fs::path& vault_root, platform::CredentialStore& store,
                                  const PersistedMcpHttpConfig& config) {
  // Refused before anything is written, so an empty token cannot replace the one in the store.
  if (config.token.empty()) return fail("保存 MCP HTTP 配置失败: 没有可用的令牌");
  if (auto r = write_config_file(vault_root, config); !r) {
    return failf("保存 MCP HTTP 配置失败: {}", r.error().text);
  }
  // The file is already written at this point, so when the store fails, the new port and LAN
  // switch remain on disk with the old token.
  if (auto r = store.write(kMcpHttpTokenAccount, config.token); !r) {
    return failf("保存 MCP HTTP 配置失败: {}", r.error().text);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Status

std::vector<McpAuditLogEntry> read_recent_mcp_audit_entries(const fs::path& path) {
  std::vector<McpAuditLogEntry> entries;
  auto text = files::read_all(path);
  // A log that is missing, unreadable or not valid UTF-8 gives an empty list, not an error, so the
  // status can still be built.
  if (!text || !text::is_valid_utf8(*text)) return entries;
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // Without a line feed, end is npos and substr takes all that is left, so an unfinished last
    // line is looked at too.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    // A line that does not fit the record, such as one only half written, is skipped and the
    // others are kept.
    if (auto e = args::read_text<McpAuditLogEntry>(line)) entries.push_back(std::move(*e));
  }
  // The test keeps the iterator subtraction inside the vector. With two entries above the limit,
  // the first two in the file are erased.
  if (entries.size() > kRecentAuditEntries) entries.erase(entries.begin(), entries.end() - kRecentAuditEntries);
  // The last line of the log becomes the first entry.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

std::optional<std::string> find_lan_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  std::optional<std::string> found;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    // A documentation address, a private one, then a public resolver: a UDP
    // connect only picks the route and the local address.
    for (const char* probe : {"192.0.2.1", "10.255.255.254", "1.1.1.1"}) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(80);
      ::inet_pton(AF_INET, probe, &to.sin_addr);
      // Fails when there is no route to this address, and then the next one is tried. Connecting
      // the same UDP socket again just replaces its peer.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
      const std::uint32_t a = ntohl(local.sin_addr.s_addr);
      if (a == 0 || (a >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) == nullptr) continue;
      found = buf;
      // The first usable address wins, so the order of the list is the order of preference.
      break;
    }
  }
  ::close(fd);
  return found;
}

McpHttpStatus mcp_http_urls(bool running, std::uint16_t port, bool allow_lan, const std::string& token,
                            const fs::path& audit_log, const std::optional<std::string>& lan_ip) {
  McpHttpStatus s;
  s.running = running;
  s.port = port;
  s.allow_lan = allow_lan;
  s.token = token;
  s.local_url = fmt::format("http://127.0.0.1:{}/mcp", port);
  s.sse_local_url = fmt::format("http://127.0.0.1:{}/sse", port);
  s.lan_ip = lan_ip;
  // The LAN URLs are filled in whenever an address is known, even with the LAN switch off; only
  // the shared texts below depend on the switch.
  if (lan_ip) {
    s.lan_url = fmt::format("http://{}:{}/mcp", *lan_ip, port);
    s.sse_lan_url = fmt::format("http://{}:{}/sse", *lan_ip, port);
  }
  // With the switch on but no LAN address found, the loopback URL is shared, so the snippets
  // always hold a complete URL.
  const std::string share = allow_lan && s.lan_url ? *s.lan_url : s.local_url;
  const std::string share_sse = allow_lan && s.sse_lan_url ? *s.sse_lan_url : s.sse_local_url;
  s.share_mcp_json = snippet(token, share, "http");
  s.share_sse_json = snippet(token, share_sse, "sse");
  s.claude_http_cmd =
      fmt::format("claude mcp add --transport http {} \"{}\" --header \"Authorization: Bearer {}\"", kServerKey, share,
                  token);
  s.recent_logs = read_recent_mcp_audit_entries(audit_log);
  return s;
}

// Sends one JSON-RPC ping and returns true only for a 200 reply that carries a result. Refusal,
// time-out and a rejected token all give false, so the caller cannot tell them apart.
bool probe_mcp_http(std::uint16_t port, const std::string& token) {
  int fd = connect_loopback(port, kProbeConnectMs);
  if (fd < 0) return false;
  set_timeout(fd, SO_RCVTIMEO, kProbeReadMs);
  set_timeout(fd, SO_SNDTIMEO, kProbeWriteMs);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string bearer = trimmed(token);
  std::string request = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nAccept: application/json\r\n",
      port);
  // A blank token sends no header at all rather than one with an empty value.
  if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
  // Asking for the connection to be closed lets the receive loop end when the server closes it,
  // instead of running into the time-out. The length counts the bytes of the body alone.
  request += fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only a part, so the loop goes on from the offset. MSG_NOSIGNAL turns a closed
    // peer into an error return; otherwise SIGPIPE could end the whole process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[kProbeReplyBytes];
  while (reply.size() < kProbeReplyBytes) {
    // Asks for no more than the room left: after 2000 bytes at most 48 are read, so the reply
    // never exceeds the limit.
    ssize_t n = ::recv(fd, buf, kProbeReplyBytes - reply.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A close, a time-out and an error all just end the reading; what has arrived by then is
    // judged below.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.empty()) return false;
  // The byte limit can cut a multi-byte character in two, so the text is made valid before it is
  // searched.
  const std::string text = text::to_valid_utf8(reply);
  // find returns npos when there is no line feed, and min then takes the whole text as the first
  // line.
  std::string_view first(text.data(), std::min(text.find('\n'), text.size()));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // The first test matches "HTTP/1.1 200 OK", the second a status line that ends after the number.
  const bool ok_status = first.find(" 200 ") != std::string_view::npos || first.ends_with(" 200");
  // A JSON-RPC error reply carries "error" in place of "result", so it does not count, even with
  // status 200.
  return ok_status && text.find("\"jsonrpc\"") != std::string::npos && text.find("\"result\"") != std::string::npos;
}

// ---------------------------------------------------------------------------
// The service child

namespace {

// The status says whether its token outlives this run: without a keyring it
// lives in memory only, and the AI clients need the new one after a restart.
McpHttpStatus with_token_home(McpHttpStatus s, const platform::CredentialStore& store) {
  s.token_persistent = store.persistent();
  return s;
}

}  // namespace

// The temporary from lock() lives until the end of the statement, so stop() runs before it is
// released.
void stop_mcp_http_child(state::AppState& state) { state.mcp_http.lock()->stop(); }

// Saves the settings, stops the old child, starts a new one, passes it the token and waits until
// it answers. The child is recorded in the state only at the end; each failure before that returns
// with no child recorded.
Result<McpHttpStatus> start_mcp_http(state::AppState& state, std::uint16_t port, bool allow_lan,
                                     const LanAddressFinder& find_lan) {
  if (port < 1024) return fail("端口请使用 1024–65535 范围内的非特权端口（推荐 8765）");
  platform::CredentialStore& store = *state.credentials;
  detail::LoadedHttpConfig loaded = detail::load_http_config_checked(state.vault_root, store);
  // Returns before anything is saved or stopped, so a locked keyring leaves a running service as
  // it was.
  if (loaded.store_error) return failf("保存 MCP HTTP 配置失败: {}", *loaded.store_error);
  PersistedMcpHttpConfig config = std::move(loaded.config);
  config.port = port;
  config.allow_lan = allow_lan;
  // Saving comes before stopping, so a failed save does not cost the user the running service.
  if (auto r = save_mcp_http_config(state.vault_root, store, config); !r) return std::unexpected(r.error());
  // The old child must go before the new one is spawned, because both may want the same port.
  stop_mcp_http_child(state);
  const fs::path db_path = state::get_db_path(state);
  (void)db::init_db(db_path, state.vault_root);
  // Read again after the save, so the child is given the token as the store now returns it.
  loaded = detail::load_http_config_checked(state.vault_root, store);
  if (loaded.store_error) return failf("保存 MCP HTTP 配置失败: {}", *loaded.store_error);
  config = std::move(loaded.config);

  const McpServerLaunch launch = locate_mcp_server_script(state);
  const fs::path audit = mcp_audit_log_path(state.vault_root);
  std::error_code ec;
  // The error code form does not throw, and its result is ignored: the start goes on without the
  // folder.
  fs::create_directories(audit.parent_path(), ec);
  platform::Command cmd = mcp_server_command(launch);
  const std::vector<std::string> options = {
      "--transport", "http", "--host", allow_lan ? "0.0.0.0" : "127.0.0.1", "--port", std::to_string(port),
      "--config-file", text::to_valid_utf8(config_path(state.vault_root).native()), "--token-stdin",
      "--audit-log", text::to_valid_utf8(audit.native())};
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  if (allow_lan) cmd.args.push_back("--allow-lan");
  // Nothing here reads the child's standard output, and an undrained pipe would block it once
  // full.
  cmd.stdout_mode = platform::Stdio::kNull;

  auto child = platform::spawn(cmd);
  if (!child) return failf("无法启动 MCP HTTP 服务: {}", child.error().text);
  // Drained from the start, so the child never stalls on a full pipe.
  std::unique_ptr<platform::OutputCollector> stderr_reader;
  // A std::system_error, as thrown when no thread can be started, comes after the child is already
  // running, so the child is killed and waited for before returning; the wait keeps it from
  // staying a zombie.
  try {
    stderr_reader = std::make_unique<platform::OutputCollector>((*child)->take_stderr(), kStderrTailBytes);
  } catch (const std::system_error& e) {
    (void)(*child)->kill();
    (void)(*child)->wait();
    return failf("无法启动 MCP HTTP 服务: {}", e.what());
  }
  {
    // The block ends the life of the pipe object before the waiting below begins.
    platform::StdinPipe in = (*child)->take_stdin();
    auto written = in.write_all(dump_compact(OrderedJson{{"allow_lan", allow_lan}, {"token", config.token}}));
    if (!written) {
      // A child without its token must not be left running unrecorded.
      (void)(*child)->kill();
      (void)(*child)->wait();
      return failf("向 MCP 服务传递鉴权配置失败: {}", written.error().text);
    }
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The exit is checked before the probe, so a child that ends early is reported with its own
    // error text and not as a time-out. A failed try_wait counts as still running, and the
    // attempts go on.
    if (auto ended = (*child)->try_wait(); ended && *ended) {
      return fail(exit_text(**ended, stderr_reader->text_within(kStderrWait)));
    }
    if (probe_mcp_http(port, config.token)) {
      {
        auto slot = state.mcp_http.lock();
        // Until this move the child belongs to this function; from here on the slot owns it, and
        // status and stop work on it there. Process, reader, port and switch change under one
        // lock, so no reader sees a mixture.
        slot->process = std::move(*child);
        slot->stderr_reader = std::move(stderr_reader);
        slot->port = port;
        slot->lan_exposed = allow_lan;
      }
      return with_token_home(mcp_http_urls(true, port, allow_lan, config.token, audit, find_lan()), store);
    }
    std::this_thread::sleep_for(kStartPause);
  }
  (void)(*child)->kill();
  (void)(*child)->wait();
  // Reached after all thirty attempts, with the child killed and waited for, so nothing unrecorded
  // is left running.
  return failf("MCP HTTP 服务在 127.0.0.1:{} 启动超时，请检查端口是否被占用", port);
}

McpHttpStatus mcp_http_status(state::AppState& state, const LanAddressFinder& find_lan) {
  // The unchecked loader is enough here: with an unreadable store the status is still returned,
  // with an empty token.
  const PersistedMcpHttpConfig config = load_mcp_http_config(state.vault_root, *state.credentials);
  const fs::path audit = mcp_audit_log_path(state.vault_root);
  // Copied out of the slot so that the values can be used after the lock is released.
  std::optional<std::pair<std::uint16_t, bool>> live;  // port and LAN switch of a live child
  {
    auto slot = state.mcp_http.lock();
    if (slot->process) {
      auto ended = slot->process->try_wait();
      // Only a successful check without an exit status counts as alive. An ended child, or one
      // whose state cannot be read, is cleared from the slot.
      if (ended && !*ended) {
        live.emplace(slot->port, slot->lan_exposed);
      } else {
        slot->stop();
      }
    }
  }
  // The audit log (up to its rotation bound) and the LAN lookup are read
  // with the slot unlocked, so a start or stop never waits on them.
  const platform::CredentialStore& store = *state.credentials;
  // The child's own port and switch are shown, since the saved settings may have changed after it
  // was started.
  if (live) return with_token_home(mcp_http_urls(true, live->first, live->second, config.token, audit, find_lan()), store);
  // Without a live child, something else may still be serving on the saved port with this token,
  // so the port itself is asked.
  const bool running = probe_mcp_http(config.port, config.token);
  return with_token_home(mcp_http_urls(running, config.port, config.allow_lan, config.token, audit, find_lan()), store);
}

Result<McpHttpStatus> rotate_mcp_http_token(state::AppState& state, const LanAddressFinder& find_lan) {
  // Taken before the token changes: a service found by the probe still expects the old token and
  // would seem stopped if asked with the new one.
  const McpHttpStatus before = mcp_http_status(state, find_lan);
  PersistedMcpHttpConfig config = load_mcp_http_config(state.vault_root, *state.credentials);
  config.token = new_mcp_http_token();
  if (auto r = save_mcp_http_config(state.vault_root, *state.credentials, config); !r) {
    return std::unexpected(r.error());
  }
  // A running child received its token at its start, so only a restart gives it the new one. Port
  // and switch come from the earlier status, which keeps the service reachable where it was.
  if (before.running) return start_mcp_http(state, before.port, before.allow_lan, find_lan);
  return mcp_http_status(state, find_lan);
}

}  // namespace km::mcp

// The audit reader parses each log line through this table, so the names must match the keys in
// the log.
const km::args::RecordSpec<km::mcp::McpAuditLogEntry>& km::args::RecordTraits<km::mcp::McpAuditLogEntry>::spec() {
  using km::mcp::McpAuditLogEntry;
  static const RecordSpec<McpAuditLogEntry> s("McpAuditLogEntry", {
      field("ts", &McpAuditLogEntry::ts),
      field("client_ip", &McpAuditLogEntry::client_ip),
      field("method", &McpAuditLogEntry::method),
      field("tool_name", &McpAuditLogEntry::tool_name),
      field("case_id", &McpAuditLogEntry::case_id),
      field("ok", &McpAuditLogEntry::ok),
      field("status_code", &McpAuditLogEntry::status_code),
      field("elapsed_ms", &McpAuditLogEntry::elapsed_ms),
      field("note", &McpAuditLogEntry::note),
  });
  return s;
}

// Ties each member to its key in the record; a member added to the struct also needs a line here
// to be part of it.
const km::args::RecordSpec<km::mcp::McpHttpStatus>& km::args::RecordTraits<km::mcp::McpHttpStatus>::spec() {
  using km::mcp::McpHttpStatus;
  static const RecordSpec<McpHttpStatus> s("McpHttpStatus", {
      field("running", &McpHttpStatus::running),
      field("port", &McpHttpStatus::port),
      field("allow_lan", &McpHttpStatus::allow_lan),
      field("token", &McpHttpStatus::token),
      field("local_url", &McpHttpStatus::local_url),
      field("lan_ip", &McpHttpStatus::lan_ip),
      field("lan_url", &McpHttpStatus::lan_url),
      field("sse_local_url", &McpHttpStatus::sse_local_url),
      field("sse_lan_url", &McpHttpStatus::sse_lan_url),
      field("share_mcp_json", &McpHttpStatus::share_mcp_json),
      field("share_sse_json", &McpHttpStatus::share_sse_json),
      field("claude_http_cmd", &McpHttpStatus::claude_http_cmd),
      field("recent_logs", &McpHttpStatus::recent_logs),
      field("token_persistent", &McpHttpStatus::token_persistent, true),
  });
  return s;
}
