// Bodies of the document, page, person and file commands. Every body runs in
// the frame (the state, the arguments in the table's order, the neighbour if
// any) and does one operation; bodies add no text of their own: the store
// trims, checks and defaults.
#include "lib/documents/document_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/documents/document_ports.h"
#include "db/core/connection.h"
#include "db/documents/documents.h"
#include "db/documents/overview.h"
#include "db/documents/page_text.h"
#include "db/documents/pages.h"
#include "db/documents/vault_images.h"
#include "db/documents/persons.h"
#include "db/documents/translations_cache.h"
#include "lib/router/command_answers.h"
#include "lib/documents/document_requests.h"
#include "lib/router/command_frame.h"
#include "sidecar/entity_scope.h"
#include "sidecar/import/import_file.h"
#include "sidecar/page_images.h"
#include "sidecar/party_refresh.h"
#include "sidecar/region_ocr.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

using OptText = std::optional<std::string>;

}  // namespace

// ---------------------------------------------------------------------------
// Documents

CommandAnswer list_documents(const Call& call) {
  // The names in braces pair by position with the types in Args and with the lambda's parameters
  // after the state; all three must change together. The other commands follow the same scheme.
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) {
    // Opening a case lists its documents: one whose import stopped after its
    // ingest gets its facts here, before anything shows it as imported.
    sidecar::extract_unread_documents(st, case_id);
    // Listed after the extraction, so the rows include what it has just written. The extraction's
    // outcome is not looked at, and the list is read either way.
    return list_answer(db::list_documents(state::get_db_path(st), case_id));
  });
}

CommandAnswer update_document(const Call& call) {
  // Only the type is optional. An absent docType travels on as an empty optional, which leaves its
  // meaning to the store.
  return with_state(call, Args<std::string, std::string, OptText>{"docId", "docTitle", "docType"},
                    [](state::AppState& st, const auto& doc_id, const auto& title, const auto& type) {
                      // No case id is taken, so the document is identified by docId alone.
                      return record_answer(db::update_document(state::get_db_path(st), doc_id, title, type));
                    });
}

CommandAnswer delete_document(const Call& call) {
  return with_state(call, Args<std::string>{"docId"}, [](state::AppState& st, const std::string& doc_id) {
    // As in update_document, the id alone selects the document; the answer is the value the store
    // returns.
    return value_answer(db::delete_document(state::get_db_path(st), doc_id));
  });
}

CommandAnswer open_doc_in_system_app(const Call& call) {
  // The pointer to member selects which neighbour the frame hands to the body. The body sees only
  // the DocumentOpener interface, so another implementation can be put in without touching this
  // command.
  return with_state_and_neighbour(
      call, &Neighbours::document_opener, Args<std::string, std::string>{"caseId", "docId"},
      [](state::AppState& st, DocumentOpener& opener, const std::string& case_id, const std::string& doc_id) {
        // The opener gets both the database path and the vault root because it looks the original
        // up itself. It does not wait for the started program, so an answer says nothing about
        // when the document is closed.
        return value_answer(opener.open_in_system_app(state::get_db_path(st), st.vault_root, case_id, doc_id));
      });
}

CommandAnswer get_case_overview(const Call& call) {
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) {
    // Never fails the overview: a refresh that could not run leaves the case
    // behind, and the next overview tries again.
    sidecar::refresh_case_parties(st, case_id);
    // Read after the refresh, so parties updated a moment ago are already in this answer.
    return record_answer(db::get_case_overview(state::get_db_path(st), case_id));
  });
}

CommandAnswer set_document_entity_scope(const Call& call) {
  // One status applies to the whole list of ids; setting different statuses takes separate calls.
  return with_state(call, Args<std::string, std::vector<std::string>, std::string>{"caseId", "docIds", "status"},
                    [](state::AppState& st, const auto& case_id, const auto& doc_ids, const auto& status) {
                      auto n = sidecar::set_document_entity_scope(st, case_id, doc_ids, status);
                      // Both returns name CommandAnswer because the lambda's return type is
                      // deduced: a bare std::unexpected here and a JSON object below would be two
                      // different types and not compile.
                      if (!n) return CommandAnswer(std::unexpected(n.error()));
                      // The count is wrapped in an object by hand, so changing three documents
                      // answers {"updated": 3} rather than a bare number.
                      OrderedJson out = OrderedJson::object();
                      out["updated"] = *n;
                      return CommandAnswer(std::move(out));
                    });
}

