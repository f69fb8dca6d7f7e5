// The command line of a `core.cli` job and the run-to-completion frame that
// reads its one JSON answer. Every job of the case-processing tool is built
// here, so the interpreter, the UTF-8 environment, the working folder and the
// order of the global options are set in one place.
//
//   auto cmd = sidecar::core_cli_command(st, "filing-scan-incremental", {"--case-id", id});
//   auto value = sidecar::run_core_cli_json(std::move(cmd), texts);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/process.h"
#include "util/error.h"
#include "util/json.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// Whether the job gets "--vault-root" after "--db" (`extract` does not).
enum class VaultRootOption { kPass, kOmit };

// Returns `<python> -m core.cli --db <db> [--vault-root <vault>] <subcommand>
// <options…>` with the working folder the vault root, PYTHONUTF8 and
// PYTHONIOENCODING set and standard input connected to nothing.
Command core_cli_command(const std::filesystem::path& python, const std::filesystem::path& db_path,
                         const std::filesystem::path& vault_root, std::string_view subcommand,
                         const std::vector<std::string>& options, VaultRootOption vault = VaultRootOption::kPass);

// The same over the state's interpreter, database path and vault root.
Command core_cli_command(const state::AppState& state, std::string_view subcommand,
                         const std::vector<std::string>& options, VaultRootOption vault = VaultRootOption::kPass);

// The three failure texts of a job, each with one "{}".
struct JobTexts {
  std::string_view start;    // the child could not be started or awaited: the system's text
  std::string_view failure;  // an exit other than 0: the trimmed standard error
  std::string_view parse;    // the output is not exactly one JSON value: the parser's text
};

// Runs the job to completion and returns the one JSON value it printed
// (white space around it allowed; invalid UTF-8 replaced first), or one of
// `texts` filled in.
[[nodiscard]] Result<Json> run_core_cli_json(Command command, const JobTexts& texts);

}  // namespace km::sidecar
