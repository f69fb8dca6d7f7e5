// A throw-away Ed25519 key pair for the update tests: its raw public half,
// a signer, and a manifest envelope signed with it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updates/release_manifest.h"
#include "util/crypto.h"

namespace km::test {

struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  std::string public_key;

  TestKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    pkey.reset(raw);
    public_key.resize(32);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(public_key.data()), &len);
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
};

// The envelope of `payload` signed by `key`, without the unsigned copy.
inline updates::SignedReleaseManifest signed_by(const TestKey& key, const std::string& payload) {
  return {crypto::base64_encode(payload), crypto::base64_encode(key.sign(payload)), "ed25519", "k1", std::nullopt};
}

}  // namespace km::test
