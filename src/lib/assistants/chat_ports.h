// What the chat command needs of the chat runner: registering and starting
// one chat turn as a job. A small interface, so the command is built and
// tested before (and independently of) the agent runner.
#pragma once

#include <string>

#include "util/error.h"

namespace km::lib {

struct StartChatRequest;

class ChatService {
 public:
  virtual ~ChatService() = default;
  // Registers and starts a chat job; returns its id at once, or the failure
  // text ("对话消息不能为空", "案件不存在: {id}", routing).
  [[nodiscard]] virtual Result<std::string> start_case_chat(const StartChatRequest& req) = 0;
};

}  // namespace km::lib
