// Body of the chat command: the state, the turn request, then the chat
// neighbour, whose job id or failure text is the answer.
#include "lib/assistants/chat_commands.h"

#include "lib/assistants/chat_ports.h"
#include "lib/assistants/chat_requests.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"

namespace km::lib::commands {

CommandAnswer start_case_chat(const Call& call) {
  return with_state_and_neighbour(call, &Neighbours::chat, Args<StartChatRequest>{"req"},
                                  [](state::AppState&, ChatService& chat, const StartChatRequest& req) {
                                    return value_answer(chat.start_case_chat(req));
                                  });
}

}  // namespace km::lib::commands
