// The slots of AppState that hold long-lived side services: the MCP HTTP
// service process, the local model server of court mode, the live court or
// meeting session (court_live_session.h), the courtroom environment and the engine-download flags.
// Their own file because each owning module fills them, while AppState only
// keeps them and releases them the same way at exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "state/courtroom_guard.h"
#include "state/court_live_session.h"
#include "util/json.h"

namespace km::state {

// ---------------------------------------------------------------------------
// The MCP HTTP service

// The running MCP HTTP service process, its port and whether it is offered on
// the local network. Releasing the slot kills the process and waits for it.
struct McpHttpServerSlot {
  std::unique_ptr<platform::Child> process;
  // Drains the process's standard error (its last bytes kept) while it runs.
  std::unique_ptr<platform::OutputCollector> stderr_reader;
  std::uint16_t port = 0;
  bool lan_exposed = false;

  McpHttpServerSlot() = default;
  McpHttpServerSlot(McpHttpServerSlot&&) = default;
  McpHttpServerSlot& operator=(McpHttpServerSlot&&) = default;
  ~McpHttpServerSlot() { stop(); }
  // Kills and reaps the process, if any (errors ignored); the slot is empty after.
  void stop();
};

// ---------------------------------------------------------------------------
// The local model server of court mode

// The server's child process and its port (0 when none runs).
struct LocalLlmProcessSlot {
  std::unique_ptr<platform::Child> child;
  std::uint16_t port = 0;

  LocalLlmProcessSlot() = default;
  LocalLlmProcessSlot(LocalLlmProcessSlot&&) = default;
  LocalLlmProcessSlot& operator=(LocalLlmProcessSlot&&) = default;
  ~LocalLlmProcessSlot();
};

// Takes the child out of the slot, kills and reaps it (errors ignored); the
// port becomes 0 in every case. The caller holds the slot's lock.
void stop_local_llm_process(LocalLlmProcessSlot& slot);

// ---------------------------------------------------------------------------
// Downloads of the court-mode engines

// Shared by the download command and its cancel command.
struct CourtDownloadFlags {
  // A download runs (claimed by changing it from false to true).
  std::atomic<bool> running{false};
  // The running download is asked to stop.
  std::atomic<bool> cancel_requested{false};
};

}  // namespace km::state
