// What the court engines are made of on this platform: the three download
// items (two Linux engine packs and the model weights) with their file
// names, sizes, digests and sources, the local Ollama address and the model
// server's readiness wait. One value, so tests can shrink the items and
// point every address at a local fake; the program uses the build's.
//
//   auto config = km::court_models::default_court_engine_config();
//   auto status = km::court_models::build_court_models_status(config, vault, true, "gemma4:e2b", false);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/platform_texts.h"

namespace km::court_models {

// The platform the engine packs are built for, as `CourtModelsStatus` names
// it; the pack archive names carry the same text.
inline constexpr std::string_view kCourtPlatform = kPlatformTarget;

// The item ids: the `stage` of an item's progress events, which the front
// end's download panel matches.
inline constexpr std::string_view kAcousticItemId = "acoustic";
inline constexpr std::string_view kLlamaRuntimeItemId = "llama_runtime";
inline constexpr std::string_view kGemmaWeightsItemId = "gemma4_weights";

// One file a download fetches.
struct CourtModelItem {
  std::string id;
  std::string label;
  // The archive name (packs, kept in `downloads` while they download) or the
  // weights' file name (in `models`).
  std::string file_name;
  std::uint64_t size = 0;
  // 64 hexadecimal digits; anything else makes the item undownloadable.
  std::string sha256;
};

struct CourtEngineConfig {
  CourtModelItem acoustic;
  CourtModelItem llama_runtime;
  CourtModelItem gemma_weights;
  // Base addresses without a trailing slash; an empty one is no source.
  std::string download_base_url;  // the maker's server: both packs
  std::string model_hub_url;      // the weights
  std::string model_mirror_url;   // the weights, first where preferred
  // The local Ollama service (its /api/tags and its /v1 endpoint).
  std::string ollama_base_url = "http://127.0.0.1:11434";
  // How long a started model server may take to answer /health, and how
  // often it is asked.
  std::chrono::milliseconds server_ready_wait{14000};
  std::chrono::milliseconds server_health_poll{250};
};

// Returns the configuration of this build: the Linux pack names, the sizes,
// digests and hosts given when the program was built. Cannot fail.
CourtEngineConfig default_court_engine_config();

// The URL paths under the base addresses. The packs: "/court-models/" and
// the archive name; the weights: the hub's path of the GGUF file.
std::string pack_source_url(const CourtEngineConfig& config, const CourtModelItem& pack);
std::string weights_source_url(std::string_view base_url, const CourtModelItem& weights);

// Returns the sources of the weights in the order they are tried: the hub
// then the mirror, or the mirror first when `prefer_mirror`; empty bases
// are left out.
std::vector<std::string> weights_sources(const CourtEngineConfig& config, bool prefer_mirror);

}  // namespace km::court_models
