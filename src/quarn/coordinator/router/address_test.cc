/*
 * Checks DialTarget and ListenTarget against one table: only an empty host is filled in, with
 * loopback to dial and every interface to listen, while an IP, an IPv6 literal in brackets, a host
 * name and a portless address pass through unchanged.
 */
#include "quarn/coordinator/router/address.h"

#include <gtest/gtest.h>

namespace quarn::router {
namespace {

TEST(Address, EmptyHostMeansLoopbackToDialAndEveryInterfaceToListen) {
  struct Case {
    std::string address, dial, listen;
  };
  const Case cases[] = {
      {":9000", "127.0.0.1:9000", "0.0.0.0:9000"},
      {"10.0.0.5:9000", "10.0.0.5:9000", "10.0.0.5:9000"},
      {"[::1]:9000", "[::1]:9000", "[::1]:9000"},
      {"node-a.local:9000", "node-a.local:9000", "node-a.local:9000"},
      {"no-port", "no-port", "no-port"},  // left for gRPC to refuse
  };
  for (const Case& c : cases) {
    // Puts the address in any failing assertion's message.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(DialTarget(c.address), c.dial);
    EXPECT_EQ(ListenTarget(c.address), c.listen);
  }
}

}  // namespace
}  // namespace quarn::router
