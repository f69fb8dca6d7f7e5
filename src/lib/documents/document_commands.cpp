// Bodies of the document, page and person commands. Every body follows the
// frame: the state, then the arguments in the table's order, then one
// operation with the database path copied from the state. Bodies add no text
// of their own; the store trims, checks and defaults.
#include "lib/documents/document_commands.h"

#include <optional>
#include <string>
#include <tuple>

#include "db/core/connection.h"
#include "db/documents/documents.h"
#include "db/documents/page_text.h"
#include "db/documents/persons.h"
#include "db/core/records_bodies.h"
#include "lib/router/command_answers.h"
#include "db/documents/translations_cache.h"
#include "lib/documents/document_ports.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;

}  // namespace

// ---------------------------------------------------------------------------
// Documents

CommandAnswer list_documents(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  return list_answer(db::list_documents(state::get_db_path(**st), std::get<0>(*a)));
}

CommandAnswer update_document(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, OptText>("docId", "docTitle", "docType");
  if (!a) return std::unexpected(a.error());
  const auto& [doc_id, title, type] = *a;
  return record_answer(db::update_document(state::get_db_path(**st), doc_id, title, type));
}

CommandAnswer delete_document(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("docId");
  if (!a) return std::unexpected(a.error());
  auto case_id = db::delete_document(state::get_db_path(**st), std::get<0>(*a));
  if (!case_id) return std::unexpected(case_id.error());
  return OrderedJson(*case_id);
}

CommandAnswer open_doc_in_system_app(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string>("caseId", "docId");
  if (!a) return std::unexpected(a.error());
  auto* opener = call.neighbours().document_opener.get();
  if (opener == nullptr) return call.not_built();
  const auto& [case_id, doc_id] = *a;
  auto path = opener->open_in_system_app(state::get_db_path(**st), (*st)->vault_root, case_id, doc_id);
  if (!path) return std::unexpected(path.error());
  return OrderedJson(*path);
}

// ---------------------------------------------------------------------------
// Pages

CommandAnswer update_page_verbatim_block(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, std::string, std::string>("caseId", "pageId", "mode", "text");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, page_id, mode, text] = *a;
  return record_answer(db::update_page_verbatim_block(state::get_db_path(**st), case_id, page_id, mode, text));
}

CommandAnswer get_page_translations(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, std::string>("caseId", "pageId", "targetLang");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, page_id, lang] = *a;
  return record_answer(db::get_page_translations(state::get_db_path(**st), case_id, page_id, lang));
}

// ---------------------------------------------------------------------------
// Search neighbours

// The only command here that may meet a database file this run has not set
// up yet (the index status is asked for as a case view opens).
CommandAnswer get_embedding_status(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  auto* search = call.neighbours().case_search.get();
  if (search == nullptr) return call.not_built();
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  return record_answer(search->compute_embedding_status(db_path, std::get<0>(*a)));
}

CommandAnswer get_case_timeline(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText, OptText>("caseId", "eventType", "personName");
  if (!a) return std::unexpected(a.error());
  auto* search = call.neighbours().case_search.get();
  if (search == nullptr) return call.not_built();
  const auto& [case_id, event_type, person] = *a;
  return list_answer(search->search_case_events(state::get_db_path(**st), case_id, event_type, person));
}

// ---------------------------------------------------------------------------
// Persons

CommandAnswer toggle_person_client(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, bool>("caseId", "personId", "isOurClient");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, person_id, flag] = *a;
  auto stored = db::set_person_is_our_client(state::get_db_path(**st), case_id, person_id, flag);
  if (!stored) return std::unexpected(stored.error());
  return OrderedJson(*stored);
}

CommandAnswer update_person_role(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string, std::string>("caseId", "personId", "personRole");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, person_id, role] = *a;
  return null_answer(db::update_person_role(state::get_db_path(**st), case_id, person_id, role));
}

CommandAnswer unlock_person_role(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string>("caseId", "personId");
  if (!a) return std::unexpected(a.error());
  const auto& [case_id, person_id] = *a;
  return null_answer(db::unlock_person_role(state::get_db_path(**st), case_id, person_id));
}

CommandAnswer upsert_manual_person(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, OptText, std::string, std::string, OptText, OptText, std::optional<bool>>(
      "caseId", "personId", "name", "personRole", "idCardOrCode", "contactInfo", "isOurClient");
  if (!a) return std::unexpected(a.error());
  auto& [case_id, person_id, name, role, id_card, contact, is_client] = *a;
  db::ManualPerson person{.person_id = std::move(person_id),
                          .name = std::move(name),
                          .person_role = std::move(role),
                          .id_card_or_code = std::move(id_card),
                          .contact_info = std::move(contact),
                          .is_our_client = is_client};
  return record_answer(db::upsert_manual_person(state::get_db_path(**st), case_id, person));
}

}  // namespace km::lib::commands
