// Environment variables set for one test and put back on every exit (a failed
// assertion, an exception, an early return): the one guard the tests use for
// HOME, the XDG folders and the program's own variables.
//
//   km::test::ScopedEnv env;
//   env.home(dir.path() / "home");          // HOME and the XDG folders under it
//   env.set("KESTRELMOUND_VAULT_ROOT", vault.string());
//   env.set("USERPROFILE", std::nullopt);   // unset for the test
//   km::test::ScopedEnv path("PATH", bin.string());  // one variable
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace km::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set (or, with nullopt, unset) for the guard's scope.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  // Sets (or, with nullopt, unsets) one variable; the value before the first
  // change is what the destructor puts back.
  void set(const std::string& name, const std::optional<std::string>& value) {
    bool seen = false;
    for (const auto& [n, _] : saved_) seen = seen || n == name;
    if (!seen) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // A throw-away home: HOME is `home` (made if missing) and the XDG data,
  // config, cache and runtime folders lie inside it, so nothing the code under
  // test writes for "the user" reaches the real ones.
  void home(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    set("HOME", home.string());
    set("XDG_DATA_HOME", (home / ".local" / "share").string());
    set("XDG_CONFIG_HOME", (home / ".config").string());
    set("XDG_CACHE_HOME", (home / ".cache").string());
  }

  // Puts every variable back now (the destructor does nothing more).
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace km::test
