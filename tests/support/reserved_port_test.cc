#include "support/reserved_port.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace kav::testing {
namespace {

UniqueFd BindTcp(int port, bool reuse_address) { return BindLoopback(SOCK_STREAM, port, reuse_address); }

// The server the port was kept for gets it; a bind without SO_REUSEADDR (what a port picked by
// anybody else would need) does not, before the server or after it.
TEST(ReservedPort, IsKeptFromOthersAndGivenToAServerThatReusesAddresses) {
  const int port = ReservePort(/*udp_too=*/true);
  EXPECT_FALSE(BindTcp(port, /*reuse_address=*/false)) << "the port was not kept";
  EXPECT_TRUE(PortIsReleased(port)) << "nothing listens yet";
  {
    UniqueFd server = BindTcp(port, /*reuse_address=*/true);
    ASSERT_TRUE(server) << "the server could not bind its reserved port";
    ASSERT_EQ(::listen(server.Get(), 1), 0);
    EXPECT_FALSE(PortIsReleased(port)) << "the server listens";
  }
  EXPECT_TRUE(PortIsReleased(port)) << "the server is gone";
  EXPECT_FALSE(BindTcp(port, /*reuse_address=*/false)) << "the port is still kept for a restart";
  EXPECT_NE(ReservePort(), port);
}

}  // namespace
}  // namespace kav::testing
