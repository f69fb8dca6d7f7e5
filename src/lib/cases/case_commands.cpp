// Bodies of the case commands. Every body runs in the frame (the state, then
// the arguments in the table's order) and adds no text of its own: what the
// store, the initialisation or the argument reader says is the answer.
#include "lib/cases/case_commands.h"

#include <filesystem>
#include <vector>

#include "lib/cases/case_hotwords.h"
#include "lib/cases/case_ports.h"
#include "lib/court/court_ports.h"
#include "db/cases/case_dirs.h"
#include "db/cases/case_groups.h"
#include "db/cases/cases.h"
#include "db/cases/folder_rules.h"
#include "db/core/connection.h"
#include "db/core/records_bodies.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"
#include "util/text.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;

// Starts from an explicit array, so an empty list is answered as [] and not as null. Order and
// repeats are kept as given.
OrderedJson names_json(const std::vector<std::string>& names) {
  OrderedJson a = OrderedJson::array();
  for (const auto& n : names) a.push_back(n);
  return a;
}

// The form for store calls that can fail: the error text passes through untouched, and only a good
// result is turned into an array.
CommandAnswer names_answer(const Result<std::vector<std::string>>& names) {
  if (!names) return std::unexpected(names.error());
  return names_json(*names);
}

// Tells a real value from an absent one or one of spaces only; the null test comes first, so an
// empty optional is never dereferenced. "  " counts as not given, " a " as given.
bool given_and_not_blank(const OptText& v) { return v && !text::trim(*v).empty(); }

// Refuses a project folder that may not be a case folder (a relative or
// broken path, a forbidden folder) before anything is written, so a refused
// create leaves no case behind. None when the folder may be used.
std::optional<CommandAnswer> refuse_project_folder(const Call& call, const state::AppState& st,
                                                   const OptText& source_dir) {
  // An absent or blank folder asks for no binding, so there is nothing to refuse and the command
  // goes on.
  if (!given_and_not_blank(source_dir)) return std::nullopt;
  // The check sees the text without its outer spaces, and judges it by the same rules that the
  // later binding step receives.
  auto checked = db::check_project_folder(text::trim_copy(*source_dir), st.vault_root, case_folder_rules(call));
  // Two layers: the outer optional says whether the folder was refused, and the CommandAnswer
  // inside then holds the error. A caller can therefore return `*refused` as its whole answer.
  if (!checked) return CommandAnswer(std::unexpected(checked.error()));
  return std::nullopt;
}

}  // namespace

// The folder rules: the router's when it was given some (tests), else the
// built-in ones.
const CaseFolderRules& case_folder_rules(const Call& call) {
  // Built once, on the first call, and kept for the life of the program, so the reference returned
  // below stays valid. Initialisation of a function-local static is thread-safe, which matters
  // because commands also run on the worker pool.
  static const CaseFolderRules kBuiltIn = [] {
    CaseFolderRules r;
    r.is_forbidden = db::is_forbidden_project_folder;
    return r;
  }();
  const auto& given = call.neighbours().case_folders;
  // Rules without an is_forbidden function count as not given, so a half-filled set falls back to
  // the built-in one instead of leaving folders unjudged. The result refers either to the router's
  // own rules or to the static, so a caller must not keep it longer than the router's neighbours
  // live.
  return given && given->is_forbidden ? *given : kBuiltIn;
}

// ---------------------------------------------------------------------------
// Deleting a case, groups, folders, MCP switches.

CommandAnswer delete_case(const Call& call) {
  // Success carries no data: the answer is null, or the store's error.
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) {
    return null_answer(db::delete_case(state::get_db_path(st), case_id));
  });
}

