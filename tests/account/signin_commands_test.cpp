// The sign-in as the front end drives it, through the program's router and
// neighbours under a new home folder: code, verification, status, sync, a
// hosted compute profile routed with the session's token, sign-out; and no
// token left in any file, answer or line of standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "account/gateway.h"
#include "account/session_file.h"
#include "lib/account/account_service.h"
#include "lib/router/built_neighbours.h"
#include "platform/user_folder.h"
#include "state/compute_routing.h"
#include "state/hosted_gateway.h"
#include "state/settings.h"
#include "test_support/app_harness.h"
#include "test_support/fake_service.h"
#include "test_support/temp_dir.h"
#include "test_support/scoped_env.h"
#include "util/crypto.h"
#include "util/files.h"

namespace km::account {
namespace {

namespace fs = std::filesystem;

using ScopedEnvironment = km::test::ScopedEnv;

// Sign-in commands go through the router, while compute routing is called directly and reaches the
// session only through the installed hosted gateway. Answers and standard error are collected
// along the way and searched for secrets at the end.
TEST(SignInCommands, RoundTripThroughTheRouterLeavesNoTokenBehind) {
  km::test::FakeService service;
  km::test::TempDir home;
  ScopedEnvironment env;
  // Must come before the state is built and auth_home_dir() is called, since that folder is
  // derived from HOME.
  env.set("HOME", home.path().string());
  // The trailing slash is deliberate: routes are registered under /gw/v1/ and the hosted base is
  // expected as /gw + /v1/llm, so the slash has to be dropped on the way.
  env.set(kApiBaseUrlVar, service.url("/gw/"));
  env.set(kCnApiBaseUrlVar, std::nullopt);
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(proxy, std::nullopt);
  }

  // The expiry lies in the year 2100, far beyond the 120 seconds at which a token is renewed, so
  // routing uses this token unchanged.
  std::string payload = crypto::base64_encode(R"({"exp":4102444800,"sub":"user-7"})");
  while (payload.ends_with('=')) payload.pop_back();
  // The last segment is repeated in the secret search below; change both together, or that search
  // looks for a text that never existed.
  const std::string access = "eyJhbGciOiJIUzI1NiJ9." + payload + ".QUNDRVNTLXNpZ25hdHVyZQ";
  const std::string refresh = "rt_9f2c41d7e8b3a6055c1d";
  const Json session_reply = {{"ok", true},
                              {"session", {{"access_token", access}, {"refresh_token", refresh}}},
                              {"account", {{"email", "li.lei@example.cn"}, {"credits", 12}}}};
  service.route_json("POST", "/gw/v1/auth/send-otp", 200, {{"ok", true}, {"message", "验证码已发送"}});
  service.route_json("POST", "/gw/v1/auth/verify-otp", 200, session_reply);
  // Carries no session, so the tokens from the verification must survive the sync for the route
  // check to find them.
  service.route_json("POST", "/gw/v1/account/sync", 200, {{"ok", true}, {"account", {{"email", "li.lei@example.cn"}}}});

  km::test::AppHarness h;
  h.build_state();
  lib::RouterConfig config;
  config.neighbours = lib::built_neighbours(h.state);
  h.route(std::move(config));
  // Shares the state's credential store, so routing sees the tokens that the router's commands
  // saved.
  lib::install_program_hosted_gateway(h.state->credentials, platform::auth_home_dir());

  testing::internal::CaptureStderr();
  std::vector<std::string> answers;
  auto ask = [&](std::string_view name, std::string_view args = "{}") {
    // Keeps refusals as well as successes, so the search for secrets covers error texts too.
    answers.push_back(h.answer(name, args));
    return answers.back();
  };

  EXPECT_EQ(ask("auth_send_otp", R"({"email": " li.lei@example.cn "})"), R"({"message":"验证码已发送","ok":true})");
  // Refused before anything is sent: the request list below holds a single send-otp.
  EXPECT_NE(ask("auth_send_otp", "{}").find("missing required key email"), std::string::npos);
  const std::string verified =
      ask("auth_verify_otp", R"({"email": "li.lei@example.cn", "token": "123456", "apiBaseUrl": null})");
  // Parsing without exceptions turns malformed text into a value that is no object, so the next
  // check stops and prints the raw answer.
  const auto status = Json::parse(verified, nullptr, false);
  ASSERT_TRUE(status.is_object()) << verified;
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["email"], "li.lei@example.cn");
  EXPECT_EQ(status["account"]["credits"], 12);
  EXPECT_NE(ask("get_auth_status").find(R"("logged_in":true)"), std::string::npos);
  EXPECT_NE(ask("auth_sync_account").find(R"("logged_in":true)"), std::string::npos);

  // A job on the hosted profile gets the session's token and the hosted base.
  state::AppSettings settings = state::default_settings();
  // The profile's own address must not reach the route; the session's gateway replaces it.
  settings.profiles = {state::ModelProfile{"prof_kestrelmound_saas", "官方内置算力", "saas", "saas",
                                           "https://unused.example.com/v1/llm", "", "vlm-m", "llm-m", false}};
  settings.active_profile_id = "prof_kestrelmound_saas";
  auto route = state::route_compute_profile_in(settings, "saas", "llm");
  ASSERT_TRUE(route) << route.error().text;
  EXPECT_EQ(route->base_url, service.url("/gw") + "/v1/llm");
  EXPECT_EQ(route->api_key, access);

  const std::string out = ask("auth_logout");
  EXPECT_NE(out.find(R"("logged_in":false)"), std::string::npos) << out;
  // Same settings as before, so only the sign-out can explain the failure.
  auto after = state::route_compute_profile_in(settings, "saas", "llm");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, state::kHostedSignInRequiredText);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  // Cleared only after the last routing call, so that later tests do not route through this test's
  // gateway.
  state::install_hosted_gateway(nullptr);

  // The exact list also proves that status, routing and sign-out sent nothing.
  EXPECT_EQ(service.request_lines(),
            (std::vector<std::string>{"POST /gw/v1/auth/send-otp", "POST /gw/v1/auth/verify-otp",
                                      "POST /gw/v1/account/sync"}));
  auto accounts = h.state->credentials->accounts();
  ASSERT_TRUE(accounts);
  for (const auto& a : *accounts) EXPECT_FALSE(a.starts_with("session:")) << "the store still holds " << a;

  // Neither token, nor the token's signature alone, anywhere it could leak.
  for (const std::string& secret : {access, refresh, std::string("QUNDRVNTLXNpZ25hdHVyZQ")}) {
    for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << stderr_text;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = files::read_all(entry.path()).value_or("");
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    }
  }
  // Shows that the search covered a real session file, which outlives the sign-out.
  EXPECT_TRUE(fs::exists(home.path() / ".kestrelmound" / kSessionFileName));
}

}  // namespace
}  // namespace km::account
