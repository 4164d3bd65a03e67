// The shared token that authenticates cache RPC calls between the nodes of a cluster. It is derived
// from the gateway's credential pair, so every node holding the same pair holds the same token.
// The gRPC glue (the server's check and the client's interceptor) is `rpc_token_glue.h`; this file
// gives it the token, the metadata key and the check over a neutral view of a call's metadata.
//
// Free functions; thread-safe, non-blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarn::server {

// The metadata key that carries the token on each call.
inline constexpr std::string_view kGRPCAuthTokenKey = "x-cache-auth-token";

// One call's metadata as the RPC layer received it: key/value pairs in arrival order. Views are
// borrowed from the call for the duration of the check.
using CallMetadata = std::vector<std::pair<std::string_view, std::string_view>>;

// 64 lower-case hex characters: HMAC-SHA-256 under the secret key of a fixed scheme label followed
// by the access key.
std::string DeriveGRPCAuthToken(std::string_view access_key, std::string_view secret_key);

// Checks the first "x-cache-auth-token" value of a call against `expected_token` in constant time.
// `metadata` is null when the call carried no metadata at all. Every failure means the call must be
// refused with status Unauthenticated and the error's text as the status message: "missing
// metadata", "missing auth token" or "invalid auth token".
kav::Result<void> ValidateGRPCToken(const CallMetadata* metadata, std::string_view expected_token);

// Appends the token to a call's outgoing metadata, keeping what the caller already put there.
void AttachGRPCToken(std::vector<std::pair<std::string, std::string>>& outgoing,
                     std::string_view token);

}  // namespace quarn::server
