// What the account tests share: a credential store whose persistence and
// failures a test sets, and an account over a temporary per-user folder with
// its gateways on the fake service.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account.h"
#include "platform/credential_store.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

namespace km::account::test {

// A credential store in memory that says it persists (or not), and whose
// reads or writes fail on request, as a locked keyring's do.
class ScriptedStore final : public platform::CredentialStore {
 public:
  explicit ScriptedStore(bool persistent = true) : persistent_(persistent) {}

  Result<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard l(mu);
    if (fail_reads) return fail("凭据存储无响应");
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view account, std::string_view secret) override {
    std::lock_guard l(mu);
    if (fail_writes) return fail("凭据存储无响应");
    entries[std::string(account)] = std::string(secret);
    return {};
  }
  Result<void> erase(std::string_view account) override {
    std::lock_guard l(mu);
    if (fail_writes) return fail("凭据存储无响应");
    entries.erase(std::string(account));
    return {};
  }
  Result<std::vector<std::string>> accounts() override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : entries) out.push_back(k);
    return out;
  }
  std::string_view backend() const override { return "scripted"; }
  bool persistent() const override { return persistent_; }

  std::optional<std::string> entry(const std::string& account) {
    std::lock_guard l(mu);
    auto it = entries.find(account);
    return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::mutex mu;
  std::map<std::string, std::string> entries;
  bool fail_reads = false;
  bool fail_writes = false;

 private:
  bool persistent_;
};

// An environment of only the variables given.
inline EnvironmentLookup fixed_environment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds s) const { *now += s; }
};

}  // namespace km::account::test
