// Both credential-store backends keep, replace, list and remove secrets.
// The Secret Service run needs the unlocked keyring that the test runner
// starts; elsewhere it is skipped.
#include "platform/credential_store.h"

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

}  // namespace
}  // namespace km::platform
