// A listening TCP socket and the accepted connections it hands out.
//
// Thread-safe in one way only: Close() may be called from any thread to end an Accept() blocked on
// another. The destructor closes the socket.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kav::http {

// One accepted connection: the socket (owned by the receiver) and the peer's "ip:port".
struct Accepted {
  int fd = -1;
  std::string remote_addr;
};

class Listener {
 public:
  // Binds and listens on `host` (an IP address or name; empty for every interface) and `port`
  // (0 picks a free one). A port outside 0..65535 is an error, as is an address in use.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a connection arrives. Transient failures (a connection aborted before it was
  // accepted, out of descriptors) are retried after a short pause; fails once Close() was called.
  Result<Accepted> Accept();
  // Makes a blocked or later Accept fail. Idempotent.
  void Close();

  // The bound address, "ip:port" (with the port chosen when 0 was asked for).
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }

 private:
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}

  const int fd_;
  const std::string addr_;
  const int port_;
  std::atomic<bool> closed_{false};
};

// "ip:port" of a socket address.
std::string FormatSockaddr(const void* sockaddr);

}  // namespace kav::http
