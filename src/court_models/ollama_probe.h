// Whether a local Ollama service holds the court model: one GET of its model
// list, no proxy, 1.2 s at most, never an error. The status, the download
// plan, the model server and the probe command all ask it.
#pragma once

#include <string>
#include <string_view>

#include "state/settings.h"
#include "util/record/args.h"

namespace km::court_models {

// The model court mode asks Ollama for when the setting is blank.
inline constexpr std::string_view kDefaultCourtOllamaModel = state::kDefaultCourtLocalModelId;

// The answer of `probe_court_local_engine`.
struct CourtLocalEngineProbe {
  bool confirmed = false;
  // The setting trimmed, its letters as written; the default when blank.
  std::string model_id;
  bool ollama_reachable = false;
  bool model_installed = false;
  std::string pull_command;
};

// Returns the model id to look for: `setting` trimmed, or "gemma4:e2b".
std::string court_model_id(std::string_view setting);

// Returns whether a listed model `name` counts as the wanted `model_id`:
// both trimmed and ASCII-lowered; equal names; for "gemma4:e2b" also names
// beginning "gemma4:e2b" or "gemma3n:e2b"; for an id without a ":" tag also
// names beginning with it.
bool ollama_model_matches(std::string_view model_id, std::string_view name);

// Asks `ollama_base_url` + "/api/tags" (straight, 1.2 s for the whole
// request). Unreachable, a time-out or a status outside 2xx: both flags
// false; an answer that is no JSON or has no `models` list: reachable only.
CourtLocalEngineProbe probe_local_ollama(bool confirmed, std::string_view model_id_setting,
                                         std::string_view ollama_base_url);

}  // namespace km::court_models

template <>
struct km::args::RecordTraits<km::court_models::CourtLocalEngineProbe> {
  static const RecordSpec<km::court_models::CourtLocalEngineProbe>& spec() {
    using R = km::court_models::CourtLocalEngineProbe;
    static const RecordSpec<R> s("CourtLocalEngineProbe", {
                                                              field("confirmed", &R::confirmed),
                                                              field("model_id", &R::model_id),
                                                              field("ollama_reachable", &R::ollama_reachable),
                                                              field("model_installed", &R::model_installed),
                                                              field("pull_command", &R::pull_command),
                                                          });
    return s;
  }
};