CommandAnswer list_case_groups(const Call& call) {
  return with_state(call, kNoArgs, [](state::AppState& st) -> CommandAnswer {
    const auto db_path = state::get_db_path(st);
    // The database is initialised before it is opened, and a failure there is the answer; the
    // store is not asked.
    if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) return std::unexpected(r.error());
    auto conn = db::open_db(db_path);
    if (!conn) return std::unexpected(conn.error());
    // This store call works on an open connection and hands back a plain list, so names_json is
    // used directly. The group commands below get a Result and go through names_answer.
    return names_json(db::list_case_groups(*conn));
  });
}

CommandAnswer create_case_group(const Call& call) {
  return with_state(call, Args<std::string>{"name"}, [](state::AppState& st, const std::string& name) -> CommandAnswer {
    const auto db_path = state::get_db_path(st);
    if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) return std::unexpected(r.error());
    // The answer is the list of names that the store returns, not just the new name, so the client
    // need not ask for the list again.
    return names_answer(db::create_case_group(db_path, name));
  });
}

CommandAnswer rename_case_group(const Call& call) {
  // Both arguments are strings and are matched by position, so swapping the two names or the two
  // parameters would still compile and rename the wrong way round.
  return with_state(call, Args<std::string, std::string>{"oldName", "newName"},
                    [](state::AppState& st, const std::string& old_name, const std::string& new_name) {
                      return names_answer(db::rename_case_group(state::get_db_path(st), old_name, new_name));
                    });
}

CommandAnswer delete_case_group(const Call& call) {
  return with_state(call, Args<std::string>{"name"}, [](state::AppState& st, const std::string& name) {
    return names_answer(db::delete_case_group(state::get_db_path(st), name));
  });
}

// Answered by the router itself (kind router).
CommandAnswer set_case_group(const Call& call) {
  // `groupName` is optional: a missing one reaches the store as an empty optional, and a blank one
  // as it was typed. The store decides what each means.
  return with_state(call, Args<std::string, OptText>{"caseId", "groupName"},
                    [](state::AppState& st, const std::string& case_id, const OptText& group_name) {
                      return record_answer(db::set_case_group(state::get_db_path(st), case_id, group_name));
                    });
}

// Answered by the router itself (kind router).
CommandAnswer set_case_source_dir(const Call& call) {
  // The body captures `call` by reference because it needs the folder rules. That holds only while
  // the body runs before this function returns, as it does here, where with_state returns the
  // body's answer.
  return with_state(call, Args<std::string, OptText>{"caseId", "sourceDir"},
                    [&](state::AppState& st, const std::string& case_id, const OptText& source_dir) {
                      // No separate refuse_project_folder step as in create_case: this is the only
                      // store call of the command, so a refusal has no earlier write of its own to
                      // leave behind.
                      return record_answer(db::apply_case_source_dir(state::get_db_path(st), st.vault_root, case_id,
                                                                     source_dir, case_folder_rules(call)));
                    });
}

CommandAnswer set_case_filing_dir(const Call& call) {
  return with_state(call, Args<std::string, OptText>{"caseId", "filingDir"},
                    [](state::AppState& st, const std::string& case_id, const OptText& filing_dir) {
                      return record_answer(db::store_case_filing_dir(state::get_db_path(st), case_id, filing_dir));
                    });
}

CommandAnswer toggle_case_mcp(const Call& call) {
  return with_state(call, Args<std::string, bool>{"caseId", "enabled"},
                    [](state::AppState& st, const std::string& case_id, bool enabled) {
                      // The store's result here is a plain value and not a case record, hence
                      // value_answer where the neighbouring commands use record_answer.
                      return value_answer(db::set_case_mcp_enabled(state::get_db_path(st), case_id, enabled));
                    });
}

CommandAnswer toggle_case_mcp_redact(const Call& call) {
  return with_state(call, Args<std::string, bool>{"caseId", "enabled"},
                    [](state::AppState& st, const std::string& case_id, bool enabled) -> CommandAnswer {
                      const auto db_path = state::get_db_path(st);
                      // Initialisation comes before the switch is stored, so its error is answered
                      // and set_case_mcp_redact is not called.
                      if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) {
                        return std::unexpected(r.error());
                      }
                      return value_answer(db::set_case_mcp_redact(db_path, case_id, enabled));
                    });
}

