#include "quarn/server/rpc_token.h"

#include "base/crypto.h"

namespace quarn::server {
namespace {

// Names the token scheme and its version, so the token differs from every other HMAC of the same
// secret. Exactly 20 ASCII characters; every node of a cluster must use the same text.
constexpr std::string_view kTokenLabel = "kav-cache-rpc-auth-1";
static_assert(kTokenLabel.size() == 20);

}  // namespace

std::string DeriveGRPCAuthToken(std::string_view access_key, std::string_view secret_key) {
  std::string message;
  message.reserve(kTokenLabel.size() + access_key.size());
  message.append(kTokenLabel).append(access_key);
  return kav::HexEncode(kav::HmacSHA256(secret_key, message));
}

kav::Result<void> ValidateGRPCToken(const CallMetadata* metadata, std::string_view expected_token) {
  if (metadata == nullptr) return kav::Fail("missing metadata");
  for (const auto& [key, value] : *metadata) {
    if (key != kGRPCAuthTokenKey) continue;
    // Only the first value counts; a right token further down does not rescue a wrong first one.
    if (!kav::ConstantTimeEquals(value, expected_token)) return kav::Fail("invalid auth token");
    return {};
  }
  return kav::Fail("missing auth token");
}

void AttachGRPCToken(std::vector<std::pair<std::string, std::string>>& outgoing,
                     std::string_view token) {
  outgoing.emplace_back(std::string(kGRPCAuthTokenKey), std::string(token));
}

}  // namespace quarn::server
