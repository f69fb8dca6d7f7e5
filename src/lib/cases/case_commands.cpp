// Bodies of the case commands. Every body adds no text of its own: what the
// store, the initialisation or the argument reader says is the answer.
#include "lib/cases/case_commands.h"

#include <tuple>
#include <vector>

#include "db/cases/case_dirs.h"
#include "db/cases/case_groups.h"
#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/cases/folder_rules.h"
#include "db/core/records_bodies.h"
#include "lib/cases/case_hotwords.h"
#include "lib/router/command_answers.h"
#include "lib/cases/case_ports.h"
#include "lib/updates/update_requests.h"
#include "state/app_state.h"
#include "util/text.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;

OrderedJson names_json(const std::vector<std::string>& names) {
  OrderedJson a = OrderedJson::array();
  for (const auto& n : names) a.push_back(n);
  return a;
}

CommandAnswer summary_answer(const Result<db::CaseSummary>& c) {
  if (!c) return std::unexpected(c.error());
  return db::case_summary_to_json(*c);
}

CommandAnswer names_answer(const Result<std::vector<std::string>>& names) {
  if (!names) return std::unexpected(names.error());
  return names_json(*names);
}

bool given_and_not_blank(const OptText& v) { return v && !text::trim(*v).empty(); }

// The folder rules: the router's when it was given some (tests), else the
// built-in ones.
const CaseFolderRules& folder_rules(const Call& call) {
  static const CaseFolderRules kBuiltIn = [] {
    CaseFolderRules r;
    r.is_forbidden = db::is_forbidden_project_folder;
    return r;
  }();
  const auto& given = call.neighbours().case_folders;
  return given && given->is_forbidden ? *given : kBuiltIn;
}

