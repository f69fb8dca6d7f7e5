// The exit door the updater leaves through, and the install command over
// the program's kind of updater neighbour.
#include "lib/router/app_exit.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/updates/update_service.h"
#include "test_support/app_harness.h"
#include "updates/signing.h"

namespace {

using namespace km;

// Checks that an exit request returns whether a handler took it, and that start_app_update refuses
// a manifest before a run begins. The handler is process-wide, so the first test has to remove its
// own, which refers to a local vector.
TEST(AppExit, TheRequestReachesTheInstalledHandlerOnly) {
  EXPECT_FALSE(lib::request_app_exit(0));
  std::vector<int> codes;
  lib::install_app_exit([&](int code) { codes.push_back(code); });
  EXPECT_TRUE(lib::request_app_exit(0));
  EXPECT_TRUE(lib::request_app_exit(3));
  // An empty function uninstalls the handler; the next request is refused and adds no code.
  lib::install_app_exit({});
  EXPECT_FALSE(lib::request_app_exit(0));
  EXPECT_EQ(codes, (std::vector<int>{0, 3}));
}

TEST(AppExit, TheInstallCommandRefusesAManifestThatDoesNotVerify) {
  km::test::AppHarness h;
  h.build_state();
  km::test::TestKey key;
  std::atomic<bool> flag{false};
  lib::RouterConfig config;
  lib::UpdateServiceConfig updater;
  updater.run.public_key = key.public_key;
  updater.run.running = &flag;
  config.neighbours.updater = lib::make_update_service(std::move(updater));
  h.route(std::move(config));
  // Signed with a fresh key while the service holds the public half of `key`, so only the
  // signature is wrong.
  const auto forged = km::test::signed_by(km::test::TestKey(), R"({"v":1})");
  const Json args = {{"manifest",
                      {{"payload_b64", forged.payload_b64},
                       {"signature_b64", forged.signature_b64},
                       {"alg", "ed25519"},
                       {"key_id", "k1"}}}};
  EXPECT_EQ(h.answer_with("start_app_update", args), "error: 更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
  EXPECT_FALSE(flag.load());
  const Json sha1 = {{"manifest", {{"payload_b64", "e30="}, {"signature_b64", "x"}, {"alg", "sha1"}, {"key_id", "k"}}}};
  // The algorithm is judged before the signature: "x" is never reported.
  EXPECT_EQ(h.answer_with("start_app_update", sha1), "error: 不支持的更新清单签名算法: sha1");
}

}  // namespace
