#include "support/reserved_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace kav::testing {
namespace {

// A TCP socket bound to 127.0.0.1:`port`, with or without SO_REUSEADDR, or an invalid one.
UniqueFd BindTcp(int port, bool reuse_address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (reuse_address) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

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
