// A running AppState over a vault in a temporary folder, for the tests of the
// settings patch, the profile commands and compute routing.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/credential_store.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "test_support/temp_dir.h"

namespace km::state::test {

struct VaultState {
  km::test::TempDir tmp;
  std::filesystem::path vault = tmp.path() / "vault";
  std::shared_ptr<platform::CredentialStore> store = platform::make_memory_credential_store();
  std::shared_ptr<AppState> state;

  VaultState() {
    std::filesystem::create_directories(vault);
    AppEnvironment env;
    env.variables[kVaultRootVar] = vault.string();
    env.variables["HOME"] = (tmp.path() / "home").string();
    env.current_dir = tmp.path();
    env.credentials = store;
    state = build_app_state(env);
  }

  AppState& st() { return *state; }
  AppSettings settings() const { return get_settings_snapshot(*state); }

  // Replaces the settings in memory (no save).
  void set(const AppSettings& s) {
    state->settings.with([&](VersionedSettings& v) { v.value = s; });
  }

  std::filesystem::path settings_file() const { return vault / kSettingsFileName; }
  std::string settings_file_text() const {
    std::ifstream in(settings_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Makes every later save fail: the vault folder goes away.
  void break_saves() {
    std::error_code ec;
    std::filesystem::remove_all(vault, ec);
  }
};

}  // namespace km::state::test
