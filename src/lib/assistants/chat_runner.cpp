// The chat runner and its line mapping.
#include "lib/assistants/chat_runner.h"

#include <fmt/format.h>

#include "lib/assistants/chat_requests.h"
#include "state/app_state.h"
#include "util/crypto.h"
#include "util/record/args.h"
#include "util/text.h"

namespace km::lib {

namespace {

std::optional<std::uint64_t> counter(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // The unsigned test comes first because a value above the signed 64-bit maximum would not
  // survive being read as `int64_t`. So 7 gives 7, while -1, 2.5 and "7" give none.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& line, std::string_view key) {
  const Json* v = member(line, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The same, taken out of a line that is not used again: the text is moved,
// not copied.
std::optional<std::string> text_of(Json& line, std::string_view key) {
  // The const_cast is sound because the object was reached through the non-const `line`. The key
  // stays in place with a moved-from string, so each text can be taken from a line only once.
  Json* v = const_cast<Json*>(member(std::as_const(line), key));
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::move(v->get_ref<std::string&>());
}

state::ChatEventPayload closing(const ChatRun& run, std::string event, std::string message) {
  state::ChatEventPayload p;
  p.job_id = run.job_id;
  p.case_id = run.case_id;
  p.event = std::move(event);
  p.message = std::move(message);
  return p;
}

// Runs the agent to its end on the calling thread, forwarding its lines as events, then picks at
// most one closing event. The order of the tests below decides which: start failure, cancel, the
// agent's own ending, then the error texts.
void run_and_finish(state::AppState& state, const ChatRun& run) {
  bool stopped = false;   // a line that is not UTF-8 ends the reading
  bool finished = false;  // the agent sent "done" or "error"
  auto ran = state::run_job_child(*run.job, chat_agent_command(run.python_path, run.vault_root), run.config_document,
                                  [&](std::string_view raw) {
                                    // Returning early only discards the line; it does not end the
                                    // child. Once one line is not UTF-8, every later one is
                                    // dropped too, even a valid "done", so `finished` can no
                                    // longer become true.
                                    if (stopped) return;
                                    if (!text::is_valid_utf8(raw)) {
                                      stopped = true;
                                      return;
                                    }
                                    auto payload = parse_chat_line(run.job_id, run.case_id, raw);
                                    if (!payload) return;
                                    // The flag only records that the agent gave its own ending.
                                    // The event is still emitted below, and so are any lines that
                                    // follow it.
                                    if (payload->event == "done" || payload->event == "error") finished = true;
                                    state::emit_chat_event(state, *payload);
                                  });
  // Out of the registry before the closing event: a cancel after it finds nothing.
  state.jobs.remove_job(run.job_id, *run.job);
  // Tested before the cancel flag, so a child that never started is reported as a start failure
  // even if the job was cancelled meanwhile.
  if (!ran && ran.error().step == platform::RunStep::kStart) {
    state::emit_chat_error(state, run.job_id, run.case_id, kChatStartFailedText + ran.error().text);
    return;
  }
  // Tested before `finished`: once the handle is cancelled the run closes with "cancelled",
  // whatever the agent printed before.
  if (run.job->cancelled()) {
    state::emit_chat_event(state, closing(run, "cancelled", kChatCancelledText));
    return;
  }
  if (finished) return;
  std::string err;
  // A failed run explains itself through its own error text. Otherwise the child's stderr is used,
  // but only when it is valid UTF-8, since it becomes part of an event text. Blank or undecodable
  // stderr leaves `err` empty and leads to the early-exit text.
  if (!ran) {
    err = ran.error().text;
  } else if (text::is_valid_utf8(ran->stderr_text)) {
    err = std::string(text::trim(ran->stderr_text));
  }
  if (!err.empty()) {
    state::emit_chat_error(state, run.job_id, run.case_id, kChatAbnormalText + err);
  } else {
    state::emit_chat_error(state, run.job_id, run.case_id, kChatEarlyExitText);
  }
}

}  // namespace

platform::Command chat_agent_command(const std::filesystem::path& python_path, const std::filesystem::path& vault_root) {
  platform::Command cmd = platform::build_sidecar_command(python_path);
  // `-m` looks the module up from the working directory, so `core.chat_agent` is found only
  // because the child runs in the vault root. The configuration goes through standard input, which
  // keeps its API key off the command line.
  cmd.args = {"-m", "core.chat_agent", "--config-stdin"};
  cmd.working_dir = vault_root;
  return cmd;
}

std::string new_chat_job_id() { return "chat_" + crypto::random_uuid_hex().substr(0, 10); }

namespace {

// map_chat_line for a line held as `Line` (const Json& or Json&): from a
// Json& its texts are moved out.
template <typename Line>
state::ChatEventPayload map_line(std::string_view job_id, std::string_view case_id, Line& line) {
  state::ChatEventPayload p;
  p.job_id = job_id;
  p.case_id = case_id;
  p.event = text_of(line, "event").value_or("info");
  // A line may be valid JSON without being an object, such as `42` or a list. It still yields a
  // payload, but one with only the ids and the event name.
  if (!line.is_object()) return p;
  p.content = text_of(line, "content");
  p.reasoning = text_of(line, "reasoning");
  p.round = counter(member(line, "round"));
  p.tool = text_of(line, "tool");
  p.args = text_of(line, "args");
  p.summary = text_of(line, "summary");
  // The texts moved out above sit under other keys, so the lists are still whole here. They are
  // decoded into records and written back, so the payload carries only lists that passed the
  // record tables.
  AgentLineLists lists = read_agent_line_lists(line);
  if (lists.citations) p.citations = args::write_value(*lists.citations);
  if (lists.tool_traces) p.tool_traces = args::write_value(*lists.tool_traces);
  // The token counts sit one level down. If `usage` is missing or not an object, both stay unset
  // and the rest of the line is still mapped.
  if (const Json* usage = member(line, "usage"); usage != nullptr && usage->is_object()) {
    p.total_tokens = counter(member(*usage, "total_tokens"));
    p.cached_tokens = counter(member(*usage, "cached_tokens"));
  }
  p.elapsed_ms = counter(member(line, "elapsed_ms"));
  p.message = text_of(line, "message");
  p.deliverable_kind = text_of(line, "deliverable_kind");
  p.skill_title = text_of(line, "skill_title");
  return p;
}

}  // namespace

state::ChatEventPayload map_chat_line(std::string_view job_id, std::string_view case_id, const Json& line) {
  // `line` is const here, so the template picks the copying `text_of` and the caller's document
  // stays untouched.
  return map_line(job_id, case_id, line);
}

std::optional<state::ChatEventPayload> parse_chat_line(std::string_view job_id, std::string_view case_id,
                                                       std::string_view raw) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return std::nullopt;
  auto value = parse_json(line);
  if (!value) return std::nullopt;
  // `value` is a local non-const document that ends with this call, so the moving `text_of` is
  // chosen and long content is not copied.
  return map_line(job_id, case_id, *value);
}

void run_chat_side_process(state::AppState& state, ChatRun run) noexcept {
  // On a detached thread an exception would end the whole program.
  try {
    run_and_finish(state, run);
  } catch (const std::exception& e) {
    // Emitting or formatting may throw as well, and an exception leaving this noexcept function
    // would terminate the program, hence the inner try.
    try {
      // The child is killed before the job leaves the registry, and both come before the event, so
      // whoever receives the error finds the job already gone.
      if (auto child = state::take_job_child(*run.job)) child->kill();
      state.jobs.remove_job(run.job_id, *run.job);
      state::emit_chat_error(state, run.job_id, run.case_id,
                             fmt::format("{}后台任务执行异常: {}", kChatAbnormalText, text::to_valid_utf8(e.what())));
    } catch (...) {
      // Nothing is left to tell it to.
    }
  } catch (...) {
    // Such an exception carries no text to report; the child and the registration are cleaned up
    // in the same order as above.
    try {
      if (auto child = state::take_job_child(*run.job)) child->kill();
      state.jobs.remove_job(run.job_id, *run.job);
    } catch (...) {
    }
  }
}

Result<std::string> start_chat_job(const std::shared_ptr<state::AppState>& state_ptr, ChatRun run,
                                   const sidecar::ThreadStarter& start_thread) {
  state::AppState& st = *state_ptr;
  run.job_id = new_chat_job_id();
  // Registered before the thread starts, so the runner finds its job in place however soon it
  // finishes, and the returned id can be cancelled at once.
  run.job = state::register_job(st, run.job_id);
  // The id and the handle are copied because `run` is moved into the thread's closure below, yet
  // both are needed afterwards for the failure path and the return value.
  const std::string id = run.job_id;
  const std::shared_ptr<state::JobHandle> handle = run.job;
  // The closure holds its own `state_ptr`, which keeps the application state alive for as long as
  // the detached thread runs. It is `mutable` so that `run` can be moved on rather than copied.
  auto started = start_thread([state_ptr, run = std::move(run)]() mutable { run_chat_side_process(*state_ptr, std::move(run)); });
  if (!started) {
    // Nothing would ever end this job: a cancel must not find it.
    st.jobs.remove_job(id, *handle);
    return failf("后台任务执行异常: {}", started.error().text);
  }
  return id;
}

}  // namespace km::lib
