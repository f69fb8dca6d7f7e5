// Where the system's files live and how the case-processing scripts reach
// the vault: the runtime root beside the program, the per-user vault, the
// Python interpreter, the stamp-guarded copy of "core" and "engines" into the
// vault, and the tree copy it uses. Kept apart from AppState so each rule can
// be tested on a folder fixture.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/user_folder.h"
#include "util/error.h"

namespace km::state {

struct AppEnvironment;

// The schema file whose presence marks a folder holding the scripts.
inline constexpr const char* kSchemaRelPath = "core/schema.sql";
// Stamps: the installed scripts' version (in the runtime root) and the
// version last copied into the vault. Installers and older vaults use them.
inline constexpr const char* kRuntimeStampFile = "runtime_stamp.txt";
inline constexpr const char* kVaultStampFile = ".runtime_stamp";
// The folders copied from the runtime root into the vault, in copy order.
inline constexpr std::array<std::string_view, 2> kRuntimeTrees = {"core", "engines"};
// Files whose absence or changed size in the vault forces a new copy even
// when the stamps agree, in the order they are checked.
inline constexpr std::array<std::string_view, 13> kCriticalRuntimeFiles = {
    "core/schema.sql",
    "core/redaction.py",
    "core/mcp_server.py",
    "core/query.py",
    "core/semantic.py",
    "core/chat_agent.py",
    "core/case_reading.py",
    "core/court_live_worker.py",
    "core/court_phonetics.py",
    "core/legal_docx.py",
    "core/zip_extract.py",
    "engines/vlm-scan-transcription/scripts/runner.py",
    "engines/vlm-scan-transcription/scripts/local_ocr.py",
};
// The interpreter when neither the runtime nor the vault brings one. Never a
// bare "python3": the first one on PATH may not see Debian's packages.
inline constexpr const char* kSystemPython = "/usr/bin/python3";
// The default database file under the vault root.
inline constexpr const char* kDefaultDbRelPath = "out/vault/kestrelmound.db";
// Per-user vault folders under the user's data folder (XDG data home).
inline constexpr const char* kVaultFolderName = "KestrelmoundVault";
inline constexpr const char* kLegacyInstallFolderName = "Kestrelmound";
// An installer's folder holds its uninstaller: a database found beside one
// belongs to the installation, not to the user's vault.
inline constexpr const char* kInstallFolderMarker = "uninstall.exe";
// The vault of earlier releases under the home folder.
inline constexpr const char* kHomeWorkspaceRelPath = ".kestrelmound/workspace";
// The per-user folder under the home folder (the telemetry spool and the
// account files live there).
inline constexpr const char* kUserFolderName = platform::kUserFolderName;

// Where the state's files are.
struct Locations {
  std::filesystem::path vault_root;
  std::filesystem::path db_path;
  std::filesystem::path python_path;
  // The runtime root found beside the program; none in a development run.
  std::optional<std::filesystem::path> runtime_root;
  // The per-user folder: home / ".kestrelmound"; none when no home variable
  // names the home folder.
  std::optional<std::filesystem::path> user_folder;
};

// Returns the first of the program folder's parent / "Resources" or
// "resources" / "runtime", the program folder / "resources" / "runtime" and
// the program folder / "runtime" that holds core/schema.sql; none otherwise.
std::optional<std::filesystem::path> find_runtime_root(
    const std::optional<std::filesystem::path>& program_path);

// Returns the per-user vault of an installed program (does not create it).
std::filesystem::path default_user_vault(const AppEnvironment& env);

// Settles the locations. Whenever a runtime root is found (an installed
// program, or the built program beside the source's resources), whichever
// rule chose the vault, it also creates the vault root (when missing) and
// vault / "out" / "vault", each folder it makes private to the user, brings
// the vault's copy of the scripts up to date and takes the runtime's
// interpreter (failures ignored). An empty vault variable names the working
// folder as it is: nothing is created or copied there. Never fails.
Locations resolve_locations(const AppEnvironment& env);

// Makes the per-user folder when it is missing (private to the user) and
// removes the temporary files that interrupted atomic writes left in the
// vault root and the per-user folder, if older than `started`. Failures are
// ignored.
void prepare_folders(const Locations& locations, std::filesystem::file_time_type started);

// Returns whether the vault's copy of the scripts must be replaced.
bool runtime_copy_needed(const std::filesystem::path& runtime_root,
                         const std::filesystem::path& vault_root);

// Replaces the vault's "core" and "engines" with the runtime root's when the
// stamps or the critical files say so. Each tree is copied into a temporary
// folder and renamed into place, and the stamp is written last, only after
// every copy succeeded. With `python`, each copied tree is compiled to
// bytecode by that interpreter before it is renamed (hash-checked, so it
// stays valid wherever the files are copied and a changed script is
// compiled again); a compile that fails leaves the scripts as they are.
// Returns the first failure text.
[[nodiscard]] Result<void> sync_runtime(const std::filesystem::path& runtime_root,
                                        const std::filesystem::path& vault_root,
                                        const std::optional<std::filesystem::path>& python = std::nullopt);

// Copies the tree `from` into `to` (created with its parents), replacing
// files of the same name. Skips ".DS_Store", "__pycache__", symbolic links
// and anything that is neither a folder nor a regular file. Stops at the
// first failure: "创建目录失败 {}: {}", "读取目录失败 {}: {}",
// "复制文件失败 {}: {}" or the system's text for an unreadable entry.
[[nodiscard]] Result<void> copy_dir_recursive(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

}  // namespace km::state
