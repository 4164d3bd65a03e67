/*
 * Checks and explains listen addresses for the node's gRPC server. CheckListenAddress refuses a
 * port that is not a whole decimal number from 0 to 65535, before gRPC sees the address.
 * ListenFailureCause is called after gRPC has failed to bind. It resolves the address for a
 * passive TCP listener and binds, then closes, a socket for each result in turn, so that the
 * operating system's errno gives the cause.
 */
#include "quarn/server/listen_failure.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/host_port.h"

namespace quarn::server {
namespace {

// unique_ptr calls this only for a non-null list, so a failed getaddrinfo that left `raw` null
// frees nothing.
struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

kav::Result<void> CheckListenAddress(std::string_view address) {
  KAV_ASSIGN_OR_RETURN(kav::HostPort split, kav::SplitHostPort(address));
  int port = -1;
  const char* end = split.port.data() + split.port.size();
  // Every character must parse and the value must fit: "70000" parses but exceeds 65535, "80x"
  // stops short of `end`, "-1" parses as negative, and an empty port is an error from from_chars.
  auto [ptr, ec] = std::from_chars(split.port.data(), end, port);
  if (ec != std::errc() || ptr != end || port < 0 || port > 65535) {
    return kav::Fail(fmt::format("address {}: invalid port \"{}\"", address, split.port));
  }
  return {};
}

kav::Error ListenFailureCause(std::string_view address) {
  auto split = kav::SplitHostPort(address);
  if (!split) return split.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* raw = nullptr;
  // An empty host becomes nullptr, which with AI_PASSIVE resolves to the wildcard address of every
  // interface.
  const int rc = getaddrinfo(split->host.empty() ? nullptr : split->host.c_str(),
                             split->port.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> found(raw);
  if (rc != 0) return kav::Error(fmt::format("address {}: {}", address, gai_strerror(rc)));
  int last_errno = 0;
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    const int bound = bind(fd, a->ai_addr, a->ai_addrlen);
    last_errno = bound == 0 ? 0 : errno;
    close(fd);
    // The first result that fails to bind decides, with its errno kept, for example EADDRINUSE for
    // a busy port.
    if (last_errno != 0) return kav::Error::FromErrno(last_errno, fmt::format("bind {}", address));
  }
  // Reached only when socket() failed for the last result; a later successful bind resets
  // last_errno to 0.
  if (last_errno != 0) return kav::Error::FromErrno(last_errno, fmt::format("socket for {}", address));
  // The address binds now: it was taken when gRPC tried, or gRPC refused it for a reason of its own.
  return kav::Error(fmt::format("gRPC could not bind {}", address));
}

}  // namespace quarn::server
