/*
 * Binds loopback sockets to find, keep and check ports. ReservePort finds a free TCP port,
 * optionally checks its UDP side, and keeps the TCP socket in a list for the life of the process.
 * PortIsReleased tries fresh binds of both kinds.
 */
#include "support/reserved_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace kav::testing {
namespace {

std::mutex held_mu;
// The list is a function-local static, so it exists on first use, and the sockets in it stay open
// as long as the process runs.
std::vector<UniqueFd>& Held() {
  static std::vector<UniqueFd> held;  // REQUIRES: held_mu held
  return held;
}

}  // namespace

// `port` is both input and output: 0 asks for any free port, and on success it holds the port
// bound. On failure an empty UniqueFd comes back and `port` keeps the value given.
UniqueFd BindLoopback(int type, int& port, bool reuse_address) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int one = 1;
  if (reuse_address) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return UniqueFd();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int ReservePort(bool udp_too) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = 0;
    UniqueFd tcp = BindLoopback(SOCK_STREAM, port, /*reuse_address=*/true);
    if (!tcp) continue;
    // The UDP socket is a temporary that closes at the end of this statement, so UDP is only
    // probed. On failure the TCP socket closes at continue and another port is tried, up to 50
    // tries.
    if (udp_too && !BindLoopback(SOCK_DGRAM, port, /*reuse_address=*/false)) continue;
    std::lock_guard lock(held_mu);
    Held().push_back(std::move(tcp));
    return port;
  }
  throw std::runtime_error("no free port on 127.0.0.1");
}

bool PortIsReleased(int port) {
  int tcp_port = port;
  int udp_port = port;
  // Each bind works on its own copy of `port`, so both try the same number; both sockets close
  // right away.
  return BindLoopback(SOCK_STREAM, tcp_port, /*reuse_address=*/true) &&
         BindLoopback(SOCK_DGRAM, udp_port, /*reuse_address=*/false);
}

}  // namespace kav::testing
