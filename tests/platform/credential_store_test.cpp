// Both credential-store backends keep, replace, list and remove secrets.
// The Secret Service run needs the unlocked keyring that the test runner
// starts; elsewhere it is skipped.
#include "platform/credential_store.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/crypto.h"

namespace km::platform {
namespace {

void exercise(CredentialStore& store) {
  const std::string a = "profile:test_" + crypto::random_uuid_hex().substr(0, 8);
  EXPECT_EQ(*store.read(a), std::nullopt);
  ASSERT_TRUE(store.write(a, "sk-一"));
  EXPECT_EQ(*store.read(a), std::optional<std::string>("sk-一"));
  ASSERT_TRUE(store.write(a, "sk-two"));
  EXPECT_EQ(*store.read(a), std::optional<std::string>("sk-two"));
  auto listed = store.accounts();
  ASSERT_TRUE(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), a), listed->end());
  ASSERT_TRUE(store.erase(a));
  EXPECT_EQ(*store.read(a), std::nullopt);
  EXPECT_TRUE(store.erase(a));  // removing a missing entry succeeds
}

TEST(CredentialStore, Memory) {
  auto store = make_memory_credential_store();
  EXPECT_FALSE(store->persistent());
  exercise(*store);
}

TEST(CredentialStore, SecretService) {
  if (std::getenv("KM_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "no test keyring";
  auto store = make_secret_service_store("kestrelmound-test");
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_EQ((*store)->backend(), "secret-service");
  exercise(**store);
  // A second handle on the same service sees what the first wrote.
  ASSERT_TRUE((*store)->write("asr", "shared"));
  auto other = make_secret_service_store("kestrelmound-test");
  ASSERT_TRUE(other);
  EXPECT_EQ(*(*other)->read("asr"), std::optional<std::string>("shared"));
  ASSERT_TRUE((*store)->erase("asr"));
}

// Two programs working on one entry at once (two vaults of one lawyer, or
// two windows): each call finds the entry the other may just be removing or
// replacing. Every call must still succeed.
TEST(CredentialStore, SecretServiceCallsRacingOnOneEntryAllSucceed) {
  if (std::getenv("KM_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "no test keyring";
  auto a = make_secret_service_store("kestrelmound-race");
  auto b = make_secret_service_store("kestrelmound-race");
  ASSERT_TRUE(a && b);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto hammer = [&](CredentialStore& store, const char* value) {
    for (int i = 0; i < 60; ++i) {
      Result<void> done = (i % 3 == 2) ? store.erase("profile:shared") : store.write("profile:shared", value);
      auto seen = store.read("profile:shared");
      if (!done || !seen) {
        std::lock_guard lock(mu);
        if (failures++ == 0) first_failure = !done ? done.error().text : seen.error().text;
      }
    }
  };
  std::thread t1([&] { hammer(**a, "one"); });
  std::thread t2([&] { hammer(**b, "two"); });
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_TRUE((*a)->erase("profile:shared"));
}

}  // namespace
}  // namespace km::platform
