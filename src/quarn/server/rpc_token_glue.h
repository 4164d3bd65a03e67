// The cluster RPC token on the wire: the check that the node's RPC server runs first on every
// incoming call, and the dial option that attaches the token to every call the router makes.
// Both hold only a copy of the token; thread-safe; never block.
#pragma once

#include <string>

#include "quarn/coordinator/router/call_guard.h"
#include "quarn/coordinator/router/router_config.h"

namespace quarn::server {

// Refuses a call without the right "x-cache-auth-token" with Unauthenticated and the check's text
// ("missing metadata", "missing auth token", "invalid auth token").
router::TokenCheck GRPCTokenCheck(std::string token);

// Appends "x-cache-auth-token" to the metadata of every call of a connection, beside what the
// caller attached.
router::DialOption GRPCTokenDialOption(std::string token);

}  // namespace quarn::server
