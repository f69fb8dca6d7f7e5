// The job event emitters: how import batches, case analyses and chats report
// to the front end ("import-progress", "analysis-event", "chat-event").
// Each emitter is bound to its runner's fixed values when the runner starts
// and called with what changes from one report to the next. A failure to
// deliver is never the runner's concern: emitters return nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace km::state {

class AppState;

// Event names; the front end listens for exactly these.
inline constexpr const char* kImportProgressEvent = "import-progress";
inline constexpr const char* kAnalysisEvent = "analysis-event";
inline constexpr const char* kChatEvent = "chat-event";

// ---------------------------------------------------------------------------
// "import-progress"

// The identity of the batch item every payload carries. The batch worker
// updates `item_index` and `item_total` as it goes; each emission reads them.
struct ImportProgressContext {
  std::string job_id;
  std::string item_id;
  std::uint64_t item_index = 0;
  std::uint64_t item_total = 0;
  std::string case_id;
  std::string file_name;
};

// The payload; JSON keys in declared order, absent numbers written as null.
struct ImportProgress {
  std::string job_id;
  std::string item_id;
  std::uint64_t item_index = 0;
  std::uint64_t item_total = 0;
  std::string case_id;
  std::string file_name;
  std::string stage;
  std::string event;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> total_tokens;
  std::string message;
};

OrderedJson import_progress_json(const ImportProgress& p);

// What changes from one import report to the next.
struct ImportProgressUpdate {
  std::string_view stage;
  std::string_view event;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> total_tokens;
  std::string_view message;
};

// Sends one "import-progress" for the item in `context`.
void emit_import_progress(const AppState& state, const ImportProgressContext& context,
                          const ImportProgressUpdate& update);

// ---------------------------------------------------------------------------
// "analysis-event"

// The payload; JSON keys in this order: job_id, case_id, action, stage,
// message, done, total, total_tokens (absent numbers as null).
struct AnalysisEventPayload {
  std::string job_id;
  std::string case_id;
  std::string action;
  std::string stage;
  std::string message;
  std::optional<std::uint64_t> done;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> total_tokens;
};

OrderedJson analysis_event_json(const AnalysisEventPayload& p);

// An analysis job's emitter, bound to the job's id, case and action; it is
// also what the engine runner is handed to report each line of the stream.
class AnalysisEventEmitter {
 public:
  AnalysisEventEmitter(const AppState& state, std::string job_id, std::string case_id,
                       std::string action)
      : state_(&state), job_id_(std::move(job_id)), case_id_(std::move(case_id)),
        action_(std::move(action)) {}
  // Sends one "analysis-event".
  void operator()(std::string_view stage, std::optional<std::uint64_t> done,
                  std::optional<std::uint64_t> total, std::optional<std::uint64_t> total_tokens,
                  std::string_view message) const;

 private:
  const AppState* state_;
  std::string job_id_;
  std::string case_id_;
  std::string action_;
};

// ---------------------------------------------------------------------------
// "chat-event"

// The payload of every "chat-event": all seventeen keys, always written, in
// this order (none as null). `citations` and `tool_traces` hold the lists as
// the chat runner read them from the agent's line.
struct ChatEventPayload {
  std::string job_id;
  std::string case_id;
  std::string event;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::uint64_t> round;
  std::optional<std::string> tool;
  std::optional<std::string> args;
  std::optional<std::string> summary;
  std::optional<OrderedJson> citations;
  std::optional<OrderedJson> tool_traces;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> message;
  std::optional<std::string> deliverable_kind;
  std::optional<std::string> skill_title;
};

// Returns the payload written by its field table.
OrderedJson chat_event_json(const ChatEventPayload& payload);
// Sends the payload as "chat-event"; a failure to deliver is ignored.
void emit_chat_event(const AppState& state, const ChatEventPayload& payload);

// Sends a "chat-event" with `event` "error" and `message` for the chat job;
// the other fifteen keys of the chat payload are written as null.
void emit_chat_error(const AppState& state, std::string_view job_id, std::string_view case_id,
                     std::string_view message);

// Returns that payload (all seventeen keys of the chat event, in its order).
OrderedJson chat_error_payload(std::string_view job_id, std::string_view case_id,
                               std::string_view message);

}  // namespace km::state
