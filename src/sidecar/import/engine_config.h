// The engines of an import batch: where the three engine scripts lie, which
// file kinds each takes, the batch's compute route and the one run
// configuration document every engine of the batch reads on its standard
// input. The batch start computes these once; the worker picks a script per
// file.
//
//   auto route = sidecar::route_batch_compute(state, level, paths);  // none: not needed
//   auto doc = sidecar::build_engine_run_config(case_id, level, *route, settings);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/compute_routing.h"
#include "state/settings.h"
#include "util/error.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// ---------------------------------------------------------------------------
// Scripts and file kinds

// The engine scripts below a vault root; the shipped runtime tree
// (resources/runtime/engines) lays them out this way.
struct EngineScripts {
  std::filesystem::path vlm_runner;     // scans, PDFs, images and everything unclaimed
  std::filesystem::path media_runner;   // audio and video
  std::filesystem::path office_runner;  // office documents and plain text
};

// Returns the three script paths joined to `vault_root`, whatever exists.
EngineScripts engine_scripts(const std::filesystem::path& vault_root);

// Returns the extension of the path's final component, ASCII lower-cased:
// none for a name without a dot, whose only dot is its first character, or
// whose extension is not valid UTF-8; "" for a name ending in its only dot.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// Returns whether the extension is one the media engine transcribes.
bool is_audio_video_path(const std::filesystem::path& path);
// Returns whether the extension is one the office engine parses.
bool is_office_or_text_path(const std::filesystem::path& path);

// Returns the script for `file`: the office runner for office and text files
// when it exists, else the media runner for audio and video when it exists,
// else the scan runner.
std::filesystem::path choose_engine_script(const EngineScripts& scripts, const std::filesystem::path& file);

// ---------------------------------------------------------------------------
// The batch's compute route and run configuration

// Returns whether a batch of these files needs the vision model: some file is
// neither office or text nor plain audio (video, images, PDFs, archives and
// files without an extension all need it).
bool batch_needs_vlm(const std::vector<std::filesystem::path>& paths);

// Routes the vision model for the case's level once. Returns the route; none
// when routing was refused but the batch does not need it; the refusal text
// unchanged when it does.
[[nodiscard]] Result<std::optional<state::ComputeRoute>> route_batch_compute(
    const state::AppState& state, std::string_view security_level, const std::vector<std::filesystem::path>& paths);

// Returns the run configuration as compact JSON with every object's keys in
// byte order: `asr`, `case_id`, `options`, `security_level`, `vlm`. `vlm`
// comes from the route, or without one from the settings' active-profile
// mirror; `asr` and `options` from the settings. Holds keys in the clear: it
// goes only to the engines' standard input.
std::string build_engine_run_config(std::string_view case_id, std::string_view security_level,
                                    const std::optional<state::ComputeRoute>& route,
                                    const state::AppSettings& settings);

// Returns "saas", "local" (vllm, ollama, lm_studio) or "byok" (anything
// else) for the exact provider text; the usage reports group by it.
std::string compute_mode_for_provider(std::string_view provider);

}  // namespace km::sidecar
