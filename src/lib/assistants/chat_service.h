// The built chat neighbour: checks a chat turn against the case and the
// compute routing, writes the agent's configuration document and hands the
// run to the chat runner (chat_runner.h).
//
//   config.neighbours.chat = lib::make_chat_service(state);
#pragma once

#include <memory>
#include <string>

#include "lib/assistants/chat_ports.h"
#include "sidecar/import/detached_thread.h"
#include "state/compute_routing.h"
#include "state/settings.h"

namespace km::state {
class AppState;
}

namespace km::lib {

struct StartChatRequest;

// Returns the agent's configuration document: compact, the keys of every
// object in ascending byte order, the route under `vlm`.
std::string chat_config_document(const StartChatRequest& req, const std::string& db_path_text,
                                 const std::string& security_level, const state::AppSettings& settings,
                                 const state::ComputeRoute& route);

// Returns the service over `state`; `start_thread` starts each run's thread
// (tests pass one that refuses).
std::shared_ptr<ChatService> make_chat_service(std::shared_ptr<state::AppState> state,
                                               sidecar::ThreadStarter start_thread = sidecar::start_detached_thread);

}  // namespace km::lib
