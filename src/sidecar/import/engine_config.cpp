// Engine scripts, file kinds, the batch route and the run configuration.
#include "sidecar/import/engine_config.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "sidecar/import/file_checks.h"
#include "state/app_state.h"
#include "util/json.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;

namespace {

// Order matters here: batch_needs_vlm searches just the leading audio entries, so a new audio
// extension belongs before "mp4", with kPlainAudioCount raised to match.
constexpr std::array<std::string_view, 15> kAudioVideo = {"mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "amr",
                                                          "wma", "mp4", "mov", "mkv", "avi", "webm", "m4v"};
// The first nine of kAudioVideo: audio the media engine handles without the
// vision model. Video needs it (frames), so a batch with video routes it.
constexpr std::size_t kPlainAudioCount = 9;
constexpr std::array<std::string_view, 11> kOfficeText = {"docx", "xlsx", "xlsm", "xls",      "csv", "tsv",
                                                          "txt",  "md",   "json", "markdown", "log"};

// Searches the first `count` entries of `set`, which lets one table serve both as a whole and as a
// prefix; `count` must not exceed N, or the search would run past the array.
template <std::size_t N>
bool in_set(const std::optional<std::string>& ext, const std::array<std::string_view, N>& set, std::size_t count = N) {
  // A name such as "scan." yields an empty extension rather than none; both match no set.
  if (!ext || ext->empty()) return false;
  return std::find(set.begin(), set.begin() + count, *ext) != set.begin() + count;
}

Json endpoint(const std::string& provider, const std::string& model, const std::string& base_url,
              const std::string& api_key) {
  return Json{{"provider", provider}, {"model", model}, {"base_url", base_url}, {"api_key", api_key}};
}

}  // namespace

EngineScripts engine_scripts(const fs::path& vault_root) {
  const fs::path engines = vault_root / "engines";
  return {engines / "vlm-scan-transcription" / "scripts" / "runner.py",
          engines / "media-transcription" / "scripts" / "media_runner.py",
          engines / "office-parsing" / "scripts" / "office_runner.py"};
}

// Takes what follows the last dot of the final component, in lower case: "a.tar.GZ" gives "gz".
// The tables above hold lower-case entries, so lookups depend on this folding.
std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".pdf" gives none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return text::ascii_lower(ext);
}

bool is_audio_video_path(const fs::path& path) { return in_set(lower_extension(path), kAudioVideo); }

bool is_office_or_text_path(const fs::path& path) { return in_set(lower_extension(path), kOfficeText); }

fs::path choose_engine_script(const EngineScripts& scripts, const fs::path& file) {
  // A specialised runner is chosen only if its script can be found; otherwise the file falls
  // through to the vision runner, whose presence is not checked here.
  if (is_office_or_text_path(file) && metadata_reads(scripts.office_runner)) return scripts.office_runner;
  if (is_audio_video_path(file) && metadata_reads(scripts.media_runner)) return scripts.media_runner;
  return scripts.vlm_runner;
}

// True as soon as one file is neither office/text nor plain audio, so unknown and missing
// extensions count as needing the model. "a.docx" with "b.mp3" gives false; adding "c.mp4" gives
// true. An empty list gives false.
bool batch_needs_vlm(const std::vector<fs::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), [](const fs::path& p) {
    const auto ext = lower_extension(p);
    return !in_set(ext, kOfficeText) && !in_set(ext, kAudioVideo, kPlainAudioCount);
  });
}

// Asks for a route even when the batch could do without one. A refusal becomes an error only if
// some file needs the vision model; otherwise the result is a success holding an empty optional,
// which callers must tell apart from a failure.
Result<std::optional<state::ComputeRoute>> route_batch_compute(const state::AppState& state,
                                                                std::string_view security_level,
                                                                const std::vector<fs::path>& paths) {
  auto route = state::route_compute_profile(state, security_level, state::kPurposeVlm);
  if (route) return std::optional<state::ComputeRoute>(std::move(*route));
  if (batch_needs_vlm(paths)) return std::unexpected(route.error());
  return std::optional<state::ComputeRoute>();
}

// The returned text carries the API keys in clear, so treat it as a secret wherever it is passed
// on.
std::string build_engine_run_config(std::string_view case_id, std::string_view security_level,
                                    const std::optional<state::ComputeRoute>& route,
                                    const state::AppSettings& s) {
  // Json (not OrderedJson): the engines' document has its keys in byte order.
  Json doc;
  doc["case_id"] = std::string(case_id);
  doc["security_level"] = std::string(security_level);
  // Without a route the section is still written, filled from the settings' own endpoint.
  doc["vlm"] = route ? endpoint(route->provider, route->model, route->base_url, route->api_key)
                     : endpoint(s.provider, s.model, s.base_url, s.api_key);
  // Speech recognition takes its endpoint from the settings whatever route was chosen.
  doc["asr"] = endpoint(s.asr_provider, s.asr_model, s.asr_base_url, s.asr_api_key);
  doc["options"] = Json{{"dpi", s.dpi},
                        {"local_ocr", s.local_ocr},
                        {"tile_grid", s.tile_grid},
                        {"tile_overlap", s.tile_overlap},
                        {"thinking", s.thinking},
                        {"workers", s.workers},
                        {"max_tokens", s.max_tokens}};
  return dump_compact(doc);
}

// Matches the provider exactly, case included; any other text, even an empty one, counts as
// "byok".
std::string compute_mode_for_provider(std::string_view provider) {
  if (provider == "saas") return "saas";
  if (provider == "vllm" || provider == "ollama" || provider == "lm_studio") return "local";
  return "byok";
}

}  // namespace km::sidecar
