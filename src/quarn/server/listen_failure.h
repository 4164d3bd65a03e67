// Why an address cannot be listened on. gRPC reports only that binding failed; this names the
// cause the way the operating system gives it (errno kept, so ErrnoOf tells EADDRINUSE from
// EACCES), or why the address is not one at all.
// Pure functions; thread-safe.
// A pure diagnosis after gRPC's failure: it binds a socket of its own and closes it at once.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarn::server {

// Whether `address` ("host:port", ":port") names a port gRPC would bind as written: gRPC itself
// takes a port past 65535 modulo 65536 and listens somewhere else.
kav::Result<void> CheckListenAddress(std::string_view address);

// `address` as written in the configuration (":9000" means every interface).
kav::Error ListenFailureCause(std::string_view address);

}  // namespace quarn::server