// ---------------------------------------------------------------------------
// Listing, creating and editing cases (worker pool).

CommandAnswer list_cases(const Call& call) {
  return with_state(call, kNoArgs, [](state::AppState& st) -> CommandAnswer {
    const auto db_path = state::get_db_path(st);
    // Initialising first means a listing can be the first command to touch the database.
    if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) return std::unexpected(r.error());
    return list_answer(db::list_cases(db_path));
  });
}

CommandAnswer create_case(const Call& call) {
  // Types, names and lambda parameters are matched by position only. Eight of the eleven arguments
  // are optional texts and seven of them stand side by side, so a swapped pair compiles and stores
  // values under the wrong field. Change the three lists together.
  return with_state(
      call,
      Args<std::string, OptText, std::string, OptText, OptText, OptText, OptText, OptText, OptText, OptText, OptText>{
          "name", "caseNumber", "securityLevel", "practiceArea", "clientSide", "filingProfile", "sourceDir",
          "groupName", "trialStage", "trialStageSource", "clientPartyRole"},
      [&](state::AppState& s, const auto& name, const auto& case_number, const auto& security_level,
          const auto& practice_area, const auto& client_side, const auto& filing_profile, const auto& source_dir,
          const auto& group_name, const auto& trial_stage, const auto& trial_stage_source,
          const auto& client_party_role) -> CommandAnswer {
        const auto db_path = state::get_db_path(s);
        if (auto r = db::ensure_db_initialized(db_path, s.vault_root); !r) return std::unexpected(r.error());
        // Must stay ahead of db::create_case. With a forbidden `sourceDir` the command ends here
        // and no case row exists; checked later, the refusal would come after the case had been
        // created.
        if (auto refused = refuse_project_folder(call, s, source_dir)) return *refused;

        // `source_dir` and `group_name` are not part of this record; the two steps after it set
        // them, because they need the id that this call produces.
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
        // `current` holds the newest summary. Each later step replaces it, so the answer reflects
        // the last step that ran.
        Result<db::CaseSummary> current = std::move(*created);
        // Later steps stand on their own: a failure here leaves the case created.
        if (given_and_not_blank(group_name)) {
          // The id is the one the store just gave the new case. If this step fails, the folder
          // step is skipped and its error is the answer, although the case exists.
          current = db::set_case_group(db_path, current->id, group_name);
          if (!current) return std::unexpected(current.error());
        }
        if (given_and_not_blank(source_dir)) {
          // No early return is needed on failure: this is the last step, and record_answer below
          // turns either outcome into the answer. For example, with a blank group and a usable
          // folder, the group step is skipped and the summary answered is the one from here.
          current = db::apply_case_source_dir(db_path, s.vault_root, current->id, source_dir, case_folder_rules(call));
        }
        return record_answer(current);
      });
}

CommandAnswer update_case(const Call& call) {
  // The same positional matching as in create_case, with `caseId` put first; it and `name` are
  // both plain strings, so their order matters too.
  return with_state(
      call,
      Args<std::string, std::string, OptText, std::string, OptText, OptText, OptText, OptText, OptText, OptText,
           OptText, OptText>{"caseId", "name", "caseNumber", "securityLevel", "practiceArea", "clientSide",
                             "filingProfile", "sourceDir", "groupName", "trialStage", "trialStageSource",
                             "clientPartyRole"},
      [&](state::AppState& s, const auto& case_id, const auto& name, const auto& case_number,
          const auto& security_level, const auto& practice_area, const auto& client_side, const auto& filing_profile,
          const auto& source_dir, const auto& group_name, const auto& trial_stage, const auto& trial_stage_source,
          const auto& client_party_role) -> CommandAnswer {
        const auto db_path = state::get_db_path(s);
        // Checked before the update, so a refused folder leaves the case's other fields as they
        // were.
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
        // Tests only for presence, unlike create_case: an absent group leaves the grouping alone,
        // while a blank one is passed on to the store. An edit can thus send "" where a create
        // would skip it.
        if (group_name) {
          current = db::set_case_group(db_path, case_id, group_name);
          if (!current) return std::unexpected(current.error());
        }
        // Again presence alone decides. A blank folder passes the check above as nothing to refuse
        // and still reaches the store here; an absent one skips the binding. By now the fields and
        // the group are already written, so a failure here does not undo them.
        if (source_dir) {
          current = db::apply_case_source_dir(db_path, s.vault_root, case_id, source_dir, case_folder_rules(call));
        }
        return record_answer(current);
      });
}

