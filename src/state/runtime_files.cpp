// Locations of the vault, database, runtime and interpreter, and the copy of
// the runtime scripts into the vault.
#include "state/runtime_files.h"

#include "platform/process.h"
#include "platform/user_folder.h"

#include "state/app_state.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::state {

namespace fs = std::filesystem;

namespace {

// "Exists" is whatever answers a status query (links followed).
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string read_text_or_empty(const fs::path& p) {
  auto text = files::read_all(p);
  return text ? *text : std::string();
}

std::optional<std::uintmax_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// Leftovers of a copy that was interrupted (a crash between copy and rename).
bool is_copy_leftover(const std::string& name) {
  for (auto tree : kRuntimeTrees) {
    for (std::string_view tag : {".incoming-", ".old-"}) {
      std::string prefix = "." + std::string(tree) + std::string(tag);
      if (name.starts_with(prefix)) return true;
    }
  }
  return false;
}

void remove_copy_leftovers(const fs::path& vault_root) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(vault_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_copy_leftover(it->path().filename().string())) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
}

// Longest a compile of the copied scripts may take (about 0.4 s here).
constexpr std::chrono::seconds kCompileTimeout{60};

// Compiles every script of `tree` to bytecode beside it. Every child started
// from the vault then loads its modules instead of compiling them, even where
// Python may not write bytecode itself (PYTHONDONTWRITEBYTECODE, a folder it
// cannot write): a compiled import costs a fraction of compiling the module.
// Best effort: without bytecode the scripts still run.
void compile_tree(const fs::path& python, const fs::path& tree) {
  platform::Command cmd = platform::build_sidecar_command(python);
  cmd.args = {"-m", "compileall", "-q", "--invalidation-mode", "checked-hash", tree.string()};
  cmd.stdout_mode = platform::Stdio::kNull;
  (void)platform::run(std::move(cmd), {.timeout = kCompileTimeout});
}

// Starts giving the vault's case-processing package (`tree`, its core) its
// kept patterns (core/common.py: what the regular-expression compiler makes
// of the patterns a child compiles at its start) beside the bytecode, so no
// child compiles them again, even one that may not write there. Not waited
// for: it would add 70-100 ms to the first start after an update, and a
// child that starts before it is done compiles its patterns (and keeps them).
void start_keeping_patterns(const fs::path& python, const fs::path& tree) {
  const fs::path script = tree / "common.py";
  if (!path_exists(script)) return;
  platform::Command cmd = platform::build_sidecar_command(python);
  cmd.args = {script.string(), "--keep-patterns"};
  cmd.working_dir = tree;
  cmd.stdout_mode = platform::Stdio::kNull;
  cmd.stderr_mode = platform::Stdio::kNull;
  (void)platform::spawn(cmd);  // a Child let go is reaped when it ends
}

// Replaces V/name by a full copy of R/name: copied beside it under a
// temporary name (and compiled there with `python`), then renamed into place,
// so the vault never holds a half-copied tree under the real name.
Result<void> replace_tree(const fs::path& from, const fs::path& vault_root, std::string_view name,
                          const std::optional<fs::path>& python) {
  const std::string tag = crypto::random_uuid_hex().substr(0, 12);
  const fs::path target = vault_root / name;
  const fs::path incoming = vault_root / ("." + std::string(name) + ".incoming-" + tag);
  const fs::path old = vault_root / ("." + std::string(name) + ".old-" + tag);
  std::error_code ec;
  if (auto copied = copy_dir_recursive(from, incoming); !copied) {
    fs::remove_all(incoming, ec);
    return copied;
  }
  if (python) compile_tree(*python, incoming);
  const bool had_target = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  if (had_target) {
    fs::rename(target, old, ec);
    if (ec) {
      std::string why = ec.message();
      fs::remove_all(incoming, ec);
      return failf("替换目录失败 {}: {}", target.string(), why);
    }
  }
  fs::rename(incoming, target, ec);
  if (ec) {
    std::string why = ec.message();
    if (had_target) fs::rename(old, target, ec);
    fs::remove_all(incoming, ec);
    return failf("替换目录失败 {}: {}", target.string(), why);
  }
  if (had_target) fs::remove_all(old, ec);
  if (python && name == "core") start_keeping_patterns(*python, target);
  return {};
}

// The home folder as the environment names it: HOME, else USERPROFILE.
std::optional<fs::path> home_variable(const AppEnvironment& env) {
  if (auto h = env.var("HOME")) return fs::path(*h);
  if (auto h = env.var("USERPROFILE")) return fs::path(*h);
  return std::nullopt;
}

fs::path home_folder(const AppEnvironment& env) { return home_variable(env).value_or(fs::path(".")); }

// The user's data folder: $XDG_DATA_HOME when it is an absolute path (the
// XDG rule), else home / ".local" / "share".
fs::path user_data_folder(const AppEnvironment& env, const fs::path& home) {
  if (auto d = env.var("XDG_DATA_HOME"); d && !d->empty() && fs::path(*d).is_absolute()) {
    return fs::path(*d);
  }
  return home / ".local" / "share";
}

