// A running AppState over a vault in a temporary folder, for the tests of the
// settings patch, the profile commands and compute routing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "state/settings_file.h"
#include "test_support/state_harness.h"

namespace km::state::test {

struct VaultState : km::test::StateHarness {
  VaultState() { build_state(); }

  AppState& st() { return *state; }
  AppSettings settings() const { return get_settings_snapshot(*state); }

  // Replaces the settings in memory (no save).
  void set(const AppSettings& s) {
    state->settings.with([&](VersionedSettings& v) { v.value = s; });
  }

  std::filesystem::path settings_file() const { return vault / kSettingsFileName; }
  std::string settings_file_text() const { return km::test::read_file(settings_file()); }
  // Makes every later save fail: the vault folder goes away.
  void break_saves() {
    std::error_code ec;
    std::filesystem::remove_all(vault, ec);
  }
};

}  // namespace km::state::test
