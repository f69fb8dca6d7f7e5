// The MCP HTTP service: its saved settings (`.mcp_http.secret.json` beside
// a token kept in the credential store), the status record with its
// addresses, share snippets and recent audit entries, the raw health probe,
// and starting, stopping and re-keying the service child held in the state's
// MCP slot. The service itself is our mcp_server.py in HTTP mode.
//
//   auto status = km::mcp::start_mcp_http(state, 8765, false, km::mcp::find_lan_ipv4);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/record/args.h"

namespace km::platform {
class CredentialStore;
}
namespace km::state {
class AppState;
}

namespace km::mcp {

// The settings file in the vault root: `port` and `allow_lan` only. The
// token lives in the credential store (without a keyring, in this run's
// memory), never in a file.
inline constexpr const char* kMcpHttpConfigFile = ".mcp_http.secret.json";
inline constexpr std::uint16_t kDefaultMcpHttpPort = 8765;
// The credential-store entry of the bearer token. Not "profile:…": a settings
// save erases the profile entries it does not know.
inline constexpr const char* kMcpHttpTokenAccount = "mcp_http";
// A stored token shorter than this (bytes, trimmed) is replaced.
inline constexpr std::size_t kMinMcpTokenBytes = 12;
// Audit entries a status shows at most.
inline constexpr std::size_t kRecentAuditEntries = 30;

struct PersistedMcpHttpConfig {
  std::uint16_t port = kDefaultMcpHttpPort;
  bool allow_lan = false;
  std::string token;
};

// One line of the audit log the server writes.
struct McpAuditLogEntry {
  std::string ts;
  std::string client_ip;
  std::string method;
  std::optional<std::string> tool_name;
  std::optional<std::string> case_id;
  bool ok = false;
  std::uint16_t status_code = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> note;
  bool operator==(const McpAuditLogEntry&) const = default;
};

// The answer of the four HTTP service commands.
struct McpHttpStatus {
  bool running = false;
  std::uint16_t port = kDefaultMcpHttpPort;
  bool allow_lan = false;
  std::string token;
  std::string local_url;
  std::optional<std::string> lan_ip;
  std::optional<std::string> lan_url;
  std::string sse_local_url;
  std::optional<std::string> sse_lan_url;
  std::string share_mcp_json;
  std::string share_sse_json;
  std::string claude_http_cmd;
  std::vector<McpAuditLogEntry> recent_logs;
  // False when no keyring holds the token: it then lasts this run only.
  bool token_persistent = true;
};

// Finds the machine's local-network IPv4 address; tests pass their own.
using LanAddressFinder = std::function<std::optional<std::string>()>;

// --- Settings and token -------------------------------------------------------
// Returns vault / "out" / "vault" / "mcp_audit.jsonl".
std::filesystem::path mcp_audit_log_path(const std::filesystem::path& vault_root);
// Returns "km_mcp_" and the first 28 hex digits of a random UUID.
std::string new_mcp_http_token();
// Returns the saved settings with the token; writes defaults over a missing or
// broken file, makes and stores a token when none usable is stored, and moves
// a token an earlier version left in the file into the store, rewriting the
// file without it. A store that cannot be read leaves the token empty and
// writes nothing. Never fails.
PersistedMcpHttpConfig load_mcp_http_config(const std::filesystem::path& vault_root,
                                            platform::CredentialStore& store);
// Writes `port` and `allow_lan` to the file (0600) and the token to the
// store; an empty token is not saved. Fails with "保存 MCP HTTP 配置失败: {cause}".
[[nodiscard]] Result<void> save_mcp_http_config(const std::filesystem::path& vault_root,
                                                platform::CredentialStore& store,
                                                const PersistedMcpHttpConfig& config);

namespace detail {
// The loaded settings, and the store's failure text when the token could not
// be read (the token is then empty and nothing was written).
struct LoadedHttpConfig {
  PersistedMcpHttpConfig config;
  std::optional<std::string> store_error;
};
LoadedHttpConfig load_http_config_checked(const std::filesystem::path& vault_root, platform::CredentialStore& store);
}  // namespace detail

// --- Status ---------------------------------------------------------------
// Returns at most 30 entries of the audit log, newest first; a missing,
// unreadable or not-UTF-8 file gives none, a line that does not read is skipped.
std::vector<McpAuditLogEntry> read_recent_mcp_audit_entries(const std::filesystem::path& path);
// Returns the machine's local-network IPv4 address: the local end a UDP
// socket gets when connected (which sends nothing) towards three probes.
std::optional<std::string> find_lan_ipv4();
// Returns the whole status for these inputs and the LAN address found.
McpHttpStatus mcp_http_urls(bool running, std::uint16_t port, bool allow_lan, const std::string& token,
                            const std::filesystem::path& audit_log, const std::optional<std::string>& lan_ip);
// Returns whether a healthy service answers a bearer "ping" on 127.0.0.1:port.
bool probe_mcp_http(std::uint16_t port, const std::string& token);

// --- The service child --------------------------------------------------------
// Saves the settings, replaces a running child with a new one and waits until
// it answers; returns the status or the failure text.
[[nodiscard]] Result<McpHttpStatus> start_mcp_http(state::AppState& state, std::uint16_t port, bool allow_lan,
                                                   const LanAddressFinder& find_lan);
// Returns the status: the recorded child when it still runs, else the probe.
McpHttpStatus mcp_http_status(state::AppState& state, const LanAddressFinder& find_lan);
// Kills and reaps the recorded child, if any; the slot is empty after.
void stop_mcp_http_child(state::AppState& state);
// Saves a new token; restarts a running service with it. Returns the status
// or the failure text.
[[nodiscard]] Result<McpHttpStatus> rotate_mcp_http_token(state::AppState& state, const LanAddressFinder& find_lan);

}  // namespace km::mcp

template <>
struct km::args::RecordTraits<km::mcp::McpAuditLogEntry> {
  static const RecordSpec<km::mcp::McpAuditLogEntry>& spec();
};
template <>
struct km::args::RecordTraits<km::mcp::McpHttpStatus> {
  static const RecordSpec<km::mcp::McpHttpStatus>& spec();
};
