// The signed-in session's hot paths: reading the expiry of a 1 KiB token
// (pure), and handing a job the hosted gateway when no renewal is due and
// the token's gateway is the resolved one (no request at all), beside one
// load of the same session, its floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "figures.h"
#include "account/signin.h"
#include "platform/credential_store.h"
#include "util/crypto.h"

namespace {

using namespace km;

std::string token_of_size(std::size_t size) {
  std::string payload = R"({"exp":4102444800,"sub":"user-7","pad":")";
  payload += std::string(size * 3 / 4 - payload.size() - 2, 'x') + "\"}";
  std::string p = crypto::base64_encode(payload);
  while (p.ends_with('=')) p.pop_back();
  for (char& c : p) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJIUzI1NiJ9." + p + ".c2ln";
}

void BM_ReadTokenExpiry1KiB(benchmark::State& state) {
  const std::string token = token_of_size(1024);
  for (auto _ : state) benchmark::DoNotOptimize(account::read_token_expiry(token));
  state.counters["token_bytes"] = static_cast<double>(token.size());
}
BENCHMARK(BM_ReadTokenExpiry1KiB);

// A pinned gateway that issued the session: the hosted token needs no
// request. The gateway is a closed local port, so a request would fail
// loudly instead of passing unseen.
struct Fixture {
  std::filesystem::path root;
  std::shared_ptr<platform::CredentialStore> store = platform::make_memory_credential_store();
  std::shared_ptr<const account::SignIn> signin;
  account::ServiceClient client;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "km-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    account::GatewayConfig gateways;
    gateways.environment = [](const char*) { return std::optional<std::string>(); };
    auto acc = std::make_shared<const account::Account>(
        account::AccountConfig{.folder = root / ".kestrelmound", .credentials = store, .gateways = gateways});
    (void)acc->sessions().replace_session([](account::PersistedAuthState& s) {
      s.gateway_mode = "manual";
      s.api_base_url = "http://127.0.0.1:1";
      s.token_gateway = "http://127.0.0.1:1";
      s.access_token = token_of_size(1024);
      s.refresh_token = "rt_9f2c41d7e8b3a6055c1d";
    });
    signin = std::make_shared<const account::SignIn>(acc, client);
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

void BM_HostedTokenNoRenewal(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto access = f.signin->hosted_gateway_token(false);
    if (!access) {
      state.SkipWithError(access.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(access);
  }
}
BENCHMARK(BM_HostedTokenNoRenewal)->Unit(benchmark::kMicrosecond);

void BM_SessionLoadFloor(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.signin->account().sessions().load());
}
BENCHMARK(BM_SessionLoadFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured({.figure = "bench_signin: expiry of a 1 KiB token", .unit = "us"}, m.us("BM_ReadTokenExpiry1KiB"));
    report_measured({.figure = "bench_signin: hosted gateway token with no renewal due beside one load of the session",
                     .unit = "us"},
                    m.us("BM_HostedTokenNoRenewal"), m.us("BM_SessionLoadFloor"));
  });
}
