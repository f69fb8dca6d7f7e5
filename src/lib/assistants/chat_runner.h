// The chat runner: one chat turn as a side process. It starts the chat agent
// (`<python> -m core.chat_agent --config-stdin` in the vault), writes the
// configuration document to its input, turns every JSON line it prints into
// one "chat-event", and ends the job: out of the registry first, then the
// closing event (nothing after the agent's own "done"/"error", "cancelled"
// after a cancel, else the early-end error).
//
//   auto id = lib::start_chat_job(state_ptr, std::move(run));  // "chat_…"
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sidecar/import/detached_thread.h"
#include "platform/process.h"
#include "state/job_events.h"
#include "state/job_registry.h"
#include "util/error.h"
#include "util/json.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// What the runner owns. `job_id` and `job` are set by start_chat_job.
struct ChatRun {
  std::string job_id;
  std::string case_id;
  std::filesystem::path python_path;
  std::filesystem::path vault_root;
  std::string config_document;
  std::shared_ptr<state::JobHandle> job;
};

// Texts the user meets when a run ends without the agent's own word.
inline constexpr const char* kChatStartFailedText = "无法启动对话引擎边车: ";
inline constexpr const char* kChatAbnormalText = "对话边车异常: ";
inline constexpr const char* kChatEarlyExitText = "对话边车提前退出，未返回完整结果";
inline constexpr const char* kChatCancelledText = "已停止生成";

// The agent's command line (interpreter, module, cwd, UTF-8 environment).
platform::Command chat_agent_command(const std::filesystem::path& python_path, const std::filesystem::path& vault_root);

// Returns a new chat job id: "chat_" and ten lower-case hexadecimal digits.
std::string new_chat_job_id();

// Registers the run under a new id and starts the runner on a thread of its
// own; returns the id at once. A thread that cannot be started unregisters
// the job and fails with "后台任务执行异常: {e}".
[[nodiscard]] Result<std::string> start_chat_job(const std::shared_ptr<state::AppState>& state, ChatRun run,
                                                 const sidecar::ThreadStarter& start_thread = sidecar::start_detached_thread);

// The runner's body. Never throws: an exception of its own ends the run with
// "对话边车异常: 后台任务执行异常: {e}", no child left and no job registered.
void run_chat_side_process(state::AppState& state, ChatRun run) noexcept;

// Maps one parsed agent line to its payload. `event` is the line's text, or
// "info" when it is missing or not a text; counters are non-negative
// integers only; one bad citation or trace makes that list none.
state::ChatEventPayload map_chat_line(std::string_view job_id, std::string_view case_id, const Json& line);

// The same from the raw line: none when it is blank or not JSON (skipped).
// A line that is not UTF-8 is the caller's stop, not handled here.
std::optional<state::ChatEventPayload> parse_chat_line(std::string_view job_id, std::string_view case_id,
                                                       std::string_view raw);

}  // namespace km::lib
