// The import of one file of a batch: the engine run into a run folder, its
// event stream as "import-progress", then `core.cli ingest` into the case
// database and `core.cli extract --mode rules`. Runs on the batch worker's
// thread; every event of the item, its final one included, is sent here,
// and the worker decides the rest of the batch from the returned outcome.
//
//   auto outcome = sidecar::import_one_file(state, *job, input, context);
//   if (auto* failed = std::get_if<sidecar::ImportFailed>(&outcome)) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "state/job_events.h"
#include "state/job_registry.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// Error categories of a failed item; the front end and the worker's pause
// and alert rules match these texts.
inline constexpr std::string_view kQuotaExhausted = "QUOTA_EXHAUSTED";
inline constexpr std::string_view kNetworkError = "NETWORK_ERROR";
inline constexpr std::string_view kAuthOrModelError = "AUTH_OR_MODEL_ERROR";
inline constexpr std::string_view kSpawnError = "SPAWN_ERROR";
inline constexpr std::string_view kWaitError = "WAIT_ERROR";
inline constexpr std::string_view kIngestSpawnError = "INGEST_SPAWN_ERROR";
inline constexpr std::string_view kIngestFailed = "INGEST_FAILED";

// The run folder files the import reads; the engines write them
// (resources/runtime/engines/RUN_FOLDER.md).
inline constexpr std::string_view kBlocksFileName = "blocks.jsonl";
inline constexpr std::string_view kQaReportFileName = "qa_report.json";

// What the import of one file needs; all copies taken at the batch start.
struct ImportFileInput {
  std::filesystem::path python_path;
  std::filesystem::path engine_script;
  std::filesystem::path vault_root;  // working folder of every child
  std::filesystem::path db_path;     // its folder holds the run folders
  std::string case_id;
  std::filesystem::path source_path;  // absolute: the children run in the vault
  std::string file_name;              // shown in messages
  std::string file_stem;              // base of the run folder's name
  std::optional<std::string> pages;
  bool replace = true;
  bool resume = true;
  std::optional<std::string> submitting_party;
  std::optional<std::string> party_reason;
  std::optional<std::string> material_role;
  std::optional<std::string> pinned_folder_key;
  std::string config_json;  // the batch's engine run configuration
};

struct ImportImported {
  std::uint32_t pages = 1;  // the last page total reported, else 1
  std::uint64_t total_tokens = 0;
  std::uint32_t moderation_ocr_pages = 0;
};

struct ImportFailed {
  std::string error_category;
  std::string message;
  std::optional<std::string> detail;  // the advice when the batch pauses or alerts
};

struct ImportCancelled {};

using ImportItemOutcome = std::variant<ImportImported, ImportFailed, ImportCancelled>;

// Returns the folder that holds a database's run folders: "runs" beside the
// database file, or in the vault when the path has no folder of its own.
std::filesystem::path runs_root(const std::filesystem::path& db_path, const std::filesystem::path& vault_root);

// Returns the run folder for `source` in the case: runs/<case>/<stem> when it
// holds no blocks.jsonl yet, or when its report says it was made from the
// same file; else runs/<case>/<stem>_<first 8 hex digits of the source's
// SHA-256> (random digits when the source cannot be read).
std::filesystem::path choose_run_folder(const std::filesystem::path& runs, const std::string& case_id,
                                        const std::string& file_stem, const std::filesystem::path& source);

// Returns the engine's command line for the run folder (see the header).
platform::Command engine_command(const ImportFileInput& input, const std::filesystem::path& run_folder);

// Imports the file. Never fails of its own: every failure is an
// ImportFailed, and a cancel seen at any point while the engine ran is
// ImportCancelled.
ImportItemOutcome import_one_file(const state::AppState& state, state::JobHandle& job, const ImportFileInput& input,
                                  const state::ImportProgressContext& context);

}  // namespace km::sidecar
