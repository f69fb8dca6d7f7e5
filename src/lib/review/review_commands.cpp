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

#include "db/review/anomalies.h"
#include "db/core/connection.h"
#include "db/review/deliverables.h"
#include "db/review/ignored_files.h"
#include "db/documents/pending.h"
#include "db/core/records_bodies.h"
#include "lib/router/command_answers.h"
#include "db/review/redactions.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;

Result<void> initialise(const state::AppState& st, const std::filesystem::path& db_path) {
  return db::ensure_db_initialized(db_path, st.vault_root);
}

}  // namespace

// ---------------------------------------------------------------------------
// Anomalies

CommandAnswer list_anomalies(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText, OptText, OptText>("caseId", "status", "anomalyType", "severity");
  if (!a) return std::unexpected(a.error());
  auto& [case_id, status, type, severity] = *a;
  const auto db_path = state::get_db_path(**st);
  if (auto r = initialise(**st, db_path); !r) return std::unexpected(r.error());
  db::AnomalyFilter filter{.status = std::move(status), .anomaly_type = std::move(type), .severity = std::move(severity)};
  return list_answer(db::list_anomalies(db_path, case_id, filter));
}

CommandAnswer update_anomaly(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, OptText>("id", "status", "lawyerNote");
  if (!a) return std::unexpected(a.error());
  const auto& [id, status, note] = *a;
  return record_answer(db::update_anomaly(state::get_db_path(**st), id, status, note));
}

// ---------------------------------------------------------------------------
// Pending verifications

CommandAnswer list_pending_verifications(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText, OptText, OptText>("caseId", "status", "category", "docId");
  if (!a) return std::unexpected(a.error());
  auto& [case_id, status, category, doc_id] = *a;
  auto conn = db::open_db(state::get_db_path(**st));
  if (!conn) return std::unexpected(conn.error());
  db::PendingFilter filter{.status = std::move(status), .item_category = std::move(category), .doc_id = std::move(doc_id)};
  return list_answer(db::list_pending_verifications(*conn, case_id, filter, db::kReviewListLimit));
}

CommandAnswer update_pending_verification(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, OptText>("id", "status", "lawyerNote");
  if (!a) return std::unexpected(a.error());
  const auto& [id, status, note] = *a;
  return record_answer(db::update_pending_verification(state::get_db_path(**st), id, status, note));
}

// ---------------------------------------------------------------------------
// Redaction map

CommandAnswer list_redaction_entries(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  const auto db_path = state::get_db_path(**st);
  if (auto r = initialise(**st, db_path); !r) return std::unexpected(r.error());
  return list_answer(db::list_redaction_entries(db_path, std::get<0>(*a)));
}

CommandAnswer upsert_redaction_entry(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText, std::string, std::string, std::vector<std::string>, bool>(
      "caseId", "id", "category", "originalText", "aliases", "enabled");
  if (!a) return std::unexpected(a.error());
  auto& [case_id, id, category, original, aliases, enabled] = *a;
  const auto db_path = state::get_db_path(**st);
  if (auto r = initialise(**st, db_path); !r) return std::unexpected(r.error());
  db::RedactionEntryInput entry{.id = std::move(id),
                                .category = std::move(category),
                                .original_text = std::move(original),
                                .aliases = std::move(aliases),
                                .enabled = enabled};
  return record_answer(db::upsert_redaction_entry(db_path, case_id, entry));
}

CommandAnswer toggle_redaction_entry(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, bool>("id", "enabled");
  if (!a) return std::unexpected(a.error());
  const auto& [id, enabled] = *a;
  auto stored = db::toggle_redaction_entry(state::get_db_path(**st), id, enabled);
  if (!stored) return std::unexpected(stored.error());
  return OrderedJson(*stored);
}

CommandAnswer toggle_all_redaction_entries(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, bool, OptText>("caseId", "enabled", "category");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, enabled, category] = *a;
  auto count = db::toggle_all_redaction_entries(state::get_db_path(**st), case_id, enabled, category);
  if (!count) return std::unexpected(count.error());
  return OrderedJson(*count);
}

CommandAnswer delete_redaction_entry(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("id");
  if (!a) return std::unexpected(a.error());
  return null_answer(db::delete_redaction_entry(state::get_db_path(**st), std::get<0>(*a)));
}

// ---------------------------------------------------------------------------
// Permanent ignore list

CommandAnswer list_case_ignored_files(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  const auto db_path = state::get_db_path(**st);
  if (auto r = initialise(**st, db_path); !r) return std::unexpected(r.error());
  return list_answer(db::list_case_ignored_files(db_path, std::get<0>(*a)));
}

// Hashes files of up to 64 MiB on the calling thread; it stays synchronous
// so that a list read sent after it sees its rows.
CommandAnswer ignore_case_files(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::vector<db::IgnoreFileInput>>("caseId", "items");
  if (!a) return std::unexpected(a.error());
  auto& [case_id, items] = *a;
  const auto db_path = state::get_db_path(**st);
  if (auto r = initialise(**st, db_path); !r) return std::unexpected(r.error());
  return list_answer(db::ignore_case_files(db_path, case_id, items));
}

CommandAnswer unignore_case_file(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string>("caseId", "fileHash");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, hash] = *a;
  const auto db_path = state::get_db_path(**st);
  if (auto r = initialise(**st, db_path); !r) return std::unexpected(r.error());
  return list_answer(db::unignore_case_file(db_path, case_id, hash));
}

// ---------------------------------------------------------------------------
// Deliverables

CommandAnswer list_deliverables(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  return list_answer(db::list_deliverables(state::get_db_path(**st), std::get<0>(*a)));
}

CommandAnswer save_deliverable(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<db::SaveDeliverablePayload>("payload");
  if (!a) return std::unexpected(a.error());
  return record_answer(db::save_deliverable(state::get_db_path(**st), std::get<0>(*a)));
}

CommandAnswer delete_deliverable(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("id");
  if (!a) return std::unexpected(a.error());
  return null_answer(db::delete_deliverable(state::get_db_path(**st), std::get<0>(*a)));
}

}  // namespace km::lib::commands