// ---------------------------------------------------------------------------
// Pages

CommandAnswer get_document_page(const Call& call) {
  // The page is addressed by its sequence number within the document, not by a page id as in the
  // commands for verbatim text and translations.
  return with_state(call, Args<std::string, std::string, std::int64_t>{"caseId", "docId", "seqPageNum"},
                    [](state::AppState& st, const auto& case_id, const auto& doc_id, std::int64_t seq_page_num) {
                      return record_answer(
                          db::get_document_page(state::get_db_path(st), case_id, doc_id, seq_page_num));
                    });
}

CommandAnswer read_page_image_data_url(const Call& call) {
  return with_state(call, Args<std::string>{"imageRelPath"}, [](state::AppState& st, const std::string& rel) {
    // Page images of this database's own run folder are shown wherever the
    // database lies; nothing else outside the vault is read. A text-layer
    // page's image not drawn yet is drawn first.
    auto url = sidecar::page_image_data_url_drawn(st, rel);
    // A failure to draw or read the image ends the command with the error of the page image
    // module, unchanged.
    if (!url) return CommandAnswer(std::unexpected(url.error()));
    // Moved, not copied: the text holds the whole image.
    return CommandAnswer(OrderedJson(std::move(*url)));
  });
}

CommandAnswer ocr_cropped_page_region(const Call& call) {
  // The whole record is decoded through its field table in document_requests.cpp, so a request
  // without rotation_deg arrives here with 0.
  return with_state(call, Args<RegionOcrRequest>{"req"}, [](state::AppState& st, const RegionOcrRequest& req) {
    // One copy of what the run reads, so a settings change meanwhile does
    // not reach it.
    const auto context = sidecar::region_ocr_context(st);
    // The fields are copied by name into the module's own input. The rectangle stays in fractions
    // of the shown page: 0.25 to 0.75 across a page 1000 pixels wide means pixels 250 to 750.
    return record_answer(sidecar::run_local_region_ocr(context, {.case_id = req.case_id,
                                                                 .page_id = req.page_id,
                                                                 .norm_rect = req.norm_rect,
                                                                 .rotation_deg = req.rotation_deg}));
  });
}

CommandAnswer update_page_verbatim_block(const Call& call) {
  // All four arguments are strings, so the compiler would not notice two of them swapped between
  // the name list, the parameters and the store call.
  return with_state(
      call, Args<std::string, std::string, std::string, std::string>{"caseId", "pageId", "mode", "text"},
      [](state::AppState& st, const auto& case_id, const auto& page_id, const auto& mode, const auto& text) {
        return record_answer(db::update_page_verbatim_block(state::get_db_path(st), case_id, page_id, mode, text));
      });
}

CommandAnswer get_page_translations(const Call& call) {
  return with_state(call, Args<std::string, std::string, std::string>{"caseId", "pageId", "targetLang"},
                    [](state::AppState& st, const auto& case_id, const auto& page_id, const auto& lang) {
                      // Only the store is asked; this body starts no translation of its own.
                      return record_answer(db::get_page_translations(state::get_db_path(st), case_id, page_id, lang));
                    });
}

// ---------------------------------------------------------------------------
// Search neighbours

// The only command here that may meet a database file this run has not set
// up yet (the index status is asked for as a case view opens).
CommandAnswer get_embedding_status(const Call& call) {
  // The lambda states its return type, which lets the bare std::unexpected and the record answer
  // below both convert to CommandAnswer.
  return with_state_and_neighbour(
      call, &Neighbours::case_search, Args<std::string>{"caseId"},
      [](state::AppState& st, CaseSearch& search, const std::string& case_id) -> CommandAnswer {
        // Taken once, so that the set-up and the status query are certain to work on the same
        // file.
        const auto db_path = state::get_db_path(st);
        // Must come before the search call, which would otherwise meet a file without its set-up.
        // A failure here ends the command and the index is not asked.
        if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) return std::unexpected(r.error());
        return record_answer(search.compute_embedding_status(db_path, case_id));
      });
}

