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
#include <string_view>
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
inline constexpr std::string_view kRunFolderInvalid = "RUN_FOLDER_INVALID";

// The run folder files the import reads; the engines write them
// (resources/runtime/engines/RUN_FOLDER.md).
inline constexpr std::string_view kBlocksFileName = "blocks.jsonl";
inline constexpr std::string_view kQaReportFileName = "qa_report.json";

// A core.cli child started with this variable set loads its subcommand, then
// waits for kCliGoLine on its standard input before it runs; input that ends
// without it ends the child with nothing done (resources/runtime/core/cli.py).
// The import starts its ingest and extract so, ahead of their turn.
inline constexpr const char* kCliHoldVar = "KM_CLI_HOLD_UNTIL_GO";
inline constexpr std::string_view kCliGoLine = "go\n";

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
  // Documents stored whose facts (timeline, parties, ledger) were not
  // extracted: caught up when the case is opened or its folder scanned.
  std::uint32_t facts_pending = 0;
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

// Returns whether `name` can be joined to a folder as exactly one component
// below it: not empty, not "." or "..", without "/", a backslash or NUL.
bool is_plain_component(std::string_view name);

// Returns `stem` when it is a plain component in valid UTF-8, else
// "evidence": the base of a run folder's name never leaves runs/<case>/.
std::string run_folder_stem(std::string stem);

// A run folder taken by one running item of this process: while the claim
// lives no other item is given the same folder. Taken and released under one
// process-wide lock; released when the claim is destroyed.
class RunFolderClaim {
 public:
  // Takes `folder`, or returns none when another item holds it.
  static std::optional<RunFolderClaim> try_take(const std::filesystem::path& folder);

  RunFolderClaim(RunFolderClaim&& other) noexcept;
  RunFolderClaim& operator=(RunFolderClaim&&) = delete;
  RunFolderClaim(const RunFolderClaim&) = delete;
  RunFolderClaim& operator=(const RunFolderClaim&) = delete;
  ~RunFolderClaim();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RunFolderClaim(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool held_ = true;
};

// Takes the run folder for `source` in the case (`case_id` a plain
// component): runs/<case>/<stem> when no other item holds it and it holds no
// run yet (neither blocks.jsonl nor qa_report.json) or its report records
// the source's SHA-256; else runs/<case>/<stem>_<first 8 hex digits of that
// SHA-256> under the same rule; else runs/<case>/<stem>_<8 random hex
// digits>, a folder that does not exist yet. A run of other content is
// never given a folder a document was ingested from: its engine would clear
// that document's page images.
RunFolderClaim choose_run_folder(const std::filesystem::path& runs, const std::string& case_id,
                                 const std::string& file_stem, const std::filesystem::path& source);

// Writes "_xls_sheets.json" into the run folder (made with its parents) for
// a source whose extension is "xls" in any letter case: the compact array of
// the preview sheets our own workbook reader makes, which the office engine
// reads instead of parsing the legacy file itself. Returns its path, or
// nothing for another extension or any failure (the engine then reads the
// workbook itself).
std::optional<std::filesystem::path> write_xls_sheets_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& run_folder);

// Returns the engine's command line for the run folder (see the header).
platform::Command engine_command(const ImportFileInput& input, const std::filesystem::path& run_folder);

// Imports the file. Never fails of its own: every failure is an
// ImportFailed, and a cancel seen at any point while the engine ran is
// ImportCancelled.
ImportItemOutcome import_one_file(const state::AppState& state, state::JobHandle& job, const ImportFileInput& input,
                                  const state::ImportProgressContext& context);

}  // namespace km::sidecar
