// Serving one accepted connection: the TLS handshake when configured, then requests one after
// another until the client, a deadline, the handler or a server stop ends the connection.
// Internal to the server.
#pragma once

#include "base/context.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/server.h"
#include "http/watchdog.h"

namespace kav::http {

// Blocks until the connection is over; runs on the connection's own task. Takes the socket of
// `accepted`. Request contexts derive from `base`.
void ServeConnection(Accepted accepted, const ServerOptions& options, const Handler& handler,
                     const ContextPtr& base, Watchdog& watchdog);

}  // namespace kav::http
