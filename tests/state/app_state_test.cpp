// Where build_app_state puts the vault, the database, the runtime and the
// interpreter, under environments the tests inject; and the settings and
// slot accessors of the state.
#include "state/app_state.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/runtime_files.h"
#include "state/state_fixture.h"

namespace km::state {
namespace {

using test::read_file;
using test::StateFixture;
using test::write_file;
namespace fs = std::filesystem;

// Builds application states from the environment in a StateFixture and checks both the state and
// what is left on disk. Each test first arranges folders and variables, then calls
// build_app_state, which reads them at that moment; a later change to f.env needs a new call to
// have any effect. The later tests change settings and slots through the accessors and check what
// releasing them does. mode_of serves the folder checks: it uses lstat, so a link is reported as
// itself, drops the file type bits with 07777, and returns 0 for a path it cannot read, which
// fails a comparison with 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AppStateLocations, VaultFromTheEnvironmentGetsTheRuntimeScriptsToo) {
  StateFixture f;
  // The text is the runtime's stamp; the same text must turn up in the vault's stamp file after
  // the copy.
  f.install("v3\n");
  // An empty file will do, because the interpreter is only located here and not run.
  write_file(f.runtime / ".venv" / "bin" / "python", "");
  const fs::path vault = f.root / "my vault";
  f.env.variables[kVaultRootVar] = vault.string();
  auto state = build_app_state(f.env);
  EXPECT_EQ(state->vault_root, vault);
  EXPECT_EQ(get_db_path(*state), vault / "out" / "vault" / "kestrelmound.db");
  // A new vault is made, private to the user, with its copy of the scripts
  // and the runtime's interpreter, as the per-user vault is.
  EXPECT_EQ(mode_of(vault), 0700u);
  EXPECT_EQ(mode_of(vault / "out"), 0700u);
  EXPECT_EQ(mode_of(vault / "out" / "vault"), 0700u);
  EXPECT_EQ(read_file(vault / kSchemaRelPath), "CREATE TABLE t(x);\n");
  EXPECT_TRUE(fs::exists(vault / "engines" / "vlm-scan-transcription" / "scripts" / "runner.py"));
  EXPECT_EQ(read_file(vault / kVaultStampFile), "v3\n");
  EXPECT_EQ(state->python_path, f.runtime / ".venv" / "bin" / "python");
  EXPECT_FALSE(fs::exists(f.data / kVaultFolderName)) << "the default vault is not touched";

  // Moves the database alone. The state made inside the call lives until the end of the full
  // expression, long enough for get_db_path to read it.
  f.env.variables[kDbPathVar] = (f.root / "cases.db").string();
  EXPECT_EQ(get_db_path(*build_app_state(f.env)), f.root / "cases.db");

