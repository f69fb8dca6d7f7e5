// Round trips through the command router, so later changes to the argument
// reader, the dispatch or the worker pool can be compared: a synchronous
// command with one text argument, one with a nested request record, and an
// asynchronous command answered from the worker pool.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "figures.h"
#include "lib/router/command_router.h"
#include "lib/account/account_ports.h"
#include "lib/assistants/chat_ports.h"
#include "lib/assistants/chat_requests.h"
#include "platform/credential_store.h"
#include "state/app_state.h"

namespace {

using namespace km;

// Stands in for the account service: every method returns the same small fixed object with no file
// or network work, so a timed call measures the router's own cost and not the account's.
struct QuickAccount final : lib::AccountService {
  OrderedJson status() override { return OrderedJson{{"signed_in", false}}; }
  Result<OrderedJson> logout() override { return status(); }
  Result<OrderedJson> set_service_gateway(const std::string&) override { return status(); }
  Result<OrderedJson> sync_account() override { return status(); }
  Result<OrderedJson> send_login_code(const std::string&, const std::optional<std::string>&) override {
    return status();
  }
  Result<OrderedJson> verify_login_code(const std::string&, const std::string&,
                                        const std::optional<std::string>&) override {
    return status();
  }
};

// Echoes a field of the decoded request, so an answer exists only once the nested record has been
// read into a StartChatRequest.
struct QuickChat final : lib::ChatService {
  Result<std::string> start_case_chat(const lib::StartChatRequest& req) override { return req.case_id; }
};

// A router over a state in a temporary vault, with instant neighbours.
struct Bench {
  std::filesystem::path root;
  std::unique_ptr<lib::CommandRouter> router;

  Bench() {
    // mkdtemp replaces the X's in place, so the template must be a writable string and not a
    // temporary or a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "km-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "vault");
    state::AppEnvironment env;
    // HOME and the vault root both lie under the fresh directory, so paths derived from them stay
    // inside what the destructor deletes.
    env.variables["HOME"] = root.string();
    env.variables[state::kVaultRootVar] = (root / "vault").string();
    env.current_dir = root;
    env.credentials = platform::make_memory_credential_store();
    lib::RouterConfig config;
    config.state = state::build_app_state(env);
    config.neighbours.account = std::make_shared<QuickAccount>();
    config.neighbours.chat = std::make_shared<QuickChat>();
    router = std::make_unique<lib::CommandRouter>(config);
  }
  ~Bench() {
    // The router goes before its directory, so nothing it owns is still using files there when
    // they are removed.
    router.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(root, ec);
  }
};

void BM_SyncTextArgument(benchmark::State& s) {
  // Building the state and the arguments before the loop keeps their cost out of the timing.
  Bench b;
  const Json args = {{"jobId", "imp_0123456789"}};
  for (auto _ : s) {
    auto a = lib::invoke_and_wait(*b.router, "cancel_import_job", args);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_SyncTextArgument);

void BM_SyncRecordArgument(benchmark::State& s) {
  Bench b;
  // The text is parsed once here, so the loop times reading the record out of a ready JSON tree,
  // not parsing it.
  const Json args = *parse_json(
      R"({"req":{"case_id":"case_0123456789ab","messages":[{"role":"user","content":"合同金额是多少？"},)"
      R"({"role":"assistant","content":"见第3页。"},{"role":"user","content":"付款日期呢？"}],)"
      R"("thinking":"disabled","current_doc_id":"doc_1","current_page_no":3,"ui_lang":"zh"}})");
  for (auto _ : s) {
    auto a = lib::invoke_and_wait(*b.router, "start_case_chat", args);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_SyncRecordArgument);

void BM_AsyncRoundTrip(benchmark::State& s) {
  Bench b;
  const Json args = Json::object();
  for (auto _ : s) {
    // QuickAccount answers at once, which leaves mainly the hand-over to a worker and the wait for
    // its answer.
    auto a = lib::invoke_and_wait(*b.router, "auth_sync_account", args);
    benchmark::DoNotOptimize(a);
  }
}
// Wall time is needed because the calling thread's CPU time leaves out work done on another thread
// and time spent waiting.
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The results are looked up by benchmark name, so renaming a function above means changing its
  // string here too.
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured({.figure = "bench_router: synchronous command with one text argument", .unit = "us"},
                    m.us("BM_SyncTextArgument"));
    report_measured({.figure = "bench_router: synchronous command with a nested request record", .unit = "us"},
                    m.us("BM_SyncRecordArgument"));
    report_measured({.figure = "bench_router: asynchronous command answered from the worker pool", .unit = "us"},
                    m.us("BM_AsyncRoundTrip"));
  });
}
