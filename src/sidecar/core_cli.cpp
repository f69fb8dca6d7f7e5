// The core.cli command line and its run-to-completion frame.
#include "sidecar/core_cli.h"

#include <fmt/format.h>

#include "state/app_state.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;

Command core_cli_command(const fs::path& python, const fs::path& db_path, const fs::path& vault_root,
                         std::string_view subcommand, const std::vector<std::string>& options, VaultRootOption vault) {
  Command cmd = build_sidecar_command(python);
  cmd.args = {"-m", "core.cli", "--db", db_path.string()};
  if (vault == VaultRootOption::kPass) {
    cmd.args.push_back("--vault-root");
    cmd.args.push_back(vault_root.string());
  }
  cmd.args.emplace_back(subcommand);
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  cmd.working_dir = vault_root;
  cmd.stdin_mode = Stdio::kNull;
  return cmd;
}

Command core_cli_command(const state::AppState& state, std::string_view subcommand,
                         const std::vector<std::string>& options, VaultRootOption vault) {
  return core_cli_command(state.python_path, state::get_db_path(state), state.vault_root, subcommand, options, vault);
}

Result<Json> run_core_cli_json(Command command, const JobTexts& texts) {
  auto ran = run(std::move(command));
  if (!ran) return fail(fmt::format(fmt::runtime(texts.start), ran.error().text));
  if (!ran->status.success()) {
    return fail(fmt::format(fmt::runtime(texts.failure), text::trim(text::to_valid_utf8(ran->stderr_text))));
  }
  const std::string out = text::to_valid_utf8(ran->stdout_text);
  auto value = parse_json(text::trim(out));
  if (!value) return fail(fmt::format(fmt::runtime(texts.parse), value.error().text));
  return value;
}

}  // namespace km::sidecar