  // An existing, empty folder the user named keeps its mode and gets the scripts.
  const fs::path named = f.root / "named";
  // The folder then gets mode 0751, which differs from the 0700 given to new folders, so a kept
  // mode can be told from one that was set.
  fs::create_directories(named);
  ::chmod(named.c_str(), 0751);
  f.env.variables[kVaultRootVar] = named.string();
  f.env.variables.erase(kDbPathVar);
  auto again = build_app_state(f.env);
  EXPECT_EQ(mode_of(named), 0751u);
  // The mode is decided folder by folder: out/vault is made by this call and so is private,
  // although the folder above it keeps its wider mode.
  EXPECT_EQ(mode_of(named / "out" / "vault"), 0700u);
  EXPECT_TRUE(fs::exists(named / kSchemaRelPath));
}

TEST(AppStateLocations, VaultFromTheEnvironmentWithoutARuntimeIsUsedAsItIs) {
  StateFixture f;
  const fs::path vault = f.root / "absent vault";
  f.env.variables[kVaultRootVar] = vault.string();
  // Takes the runtime away: with nothing to copy from, the named vault is reported as the root
  // without being created.
  f.env.program_path = f.root / "build" / "kestrelmound";  // no runtime beside it
  auto state = build_app_state(f.env);
  EXPECT_EQ(state->vault_root, vault);
  EXPECT_EQ(state->runtime_root, std::nullopt);
  EXPECT_FALSE(fs::exists(vault)) << "nothing to copy, so nothing is made";
  // Neither the vault nor a runtime offers an interpreter, so the system's is the last choice.
  EXPECT_EQ(state->python_path, fs::path(kSystemPython));
}

TEST(AppStateLocations, EmptyVaultVariableCountsAsSet) {
  StateFixture f;
  // A runtime is installed on purpose. Scripts could be copied, so their absence below shows that
  // the step was skipped.
  f.install();
  f.env.variables[kVaultRootVar] = "";
  auto state = build_app_state(f.env);
  EXPECT_EQ(state->vault_root, fs::path(""));
  // Joining onto an empty path adds no separator, so the database path comes out relative to the
  // working folder.
  EXPECT_EQ(get_db_path(*state), fs::path("out/vault/kestrelmound.db"));
  // The working folder as it stands: no scripts are copied into it.
  EXPECT_FALSE(fs::exists(fs::path(kVaultStampFile)));
  EXPECT_FALSE(fs::exists(f.data / kVaultFolderName));
}

TEST(AppStateLocations, VariableThatIsNotUtf8CountsAsUnset) {
  StateFixture f;
  f.install();
  // The bytes FF and FE do not occur in UTF-8, and C3 in the next line opens a two-byte sequence
  // that then breaks off. Both variables must be ignored as a whole, with no repaired path taking
  // their place.
  f.env.variables[kVaultRootVar] = std::string("/tmp/\xff\xfe");
  f.env.variables[kDbPathVar] = std::string("/tmp/\xc3");
  auto state = build_app_state(f.env);
  EXPECT_EQ(state->vault_root, f.data / kVaultFolderName);
  EXPECT_EQ(get_db_path(*state), f.data / kVaultFolderName / "out" / "vault" / "kestrelmound.db");
}

TEST(AppStateLocations, InstalledProgramGetsThePerUserVaultWithACopyOfTheScripts) {
  StateFixture f;
  f.install("v7\n");
  write_file(f.runtime / ".venv" / "bin" / "python", "");
  auto state = build_app_state(f.env);
  const fs::path vault = f.data / kVaultFolderName;
  EXPECT_EQ(state->vault_root, vault);
  // With no vault named, the runtime beside the program is what leads to the per-user vault. It is
  // kept in the state as the source of the scripts and the interpreter.
  EXPECT_EQ(state->runtime_root, f.runtime);
  EXPECT_TRUE(fs::is_directory(vault / "out" / "vault"));
  EXPECT_EQ(mode_of(vault), 0700u);
  EXPECT_EQ(mode_of(vault / "out" / "vault"), 0700u);
  EXPECT_EQ(read_file(vault / "core" / "query.py"), "print('query')\n");
  EXPECT_TRUE(fs::exists(vault / "engines" / "vlm-scan-transcription" / "scripts" / "runner.py"));
  EXPECT_EQ(read_file(vault / kVaultStampFile), "v7\n");
  // The interpreter is used where it is installed, never copied.
  EXPECT_EQ(state->python_path, f.runtime / ".venv" / "bin" / "python");
  EXPECT_FALSE(fs::exists(vault / ".venv"));
}

// The order of choice is: a per-user vault that exists, the workspace if it has a database, the
// legacy folder if it has a database and no uninstaller, and otherwise a new per-user vault.
TEST(AppStateLocations, PerUserVaultChoice) {
  struct Case {
    const char* name;
    bool vault_exists;
    bool workspace_db;
    bool legacy_db;
    bool legacy_uninstaller;
    const char* expected;  // "vault", "workspace" or "legacy"
  };
  // The third row has a database in both older places and so shows that the workspace goes before
  // the legacy folder. The last two rows differ only in the uninstaller, which marks the folder as
  // a program's installation and not as a vault.
  const Case cases[] = {
      {"nothing yet", false, false, false, false, "vault"},
      {"existing vault wins over a workspace database", true, true, false, false, "vault"},
      {"earlier workspace with a database", false, true, true, false, "workspace"},
      {"legacy folder with a database", false, false, true, false, "legacy"},
      {"legacy folder of an installation", false, false, true, true, "vault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    f.install();
    const fs::path vault = f.data / kVaultFolderName;
    const fs::path workspace = f.home / ".kestrelmound" / "workspace";
    const fs::path legacy = f.data / kLegacyInstallFolderName;
    // Nothing but the folder is made: an empty vault already wins over a workspace with a
    // database.
    if (c.vault_exists) fs::create_directories(vault);
    if (c.workspace_db) write_file(workspace / kDefaultDbRelPath, "db");
    if (c.legacy_db) write_file(legacy / kDefaultDbRelPath, "db");
    if (c.legacy_uninstaller) write_file(legacy / kInstallFolderMarker, "");
    // Made a std::string so that == compares the text and not two pointers.
    const std::string want = c.expected;
    const fs::path expected = want == "vault" ? vault : want == "workspace" ? workspace : legacy;
    EXPECT_EQ(build_app_state(f.env)->vault_root, expected);
  }
}

TEST(AppStateLocations, HomeAndDataFolderVariables) {
  StateFixture f;
  f.install();
  // The steps build on each other: each one removes or adds a variable in the same environment, so
  // their order cannot be changed without changing the expected paths.
  f.env.variables["USERPROFILE"] = (f.root / "profile").string();
  EXPECT_EQ(default_user_vault(f.env), f.data / kVaultFolderName) << "HOME wins over USERPROFILE";

  f.env.variables.erase("HOME");
  EXPECT_EQ(default_user_vault(f.env), f.root / "profile" / ".local" / "share" / kVaultFolderName);

  f.env.variables.erase("USERPROFILE");
  // With no home variable at all the path starts at ".", so a vault path still comes out.
  EXPECT_EQ(default_user_vault(f.env), fs::path(".") / ".local" / "share" / kVaultFolderName);

  // An absolute XDG_DATA_HOME is enough on its own; at this point both home variables are gone.
  f.env.variables["XDG_DATA_HOME"] = (f.root / "xdg").string();
  EXPECT_EQ(default_user_vault(f.env), f.root / "xdg" / kVaultFolderName);
  f.env.variables["XDG_DATA_HOME"] = "relative/data";  // not absolute: ignored, as XDG says
  EXPECT_EQ(default_user_vault(f.env), fs::path(".") / ".local" / "share" / kVaultFolderName);
}

// The candidates are made from the least to the most preferred, and earlier ones stay in place, so
// each new folder has to take over from the one before. Read from the bottom up, the checks give
// the search order.
TEST(AppStateLocations, RuntimeRootCandidatesInOrder) {
  StateFixture f;
  const fs::path bin = f.root / "opt" / "km" / "bin";
  const fs::path program = bin / "kestrelmound";
  EXPECT_EQ(find_runtime_root(program), std::nullopt);
  EXPECT_EQ(find_runtime_root(std::nullopt), std::nullopt);
  // A bare program name has no folder to search beside, so it gives nothing, just like an unknown
  // program path.
  EXPECT_EQ(find_runtime_root(fs::path("kestrelmound")), std::nullopt);

  // The schema file is what marks a folder as a runtime; it may be empty.
  write_file(bin / "runtime" / kSchemaRelPath, "");
  EXPECT_EQ(find_runtime_root(program), bin / "runtime");
  write_file(bin / "resources" / "runtime" / kSchemaRelPath, "");
  EXPECT_EQ(find_runtime_root(program), bin / "resources" / "runtime");
  write_file(bin.parent_path() / "resources" / "runtime" / kSchemaRelPath, "");
  EXPECT_EQ(find_runtime_root(program), bin.parent_path() / "resources" / "runtime");
  // Differs from the previous candidate in one capital letter, so this step needs a file system
  // that tells letter case apart.
  write_file(bin.parent_path() / "Resources" / "runtime" / kSchemaRelPath, "");
  EXPECT_EQ(find_runtime_root(program), bin.parent_path() / "Resources" / "runtime");
}

TEST(AppStateLocations, DevelopmentRunUsesTheSourceScriptsWhereTheyAre) {
  StateFixture f;
  const fs::path source = f.root / "src" / "resources" / "runtime";
  write_file(source / kSchemaRelPath, "");
  write_file(source / ".venv" / "bin" / "python", "");
  // Used only because no runtime lies beside the program. The source folder then serves as the
  // vault itself.
  f.env.source_root = source;
  f.env.program_path = f.root / "build" / "kestrelmound";  // no runtime beside it
  auto state = build_app_state(f.env);
  EXPECT_EQ(state->vault_root, source);
  // No value here means there is nothing to copy from, so the source tree gets no stamp file, as
  // the last check confirms.
  EXPECT_EQ(state->runtime_root, std::nullopt);
  EXPECT_EQ(state->python_path, source / ".venv" / "bin" / "python");
  EXPECT_FALSE(fs::exists(source / kVaultStampFile));
}

TEST(AppStateLocations, NothingFoundFallsBackToTheWorkingFolderAndSystemPython) {
  StateFixture f;
  // The folder does not exist, so the source root is passed over and the injected current folder
  // is next in line. Once that is reset too, "." remains.
  f.env.source_root = f.root / "no-source";
  auto state = build_app_state(f.env);
  EXPECT_EQ(state->vault_root, f.root / "cwd");
  EXPECT_EQ(state->python_path, fs::path(kSystemPython));
  f.env.current_dir.reset();
  EXPECT_EQ(build_app_state(f.env)->vault_root, fs::path("."));
}

// The per-user folder is made private; temporaries of writes that a crash
// interrupted are removed from it and from the vault, and nothing else is.
// The start-up reads the environment before the display opens and asks the
// keyring later: both readings must see the same process.
TEST(AppStateEnvironment, WithoutCredentialsReadsTheSameProcessAndLeavesTheKeyringUnasked) {
  // Changes the real process environment, so it must come before both readings, and the variable
  // is removed only after them. The value has an "=" of its own: an entry has to be split at the
  // first "=" only, or "b" would be lost.
  ASSERT_EQ(::setenv("KM_TEST_ENVIRONMENT_PROBE", "案卷 a=b", 1), 0);
  const AppEnvironment plain = process_environment_without_credentials();
  const AppEnvironment full = process_environment();
  ::unsetenv("KM_TEST_ENVIRONMENT_PROBE");
  EXPECT_EQ(plain.var("KM_TEST_ENVIRONMENT_PROBE"), "案卷 a=b");
  EXPECT_EQ(plain.variables, full.variables);
  EXPECT_EQ(plain.program_path, full.program_path);
  EXPECT_EQ(plain.source_root, full.source_root);
  EXPECT_EQ(plain.current_dir, full.current_dir);
  // Apart from the variables and paths compared above, this is the difference between the two
  // readings: the first carries no credentials object at all.
  EXPECT_EQ(plain.credentials, nullptr);
  EXPECT_NE(full.credentials, nullptr);
}

TEST(AppStateFolders, PerUserFolderAndLeftOverTemporaries) {
  StateFixture f;
  f.install();
  const fs::path vault = f.data / kVaultFolderName;
  const fs::path user = f.home / kUserFolderName;
  // Creates the vault and the per-user folder, so that the files below can be placed in them.
  auto first = build_app_state(f.env);
  EXPECT_EQ(mode_of(user), 0700u);

  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // The names to remove end in ".tmp-" and eight hexadecimal digits, and they lie directly in the
  // vault or in the per-user folder.
  const std::vector<fs::path> stale = {vault / ".deepseek.secret.json.tmp-9daa33a3",
                                       user / "telemetry_spool.jsonl.tmp-0123abcd"};
  // Each one misses a single condition: "draft" is not hexadecimal, the spool file has no such
  // ending, and the last has the right name but lies deeper than the clean-up looks.
  const std::vector<fs::path> kept = {vault / "notes.tmp-draft", user / "telemetry_spool.jsonl",
                                      vault / "out" / "vault" / "x.tmp-0123abcd"};
  for (const auto& p : stale) write_file(p, "{");
  for (const auto& p : kept) write_file(p, "{");
  // Has to follow the writes, which would set the time to now again. Both groups get the same age
  // of two hours, so only name and place can explain the different outcome.
  for (const auto& p : stale) fs::last_write_time(p, old_time);
  for (const auto& p : kept) fs::last_write_time(p, old_time);
  auto second = build_app_state(f.env);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;

  // An existing per-user folder keeps its mode; without a home variable none is made.
  ::chmod(user.c_str(), 0755);
  (void)build_app_state(f.env);
  EXPECT_EQ(mode_of(user), 0755u);
  StateFixture g;
  g.env.variables.erase("HOME");
  g.env.variables[kVaultRootVar] = (g.root / "v").string();
  // Asks for the locations alone, which shows that the per-user folder is left unset as soon as
  // there is no home to put it in.
  EXPECT_EQ(resolve_locations(g.env).user_folder, std::nullopt);
}

TEST(AppStateSettings, AStoredRegionalLanguageIsReadAsItsLanguage) {
  StateFixture f;
  f.env.variables[kVaultRootVar] = f.root.string();
  // The value is trimmed, letter case is ignored and the region after "-" is dropped, so " JA "
  // and "ja-JP" both give "ja"; "jp" is accepted as another spelling. What is left must match
  // exactly: "japanese" gives "zh", as do "fr" and an empty value.
  const std::pair<const char*, const char*> cases[] = {
      {"ja-JP", "ja"}, {" JA ", "ja"}, {"jp", "ja"}, {"en-GB", "en"}, {"zh-CN", "zh"},
      {"en", "en"}, {"fr", "zh"}, {"japanese", "zh"}, {"", "zh"},
  };
  for (const auto& [stored, read] : cases) {
    // Settings are read while the state is built, so each round overwrites the file and then
    // builds a new state.
    write_file(f.root / kSettingsFileName, std::string(R"({"ui_lang": ")") + stored + "\"}");
    EXPECT_EQ(get_settings_snapshot(*build_app_state(f.env)).ui_lang, read) << stored;
  }
}

TEST(AppStateSettings, LoadedFromTheVaultElseDefaults) {
  StateFixture f;
  f.env.variables[kVaultRootVar] = f.root.string();
  EXPECT_EQ(get_settings_snapshot(*build_app_state(f.env)), default_settings());

  // The file names only two settings. The key under "vlm" must come out as the key of the primary
  // profile.
  write_file(f.root / kSettingsFileName, R"({"ui_lang": "en", "vlm": {"api_key": "sk-file-key-123"}})");
  auto state = build_app_state(f.env);
  EXPECT_EQ(get_settings_snapshot(*state).ui_lang, "en");
  EXPECT_EQ(profile_api_key(*state, kPrimaryProfileId), "sk-file-key-123");
  // An unknown id and an empty one both give an empty key, not the primary profile's.
  EXPECT_EQ(profile_api_key(*state, "prof_none"), "");
  EXPECT_EQ(profile_api_key(*state, ""), "");
}

TEST(AppStateSettings, ChangesAreAllOrNothingAndSavedInRevisionOrder) {
  StateFixture f;
  f.env.variables[kVaultRootVar] = f.root.string();
  auto state = build_app_state(f.env);

  // The callback changes the settings and then fails. The half-made change must not be seen
  // afterwards, and the revision must stay at 0, so a refused change leaves no trace.
  auto refused = change_settings(*state, [](AppSettings& s) -> Result<void> {
    s.ui_lang = "half-done";
    return fail("参数类型错误");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "参数类型错误");
  EXPECT_EQ(get_settings_snapshot(*state).ui_lang, default_settings().ui_lang);
  EXPECT_EQ(get_versioned_settings(*state).revision, 0u);

  auto first = change_settings(*state, [](AppSettings& s) -> Result<void> {
    s.ui_lang = "ja";
    return {};
  });
  auto second = change_settings(*state, [](AppSettings& s) -> Result<void> {
    s.ui_lang = "en";
    return {};
  });
  ASSERT_TRUE(first && second);
  // The revisions follow each other without a gap, and that number is what the saves below are
  // ordered by.
  EXPECT_EQ(first->revision + 1, second->revision);
  // The newer snapshot is saved first; the older one arriving late is skipped.
  ASSERT_TRUE(save_settings_snapshot(*state, *second));
  // Skipping counts as success, so the caller of the older save sees no error. The file must still
  // say "en", from the second change.
  ASSERT_TRUE(save_settings_snapshot(*state, *first));
  auto file = parse_json(read_file(f.root / kSettingsFileName));
  ASSERT_TRUE(file);
  EXPECT_EQ(string_member(*file, "ui_lang"), std::optional<std::string>("en"));
}

TEST(AppStateSettings, FailedSaveKeepsTheChangeInMemory) {
  StateFixture f;
  // The folder does not exist and there is no runtime whose scripts would cause it to be made, so
  // writing the file has to fail.
  f.env.variables[kVaultRootVar] = (f.root / "missing-folder").string();
  auto state = build_app_state(f.env);
  auto r = change_and_save_settings(*state, [](AppSettings& s) -> Result<void> {
    s.advanced_mode = !s.advanced_mode;
    return {};
  });
  // The caller gets an error although the change is in force. An error from this function
  // therefore does not mean that the old settings still apply, unlike a failure inside the
  // callback.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("保存配置失败")) << r.error().text;
  EXPECT_NE(get_settings_snapshot(*state).advanced_mode, default_settings().advanced_mode);
}

TEST(AppStateSlots, DbPathBusyCasesAndEventSink) {
  StateFixture f;
  f.env.variables[kVaultRootVar] = f.root.string();
  auto state = build_app_state(f.env);
  // Changes the path in the running state; the vault and the environment are not consulted again.
  set_db_path(*state, f.root / "other.db");
  EXPECT_EQ(get_db_path(*state), f.root / "other.db");

  {
    // A second claim waits its steps and gets no guard; another case is free.
    auto first = acquire_busy_case(*state, "case_1");
    // The guard is held until the end of the block, so the next claim on the same case meets a
    // busy one.
    ASSERT_TRUE(first.has_value());
    // Three steps of one millisecond keep the wait short; the attempt gives up after them and
    // returns nothing.
    EXPECT_FALSE(acquire_busy_case(*state, "case_1", {.step = std::chrono::milliseconds(1), .steps = 3}));
    EXPECT_TRUE(acquire_busy_case(*state, "case_2").has_value());
  }
  // Released with its guard: the case can be claimed again at once.
  EXPECT_TRUE(acquire_busy_case(*state, "case_1", {.step = std::chrono::milliseconds(1), .steps = 0}).has_value());

  state->emit("dropped", OrderedJson::object());  // the null sink takes it
  auto sink = std::make_shared<RecordingEventSink>();
  state->set_event_sink(sink);
  // The sink receives both the name and the payload; the events before and after it went
  // elsewhere, which is why exactly one is recorded.
  state->emit("advanced-mode-changed", OrderedJson(true));
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "advanced-mode-changed");
  // Null is allowed here and brings back the sink that drops events, so emit still works and the
  // recorder sees nothing more.
  state->set_event_sink(nullptr);
  state->emit("dropped", OrderedJson::object());
  EXPECT_EQ(sink->events().size(), 1u);
}

TEST(AppStateSlots, ReleasingTheStateStopsItsServiceProcesses) {
  // Records the calls so that the test can see what releasing the state does to the machine's
  // sound and sleep settings.
  struct Controls final : platform::CourtroomControls {
    int keep_awake_released = 0;
    std::vector<bool> mutes;
    std::optional<bool> query_output_mute() override { return std::nullopt; }
    bool request_keep_awake() override { return true; }
    void release_keep_awake() override { ++keep_awake_released; }
    bool set_output_mute(bool m) override {
      mutes.push_back(m);
      return true;
    }
  };
  StateFixture f;
  f.env.variables[kVaultRootVar] = f.root.string();
  auto state = build_app_state(f.env);
  // Starts a process that sleeps for 1000 seconds, far longer than the test, so its end can only
  // come from the state's release.
  auto sleeper = [] {
    platform::Command c;
    c.program = "/bin/sleep";
    c.args = {"1000"};
    auto child = platform::spawn(c);
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  auto mcp = sleeper();
  auto llm = sleeper();
  // Read before the children are moved into the state, after which these two pointers are empty.
  const pid_t mcp_pid = mcp->pid(), llm_pid = llm->pid();
  state->mcp_http.lock()->process = std::move(mcp);
  state->mcp_http.lock()->port = 8765;
  {
    // One lock covers both fields, and the block ends it before the state is released.
    auto slot = state->local_llm_process.lock();
    slot->child = std::move(llm);
    slot->port = 11435;
  }
  auto controls = std::make_shared<Controls>();
  {
    auto guard = state->courtroom_guard.lock();
    guard->controls = controls;
    guard->active = true;
    guard->sleep_prevented = true;
    // Says that the guard itself muted the output, so the release has to undo it; the flag above
    // does the same for keeping the system awake.
    guard->muted_by_guard = true;
    guard->prev_output_muted = std::nullopt;  // unknown: restored as unmuted
  }
  // Gives up the test's hold on the state, and its services must be stopped by the time this
  // returns.
  state.reset();
  // Killed and reaped: the ids no longer exist.
  EXPECT_NE(::kill(mcp_pid, 0), 0);
  EXPECT_NE(::kill(llm_pid, 0), 0);
  EXPECT_EQ(controls->keep_awake_released, 1);
  // Exactly one call, with false: the earlier state was unknown, so the sound comes back on.
  EXPECT_EQ(controls->mutes, std::vector<bool>{false});
}

// Works on the guard and the slots directly, without an application state, to show that an exit
// path may run more than once.
TEST(AppStateSlots, CourtroomGuardAndLocalServerReleasesAreRepeatable) {
  CourtroomEnvGuard guard;
  struct Counting final : platform::CourtroomControls {
    int calls = 0;
    std::optional<bool> query_output_mute() override { return std::nullopt; }
    bool request_keep_awake() override { return true; }
    void release_keep_awake() override { ++calls; }
    // Reports false, so the checks below also cover controls that do not confirm the change.
    bool set_output_mute(bool) override {
      ++calls;
      return false;
    }
  };
  auto controls = std::make_shared<Counting>();
  guard.controls = controls;
  guard.active = true;
  // Only the muting is marked as the guard's doing. Keeping awake is not, so the release makes one
  // call and not two.
  guard.muted_by_guard = true;
  guard.prev_output_muted = true;
  release_courtroom_env_guard(guard);
  EXPECT_EQ(controls->calls, 1);
  // The output was muted before the guard came, so it is shown as muted again even though
  // set_output_mute returned false.
  EXPECT_TRUE(guard.current_output_muted);
  EXPECT_FALSE(guard.active);
  // Forgetting the earlier state along with the active flag is what makes the second release do
  // nothing.
  EXPECT_FALSE(guard.prev_output_muted.has_value());
  release_courtroom_env_guard(guard);  // the second exit event finds nothing
  EXPECT_EQ(controls->calls, 1);

  // A port without a child: the stop must cope with the missing process and still set the port
  // back to 0.
  LocalLlmProcessSlot slot;
  slot.port = 1234;
  stop_local_llm_process(slot);
  EXPECT_EQ(slot.port, 0);

  CourtLiveSession session = new_court_live_session();
  EXPECT_FALSE(session.running);
  // Stopping a session that was not started is allowed and returns its status, still with the mode
  // of a new session.
  EXPECT_EQ(stop_live_worker(session).session_mode, "court");
}

}  // namespace
}  // namespace km::state
