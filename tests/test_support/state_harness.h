// An AppState over a vault in a temporary folder, built as the program
// builds it: the one state builder of the command and state tests, so every
// test meets the state the program would make. app_harness.h adds a router.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/credential_store.h"
#include "state/app_state.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "util/events.h"

namespace km::test {

struct StateHarness {
  TempDir tmp;
  std::filesystem::path home = tmp.path() / "home";
  // The vault the state is built over; a test may point it elsewhere first.
  std::filesystem::path vault = tmp.path() / "vault";
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<platform::CredentialStore> store = platform::make_memory_credential_store();
  std::shared_ptr<state::AppState> state;

  // Builds the state as the program does (build_app_state) with HOME and the
  // current folder in this harness's folder, the vault named by the
  // environment, keys in `store` and events into `events`; `vars` adds
  // environment variables (e.g. a database path).
  void build_state(const std::map<std::string, std::string>& vars = {}) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(vault);
    state::AppEnvironment env;
    env.variables["HOME"] = home.string();
    env.variables[state::kVaultRootVar] = vault.string();
    for (const auto& [name, value] : vars) env.variables[name] = value;
    env.current_dir = tmp.path();
    env.credentials = store;
    env.events = events;
    state = state::build_app_state(env);
  }

  // Makes a state field by field instead, without what build_app_state does
  // at a start (no settings file read, no folders made, no key store, no
  // event sink): the vault, the system Python and the default database path.
  void plain_state() {
    std::filesystem::create_directories(vault);
    state = std::make_shared<state::AppState>();
    state->vault_root = vault;
    state->python_path = "/usr/bin/python3";
    state::set_db_path(*state, vault / "out" / "vault" / "kestrelmound.db");
  }

  // Copies the shipped schema file into the vault's "core" folder, where the
  // database initialisation reads it.
  void copy_schema() const { write_file(vault / "core" / "schema.sql", read_file(source_schema_file())); }
};

}  // namespace km::test
