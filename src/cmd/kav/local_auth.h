// The local-validation set of transparent mode: the store of signing keys learned from the
// upstream, a validator over it, the unwrapper of the upstream's sealed keys (keyed from the
// gateway's secret key) and the cache of the clients' grants on buckets.
//
// Built once on the main task; the stores are thread-safe and each runs one purge task, joined
// when the last owner lets go of it.
#pragma once

#include <memory>
#include <string_view>

#include "config/config.h"
#include "proxy/local_auth.h"

namespace kav::startup {

// Learned keys live this long after they were last learned.
inline constexpr std::chrono::hours kLearnedKeyTTL{48};

// The set for transparent mode; grants live credentials.authz_cache_ttl (10 minutes when not
// positive). A key unwrapper that cannot be made from `secret_key` is the fatal record "Failed to
// initialize key unwrapper for local auth". Logs "Local auth validation enabled for transparent
// proxy (derived signing keys)".
std::shared_ptr<const proxy::LocalAuthConfig> BuildLocalAuth(const config::CredentialsConfig& credentials,
                                                             std::string_view secret_key);

}  // namespace kav::startup
