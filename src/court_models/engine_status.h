// The engines' status record, `CourtModelsStatus`: what is on disk, what
// Ollama offers, whether court mode can run locally and what a download
// would still fetch. Built afresh from the disk and the probe on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "court_models/engine_config.h"
#include "util/record/args.h"

namespace km::court_models {

struct CourtModelsStatus {
  bool confirmed = false;
  std::string platform;
  std::string models_dir;
  bool acoustic_ready = false;
  bool acoustic_upgrade_available = false;
  bool llama_runtime_ready = false;
  bool gemma_weights_ready = false;
  bool ollama_reachable = false;
  bool ollama_gemma_installed = false;
  bool all_ready = false;
  bool downloading = false;
  std::uint64_t disk_usage_bytes = 0;
  std::uint64_t total_download_bytes = 0;
};

// Returns the status: the Ollama probe (whether or not confirmed), the
// readiness tests, a local model counted as available when the runtime and
// the weights are both ready or Ollama lists the model, the bytes still to
// fetch (the acoustic pack when it is not ready, plus the runtime pack and
// the weights together when no local model is available) and the folder's
// size. Never fails.
CourtModelsStatus build_court_models_status(const CourtEngineConfig& config, const std::filesystem::path& vault_root,
                                            bool confirmed, std::string_view local_model_id, bool downloading);

}  // namespace km::court_models

template <>
struct km::args::RecordTraits<km::court_models::CourtModelsStatus> {
  static const RecordSpec<km::court_models::CourtModelsStatus>& spec() {
    using R = km::court_models::CourtModelsStatus;
    static const RecordSpec<R> s("CourtModelsStatus",
                                 {
                                     field("confirmed", &R::confirmed),
                                     field("platform", &R::platform),
                                     field("models_dir", &R::models_dir),
                                     field("acoustic_ready", &R::acoustic_ready),
                                     field("acoustic_upgrade_available", &R::acoustic_upgrade_available),
                                     field("llama_runtime_ready", &R::llama_runtime_ready),
                                     field("gemma_weights_ready", &R::gemma_weights_ready),
                                     field("ollama_reachable", &R::ollama_reachable),
                                     field("ollama_gemma_installed", &R::ollama_gemma_installed),
                                     field("all_ready", &R::all_ready),
                                     field("downloading", &R::downloading),
                                     field("disk_usage_bytes", &R::disk_usage_bytes),
                                     field("total_download_bytes", &R::total_download_bytes),
                                 });
    return s;
  }
};
