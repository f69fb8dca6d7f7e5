// The router's dispatch: exact name lookup, the synchronous frame on the
// calling thread, the asynchronous frame on the worker pool with its answer
// for work that ended abnormally, and the advanced-mode menu handler.
#include "lib/router/command_router.h"

#include <exception>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/settings_patch.h"

namespace km::lib {

namespace {

// The answer of a command whose body is not built; the front end shows it.
constexpr const char* kNotBuiltText = "功能尚未实现: {}";
// The answer of asynchronous work that ended abnormally, and the four
// commands whose views show a text of their own for it.
constexpr const char* kAbnormalEndText = "后台任务执行异常: {}";
struct AbnormalText {
  std::string_view command;
  const char* text;
};
constexpr AbnormalText kOwnAbnormalTexts[] = {
    {"read_doc_native_original", "读取原生电子原件异常: {}"},
    {"ocr_cropped_page_region", "本机框选 OCR 执行异常: {}"},
    {"check_app_update", "检查更新任务异常: {}"},
    {"translate_document_page", "翻译后台任务异常: {}"},
};

CommandAnswer pending_handler(const Call& call) { return call.not_built(); }

// Calls `done` once, keeping a throwing callback from ending the thread.
void answer(AnswerCallback& done, CommandAnswer a) {
  try {
    done(std::move(a));
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Call

Result<state::AppState*> Call::state() const {
  if (!config_.state) {
    return failf("command {} needs the application state `state`, which is not registered", command_);
  }
  return config_.state.get();
}

Result<std::shared_ptr<state::AppState>> Call::shared_state() const {
  if (auto st = state(); !st) return std::unexpected(st.error());
  return config_.state;
}

CommandAnswer Call::not_built() const { return failf(fmt::runtime(kNotBuiltText), command_); }

void Call::emit(std::string_view name, const OrderedJson& payload) const {
  try {
    if (config_.events) {
      config_.events->emit(name, payload);
    } else if (config_.state) {
      config_.state->emit(name, payload);
    }
  } catch (...) {
    // A failed delivery is dropped: the command's answer does not depend on it.
  }
}

std::string abnormal_end_text(std::string_view command, std::string_view what) {
  for (const auto& own : kOwnAbnormalTexts) {
    if (own.command == command) return fmt::format(fmt::runtime(own.text), what);
  }
  return fmt::format(fmt::runtime(kAbnormalEndText), what);
}

// ---------------------------------------------------------------------------
// Router

struct CommandRouter::Table {
  std::unordered_map<std::string_view, CommandEntry> entries;
};

CommandRouter::CommandRouter(RouterConfig config)
    : config_(std::move(config)), table_(std::make_unique<Table>()), pool_(config_.pool) {
  for (const auto& e : built_commands()) table_->entries.emplace(e.name, e);
  for (const auto& p : pending_commands()) {
    table_->entries.emplace(p.name, CommandEntry{p.name, p.kind, pending_handler});
  }
}

CommandRouter::~CommandRouter() = default;

std::optional<CommandKind> CommandRouter::kind_of(std::string_view name) const {
  auto it = table_->entries.find(name);
  if (it == table_->entries.end()) return std::nullopt;
  return it->second.kind;
}

bool CommandRouter::invoke_handler(std::string_view name, const args::Body& body, AnswerCallback& done,
                                   std::shared_ptr<AnswerStream> stream) {
  auto it = table_->entries.find(name);
  if (it == table_->entries.end()) return false;
  const CommandEntry& entry = it->second;

  if (entry.kind != CommandKind::async) {
    Call call(entry.name, body, config_);
    CommandAnswer a;
    try {
      a = entry.handler(call);
    } catch (const std::exception& e) {
      a = fail(e.what());
    } catch (...) {
      a = fail("unknown failure");
    }
    answer(done, std::move(a));
    return true;
  }

  // The task owns a copy of the body: the caller's arguments go away when
  // this returns.
  std::optional<Json> owned;
  if (body.value() != nullptr) owned = *body.value();
  auto shared_done = std::make_shared<AnswerCallback>(std::move(done));
  const bool queued = pool_.submit([this, &entry, owned = std::move(owned), shared_done, stream]() {
    Call call(entry.name, owned ? args::Body::json(*owned) : args::Body::bytes(), config_, stream.get());
    CommandAnswer a;
    try {
      a = entry.handler(call);
    } catch (const std::exception& e) {
      a = fail(abnormal_end_text(entry.name, e.what()));
    } catch (...) {
      a = fail(abnormal_end_text(entry.name, "unknown failure"));
    }
    answer(*shared_done, std::move(a));
  });
  if (!queued) answer(*shared_done, fail(abnormal_end_text(entry.name, "worker pool is shut down")));
  return true;
}

void CommandRouter::invoke(std::string_view name, const Json& args, AnswerCallback done) {
  if (!invoke_handler(name, args::Body::json(args), done)) {
    answer(done, failf("Command {} not found", name));
  }
}

void CommandRouter::invoke_streamed(std::string_view name, const Json& args, std::shared_ptr<AnswerStream> stream,
                                    AnswerCallback done) {
  if (!invoke_handler(name, args::Body::json(args), done, std::move(stream))) {
    answer(done, failf("Command {} not found", name));
  }
}

void CommandRouter::invoke_bytes(std::string_view name, AnswerCallback done) {
  if (!invoke_handler(name, args::Body::bytes(), done)) {
    answer(done, failf("Command {} not found", name));
  }
}

void CommandRouter::handle_menu_event(std::string_view item_id) {
  if (item_id != kToggleAdvancedModeMenuId || !config_.state) return;
  state::AppState& st = *config_.state;
  state::UpdateSettingsPayload patch;
  patch.advanced_mode = !state::get_settings_snapshot(st).advanced_mode;
  auto view = state::apply_settings_patch(st, patch);
  if (!view) return;
  Call call(kToggleAdvancedModeMenuId, args::Body::bytes(), config_);
  call.emit(kAdvancedModeChangedEvent, OrderedJson(view->advanced_mode));
}

}  // namespace km::lib
