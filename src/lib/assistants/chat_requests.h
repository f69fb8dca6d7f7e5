// Records of the case chat and of deliverables: the chat turn request with
// its history, the citations and tool steps read from the chat agent's output
// lines (dropped silently when they do not decode), and what a deliverable
// save updates (its payload is the store's own `db::SaveDeliverablePayload`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/core/records.h"
#include "lib/jobs/cli_job.h"

namespace km::lib {

// One message of the conversation so far.
struct ChatHistoryMessage {
  std::string role;  // "user" or "assistant" from the front end
  std::string content;
  bool operator==(const ChatHistoryMessage&) const = default;
};

// `req` of `start_case_chat`.
struct StartChatRequest {
  std::string case_id;
  std::vector<ChatHistoryMessage> messages;   // [] is refused by the chat runner
  std::optional<std::string> thinking;        // none: "disabled"
  std::optional<std::string> current_doc_id;
  std::optional<std::int64_t> current_page_no;  // negative passes
  std::optional<std::string> deliverable_kind;
  std::optional<std::string> ui_lang;         // none: the settings' interface language
};

// A citation printed by the chat agent.
struct ChatCitation {
  std::string doc_id;
  std::string doc_title;
  std::int64_t page_no = 0;
  std::string label;
  bool operator==(const ChatCitation&) const = default;
};

// A tool step printed by the chat agent.
struct ChatToolTrace {
  std::uint64_t round = 0;  // from 0 up
  std::string tool;
  std::string args;  // one text; an object is refused
  std::string summary;
  bool operator==(const ChatToolTrace&) const = default;
};

// Returns success when the turn has at least one message, else
// "对话消息不能为空" (checked before anything else of the turn).
[[nodiscard]] Result<void> check_chat_messages(const StartChatRequest& req);

// The lists one agent output line carries; none when the key is missing, is
// not an array, or holds one element that does not decode.
struct AgentLineLists {
  std::optional<std::vector<ChatCitation>> citations;
  std::optional<std::vector<ChatToolTrace>> tool_traces;
};

// Returns the citations and tool traces of one parsed agent output line.
AgentLineLists read_agent_line_lists(const Json& line);

// Returns the id a save updates: `id` as given when it is not blank after
// trimming; none means a new deliverable is created.
std::optional<std::string> deliverable_update_id(const db::SaveDeliverablePayload& payload);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::ChatHistoryMessage> {
  static const RecordSpec<km::lib::ChatHistoryMessage>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::StartChatRequest> {
  static const RecordSpec<km::lib::StartChatRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ChatCitation> {
  static const RecordSpec<km::lib::ChatCitation>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ChatToolTrace> {
  static const RecordSpec<km::lib::ChatToolTrace>& spec();
};
