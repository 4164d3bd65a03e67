// Ports of 127.0.0.1 kept for the servers that a test starts later.
//
// A port found by binding port 0 and closing the socket again is anybody's until the server binds
// it, and under a loaded `make test` another test's server sometimes takes it first. A reserved port
// stays bound by this process until it exits, by a TCP socket with SO_REUSEADDR that never listens:
// a server that binds the port with SO_REUSEADDR (ours do, and so do gRPC's and Python's) still gets
// it, in this process or in another one, while nobody's bind to port 0 and no outgoing connection is
// given it. UDP is only checked, never held: gossip binds its UDP socket without SO_REUSEADDR.
// Thread-safe.
#pragma once

#include "base/unique_fd.h"

namespace kav::testing {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1:`port`, 0 for any free port, with
// SO_REUSEADDR or without; an invalid one when the bind fails. `port` is set to the port bound.
UniqueFd BindLoopback(int type, int& port, bool reuse_address);

// A reserved TCP port; with `udp_too`, one whose UDP side was free as well at the time of the call.
// Throws when none is found.
int ReservePort(bool udp_too = false);

// Whether nothing listens on TCP `port` and UDP `port` can be bound: what a stopped server leaves
// behind, whether or not the port is reserved.
bool PortIsReleased(int port);

}  // namespace kav::testing
