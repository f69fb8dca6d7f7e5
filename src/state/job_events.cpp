// Building and sending the job event payloads, each written by its field
// table.
#include "state/job_events.h"

#include "state/app_state.h"
#include "util/record/args.h"


namespace km::args {

using namespace km::state;

// Builds the import, analysis and chat reports as JSON and sends them through the app state's
// emit. Each payload type has a table pairing JSON keys with struct members, and
// args::write_record reaches that table through RecordTraits, so the tables must be declared
// before the functions that use them. The *_json functions and chat_error_payload only build a
// value; the emitters call them and add the event name. Nothing is queued or remembered between
// reports here.
template <>
struct RecordTraits<ImportProgress> {
  static const RecordSpec<ImportProgress>& spec() {
    using R = ImportProgress;
    // Built once, on the first call, and shared by later calls; C++ makes that first construction
    // thread-safe. A member added to the struct stays out of the JSON until it gets a row here.
    static const RecordSpec<R> s("ImportProgress", {
        field("job_id", &R::job_id),
        field("item_id", &R::item_id),
        field("item_index", &R::item_index),
        field("item_total", &R::item_total),
        field("case_id", &R::case_id),
        field("file_name", &R::file_name),
        field("stage", &R::stage),
        field("event", &R::event),
        field("page", &R::page),
        field("total", &R::total),
        field("elapsed_ms", &R::elapsed_ms),
        field("total_tokens", &R::total_tokens),
        field("message", &R::message),
    });
    return s;
  }
};

template <>
struct RecordTraits<AnalysisEventPayload> {
  static const RecordSpec<AnalysisEventPayload>& spec() {
    using R = AnalysisEventPayload;
    // Rows follow the struct, where message comes before the numbers, not the emitter's parameter
    // list, where it comes last.
    static const RecordSpec<R> s("AnalysisEventPayload", {
        field("job_id", &R::job_id),
        field("case_id", &R::case_id),
        field("action", &R::action),
        field("stage", &R::stage),
        field("message", &R::message),
        field("done", &R::done),
        field("total", &R::total),
        field("total_tokens", &R::total_tokens),
    });
    return s;
  }
};

template <>
struct RecordTraits<ChatEventPayload> {
  static const RecordSpec<ChatEventPayload>& spec() {
    using R = ChatEventPayload;
    static const RecordSpec<R> s("ChatEventPayload", {
        field("job_id", &R::job_id),
        field("case_id", &R::case_id),
        field("event", &R::event),
        field("content", &R::content),
        field("reasoning", &R::reasoning),
        field("round", &R::round),
        field("tool", &R::tool),
        field("args", &R::args),
        field("summary", &R::summary),
        field("citations", &R::citations),
        field("tool_traces", &R::tool_traces),
        field("total_tokens", &R::total_tokens),
        field("cached_tokens", &R::cached_tokens),
        field("elapsed_ms", &R::elapsed_ms),
        field("message", &R::message),
        field("deliverable_kind", &R::deliverable_kind),
        field("skill_title", &R::skill_title),
    });
    return s;
  }
};

}  // namespace km::args

namespace km::state {

OrderedJson import_progress_json(const ImportProgress& p) { return args::write_record(p); }

void emit_import_progress(const AppState& state, const ImportProgressContext& c,
                          const ImportProgressUpdate& u) {
  // Filled by position, so the values must keep the declared order of ImportProgress. Swapping
  // neighbours of one type, such as page and total, would still compile and send wrong numbers.
  ImportProgress p{c.job_id,        c.item_id,         c.item_index, c.item_total,
                   c.case_id,       c.file_name,       std::string(u.stage),
                   std::string(u.event), u.page,        u.total,      u.elapsed_ms,
                   u.total_tokens,  std::string(u.message)};
  state.emit(kImportProgressEvent, import_progress_json(p));
}

OrderedJson analysis_event_json(const AnalysisEventPayload& p) { return args::write_record(p); }

// The emitter holds only a pointer to the app state, so that state must outlive it.
void AnalysisEventEmitter::operator()(std::string_view stage, std::optional<std::uint64_t> done,
                                      std::optional<std::uint64_t> total,
                                      std::optional<std::uint64_t> total_tokens,
                                      std::string_view message) const {
  // Moves message ahead of the numbers: a call with ("read", 3, 10, nullopt, "x") gives stage
  // "read", message "x", done 3, total 10 and no total_tokens.
  AnalysisEventPayload p{job_id_, case_id_, action_, std::string(stage), std::string(message),
                         done,    total,    total_tokens};
  state_->emit(kAnalysisEvent, analysis_event_json(p));
}

OrderedJson chat_error_payload(std::string_view job_id, std::string_view case_id,
                               std::string_view message) {
  // Starts from an empty payload, so each optional left unset below is written as null.
  ChatEventPayload p;
  p.job_id = job_id;
  p.case_id = case_id;
  p.event = "error";
  p.message = std::string(message);
  return args::write_record(p);
}

void emit_chat_error(const AppState& state, std::string_view job_id, std::string_view case_id,
                     std::string_view message) {
  // Goes out under the same name as ordinary chat events; only the event value "error" tells a
  // listener the difference.
  state.emit(kChatEvent, chat_error_payload(job_id, case_id, message));
}

OrderedJson chat_event_json(const ChatEventPayload& payload) { return args::write_record(payload); }

void emit_chat_event(const AppState& state, const ChatEventPayload& payload) {
  state.emit(kChatEvent, chat_event_json(payload));
}

}  // namespace km::state
