// The command table: every command name the front end sends, its kind and
// its handler, one line each and alphabetical within each list. A command
// whose body is not built yet sits in the second list and answers
// "功能尚未实现: {name}"; when its body lands its line moves to the first.
#include "lib/router/command_router.h"

#include <array>

#include "lib/account/account_commands.h"
#include "lib/assistants/chat_commands.h"
#include "lib/assistants/mcp_commands.h"
#include "lib/cases/case_commands.h"
#include "lib/court/court_commands.h"
#include "lib/court/court_engine_commands.h"
#include "lib/court/court_record_commands.h"
#include "lib/court/live_commands.h"
#include "lib/documents/document_commands.h"
#include "lib/documents/native_original_commands.h"
#include "lib/documents/translation_commands.h"
#include "lib/import/import_commands.h"
#include "lib/jobs/case_job_commands.h"
#include "lib/jobs/deliverable_commands.h"
#include "lib/jobs/job_commands.h"
#include "lib/organize/organize_commands.h"
#include "lib/folders/folder_commands.h"
#include "lib/cases/host_folder_commands.h"
#include "lib/folders/mirror_commands.h"
#include "lib/redaction/redaction_commands.h"
#include "lib/review/review_commands.h"
#include "lib/search/search_commands.h"
#include "lib/settings/settings_commands.h"
#include "lib/telemetry/telemetry_commands.h"
#include "lib/updates/update_commands.h"

