// Building and sending the job event payloads.
#include "state/job_events.h"

#include "state/app_state.h"

namespace km::state {

namespace {

OrderedJson opt(const std::optional<std::uint64_t>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson import_progress_json(const ImportProgress& p) {
  OrderedJson j = OrderedJson::object();
  j["job_id"] = p.job_id;
  j["item_id"] = p.item_id;
  j["item_index"] = p.item_index;
  j["item_total"] = p.item_total;
  j["case_id"] = p.case_id;
  j["file_name"] = p.file_name;
  j["stage"] = p.stage;
  j["event"] = p.event;
  j["page"] = opt(p.page);
  j["total"] = opt(p.total);
  j["elapsed_ms"] = opt(p.elapsed_ms);
  j["total_tokens"] = opt(p.total_tokens);
  j["message"] = p.message;
  return j;
}

void emit_import_progress(const AppState& state, const ImportProgressContext& c,
                          const ImportProgressUpdate& u) {
  ImportProgress p{c.job_id,        c.item_id,         c.item_index, c.item_total,
                   c.case_id,       c.file_name,       std::string(u.stage),
                   std::string(u.event), u.page,        u.total,      u.elapsed_ms,
                   u.total_tokens,  std::string(u.message)};
  state.emit(kImportProgressEvent, import_progress_json(p));
}

OrderedJson analysis_event_json(const AnalysisEventPayload& p) {
  OrderedJson j = OrderedJson::object();
  j["job_id"] = p.job_id;
  j["case_id"] = p.case_id;
  j["action"] = p.action;
  j["stage"] = p.stage;
  j["message"] = p.message;
  j["done"] = opt(p.done);
  j["total"] = opt(p.total);
  j["total_tokens"] = opt(p.total_tokens);
  return j;
}

void AnalysisEventEmitter::operator()(std::string_view stage, std::optional<std::uint64_t> done,
                                      std::optional<std::uint64_t> total,
                                      std::optional<std::uint64_t> total_tokens,
                                      std::string_view message) const {
  AnalysisEventPayload p{job_id_, case_id_, action_, std::string(stage), std::string(message),
                         done,    total,    total_tokens};
  state_->emit(kAnalysisEvent, analysis_event_json(p));
}

OrderedJson chat_error_payload(std::string_view job_id, std::string_view case_id,
                               std::string_view message) {
  OrderedJson j = OrderedJson::object();
  j["job_id"] = job_id;
  j["case_id"] = case_id;
  j["event"] = "error";
  for (const char* key : {"content", "reasoning", "round", "tool", "args", "summary", "citations",
                          "tool_traces", "total_tokens", "cached_tokens", "elapsed_ms"}) {
    j[key] = nullptr;
  }
  j["message"] = message;
  j["deliverable_kind"] = nullptr;
  j["skill_title"] = nullptr;
  return j;
}

void emit_chat_error(const AppState& state, std::string_view job_id, std::string_view case_id,
                     std::string_view message) {
  state.emit(kChatEvent, chat_error_payload(job_id, case_id, message));
}

}  // namespace km::state
