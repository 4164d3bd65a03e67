/*
 * Opens a TCP listening socket and hands out its connections. Listen resolves the host and port
 * with getaddrinfo, picks one address, sets the socket options, binds, listens and reads back the
 * bound address, so a request for port 0 learns its real port. Accept loops on accept4, retrying
 * errors that concern one connection or a lack of resources. Close and Accept share only the
 * atomic closed_ flag: Close shuts the socket down to wake a blocked accept, and the descriptor is
 * closed only by the destructor.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/host_port.h"

namespace kav::http {

// A family other than IPv4 or IPv6 leaves the ip empty and the port 0.
std::string FormatSockaddr(const void* sa) {
  const auto* addr = static_cast<const sockaddr*>(sa);
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    port = ntohs(in6->sin6_port);
  } else if (addr->sa_family == AF_INET) {
    const auto* in4 = static_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
    port = ntohs(in4->sin_port);
  }
  return JoinHostPort(ip, std::to_string(port));
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host, int port) {
  std::string address = JoinHostPort(host, std::to_string(port));
  // The address text is built before the check so that the error shows the port as it was asked
  // for.
  if (port < 0 || port > 65535) return Fail(fmt::format("listen tcp {}: invalid port", address));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields wildcard addresses; AI_NUMERICSERV keeps the port text
  // from being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return Fail(fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc)));
  // Frees the list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);

  // For every interface prefer the dual-stack IPv6 wildcard, which takes IPv4 connections too.
  const addrinfo* chosen = results.get();
  // A named host takes the first result as it comes; only the wildcard prefers IPv6, and it clears
  // IPV6_V6ONLY below so that one socket also takes IPv4.
  if (host.empty()) {
    for (const addrinfo* ai = results.get(); ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        chosen = ai;
        break;
      }
    }
  }
  int fd = ::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(Error::FromErrno(errno, "socket"), "listen tcp " + address));
  // Reads errno before close, which may change it.
  auto fail = [&](const char* what) {
    Error err = Wrap(Error::FromErrno(errno, what), "listen tcp " + address);
    ::close(fd);
    return Fail(err);
  };
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (chosen->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  // Accepted sockets inherit these from the listening one: no system calls per connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Seconds: 15 idle before the first probe, then 15 between probes.
  int keepalive_idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle, sizeof keepalive_idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_idle, sizeof keepalive_idle);
  if (::bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail("getsockname");
  // Read back from the kernel, so a request for port 0 reports the port it was given.
  int bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Listener>(new Listener(fd, FormatSockaddr(&bound), bound_port));
}

Listener::~Listener() { ::close(fd_); }

void Listener::Close() {
  // exchange lets only the first call shut the socket down.
  if (closed_.exchange(true)) return;
  // Wakes an accept() blocked on another thread; the descriptor itself stays valid until the
  // destructor, so that thread never sees a reused number.
  ::shutdown(fd_, SHUT_RDWR);
}

Result<Accepted> Listener::Accept() {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (closed_.load()) return Fail("use of closed network connection");
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) return Accepted{fd, FormatSockaddr(&peer)};
    // A failure seen after Close is the wake-up from shutdown, not a fault of the socket.
    if (closed_.load()) return Fail("use of closed network connection");
    switch (errno) {
      // These concern one connection attempt, so the loop tries again at once.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of resources: wait for connections to end rather than spin.
        std::this_thread::sleep_for(pause);
        // The pause doubles from 5 ms (5, 10, 20, ... 640) and then stays at 1000 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      default:
        return Fail(Error::FromErrno(errno, "accept"));
    }
  }
}

}  // namespace kav::http
