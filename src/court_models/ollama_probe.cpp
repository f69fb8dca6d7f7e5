// The Ollama model-list probe and its name matching.
#include "court_models/ollama_probe.h"

#include <chrono>

#include "platform/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace km::court_models {

std::string court_model_id(std::string_view setting) {
  // Only the ends are trimmed and case is kept, since this text also goes into the pull command;
  // lowering is left to the matcher.
  const std::string_view t = text::trim(setting);
  return t.empty() ? std::string(kDefaultCourtOllamaModel) : std::string(t);
}

bool ollama_model_matches(std::string_view model_id, std::string_view name) {
  const std::string wanted = text::ascii_lower(text::trim(model_id));
  const std::string n = text::ascii_lower(text::trim(name));
  // An empty wanted id has no colon and is a prefix of every string, so without this check the
  // last line would accept any listed model.
  if (wanted.empty() || n.empty()) return false;
  if (n == wanted) return true;
  // The default id carries a tag, so the untagged prefix rule below cannot serve it; this line
  // lets a longer tag such as "gemma4:e2b-x" count.
  if (wanted == kDefaultCourtOllamaModel && (n.starts_with("gemma4:e2b") || n.starts_with("gemma3n:e2b"))) return true;
  // "abc" accepts "abc:7b" and also "abcd:7b", while "abc:7b" accepts neither "abc:7b-x" nor
  // "abc".
  return wanted.find(':') == std::string::npos && n.starts_with(wanted);
}

CourtLocalEngineProbe probe_local_ollama(bool confirmed, std::string_view model_id_setting,
                                         std::string_view ollama_base_url) {
  CourtLocalEngineProbe p;
  p.confirmed = confirmed;
  // Filled in before the request, so every early return still carries the id and its pull command.
  p.model_id = court_model_id(model_id_setting);
  p.pull_command = "ollama pull " + p.model_id;

  // No proxy: a proxy from the environment would answer for the loopback
  // service, or hold the probe until its own time-out.
  constexpr auto kProbeLimit = std::chrono::milliseconds(1200);
  auto client = platform::make_http_client(
      {.connect_timeout = kProbeLimit, .total_timeout = kProbeLimit, .proxy = platform::ProxyMode::direct});
  if (!client) return p;
  auto answer = client->send({.url = std::string(ollama_base_url) + "/api/tags"});
  if (!answer || answer->status < 200 || answer->status > 299) return p;
  p.ollama_reachable = true;

  auto body = parse_json(answer->body);
  if (!body || !body->is_object()) return p;
  const auto models = body->find("models");
  if (models == body->end() || !models->is_array()) return p;
  for (const auto& entry : *models) {
    // A malformed entry is skipped, so a good one after it can still match.
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    if (ollama_model_matches(p.model_id, name->get<std::string>())) {
      p.model_installed = true;
      break;
    }
  }
  return p;
}

}  // namespace km::court_models
