// Opens the signing keys that the upstream hands back in transparent mode (the
// X-Ostrel-Proxy-Signing-Keys answer header): standard Base64 of a 12-byte nonce followed by the
// AES-256-GCM ciphertext and its 16-byte tag. The AES key is the SHA-256 of the gateway's secret key
// and the additional data is the client's access key, so keys wrapped for one client cannot be
// passed off as another's.
//
// Immutable after construction and thread-safe (each call uses a cipher context of its own); calls
// never block. Holds key material: never log it.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kav::auth {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
// Nonce, tag and at least one byte of ciphertext.
inline constexpr size_t kMinWrappedKeysSize = kGcmNonceSize + kGcmTagSize + 1;

// One learned key as the upstream describes it; the caller decodes the hex key.
struct SigningKeyEntry {
  std::string date;         // yyyymmdd of the key's scope
  std::string region;       // the scope's region
  std::string signing_key;  // hex of the 32-byte SigV4 signing key
};

class KeyUnwrapper {
 public:
  // Derives the AES key from the gateway's secret and fetches the cipher once. Fails with
  // "failed to create AES cipher: ..." when the crypto library cannot provide AES-256-GCM.
  static Result<std::unique_ptr<KeyUnwrapper>> New(std::string_view secret_key);
  ~KeyUnwrapper();
  KeyUnwrapper(const KeyUnwrapper&) = delete;
  KeyUnwrapper& operator=(const KeyUnwrapper&) = delete;

  // The entries wrapped in `header_value` for `access_key`. Fails, leaving nothing behind, with
  // "failed to base64 decode signing keys header: ...", "signing keys header too short: N bytes",
  // "failed to decrypt signing keys: ..." or "failed to parse signing keys JSON: ...".
  Result<std::vector<SigningKeyEntry>> Unwrap(std::string_view header_value,
                                              std::string_view access_key) const;

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const;
  };
  KeyUnwrapper(std::array<uint8_t, 32> key, std::unique_ptr<EVP_CIPHER, CipherFree> cipher);

  Result<std::string> Open(std::string_view sealed, std::string_view additional_data) const;

  std::array<uint8_t, 32> key_;
  const std::unique_ptr<EVP_CIPHER, CipherFree> cipher_;
};

}  // namespace kav::auth
