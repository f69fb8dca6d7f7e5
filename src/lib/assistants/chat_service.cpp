// The chat start: the request's checks in the order the user meets them,
// then one registered job with its runner thread.
#include "lib/assistants/chat_service.h"

#include <algorithm>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "lib/assistants/chat_requests.h"
#include "lib/assistants/chat_runner.h"
#include "state/app_state.h"
#include "state/settings_view.h"
#include "util/json.h"
#include "util/text.h"

namespace km::lib {

namespace {

// An absent value becomes JSON null, so the key is still present in the document and the agent
// sees the same set of keys on each run.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

class StateChatService final : public ChatService {
 public:
  StateChatService(std::shared_ptr<state::AppState> state, sidecar::ThreadStarter start_thread)
      : state_(std::move(state)), start_thread_(std::move(start_thread)) {}

  // Everything that can refuse the turn happens before `start_chat_job`: messages, database, case,
  // then routing. A failure in any of these returns its text with no job registered and no thread
  // started.
  Result<std::string> start_case_chat(const StartChatRequest& req) override {
    // Before the database is read: an empty turn opens nothing.
    if (auto ok = check_chat_messages(req); !ok) return std::unexpected(ok.error());
    state::AppState& st = *state_;
    const auto db_path = state::get_db_path(st);
    if (auto init = db::ensure_db_initialized(db_path, st.vault_root); !init) return std::unexpected(init.error());
    auto cases = db::list_cases(db_path);
    if (!cases) return std::unexpected(cases.error());
    // The case row is needed for more than its existence, as its security level drives the routing
    // and goes into the document. `found` points into `*cases`, so that list must outlive its last
    // use below.
    const auto found = std::ranges::find_if(*cases, [&](const db::CaseSummary& c) { return c.id == req.case_id; });
    if (found == cases->end()) return failf("案件不存在: {}", req.case_id);
    // The level comes from the stored case, not from the request, so the front end cannot choose
    // the route by what it sends.
    auto route = state::route_compute_profile(st, found->security_level, state::kPurposeLlm);
    if (!route) return std::unexpected(route.error());

    // Held by value, so the language and the lawyer profile written below come from one and the
    // same snapshot.
    const state::AppSettings settings = state::get_settings_snapshot(st);
    ChatRun run;
    run.case_id = req.case_id;
    run.python_path = st.python_path;
    run.vault_root = st.vault_root;
    // JSON text must be UTF-8, while a file system path may hold other bytes, so the path is
    // converted before it enters the document.
    run.config_document =
        chat_config_document(req, text::to_valid_utf8(db_path.string()), found->security_level, settings, *route);
    return start_chat_job(state_, std::move(run), start_thread_);
  }

 private:
  std::shared_ptr<state::AppState> state_;
  sidecar::ThreadStarter start_thread_;
};

}  // namespace

// The result contains the route's API key in clear, so it must not be logged; `start_case_chat`
// hands it to the runner as the child's input.
std::string chat_config_document(const StartChatRequest& req, const std::string& db_path_text,
                                 const std::string& security_level, const state::AppSettings& settings,
                                 const state::ComputeRoute& route) {
  // A free Json object keeps its keys sorted by byte at every level.
  Json messages = Json::array();
  for (const ChatHistoryMessage& m : req.messages) messages.push_back(Json{{"role", m.role}, {"content", m.content}});
  // A blank language counts as missing and falls back to the settings. A non-blank one is passed
  // on untrimmed, so " en" stays " en". `thinking` differs: only an absent value becomes
  // "disabled", and an empty text is kept.
  const bool has_lang = req.ui_lang && !text::trim(*req.ui_lang).empty();
  Json doc = {
      {"case_id", req.case_id},
      {"current_doc_id", optional_json(req.current_doc_id)},
      {"current_page_no", optional_json(req.current_page_no)},
      {"db_path", db_path_text},
      {"deliverable_kind", optional_json(req.deliverable_kind)},
      {"lawyer_profile", to_free(state::serialize_lawyer_profile_view(settings.lawyer_profile))},
      {"messages", std::move(messages)},
      {"security_level", security_level},
      {"thinking", req.thinking.value_or("disabled")},
      {"ui_lang", has_lang ? *req.ui_lang : settings.ui_lang},
      {"vlm", Json{{"api_key", route.api_key}, {"base_url", route.base_url}, {"model", route.model}, {"provider", route.provider}}},
  };
  return dump_compact(doc);
}

std::shared_ptr<ChatService> make_chat_service(std::shared_ptr<state::AppState> state, sidecar::ThreadStarter start_thread) {
  // The service shares ownership of the state and passes that share on to each run it starts, so a
  // running turn does not depend on this object staying alive.
  return std::make_shared<StateChatService>(std::move(state), std::move(start_thread));
}

}  // namespace km::lib