CommandAnswer get_case_timeline(const Call& call) {
  // Both filters are optional and are passed on as received; the search decides which values mean
  // no filter.
  return with_state_and_neighbour(
      call, &Neighbours::case_search, Args<std::string, OptText, OptText>{"caseId", "eventType", "personName"},
      [](state::AppState& st, CaseSearch& search, const auto& case_id, const auto& event_type, const auto& person) {
        // Runs before the search for the same reason as in list_documents: events of a document
        // whose import stopped early can then appear in this very answer.
        sidecar::extract_unread_documents(st, case_id);
        return written_list_answer(search.search_case_events(state::get_db_path(st), case_id, event_type, person));
      });
}

// ---------------------------------------------------------------------------
// Persons

CommandAnswer toggle_person_client(const Call& call) {
  // Despite the name, nothing is flipped: the caller sends the wanted value, so repeating the same
  // call asks for the same state again.
  return with_state(call, Args<std::string, std::string, bool>{"caseId", "personId", "isOurClient"},
                    [](state::AppState& st, const auto& case_id, const auto& person_id, bool flag) {
                      return value_answer(
                          db::set_person_is_our_client(state::get_db_path(st), case_id, person_id, flag));
                    });
}

CommandAnswer update_person_role(const Call& call) {
  // Case and person are both passed, so the store can tie the person to the case. The role text is
  // not checked here.
  return with_state(call, Args<std::string, std::string, std::string>{"caseId", "personId", "personRole"},
                    [](state::AppState& st, const auto& case_id, const auto& person_id, const auto& role) {
                      return null_answer(db::update_person_role(state::get_db_path(st), case_id, person_id, role));
                    });
}

CommandAnswer unlock_person_role(const Call& call) {
  // Takes no role: the command names only the person, and giving a new role is the work of
  // update_person_role.
  return with_state(call, Args<std::string, std::string>{"caseId", "personId"},
                    [](state::AppState& st, const auto& case_id, const auto& person_id) {
                      return null_answer(db::unlock_person_role(state::get_db_path(st), case_id, person_id));
                    });
}

CommandAnswer upsert_manual_person(const Call& call) {
  return with_state(
      call,
      Args<std::string, OptText, std::string, std::string, OptText, OptText, std::optional<bool>>{
          "caseId", "personId", "name", "personRole", "idCardOrCode", "contactInfo", "isOurClient"},
      [](state::AppState& st, const auto& case_id, auto& person_id, auto& name, auto& role, auto& id_card,
         auto& contact, auto& is_client) {
        // The optional texts and names are taken by non-const reference and moved out of the
        // decoded arguments, which are empty afterwards and must not be read again below. An
        // absent personId stays absent, so this body does not choose between adding and changing a
        // person.
        db::ManualPerson person{.person_id = std::move(person_id),
                                .name = std::move(name),
                                .person_role = std::move(role),
                                .id_card_or_code = std::move(id_card),
                                .contact_info = std::move(contact),
                                .is_our_client = is_client};
        // is_our_client keeps three states up to this call: true, false and not given. Folding
        // "not given" into false would hide the difference from the store.
        return record_answer(db::upsert_manual_person(state::get_db_path(st), case_id, person));
      });
}

// ---------------------------------------------------------------------------
// Files

CommandAnswer resolve_source_file_path(const Call& call) {
  // Needs the vault root but no database: the relative path is resolved against the vault by the
  // file service, which also refuses unsuitable paths.
  return with_state_and_neighbour(call, &Neighbours::files, Args<std::string>{"fileRelPath"},
                                  [](state::AppState& st, FileService& files, const std::string& rel_path) {
                                    return value_answer(files.resolve_source_file_path(st.vault_root, rel_path));
                                  });
}

// Reads no state: the path is the caller's own.
CommandAnswer reveal_in_finder(const Call& call) {
  return with_neighbour(call, &Neighbours::files, Args<std::string>{"path"},
                        [](FileService& files, const std::string& path) {
                          // Success carries no value, since the service returns Result<void>; only
                          // a failure has a text to pass on.
                          return null_answer(files.reveal_in_finder(path));
                        });
}

}  // namespace km::lib::commands
