// Copies an upstream answer's headers onto the answer to the client.
// Free functions; thread-safe for distinct header maps; never block.
#pragma once

#include <string_view>

#include "http/headers.h"

namespace kav::proxy {

// The upstream's answer header that carries a client's encrypted signing keys; it never reaches a
// client.
inline constexpr std::string_view kSigningKeysHeader = "X-Ostrel-Proxy-Signing-Keys";

// For every header name of `source`, its values replace whatever `destination` holds under that
// name (ignoring case). User metadata names ("x-amz-meta-*" in any case) are written in lower case
// and sent exactly so, several values of one joined with ","; other names keep their spelling.
// Hop-by-hop headers and the signing-keys header are never copied.
void CopyHeaders(http::Headers& destination, const http::Headers& source);

}  // namespace kav::proxy
