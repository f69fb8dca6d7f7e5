// The local language model endpoint of a live session: Ollama when it holds
// the court model, else the downloaded `llama-server`, reused while healthy
// or started on a free loopback port and waited for. Never a failure text:
// without an endpoint the session simply runs without a model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "court_models/engine_config.h"
#include "state/service_slots.h"

namespace km::court_models {

// The model name the started server is addressed by.
inline constexpr std::string_view kLlamaServerModelName = "gemma-4-e2b-it";

// An OpenAI-compatible endpoint: "http://127.0.0.1:{port}/v1" and a model.
struct LocalLlmEndpoint {
  std::string base_url;
  std::string model;
  bool operator==(const LocalLlmEndpoint&) const = default;
};

// Returns the endpoint, or none. The caller holds the slot's lock for the
// whole call (up to the readiness wait plus the Ollama probe). Not
// confirmed: none, nothing probed or started. Ollama listing the model: its
// endpoint, the slot untouched. A running server in the slot that answers
// /health: reused on its port. Otherwise the old server is stopped and a new
// one started (missing program or weights, no free port, a failed start:
// none) and waited for: healthy gives its endpoint; still running but never
// healthy by the end of the wait also gives it (a large model can load
// slowly); a server that ended is cleared and gives none.
std::optional<LocalLlmEndpoint> ensure_local_llm_endpoint(state::LocalLlmProcessSlot& slot,
                                                          const std::filesystem::path& vault_root, bool confirmed,
                                                          std::string_view local_model_id,
                                                          const CourtEngineConfig& config);

// Returns whether GET http://127.0.0.1:{port}/health answers 2xx within
// 0.5 s (no proxy). Every failure is false.
bool llama_server_healthy(std::uint16_t port);

// Ends the slot's server, if any, and empties the slot; never fails. The
// caller holds the slot's lock.
void stop_local_llm_server(state::LocalLlmProcessSlot& slot);

}  // namespace km::court_models
