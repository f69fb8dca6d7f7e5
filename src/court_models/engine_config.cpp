// The build's court engine items and the URLs made from their names.
#include "court_models/engine_config.h"

#include "court_models_build.h"

namespace km::court_models {

namespace {

// The packs: gzip tar archives of the speech library's and the inference
// server's builds for this platform, "court-acoustic-v2-linux-x86_64.tar.gz"
// and "court-llama-v1-linux-x86_64.tar.gz" here; the download server names
// its files the same way.
std::string pack_archive(std::string_view stem) { return std::string(stem) + std::string(kCourtPlatform) + ".tar.gz"; }
constexpr std::string_view kGemmaWeightsFile = "gemma-4-E2B-it-Q4_0.gguf";
// The weights' path on the hub and on its mirror.
constexpr std::string_view kWeightsPath = "/ggml-org/gemma-4-E2B-it-GGUF/resolve/main/";

}  // namespace

CourtEngineConfig default_court_engine_config() {
  CourtEngineConfig c;
  c.acoustic = {std::string(kAcousticItemId), "实时音字与声纹引擎 (SenseVoice + CAM++)", pack_archive("court-acoustic-v2-"),
                build::kAcousticPackBytes, std::string(build::kAcousticPackSha256)};
  c.llama_runtime = {std::string(kLlamaRuntimeItemId), "本地推理服务引擎 (llama-server)", pack_archive("court-llama-v1-"),
                     build::kLlamaPackBytes, std::string(build::kLlamaPackSha256)};
  c.gemma_weights = {std::string(kGemmaWeightsItemId), "Gemma 4 E2B 本地庭审推理模型", std::string(kGemmaWeightsFile),
                     build::kGemmaWeightsBytes, std::string(build::kGemmaWeightsSha256)};
  c.download_base_url = std::string(build::kDownloadBaseUrl);
  c.model_hub_url = std::string(build::kModelHubUrl);
  c.model_mirror_url = std::string(build::kModelMirrorUrl);
  return c;
}

std::string pack_source_url(const CourtEngineConfig& config, const CourtModelItem& pack) {
  return config.download_base_url + "/court-models/" + pack.file_name;
}

std::string weights_source_url(std::string_view base_url, const CourtModelItem& weights) {
  return std::string(base_url) + std::string(kWeightsPath) + weights.file_name;
}

std::vector<std::string> weights_sources(const CourtEngineConfig& config, bool prefer_mirror) {
  std::vector<std::string> out;
  const std::string& first = prefer_mirror ? config.model_mirror_url : config.model_hub_url;
  const std::string& second = prefer_mirror ? config.model_hub_url : config.model_mirror_url;
  for (const std::string* base : {&first, &second}) {
    if (!base->empty()) out.push_back(weights_source_url(*base, config.gemma_weights));
  }
  return out;
}

}  // namespace km::court_models
