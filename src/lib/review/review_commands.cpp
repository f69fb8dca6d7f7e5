// Bodies of the review commands. Every body follows the frame: the state,
// then the arguments in the table's order, then (for the commands that may
// meet a database file not set up yet) the initialisation, then one store
// operation. Bodies add no text of their own.
#include "lib/review/review_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/core/connection.h"
#include "db/core/records_bodies.h"
#include "db/documents/pending.h"
#include "db/review/anomalies.h"
#include "db/review/deliverables.h"
#include "db/review/ignored_files.h"
#include "db/redaction/redactions.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;

// Takes the path from the caller so that the set-up and the store call after it use the same file.
// The bodies return its error before touching the store.
Result<void> initialise(const state::AppState& st, const std::filesystem::path& db_path) {
  return db::ensure_db_initialized(db_path, st.vault_root);
}

}  // namespace

// ---------------------------------------------------------------------------
// Anomalies

CommandAnswer list_anomalies(const Call& call) {
  // Types, keys and lambda parameters pair up by position alone. The three optional texts share
  // one type, so swapping two of them still compiles but filters by the wrong column.
  return with_state(
      call, Args<std::string, OptText, OptText, OptText>{"caseId", "status", "anomalyType", "severity"},
      [](state::AppState& st, const auto& case_id, auto& status, auto& type, auto& severity) -> CommandAnswer {
        const auto db_path = state::get_db_path(st);
        // The lambda spells out its CommandAnswer return type because this line returns
        // std::unexpected while the last one returns a CommandAnswer; deduction would reject the
        // two different types.
        if (auto r = initialise(st, db_path); !r) return std::unexpected(r.error());
        // The moved parameters are plain references into the argument tuple that the frame owns
        // and doesn't read again after this call, so their texts can be taken without a copy.
        // case_id is only read and stays const.
        db::AnomalyFilter filter{
            .status = std::move(status), .anomaly_type = std::move(type), .severity = std::move(severity)};
        return list_answer(db::list_anomalies(db_path, case_id, filter));
      });
}

// Goes straight to the store with no set-up step. With a single return statement, the lambda can
// leave its return type to deduction.
CommandAnswer update_anomaly(const Call& call) {
  return with_state(call, Args<std::string, std::string, OptText>{"id", "status", "lawyerNote"},
                    [](state::AppState& st, const auto& id, const auto& status, const auto& note) {
                      return record_answer(db::update_anomaly(state::get_db_path(st), id, status, note));
                    });
}

// ---------------------------------------------------------------------------
// Pending verifications

CommandAnswer list_pending_verifications(const Call& call) {
  return with_state(
      call, Args<std::string, OptText, OptText, OptText>{"caseId", "status", "category", "docId"},
      [](state::AppState& st, const auto& case_id, auto& status, auto& category, auto& doc_id) -> CommandAnswer {
        // This list runs on a connection opened here, where the other lists hand the store a path.
        // A failed open is the answer, and `conn` must stay alive until the query below has
        // returned.
        auto conn = db::open_db(state::get_db_path(st));
        if (!conn) return std::unexpected(conn.error());
        // The page's key "category" fills the field item_category; the other two keep their names
        // apart from case style.
        db::PendingFilter filter{
            .status = std::move(status), .item_category = std::move(category), .doc_id = std::move(doc_id)};
        // The row limit is fixed here: the command reads no key for it, so a page can't ask for a
        // different one.
        return list_answer(db::list_pending_verifications(*conn, case_id, filter, db::kReviewListLimit));
      });
}

CommandAnswer update_pending_verification(const Call& call) {
  return with_state(call, Args<std::string, std::string, OptText>{"id", "status", "lawyerNote"},
                    [](state::AppState& st, const auto& id, const auto& status, const auto& note) {
                      // The note goes on as an optional, so the store can tell an empty one from
                      // an empty text.
                      return record_answer(db::update_pending_verification(state::get_db_path(st), id, status, note));
                    });
}

// ---------------------------------------------------------------------------
// Redaction map

CommandAnswer list_redaction_entries(const Call& call) {
  return with_state(call, Args<std::string>{"caseId"},
                    [](state::AppState& st, const std::string& case_id) -> CommandAnswer {
                      // Kept in a local because both the set-up and the query need it.
                      const auto db_path = state::get_db_path(st);
                      if (auto r = initialise(st, db_path); !r) return std::unexpected(r.error());
                      return list_answer(db::list_redaction_entries(db_path, case_id));
                    });
}

CommandAnswer upsert_redaction_entry(const Call& call) {
  // Six keys are matched by position with six types and six lambda parameters, so a new argument
  // has to be added at the same place in all three. Only `id` is optional by type.
  return with_state(
      call,
      Args<std::string, OptText, std::string, std::string, std::vector<std::string>, bool>{
          "caseId", "id", "category", "originalText", "aliases", "enabled"},
      [](state::AppState& st, const auto& case_id, auto& id, auto& category, auto& original, auto& aliases,
         bool enabled) -> CommandAnswer {
        // A write can be the first command to reach a case database, so the set-up runs here as it
        // does for the list.
        const auto db_path = state::get_db_path(st);
        if (auto r = initialise(st, db_path); !r) return std::unexpected(r.error());
        // Designated initialisers must follow the order in which the struct declares its fields,
        // so reordering these lines breaks the build. An empty `id` is passed on as it is; the
        // choice between adding and changing an entry is left to the store.
        db::RedactionEntryInput entry{.id = std::move(id),
                                      .category = std::move(category),
                                      .original_text = std::move(original),
                                      .aliases = std::move(aliases),
                                      .enabled = enabled};
        // `entry` now owns the moved texts; the parameters above must not be read from here on.
        return record_answer(db::upsert_redaction_entry(db_path, case_id, entry));
      });
}

