// Test helper: seals signing keys the way the upstream does in transparent mode, so that tests can
// hand the gateway an X-Ostrel-Proxy-Signing-Keys value of their own making.
// For tests only (header-only, so it never enters the library). Thread-safe.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "auth/key_unwrapper.h"
#include "base/crypto.h"

namespace kav::auth::testing {

// What the upstream does: AES-256-GCM under SHA-256 of the gateway's secret, with the client's
// access key as additional data, as Base64 of nonce, ciphertext and tag.
inline std::string SealSigningKeys(std::string_view plaintext, std::string_view gateway_secret,
                                   std::string_view access_key) {
  const Digest key = Sha256(gateway_secret);
  const std::string nonce = "fixed-nonce!";  // 12 bytes; tests only
  std::string sealed(plaintext.size() + kGcmTagSize, '\0');
  auto u8 = [](std::string_view v) { return reinterpret_cast<const unsigned char*>(v.data()); };
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  int len = 0;
  int final_len = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), u8(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(access_key),
                        static_cast<int>(access_key.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &len,
                        u8(plaintext), static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()) + len,
                          &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          sealed.data() + plaintext.size()) == 1;
  EXPECT_TRUE(ok);
  return EncodeBase64(nonce + sealed);
}

}  // namespace kav::auth::testing