// Refuses a project folder that may not be a case folder (a relative or
// broken path, a forbidden folder) before anything is written, so a refused
// create leaves no case behind. None when the folder may be used.
std::optional<CommandAnswer> refuse_project_folder(const Call& call, const state::AppState& st,
                                                   const OptText& source_dir) {
  if (!given_and_not_blank(source_dir)) return std::nullopt;
  auto checked = db::check_project_folder(text::trim_copy(*source_dir), st.vault_root, folder_rules(call));
  if (!checked) return CommandAnswer(std::unexpected(checked.error()));
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Deleting a case, groups, the filing folder, MCP switches.

CommandAnswer delete_case(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  return null_answer(db::delete_case(state::get_db_path(**st), std::get<0>(*a)));
}

CommandAnswer list_case_groups(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  auto conn = db::open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  return names_json(db::list_case_groups(*conn));
}

CommandAnswer create_case_group(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("name");
  if (!a) return std::unexpected(a.error());
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  return names_answer(db::create_case_group(db_path, std::get<0>(*a)));
}

CommandAnswer rename_case_group(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string>("oldName", "newName");
  if (!a) return std::unexpected(a.error());
  return names_answer(db::rename_case_group(state::get_db_path(**st), std::get<0>(*a), std::get<1>(*a)));
}

CommandAnswer delete_case_group(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("name");
  if (!a) return std::unexpected(a.error());
  return names_answer(db::delete_case_group(state::get_db_path(**st), std::get<0>(*a)));
}

CommandAnswer set_case_group_body(const Call&, state::AppState& state, const std::string& case_id,
                                  const std::optional<std::string>& group_name) {
  return summary_answer(db::set_case_group(state::get_db_path(state), case_id, group_name));
}

CommandAnswer set_case_source_dir_body(const Call& call, state::AppState& state, const std::string& case_id,
                                       const std::optional<std::string>& source_dir) {
  return summary_answer(db::apply_case_source_dir(state::get_db_path(state), state.vault_root, case_id, source_dir,
                                                  folder_rules(call)));
}

CommandAnswer set_case_filing_dir(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText>("caseId", "filingDir");
  if (!a) return std::unexpected(a.error());
  return summary_answer(db::store_case_filing_dir(state::get_db_path(**st), std::get<0>(*a), std::get<1>(*a)));
}

CommandAnswer toggle_case_mcp(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, bool>("caseId", "enabled");
  if (!a) return std::unexpected(a.error());
  auto flag = db::set_case_mcp_enabled(state::get_db_path(**st), std::get<0>(*a), std::get<1>(*a));
  if (!flag) return std::unexpected(flag.error());
  return OrderedJson(*flag);
}

CommandAnswer toggle_case_mcp_redact(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, bool>("caseId", "enabled");
  if (!a) return std::unexpected(a.error());
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  auto flag = db::set_case_mcp_redact(db_path, std::get<0>(*a), std::get<1>(*a));
  if (!flag) return std::unexpected(flag.error());
  return OrderedJson(*flag);
}

// ---------------------------------------------------------------------------
// Listing, creating and editing cases (worker pool).

CommandAnswer list_cases(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  return db::list_body(*cases);
}

CommandAnswer create_case(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText, std::string, OptText, OptText, OptText, OptText, OptText, OptText, OptText,
                     OptText>("name", "caseNumber", "securityLevel", "practiceArea", "clientSide", "filingProfile",
                              "sourceDir", "groupName", "trialStage", "trialStageSource", "clientPartyRole");
  if (!a) return std::unexpected(a.error());
  auto& [name, case_number, security_level, practice_area, client_side, filing_profile, source_dir, group_name,
         trial_stage, trial_stage_source, client_party_role] = *a;
  state::AppState& s = **st;
  const auto db_path = state::get_db_path(s);
  if (auto r = db::ensure_db_initialized(db_path, s.vault_root); !r) return std::unexpected(r.error());
  if (auto refused = refuse_project_folder(call, s, source_dir)) return *refused;

  auto created = db::create_case(db_path, {.name = name,
                                           .case_number = case_number,
                                           .security_level = security_level,
                                           .practice_area = practice_area,
                                           .client_side = client_side,
                                           .filing_profile = filing_profile,
                                           .trial_stage = trial_stage,
                                           .trial_stage_source = trial_stage_source,
                                           .client_party_role = client_party_role});
  if (!created) return std::unexpected(created.error());
  Result<db::CaseSummary> current = std::move(*created);
  // Later steps stand on their own: a failure here leaves the case created.
  if (given_and_not_blank(group_name)) {
    current = db::set_case_group(db_path, current->id, group_name);
    if (!current) return std::unexpected(current.error());
  }
  if (given_and_not_blank(source_dir)) {
    current = db::apply_case_source_dir(db_path, s.vault_root, current->id, source_dir, folder_rules(call));
  }
  return summary_answer(current);
}

CommandAnswer update_case(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, OptText, std::string, OptText, OptText, OptText, OptText, OptText,
                     OptText, OptText, OptText>("caseId", "name", "caseNumber", "securityLevel", "practiceArea",
                                                "clientSide", "filingProfile", "sourceDir", "groupName",
                                                "trialStage", "trialStageSource", "clientPartyRole");
  if (!a) return std::unexpected(a.error());
  auto& [case_id, name, case_number, security_level, practice_area, client_side, filing_profile, source_dir,
         group_name, trial_stage, trial_stage_source, client_party_role] = *a;
  state::AppState& s = **st;
  const auto db_path = state::get_db_path(s);
  if (auto refused = refuse_project_folder(call, s, source_dir)) return *refused;

  Result<db::CaseSummary> current = db::update_case(db_path, case_id,
                                                    {.name = name,
                                                     .case_number = case_number,
                                                     .security_level = security_level,
                                                     .practice_area = practice_area,
                                                     .client_side = client_side,
                                                     .filing_profile = filing_profile,
                                                     .trial_stage = trial_stage,
                                                     .trial_stage_source = trial_stage_source,
                                                     .client_party_role = client_party_role});
  if (!current) return std::unexpected(current.error());
  if (group_name) {
    current = db::set_case_group(db_path, case_id, group_name);
    if (!current) return std::unexpected(current.error());
  }
  if (source_dir) {
    current = db::apply_case_source_dir(db_path, s.vault_root, case_id, source_dir, folder_rules(call));
  }
  return summary_answer(current);
}

CommandAnswer update_case_trial_stage(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText, OptText, OptText, OptText>("caseId", "trialStage", "trialStageSource",
                                                                     "clientPartyRole", "clientSide");
  if (!a) return std::unexpected(a.error());
  auto& [case_id, trial_stage, trial_stage_source, client_party_role, client_side] = *a;
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  return summary_answer(db::update_case_trial_stage(db_path, case_id,
                                                    {.trial_stage = trial_stage,
                                                     .trial_stage_source = trial_stage_source,
                                                     .client_party_role = client_party_role,
                                                     .client_side = client_side}));
}

// ---------------------------------------------------------------------------
// Hotwords (worker pool).

CommandAnswer get_case_hotwords(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  return to_json(extract_hotwords(**st, state::get_db_path(**st), std::get<0>(*a)));
}

CommandAnswer update_case_custom_hotwords(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::vector<std::string>>("caseId", "customHotwords");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, words] = *a;
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  auto saved = db::save_case_custom_hotwords(db_path, case_id, words);
  if (!saved) return std::unexpected(saved.error());

  // A running session learns the new list at once; none running, or a broken
  // session lock, only means nobody is told.
  if (const auto& live = call.neighbours().live_session) {
    OrderedJson payload = OrderedJson::object();
    payload["custom_hotwords"] = names_json(*saved);
    const std::string bytes = dump_compact(payload);
    (void)live->with_session([&](LiveSessionPort::Held& held) {
      if (held.has_worker_input()) (void)held.queue_frame(LiveWorkerFrame{kFrameCustomHotwords, bytes});
    });
  }
  return to_json(extract_hotwords(**st, db_path, case_id));
}

// ---------------------------------------------------------------------------
// Client log reports.

CommandAnswer report_client_log(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<FrontendLogPayload>("payload");
  if (!a) return std::unexpected(a.error());
  auto* telemetry = call.neighbours().telemetry.get();
  if (telemetry == nullptr) return call.not_built();
  FrontendLogPayload& p = std::get<0>(*a);

  const state::AppSettings settings = state::get_settings_snapshot(**st);
  std::optional<std::string> level;
  if (p.case_id && !text::trim(*p.case_id).empty()) {
    level = db::get_case_security_level(state::get_db_path(**st), *p.case_id);
  }
  Json details = p.detail_json && !p.detail_json->is_null() ? std::move(*p.detail_json) : Json::object();
  TelemetryEvent event = new_telemetry_event(std::move(p.severity), std::move(p.category), std::move(p.event_name),
                                             p.error_code.value_or(""), std::move(p.message), std::move(details));
  telemetry->record_telemetry_event(settings.telemetry_enabled, level, std::move(event));
  telemetry->spawn_telemetry_flush(settings.telemetry_enabled, settings.cn_compliance_lock);
  return OrderedJson(nullptr);
}

}  // namespace km::lib::commands