std::optional<fs::path> runtime_interpreter(const fs::path& runtime_root) {
  for (const fs::path& p : {runtime_root / ".venv" / "bin" / "python",
                            runtime_root / "python" / "bin" / "python3"}) {
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_runtime_root(const std::optional<fs::path>& program_path) {
  if (!program_path || !program_path->has_parent_path()) return std::nullopt;
  const fs::path folder = program_path->parent_path();
  std::vector<fs::path> candidates;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    candidates.push_back(folder.parent_path() / "Resources" / "runtime");
    candidates.push_back(folder.parent_path() / "resources" / "runtime");
  }
  candidates.push_back(folder / "resources" / "runtime");
  candidates.push_back(folder / "runtime");
  for (const auto& c : candidates) {
    if (path_exists(c / kSchemaRelPath)) return c;
  }
  return std::nullopt;
}

fs::path default_user_vault(const AppEnvironment& env) {
  const fs::path home = home_folder(env);
  const fs::path data = user_data_folder(env, home);
  const fs::path vault = data / kVaultFolderName;
  if (path_exists(vault)) return vault;
  const fs::path workspace = home / kHomeWorkspaceRelPath;
  if (path_exists(workspace / kDefaultDbRelPath)) return workspace;
  const fs::path legacy = data / kLegacyInstallFolderName;
  if (path_exists(legacy / kDefaultDbRelPath) && !path_exists(legacy / kInstallFolderMarker)) return legacy;
  return vault;
}

bool runtime_copy_needed(const fs::path& runtime_root, const fs::path& vault_root) {
  const std::string installed(text::trim(read_text_or_empty(runtime_root / kRuntimeStampFile)));
  const std::string copied(text::trim(read_text_or_empty(vault_root / kVaultStampFile)));
  if (installed.empty() || installed != copied) return true;
  for (auto rel : kCriticalRuntimeFiles) {
    const fs::path in_vault = vault_root / rel;
    if (!path_exists(in_vault)) return true;
    const fs::path in_runtime = runtime_root / rel;
    if (!path_exists(in_runtime)) continue;
    if (size_of(in_vault) != size_of(in_runtime)) return true;
  }
  return false;
}

Result<void> sync_runtime(const fs::path& runtime_root, const fs::path& vault_root,
                          const std::optional<fs::path>& python) {
  remove_copy_leftovers(vault_root);
  if (!runtime_copy_needed(runtime_root, vault_root)) return {};
  const std::string stamp = read_text_or_empty(runtime_root / kRuntimeStampFile);
  Result<void> outcome;
  for (auto tree : kRuntimeTrees) {
    const fs::path from = runtime_root / tree;
    if (!path_exists(from)) continue;
    if (auto replaced = replace_tree(from, vault_root, tree, python); !replaced && outcome) {
      outcome = replaced;
    }
  }
  if (!outcome) return outcome;  // no stamp: the next start copies again
  if (!text::trim(stamp).empty()) {
    if (auto written = files::write_atomic(vault_root / kVaultStampFile, stamp); !written) {
      return written;
    }
  }
  return {};
}

Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return failf("创建目录失败 {}: {}", to.string(), ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return failf("读取目录失败 {}: {}", from.string(), ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path& src = it->path();
    const std::string name = src.filename().string();
    if (name == ".DS_Store" || name == "__pycache__") continue;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (auto sub = copy_dir_recursive(src, to / name); !sub) return sub;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(src, to / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return failf("复制文件失败 {}: {}", src.string(), ec.message());
    }
    // Sockets, pipes and devices are never part of the scripts: skipped.
  }
  if (ec) return fail(ec.message());
  return {};
}

Locations resolve_locations(const AppEnvironment& env) {
  Locations loc;
  loc.runtime_root = find_runtime_root(env.program_path);
  if (home_variable(env)) loc.user_folder = platform::auth_home_dir_from(env.var("HOME"), env.var("USERPROFILE"));
  std::optional<fs::path> interpreter;
  // Whether the vault gets its copy of the installed scripts: every vault of
  // a program that has a runtime, the one named by the variable too, since
  // a new or empty vault would otherwise have no schema and no scripts.
  bool use_runtime = loc.runtime_root.has_value();
  if (auto v = env.var(kVaultRootVar)) {
    loc.vault_root = fs::path(*v);
    if (loc.vault_root.empty()) use_runtime = false;
  } else if (loc.runtime_root) {
    loc.vault_root = default_user_vault(env);
  } else if (env.source_root && path_exists(*env.source_root / kSchemaRelPath)) {
    loc.vault_root = *env.source_root;
  } else if (env.current_dir) {
    loc.vault_root = *env.current_dir;
  } else {
    loc.vault_root = fs::path(".");
  }
  if (use_runtime) {
    (void)files::create_private_dirs(loc.vault_root / "out" / "vault");
    interpreter = runtime_interpreter(*loc.runtime_root);
    // Compiled by the interpreter that will run the children (its bytecode
    // is named after its version).
    (void)sync_runtime(*loc.runtime_root, loc.vault_root, interpreter.value_or(fs::path(kSystemPython)));
  }

  if (auto d = env.var(kDbPathVar)) {
    loc.db_path = fs::path(*d);
  } else {
    loc.db_path = loc.vault_root / kDefaultDbRelPath;
    // The database would make its folder on first use, readable by anyone
    // under a usual umask; made here first, it holds the cases privately.
    // A vault named without a runtime is not created for it.
    if (!loc.vault_root.empty() && path_exists(loc.vault_root)) {
      (void)files::create_private_dirs(loc.db_path.parent_path());
    }
  }

  if (interpreter) {
    loc.python_path = *interpreter;
  } else if (path_exists(loc.vault_root / ".venv" / "bin" / "python")) {
    loc.python_path = loc.vault_root / ".venv" / "bin" / "python";
  } else {
    loc.python_path = kSystemPython;
  }
  return loc;
}

void prepare_folders(const Locations& loc, fs::file_time_type started) {
  // Only a home the environment names: "." would be wherever the process
  // happened to start.
  if (loc.user_folder && !loc.user_folder->parent_path().empty()) {
    platform::ensure_user_folder(*loc.user_folder);
    files::remove_stale_atomic_temps(*loc.user_folder, started);
  }
  if (!loc.vault_root.empty()) files::remove_stale_atomic_temps(loc.vault_root, started);
}

}  // namespace km::state