CommandAnswer update_case_trial_stage(const Call& call) {
  // `clientSide` comes last here, whereas create_case and update_case read it before
  // `filingProfile`; the lambda's parameters follow this order.
  return with_state(
      call,
      Args<std::string, OptText, OptText, OptText, OptText>{"caseId", "trialStage", "trialStageSource",
                                                            "clientPartyRole", "clientSide"},
      [](state::AppState& st, const auto& case_id, const auto& trial_stage, const auto& trial_stage_source,
         const auto& client_party_role, const auto& client_side) -> CommandAnswer {
        const auto db_path = state::get_db_path(st);
        if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) return std::unexpected(r.error());
        // Hands over just the four trial fields, so the name, number and security level need not
        // be sent along with a change of stage.
        return record_answer(db::update_case_trial_stage(db_path, case_id,
                                                         {.trial_stage = trial_stage,
                                                          .trial_stage_source = trial_stage_source,
                                                          .client_party_role = client_party_role,
                                                          .client_side = client_side}));
      });
}

// ---------------------------------------------------------------------------
// Hotwords (worker pool).

CommandAnswer get_case_hotwords(const Call& call) {
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) {
    // There is no error path: extract_hotwords falls back to the stored words on failure. It
    // blocks while the script runs, up to 120,000 ms by default, which is why this command belongs
    // on the worker pool.
    return to_json(extract_hotwords(st, state::get_db_path(st), case_id));
  });
}

CommandAnswer update_case_custom_hotwords(const Call& call) {
  return with_state(
      call, Args<std::string, std::vector<std::string>>{"caseId", "customHotwords"},
      [&](state::AppState& st, const std::string& case_id, const std::vector<std::string>& words) -> CommandAnswer {
        const auto db_path = state::get_db_path(st);
        if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) return std::unexpected(r.error());
        // Saving comes before both the live update and the extraction, so a failed save reaches
        // neither a session nor the script.
        auto saved = db::save_case_custom_hotwords(db_path, case_id, words);
        if (!saved) return std::unexpected(saved.error());

        // A running session learns the new list at once; none running, or a
        // broken session lock, only means nobody is told.
        if (const auto& live = call.neighbours().live_session) {
          // The payload carries the list that the store returned, not the words as sent, so the
          // session and the database agree. It is turned into bytes before with_session, which
          // keeps the work done while holding the session short.
          OrderedJson payload = OrderedJson::object();
          payload["custom_hotwords"] = names_json(*saved);
          const std::string bytes = dump_compact(payload);
          (void)live->with_session([&](LiveSessionPort::Held& held) {
            // A frame is queued only when the session has a worker input to take it. The result is
            // dropped because the words are already saved, and a missed frame must not turn the
            // command into a failure.
            if (held.has_worker_input()) (void)held.queue_frame(LiveWorkerFrame{kFrameCustomHotwords, bytes});
          });
        }
        // Runs after the session has been let go, so a slow script does not hold it. The script is
        // pointed at the database that now contains the new words, and the answer gives all three
        // lists, not only the custom one.
        return to_json(extract_hotwords(st, db_path, case_id));
      });
}

}  // namespace km::lib::commands
