// Building the engines' status from the disk and the Ollama probe.
#include "court_models/engine_status.h"

#include "court_models/engine_layout.h"
#include "court_models/ollama_probe.h"
#include "util/text.h"

namespace km::court_models {

CourtModelsStatus build_court_models_status(const CourtEngineConfig& config, const std::filesystem::path& vault_root,
                                            bool confirmed, std::string_view local_model_id, bool downloading) {
  const CourtLocalEngineProbe probe = probe_local_ollama(confirmed, local_model_id, config.ollama_base_url);
  CourtModelsStatus s;
  s.ollama_reachable = probe.ollama_reachable;
  s.ollama_gemma_installed = probe.model_installed;
  s.acoustic_ready = acoustic_v2_ready(vault_root);
  // The old pack is only looked at while the new one is incomplete.
  s.acoustic_upgrade_available = !s.acoustic_ready && acoustic_v1_present(vault_root);
  s.llama_runtime_ready = llama_runtime_ready(vault_root);
  s.gemma_weights_ready = gemma_weights_ready(vault_root, config);
  const bool local_model = (s.llama_runtime_ready && s.gemma_weights_ready) ||
                           (s.ollama_reachable && s.ollama_gemma_installed);
  std::uint64_t total = 0;
  if (!s.acoustic_ready) total += config.acoustic.size;
  // Both together even when one of the two is on disk: the command fetches
  // whichever is missing, and the panel shows one figure for the pair.
  if (!local_model) total += config.llama_runtime.size + config.gemma_weights.size;
  s.total_download_bytes = total;
  const auto dir = court_models_dir(vault_root);
  s.disk_usage_bytes = dir_size_bytes(dir);
  s.all_ready = confirmed && s.acoustic_ready && local_model;
  s.platform = std::string(kCourtPlatform);
  s.models_dir = text::to_valid_utf8(dir.string());
  s.confirmed = confirmed;
  s.downloading = downloading;
  return s;
}

}  // namespace km::court_models
