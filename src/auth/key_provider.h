// Where the validator gets SigV4 signing keys from: the gateway's own credentials
// (CredentialStore) or the keys learned from the upstream (DerivedKeyStore).
#pragma once

#include <string_view>

#include "auth/sigv4.h"
#include "base/error.h"

namespace kav::auth {

// A source of signing keys. Implementations are thread-safe and never block on I/O.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;

  // The signing key of `access_key` for `date` (yyyymmdd) and `region`. Fails with an error that
  // Is() ErrUnknownAccessKey when the source cannot give it.
  virtual Result<SigningKey> GetSigningKey(std::string_view access_key, std::string_view date,
                                           std::string_view region) const = 0;

  // Whether the source knows `access_key` at all.
  virtual bool HasKey(std::string_view access_key) const = 0;
};

}  // namespace kav::auth