namespace km::lib {

namespace {

// Commands with their handler.
constexpr CommandEntry kBuilt[] = {
    {"apply_dossier_organization",        CommandKind::async,  commands::apply_dossier_organization},
    {"apply_semantic_organization",       CommandKind::async,  commands::apply_semantic_organization},
    {"audit_case_folder",                 CommandKind::async,  commands::audit_case_folder},
    {"auth_logout",                       CommandKind::router, commands::auth_logout},
    {"auth_send_otp",                     CommandKind::async,  commands::auth_send_otp},
    {"auth_set_api_base_url",             CommandKind::sync,   commands::auth_set_api_base_url},
    {"auth_sync_account",                 CommandKind::async,  commands::auth_sync_account},
    {"auth_verify_otp",                   CommandKind::async,  commands::auth_verify_otp},
    {"cancel_analysis",                   CommandKind::sync,   commands::cancel_analysis},
    {"cancel_chat",                       CommandKind::sync,   commands::cancel_chat},
    {"cancel_court_models_download",      CommandKind::sync,   commands::cancel_court_models_download},
    {"cancel_import_job",                 CommandKind::sync,   commands::cancel_import_job},
    {"check_app_update",                  CommandKind::async,  commands::check_app_update},
    {"correct_case_term",                 CommandKind::async,  commands::correct_case_term},
    {"create_case",                       CommandKind::async,  commands::create_case},
    {"create_case_group",                 CommandKind::sync,   commands::create_case_group},
    {"delete_case",                       CommandKind::sync,   commands::delete_case},
    {"delete_case_group",                 CommandKind::sync,   commands::delete_case_group},
    {"delete_court_session_transcript",   CommandKind::async,  commands::delete_court_session_transcript},
    {"delete_deliverable",                CommandKind::sync,   commands::delete_deliverable},
    {"delete_document",                   CommandKind::sync,   commands::delete_document},
    {"delete_model_profile",              CommandKind::async,  commands::delete_model_profile},
    {"delete_redaction_entry",            CommandKind::sync,   commands::delete_redaction_entry},
    {"detect_dossier_catalogs",           CommandKind::async,  commands::detect_dossier_catalogs},
    {"discover_local_models",             CommandKind::async,  commands::discover_local_models},
    {"enter_courtroom_env",               CommandKind::async,  commands::enter_courtroom_env},
    {"export_case_folders",               CommandKind::async,  commands::export_case_folders},
    {"export_case_report",                CommandKind::async,  commands::export_case_report},
    {"export_deliverable_docx",           CommandKind::async,  commands::export_deliverable_docx},
    {"export_markdown_deliverable_docx",  CommandKind::async,  commands::export_markdown_deliverable_docx},
    {"export_redacted_bundle",            CommandKind::async,  commands::export_redacted_bundle},
    {"export_redaction_map_backup",       CommandKind::async,  commands::export_redaction_map_backup},
    {"export_semantic_folders",           CommandKind::async,  commands::export_semantic_folders},
    {"finalize_incremental_sync",         CommandKind::async,  commands::finalize_incremental_sync},
    {"finalize_meeting_minutes_docx",     CommandKind::async,  commands::finalize_meeting_minutes_docx},
    {"generate_case_graph",               CommandKind::async,  commands::generate_case_graph},
    {"generate_deliverable_draft",        CommandKind::async,  commands::generate_deliverable_draft},
    {"generate_deliverable_outline",      CommandKind::async,  commands::generate_deliverable_outline},
    {"get_auth_status",                   CommandKind::sync,   commands::get_auth_status},
    {"get_case_hotwords",                 CommandKind::async,  commands::get_case_hotwords},
    {"get_case_mirror_status",            CommandKind::async,  commands::get_case_mirror_status},
    {"get_case_overview",                 CommandKind::async,  commands::get_case_overview},
    {"get_case_profile",                  CommandKind::async,  commands::get_case_profile},
    {"get_case_timeline",                 CommandKind::sync,   commands::get_case_timeline},
    {"get_court_live_session_status",     CommandKind::sync,   commands::get_court_live_session_status},
    {"get_court_models_status",           CommandKind::async,  commands::get_court_models_status},
    {"get_courtroom_env_status",          CommandKind::sync,   commands::get_courtroom_env_status},
    {"get_document_page",                 CommandKind::async,  commands::get_document_page},
    {"get_embedding_status",              CommandKind::sync,   commands::get_embedding_status},
    {"get_mcp_client_configs",            CommandKind::sync,   commands::get_mcp_client_configs},
    {"get_mcp_http_status",               CommandKind::sync,   commands::get_mcp_http_status},
    {"get_page_translations",             CommandKind::sync,   commands::get_page_translations},
    {"get_saved_semantic_plan",           CommandKind::async,  commands::get_saved_semantic_plan},
    {"get_settings",                      CommandKind::router, commands::get_settings},
    {"ignore_case_files",                 CommandKind::sync,   commands::ignore_case_files},
    {"install_all_detected_mcp_configs",  CommandKind::router, commands::install_all_detected_mcp_configs},
    {"install_mcp_config",                CommandKind::async,  commands::install_mcp_config},
    {"leave_courtroom_env",               CommandKind::async,  commands::leave_courtroom_env},
    {"lint_deliverable",                  CommandKind::async,  commands::lint_deliverable},
    {"list_anomalies",                    CommandKind::sync,   commands::list_anomalies},
    {"list_case_groups",                  CommandKind::sync,   commands::list_case_groups},
    {"list_case_ignored_files",           CommandKind::sync,   commands::list_case_ignored_files},
    {"list_cases",                        CommandKind::async,  commands::list_cases},
    {"list_court_input_devices",          CommandKind::async,  commands::list_court_input_devices},
    {"list_deliverables",                 CommandKind::sync,   commands::list_deliverables},
    {"list_documents",                    CommandKind::sync,   commands::list_documents},
    {"list_host_folder",                  CommandKind::async,  commands::list_host_folder},
    {"make_host_folder",                  CommandKind::sync,   commands::make_host_folder},
    {"list_pending_verifications",        CommandKind::sync,   commands::list_pending_verifications},
    {"list_redaction_entries",            CommandKind::sync,   commands::list_redaction_entries},
    {"ocr_cropped_page_region",           CommandKind::async,  commands::ocr_cropped_page_region},
    {"open_doc_in_system_app",            CommandKind::sync,   commands::open_doc_in_system_app},
    {"preview_court_archive_target",      CommandKind::async,  commands::preview_court_archive_target},
    {"probe_court_local_engine",          CommandKind::async,  commands::probe_court_local_engine},
    {"propose_case_filing",               CommandKind::async,  commands::propose_case_filing},
    {"propose_dossier_organization",      CommandKind::async,  commands::propose_dossier_organization},
    {"propose_semantic_organization",     CommandKind::async,  commands::propose_semantic_organization},
    {"read_doc_native_original",          CommandKind::async,  commands::read_doc_native_original},
    {"read_page_image_data_url",          CommandKind::async,  commands::read_page_image_data_url},
    {"reassign_court_utterance_speaker",  CommandKind::sync,   commands::reassign_court_utterance_speaker},
    {"rebuild_case_embeddings",           CommandKind::async,  commands::rebuild_case_embeddings},
    {"release_case_offline_mirror",       CommandKind::async,  commands::release_case_offline_mirror},
    {"relocate_case_source_dir",          CommandKind::async,  commands::relocate_case_source_dir},
    {"remove_court_local_models",         CommandKind::async,  commands::remove_court_local_models},
    {"rename_case_group",                 CommandKind::sync,   commands::rename_case_group},
    {"report_client_log",                 CommandKind::sync,   commands::report_client_log},
    {"resolve_source_file_path",          CommandKind::sync,   commands::resolve_source_file_path},
    {"restore_redacted_file",             CommandKind::async,  commands::restore_redacted_file},
    {"restore_redacted_text",             CommandKind::async,  commands::restore_redacted_text},
    {"reveal_in_finder",                  CommandKind::sync,   commands::reveal_in_finder},
    {"revise_deliverable_draft",          CommandKind::async,  commands::revise_deliverable_draft},
    {"rotate_mcp_http_token",             CommandKind::sync,   commands::rotate_mcp_http_token},
    {"save_court_session_transcript",     CommandKind::async,  commands::save_court_session_transcript},
    {"save_deliverable",                  CommandKind::sync,   commands::save_deliverable},
    {"scan_case_redaction",               CommandKind::async,  commands::scan_case_redaction},
    {"scan_import_paths",                 CommandKind::async,  commands::scan_import_paths},
    {"scan_incremental_case_folder",      CommandKind::async,  commands::scan_incremental_case_folder},
    {"search_evidence",                   CommandKind::async,  commands::search_evidence},
    {"select_model_profile",              CommandKind::async,  commands::select_model_profile},
    {"set_case_filing_dir",               CommandKind::sync,   commands::set_case_filing_dir},
    {"set_case_group",                    CommandKind::router, commands::set_case_group},
    {"set_case_source_dir",               CommandKind::router, commands::set_case_source_dir},
    {"set_court_live_speaker_role",       CommandKind::sync,   commands::set_court_live_speaker_role},
    {"set_court_mic_paused",              CommandKind::sync,   commands::set_court_mic_paused},
    {"set_courtroom_speaker_muted",       CommandKind::async,  commands::set_courtroom_speaker_muted},
    {"set_document_entity_scope",         CommandKind::async,  commands::set_document_entity_scope},
    {"stage_dropped_files_to_case",       CommandKind::async,  commands::stage_dropped_files_to_case},
    {"start_app_update",                  CommandKind::sync,   commands::start_app_update},
    {"start_batch_import",                CommandKind::async,  commands::start_batch_import},
    {"start_case_analysis",               CommandKind::sync,   commands::start_case_analysis},
    {"start_case_chat",                   CommandKind::sync,   commands::start_case_chat},
    {"start_court_live_session",          CommandKind::async,  commands::start_court_live_session},
    {"start_court_models_download",       CommandKind::async,  commands::start_court_models_download},
    {"start_import_pdf",                  CommandKind::async,  commands::start_import_pdf},
    {"start_mcp_http_server",             CommandKind::sync,   commands::start_mcp_http_server},
    {"stop_court_live_session",           CommandKind::async,  commands::stop_court_live_session},
    {"stop_mcp_http_server",              CommandKind::sync,   commands::stop_mcp_http_server},
    {"sync_case_offline_mirror",          CommandKind::async,  commands::sync_case_offline_mirror},
    {"sync_mirror_back_to_source",        CommandKind::async,  commands::sync_mirror_back_to_source},
    {"test_mcp_server",                   CommandKind::async,  commands::test_mcp_server},
    {"test_model_profile",                CommandKind::async,  commands::test_model_profile},
    {"toggle_all_redaction_entries",      CommandKind::sync,   commands::toggle_all_redaction_entries},
    {"toggle_case_mcp",                   CommandKind::sync,   commands::toggle_case_mcp},
    {"toggle_case_mcp_redact",            CommandKind::sync,   commands::toggle_case_mcp_redact},
    {"toggle_person_client",              CommandKind::sync,   commands::toggle_person_client},
    {"toggle_redaction_entry",            CommandKind::sync,   commands::toggle_redaction_entry},
    {"translate_document_page",           CommandKind::async,  commands::translate_document_page},
    {"unignore_case_file",                CommandKind::sync,   commands::unignore_case_file},
    {"uninstall_mcp_config",              CommandKind::sync,   commands::uninstall_mcp_config},
    {"unlock_person_role",                CommandKind::sync,   commands::unlock_person_role},
    {"update_anomaly",                    CommandKind::sync,   commands::update_anomaly},
    {"update_case",                       CommandKind::async,  commands::update_case},
    {"update_case_custom_hotwords",       CommandKind::async,  commands::update_case_custom_hotwords},
    {"update_case_trial_stage",           CommandKind::async,  commands::update_case_trial_stage},
    {"update_document",                   CommandKind::sync,   commands::update_document},
    {"update_page_verbatim_block",        CommandKind::sync,   commands::update_page_verbatim_block},
    {"update_pending_verification",       CommandKind::sync,   commands::update_pending_verification},
    {"update_person_role",                CommandKind::sync,   commands::update_person_role},
    {"update_settings",                   CommandKind::async,  commands::update_settings},
    {"upsert_manual_person",              CommandKind::sync,   commands::upsert_manual_person},
    {"upsert_model_profile",              CommandKind::async,  commands::upsert_model_profile},
    {"upsert_redaction_entry",            CommandKind::sync,   commands::upsert_redaction_entry},
};

// Commands whose bodies come later; they answer "功能尚未实现: {name}".
// Every command is built now; the list stays for the next one.
constexpr std::array<PendingCommand, 0> kPending{};

}  // namespace

// The span views kBuilt in place, so nothing is copied or allocated. The table is constexpr and
// has static storage, so it is filled before any code runs and the view stays valid for the whole
// program, even when taken from another file's static initialiser. The length comes from the array
// type: a new row in kBuilt widens the span with no count to update. Entries come out in the order
// of the rows, each tying a name to its kind and handler; the first is
// "apply_dossier_organization" with kind async. kBuilt has internal linkage, so other files reach
// the rows through this function.
std::span<const CommandEntry> built_commands() { return kBuilt; }
// With no pending rows this is a span of size 0, so a loop over it runs zero times; callers must
// check for empty before using front() or an index. kPending is a std::array because a plain C++
// array cannot have zero elements, which also means its length is written by hand: the first
// pending row needs the 0 in its type raised to 1, since too many initialisers do not compile,
// while a length set too high would add value-initialised entries to the span. As with kBuilt, the
// view points at static constant data and never dangles.
std::span<const PendingCommand> pending_commands() { return kPending; }

}  // namespace km::lib