CommandAnswer toggle_redaction_entry(const Call& call) {
  return with_state(call, Args<std::string, bool>{"id", "enabled"},
                    [](state::AppState& st, const std::string& id, bool enabled) {
                      // Answers the store's plain value, not the changed record, so a caller that
                      // shows the entry needs its own copy or a new list read.
                      return value_answer(db::toggle_redaction_entry(state::get_db_path(st), id, enabled));
                    });
}

CommandAnswer toggle_all_redaction_entries(const Call& call) {
  // The keys differ in order from a usual filter: the flag comes before the optional category, and
  // the store call takes them in the same order.
  return with_state(
      call, Args<std::string, bool, OptText>{"caseId", "enabled", "category"},
      [](state::AppState& st, const std::string& case_id, bool enabled, const OptText& category) {
        // An empty category is handed on unchanged, not replaced by a default here.
        return value_answer(db::toggle_all_redaction_entries(state::get_db_path(st), case_id, enabled, category));
      });
}

CommandAnswer delete_redaction_entry(const Call& call) {
  return with_state(call, Args<std::string>{"id"}, [](state::AppState& st, const std::string& id) {
    // The store result carries no value, so success becomes JSON null. The entry is addressed by
    // its id alone; no caseId is read.
    return null_answer(db::delete_redaction_entry(state::get_db_path(st), id));
  });
}

// ---------------------------------------------------------------------------
// Permanent ignore list

CommandAnswer list_case_ignored_files(const Call& call) {
  return with_state(call, Args<std::string>{"caseId"},
                    [](state::AppState& st, const std::string& case_id) -> CommandAnswer {
                      // The same path serves the set-up and the read, in that order.
                      const auto db_path = state::get_db_path(st);
                      if (auto r = initialise(st, db_path); !r) return std::unexpected(r.error());
                      return list_answer(db::list_case_ignored_files(db_path, case_id));
                    });
}

// Hashes files of up to 64 MiB on the calling thread; it stays synchronous
// so that a list read sent after it sees its rows.
CommandAnswer ignore_case_files(const Call& call) {
  // Spells out by hand the order that with_state gives the other bodies: state, arguments, set-up,
  // store. Each step returns its own error, so a missing state is answered even when the arguments
  // are bad too.
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::vector<db::IgnoreFileInput>>("caseId", "items");
  if (!a) return std::unexpected(a.error());
  // These names are references into the tuple held by `a`, so `a` must outlive their use; the
  // items aren't copied.
  auto& [case_id, items] = *a;
  // The first star opens the Result, the second follows the AppState pointer inside it.
  const auto db_path = state::get_db_path(**st);
  if (auto r = initialise(**st, db_path); !r) return std::unexpected(r.error());
  // Answers a list of records, so one call can report on several items.
  return list_answer(db::ignore_case_files(db_path, case_id, items));
}

CommandAnswer unignore_case_file(const Call& call) {
  return with_state(call, Args<std::string, std::string>{"caseId", "fileHash"},
                    [](state::AppState& st, const std::string& case_id, const std::string& hash) -> CommandAnswer {
                      const auto db_path = state::get_db_path(st);
                      if (auto r = initialise(st, db_path); !r) return std::unexpected(r.error());
                      // Unlike the delete commands, this removal answers a list instead of null,
                      // so its result goes through list_answer.
                      return list_answer(db::unignore_case_file(db_path, case_id, hash));
                    });
}

// ---------------------------------------------------------------------------
// Deliverables

CommandAnswer list_deliverables(const Call& call) {
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) {
    // No set-up comes first here, so a store error reaches the page as the answer.
    return list_answer(db::list_deliverables(state::get_db_path(st), case_id));
  });
}

CommandAnswer save_deliverable(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  // The whole request sits under one key, "payload", and is read as a record; a refusal ends the
  // command before the database path is looked up.
  auto a = call.args<db::SaveDeliverablePayload>("payload");
  if (!a) return std::unexpected(a.error());
  // args returns a tuple even for one key, hence the get<0>. The payload is passed as an lvalue
  // and `a` keeps it alive during the call.
  return record_answer(db::save_deliverable(state::get_db_path(**st), std::get<0>(*a)));
}

CommandAnswer delete_deliverable(const Call& call) {
  return with_state(call, Args<std::string>{"id"}, [](state::AppState& st, const std::string& id) {
    // Success answers null, as when a redaction entry is deleted.
    return null_answer(db::delete_deliverable(state::get_db_path(st), id));
  });
}

}  // namespace km::lib::commands
