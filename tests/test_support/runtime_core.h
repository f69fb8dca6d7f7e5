// Our case-processing scripts in a test's vault, run by the interpreter the
// program would use: tests that drive a command end to end through a real
// `core.cli` child or a real engine copy the shipped `core` package (and the
// engine scripts) into their vault first.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "state/runtime_files.h"

namespace km::test {

// Returns the runtime's private interpreter when `make setup` made it, else
// the system's.
inline std::filesystem::path runtime_python() {
  const auto venv = std::filesystem::path(KM_SOURCE_ROOT) / "resources" / "runtime" / ".venv" / "bin" / "python";
  return std::filesystem::exists(venv) ? venv : std::filesystem::path("/usr/bin/python3");
}

// Copies one shipped runtime folder (`core`, `engines`) into `vault`/`name`,
// leaving out caches and hidden files.
inline void install_runtime_tree(const std::filesystem::path& vault, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path from = fs::path(KM_SOURCE_ROOT) / "resources" / "runtime" / name;
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const std::string entry = it->path().filename().string();
    if (entry == "__pycache__" || entry.front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const fs::path target = vault / name / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->is_regular_file()) {
      fs::create_directories(target.parent_path());
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

// Copies the shipped `core` package (scripts and schema) into `vault`/core.
inline void install_runtime_core(const std::filesystem::path& vault) { install_runtime_tree(vault, "core"); }

// Copies the shipped engine scripts into `vault`/engines.
inline void install_runtime_engines(const std::filesystem::path& vault) { install_runtime_tree(vault, "engines"); }

// Replaces `vault`/core with a fresh copy of the shipped package.
inline void reinstall_runtime_core(const std::filesystem::path& vault) {
  std::filesystem::remove_all(vault / "core");
  install_runtime_core(vault);
}

// Installs the shipped scripts (`core` and `engines`) into `vault` as the back
// end installs them: copied, then compiled to bytecode by the runtime's
// interpreter, and the patterns the scripts compile at start kept. For
// benchmarks: a copy without bytecode makes every child
// compile its modules at each start wherever Python may not write bytecode
// (PYTHONDONTWRITEBYTECODE), which no child in a lawyer's vault does. An
// earlier copy in a kept vault is removed first, so the scripts timed are the
// checkout's whatever its stamp says. Aborts when the install fails.
inline void install_runtime_compiled(const std::filesystem::path& vault) {
  std::error_code ec;
  std::filesystem::remove_all(vault / "core", ec);
  std::filesystem::remove_all(vault / "engines", ec);
  std::filesystem::remove(vault / state::kVaultStampFile, ec);
  const auto runtime = std::filesystem::path(KM_SOURCE_ROOT) / "resources" / "runtime";
  if (auto done = state::sync_runtime(runtime, vault, runtime_python()); !done) {
    std::cerr << "installing the scripts failed: " << done.error().text << "\n";
    std::abort();
  }
  // The back end lets the patterns the scripts compile at start be kept in
  // the background; a benchmark waits for them, so that no timed child
  // compiles them either.
  platform::Command keep = platform::build_sidecar_command(runtime_python());
  keep.args = {(vault / "core" / "common.py").string(), "--keep-patterns"};
  keep.working_dir = vault / "core";
  keep.stdout_mode = platform::Stdio::kNull;
  if (auto out = platform::run(keep, {}); !out || !out->status.success()) {
    std::cerr << "keeping the patterns failed: " << (out ? out->stderr_text : out.error().text) << "\n";
    std::abort();
  }
}

// Returns the seconds the runtime's interpreter takes to run `args`, started
// as the back end starts its children (UTF-8 switches), in `vault` with the
// vault on PYTHONPATH and standard output dropped. Aborts with the child's
// error text when it fails: for benchmarks, where a failed step leaves no
// figure worth reporting.
inline double timed_vault_python(const std::filesystem::path& vault, std::vector<std::string> args) {
  platform::Command cmd = platform::build_sidecar_command(runtime_python());
  cmd.args = std::move(args);
  cmd.working_dir = vault;
  cmd.set_env("PYTHONPATH", vault.string());
  cmd.stdout_mode = platform::Stdio::kNull;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = platform::run(cmd, {});
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!out || !out->status.success()) {
    std::cerr << "python failed: " << (out ? out->stderr_text : out.error().text) << "\n";
    std::abort();
  }
  return s;
}

}  // namespace km::test
