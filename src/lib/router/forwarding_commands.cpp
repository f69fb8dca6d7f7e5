// Synchronous commands that only forward to another subsystem: the account,
// job cancellation, the court download cancel flag, the MCP client
// configurations and HTTP service, and two file operations. Each reads the
// state and its arguments in the frame's order and answers the neighbour's
// result or failure text unchanged.
#include "lib/router/commands.h"
#include "lib/assistants/chat_requests.h"
#include "lib/jobs/job_requests.h"
#include "lib/updates/update_requests.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

// The one job registry serves every kind of job: any of the three cancel
// commands cancels any job whose id it is given.
CommandAnswer cancel_registered_job(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("jobId");
  if (!a) return std::unexpected(a.error());
  return state::cancel_job(**st, std::get<0>(*a));
}

}  // namespace

// ---------------------------------------------------------------------------
// Account

CommandAnswer get_auth_status(const Call& call) {
  auto* account = call.neighbours().account.get();
  if (account == nullptr) return call.not_built();
  return account->status();
}

CommandAnswer auth_set_api_base_url(const Call& call) {
  auto a = call.args<std::string>("url");
  if (!a) return std::unexpected(a.error());
  auto* account = call.neighbours().account.get();
  if (account == nullptr) return call.not_built();
  return account->set_service_gateway(std::get<0>(*a));
}

// Runs on the worker pool (kind async): the sync may take as long as the
// service needs.
CommandAnswer auth_sync_account(const Call& call) {
  auto* account = call.neighbours().account.get();
  if (account == nullptr) return call.not_built();
  return account->sync_account();
}

// ---------------------------------------------------------------------------
// Files

CommandAnswer resolve_source_file_path(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("fileRelPath");
  if (!a) return std::unexpected(a.error());
  auto* files = call.neighbours().files.get();
  if (files == nullptr) return call.not_built();
  auto path = files->resolve_source_file_path((*st)->vault_root, std::get<0>(*a));
  if (!path) return std::unexpected(path.error());
  return OrderedJson(*path);
}

CommandAnswer reveal_in_finder(const Call& call) {
  auto a = call.args<std::string>("path");
  if (!a) return std::unexpected(a.error());
  auto* files = call.neighbours().files.get();
  if (files == nullptr) return call.not_built();
  if (auto r = files->reveal_in_finder(std::get<0>(*a)); !r) return std::unexpected(r.error());
  return OrderedJson(nullptr);
}

// ---------------------------------------------------------------------------
// Jobs

CommandAnswer cancel_import_job(const Call& call) { return cancel_registered_job(call); }
CommandAnswer cancel_chat(const Call& call) { return cancel_registered_job(call); }
CommandAnswer cancel_analysis(const Call& call) { return cancel_registered_job(call); }

// Only asks: the downloader reads the flag and stops; the flag is cleared by
// the next download, not here.
CommandAnswer cancel_court_models_download(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  (*st)->court_download_flags->cancel_requested.store(true);
  return OrderedJson(true);
}

// Chats and analyses answer their job id as soon as the job is registered
// and started; the work reports through its events.
CommandAnswer start_case_chat(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<StartChatRequest>("req");
  if (!a) return std::unexpected(a.error());
  auto* chat = call.neighbours().chat.get();
  if (chat == nullptr) return call.not_built();
  auto id = chat->start_case_chat(std::get<0>(*a));
  if (!id) return std::unexpected(id.error());
  return OrderedJson(*id);
}

CommandAnswer start_case_analysis(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<AnalysisRequest>("req");
  if (!a) return std::unexpected(a.error());
  auto* analysis = call.neighbours().analysis.get();
  if (analysis == nullptr) return call.not_built();
  auto id = analysis->start_case_analysis(std::get<0>(*a));
  if (!id) return std::unexpected(id.error());
  return OrderedJson(*id);
}

// ---------------------------------------------------------------------------
// Updates

// Answers once the update was started or refused; progress follows as
// "ota-progress" events.
CommandAnswer start_app_update(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<SignedReleaseManifest>("manifest");
  if (!a) return std::unexpected(a.error());
  auto* updater = call.neighbours().updater.get();
  if (updater == nullptr) return call.not_built();
  const bool cn_lock = state::get_settings_snapshot(**st).cn_compliance_lock;
  if (auto r = updater->spawn_update_task(cn_lock, std::get<0>(*a)); !r) return std::unexpected(r.error());
  return OrderedJson(nullptr);
}

// ---------------------------------------------------------------------------
// MCP

CommandAnswer get_mcp_client_configs(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto* mcp = call.neighbours().mcp.get();
  if (mcp == nullptr) return call.not_built();
  return mcp->client_configs();
}

CommandAnswer uninstall_mcp_config(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("clientId");
  if (!a) return std::unexpected(a.error());
  auto* mcp = call.neighbours().mcp.get();
  if (mcp == nullptr) return call.not_built();
  auto message = mcp->uninstall(std::get<0>(*a));
  if (!message) return std::unexpected(message.error());
  return OrderedJson(*message);
}

CommandAnswer get_mcp_http_status(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto* mcp = call.neighbours().mcp.get();
  if (mcp == nullptr) return call.not_built();
  return mcp->http_status();
}

CommandAnswer start_mcp_http_server(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::uint16_t, bool>("port", "allowLan");
  if (!a) return std::unexpected(a.error());
  auto* mcp = call.neighbours().mcp.get();
  if (mcp == nullptr) return call.not_built();
  return mcp->start_http(std::get<0>(*a), std::get<1>(*a));
}

CommandAnswer stop_mcp_http_server(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto* mcp = call.neighbours().mcp.get();
  if (mcp == nullptr) return call.not_built();
  mcp->stop_http_child();
  return mcp->http_status();
}

CommandAnswer rotate_mcp_http_token(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto* mcp = call.neighbours().mcp.get();
  if (mcp == nullptr) return call.not_built();
  return mcp->rotate_http_token();
}

}  // namespace km::lib::commands
