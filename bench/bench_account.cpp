// The account session on disk: saving the session record (tokens into the
// credential store, the file replaced atomically) beside one atomic write of
// the same bytes, and building the account status (the file, the store, the
// device identity and the host name) beside one read of the session file,
// bare and through the router's get_auth_status.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "figures.h"
#include "account/account.h"
#include "lib/account/account_service.h"
#include "lib/router/command_router.h"
#include "platform/credential_store.h"
#include "state/app_state.h"
#include "util/files.h"

namespace {

using namespace km;

// A per-user folder in a temporary place with a typical signed-in session.
struct Fixture {
  std::filesystem::path root;
  std::shared_ptr<platform::CredentialStore> store = platform::make_memory_credential_store();
  std::unique_ptr<account::Account> acc;
  account::PersistedAuthState session;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "km-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    account::GatewayConfig gateways;
    gateways.environment = [](const char*) { return std::optional<std::string>(); };
    acc = std::make_unique<account::Account>(
        account::AccountConfig{.folder = root / ".kestrelmound", .credentials = store, .gateways = gateways});
    session.gateway_mode = "auto";
    session.last_detected_country = "CN";
    session.last_resolved_gateway = "https://api-cn.kestrelmound.com";
    session.token_gateway = "https://api-cn.kestrelmound.com";
    session.cached_account = OrderedJson::parse(R"({"email":"lawyer@example.cn","plan":"pro","quota":120})");
    session.access_token = std::string(180, 'a');
    session.refresh_token = std::string(64, 'r');
    (void)acc->sessions().save(session);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_SaveSession(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) benchmark::DoNotOptimize(f.acc->sessions().save(f.session));
  st.SetLabel(std::to_string(account::session_file_text(f.session).size()) + " bytes");
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMicrosecond);

// The floor of a save: the same bytes through the one atomic write.
void BM_AtomicWriteOfTheSameBytes(benchmark::State& st) {
  Fixture f;
  const std::string text = account::session_file_text(f.session);
  const auto path = f.root / "same-bytes.json";
  for (auto _ : st) benchmark::DoNotOptimize(files::write_atomic(path, text, 0600));
}
BENCHMARK(BM_AtomicWriteOfTheSameBytes)->Unit(benchmark::kMicrosecond);

void BM_StatusRead(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) benchmark::DoNotOptimize(account::serialize_account_status(f.acc->status()));
}
BENCHMARK(BM_StatusRead)->Unit(benchmark::kMicrosecond);

// The floor of a status read: reading the session file once.
void BM_ReadSessionFile(benchmark::State& st) {
  Fixture f;
  const auto path = f.acc->sessions().file_path();
  for (auto _ : st) benchmark::DoNotOptimize(files::read_all(path));
}
BENCHMARK(BM_ReadSessionFile)->Unit(benchmark::kMicrosecond);

// get_auth_status as the front end calls it: through the router.
void BM_GetAuthStatusCommand(benchmark::State& st) {
  Fixture f;
  std::filesystem::create_directories(f.root / "vault");
  state::AppEnvironment env;
  env.variables["HOME"] = f.root.string();
  env.variables[state::kVaultRootVar] = (f.root / "vault").string();
  env.current_dir = f.root;
  env.credentials = f.store;
  lib::RouterConfig config;
  config.state = state::build_app_state(env);
  config.neighbours.account = lib::make_account_service(std::shared_ptr<const account::Account>(f.acc.get(), [](auto*) {}));
  lib::CommandRouter router(std::move(config));
  for (auto _ : st) benchmark::DoNotOptimize(lib::invoke_and_wait(router, "get_auth_status", Json::object()));
}
BENCHMARK(BM_GetAuthStatusCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured({.figure = "bench_account: session save beside one atomic write of the same bytes", .unit = "us"},
                    m.us("BM_SaveSession"), m.us("BM_AtomicWriteOfTheSameBytes"));
    report_measured({.figure = "bench_account: account status beside one read of the session file", .unit = "us"},
                    m.us("BM_StatusRead"), m.us("BM_ReadSessionFile"));
    report_measured({.figure = "bench_account: get_auth_status through the router beside one read of the session file",
                     .unit = "us"},
                    m.us("BM_GetAuthStatusCommand"), m.us("BM_ReadSessionFile"));
  });
}
