// The field tables of the chat and deliverable records.
#include "lib/assistants/chat_requests.h"

#include "util/record/args_extra.h"
#include "util/text.h"

namespace km::args {

using namespace km::lib;

// The table is a function-local static: it is built on the first call, which C++ makes
// thread-safe, and later calls return a reference to the same object.
const RecordSpec<ChatHistoryMessage>& RecordTraits<ChatHistoryMessage>::spec() {
  static const RecordSpec<ChatHistoryMessage> s("ChatHistoryMessage", {
      field("role", &ChatHistoryMessage::role),
      field("content", &ChatHistoryMessage::content),
  });
  return s;
}

// The quoted names are the keys of the `req` object and the pointers say which member each one
// fills, so renaming a key changes what the front end must send, while renaming a member does not.
const RecordSpec<StartChatRequest>& RecordTraits<StartChatRequest>::spec() {
  using R = StartChatRequest;
  static const RecordSpec<R> s("StartChatRequest", {
      field("case_id", &R::case_id),
      field("messages", &R::messages),
      field("thinking", &R::thinking),
      field("current_doc_id", &R::current_doc_id),
      field("current_page_no", &R::current_page_no),
      field("deliverable_kind", &R::deliverable_kind),
      field("ui_lang", &R::ui_lang),
  });
  return s;
}

const RecordSpec<ChatCitation>& RecordTraits<ChatCitation>::spec() {
  static const RecordSpec<ChatCitation> s("ChatCitation", {
      field("doc_id", &ChatCitation::doc_id),
      field("doc_title", &ChatCitation::doc_title),
      field("page_no", &ChatCitation::page_no),
      field("label", &ChatCitation::label),
  });
  return s;
}

const RecordSpec<ChatToolTrace>& RecordTraits<ChatToolTrace>::spec() {
  static const RecordSpec<ChatToolTrace> s("ChatToolTrace", {
      field("round", &ChatToolTrace::round),
      field("tool", &ChatToolTrace::tool),
      field("args", &ChatToolTrace::args),
      field("summary", &ChatToolTrace::summary),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

Result<void> check_chat_messages(const StartChatRequest& req) {
  // Only the list itself is tested: one message with empty `content` passes.
  if (req.messages.empty()) return fail("对话消息不能为空");
  return {};
}

// Each list is read on its own, so a bad element in one leaves the other intact. A line with a
// broken citation and two good traces gives no `citations` and two `tool_traces`.
AgentLineLists read_agent_line_lists(const Json& line) {
  AgentLineLists out;
  out.citations = args::read_member_or_none<std::vector<ChatCitation>>(line, "citations");
  out.tool_traces = args::read_member_or_none<std::vector<ChatToolTrace>>(line, "tool_traces");
  return out;
}

std::optional<std::string> deliverable_update_id(const db::SaveDeliverablePayload& payload) {
  // Trimming serves the test only. An id of three spaces counts as none, while " d1 " is returned
  // with its spaces.
  if (!payload.id || km::text::trim(*payload.id).empty()) return std::nullopt;
  return payload.id;
}

}  // namespace km::lib
