// Finding or starting the local model server.
#include "court_models/local_llm_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "court_models/engine_layout.h"
#include "court_models/ollama_probe.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "util/text.h"

namespace km::court_models {

namespace fs = std::filesystem;

namespace {

// Returns a port the system has just assigned on 127.0.0.1, or 0.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick an unused port; getsockname below then overwrites addr with the
  // one it chose.
  addr.sin_port = 0;
  std::uint16_t port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  // The socket is closed by now, so the server can bind the number itself. A failed bind, listen
  // or getsockname leaves the 0 set above.
  return port;
}

std::string server_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

LocalLlmEndpoint server_endpoint(std::uint16_t port) {
  // The started server goes by this fixed name, whatever local_model_id the caller passed for the
  // Ollama probe.
  return {server_base_url(port), std::string(kLlamaServerModelName)};
}

// Whether the child has not ended; a question that fails counts as running.
bool still_running(platform::Child& child) {
  auto ended = child.try_wait();
  // Two layers: a failed question has no outer value, a live child has an empty inner one. Only a
  // filled inner value means ended.
  return !ended || !ended->has_value();
}

}  // namespace

bool llama_server_healthy(std::uint16_t port) {
  if (port == 0) return false;
  constexpr auto kLimit = std::chrono::milliseconds(500);
  // Both limits are 500 ms, so a server that accepts but never answers holds up the wait loop by
  // about that long per round.
  auto client = platform::make_http_client(
      {.connect_timeout = kLimit, .total_timeout = kLimit, .proxy = platform::ProxyMode::direct});
  if (!client) return false;
  auto answer = client->send({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
  // A server that answers but is not ready, with a 503 for example, counts as unhealthy just like
  // one that cannot be reached.
  return answer && answer->status >= 200 && answer->status <= 299;
}

void stop_local_llm_server(state::LocalLlmProcessSlot& slot) { state::stop_local_llm_process(slot); }

std::optional<LocalLlmEndpoint> ensure_local_llm_endpoint(state::LocalLlmProcessSlot& slot, const fs::path& vault_root,
                                                          bool confirmed, std::string_view local_model_id,
                                                          const CourtEngineConfig& config) {
  if (!confirmed) return std::nullopt;
  const CourtLocalEngineProbe probe = probe_local_ollama(true, local_model_id, config.ollama_base_url);
  if (probe.ollama_reachable && probe.model_installed) {
    // The model name is the one the probe reported, not the caller's local_model_id.
    return LocalLlmEndpoint{config.ollama_base_url + "/v1", probe.model_id};
  }

  // The order matters: the child must exist before it is asked, and the HTTP request is made only
  // for a process that still runs.
  if (slot.child && slot.port != 0 && still_running(*slot.child) && llama_server_healthy(slot.port)) {
    return server_endpoint(slot.port);
  }
  // The slot may still hold an ended or unresponsive child; it is cleared before a new one takes
  // its place.
  stop_local_llm_server(slot);

  const fs::path program = llama_server_exe_path(vault_root);
  if (!is_plain_file(program) || !gemma_weights_ready(vault_root, config)) return std::nullopt;
  const std::uint16_t port = free_loopback_port();
  if (port == 0) return std::nullopt;

  const fs::path bin = program.parent_path();
  platform::Command cmd;
  cmd.program = program;
  cmd.args = {"-m",         text::to_valid_utf8(court_gemma_model_path(vault_root, config).string()),
              "--host",     "127.0.0.1",
              "--port",     std::to_string(port),
              "-c",         "4096",
              "-ngl",       "99",
              "--threads",  "4",
              "--reasoning", "off",
              "--reasoning-budget", "0"};
  cmd.working_dir = bin;
  // Nobody reads the server's output, so it goes nowhere; an undrained pipe would fill up and
  // block the server.
  cmd.stdin_mode = platform::Stdio::kNull;
  cmd.stdout_mode = platform::Stdio::kNull;
  cmd.stderr_mode = platform::Stdio::kNull;
  // The Linux server builds ship their shared libraries beside the program.
  const char* inherited = std::getenv("LD_LIBRARY_PATH");
  // An inherited "/opt/lib" gives "{bin}:/opt/lib". An empty value is left out, because the loader
  // reads an empty entry as the current directory.
  cmd.set_env("LD_LIBRARY_PATH",
              inherited != nullptr && *inherited != '\0' ? bin.string() + ":" + inherited : bin.string());
  auto started = platform::spawn(cmd);
  if (!started) return std::nullopt;
  // Stored before the wait, so the child belongs to the slot from here on and
  // stop_local_llm_server can end it.
  slot.child = std::move(*started);
  slot.port = port;

  const auto deadline = std::chrono::steady_clock::now() + config.server_ready_wait;
  for (;;) {
    // Health is asked before the deadline is looked at, so even a wait of zero gets one check.
    if (llama_server_healthy(port)) return server_endpoint(port);
    // A child that has ended stops the wait at once instead of using up the whole deadline.
    if (!still_running(*slot.child)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(config.server_health_poll);
  }
  // Still running without a health answer: handed out all the same, since
  // a slow disk can keep a large model loading past the wait.
  if (still_running(*slot.child)) return server_endpoint(port);
  stop_local_llm_server(slot);
  return std::nullopt;
}

}  // namespace km::court_models
