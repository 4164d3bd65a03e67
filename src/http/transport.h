// The byte stream under one HTTP connection: plain TCP or TLS over TCP.
//
// Blocking: reads wait for data, writes until every byte is handed to the kernel. A call ends with
// an error when the peer resets, or when another thread shuts the socket down (the server's
// deadline watchdog does, through the descriptor that Fd() returns). Not thread-safe apart from
// that shutdown: one connection task owns the transport. The destructor closes the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace kav::http {

class Transport {
 public:
  virtual ~Transport() = default;

  // Runs the protocol's opening exchange (the TLS handshake); nothing on plain TCP.
  virtual Result<void> Handshake() { return {}; }

  // Reads at least one byte; 0 means the peer closed its side in order.
  virtual Result<size_t> ReadSome(std::span<char> buffer) = 0;
  // Writes all of the pieces, in order (gathered where the transport can).
  virtual Result<void> WriteAll(std::span<const std::span<const char>> pieces) = 0;
  // Writes `length` bytes of file `fd` from `offset`; a plain socket lets the kernel copy them.
  virtual Result<void> WriteFile(int fd, int64_t offset, int64_t length) = 0;
  // Ends the connection in order where the protocol has a way (TLS close_notify); best effort.
  virtual void ShutdownGracefully() = 0;
  // The socket, for the watchdog and for waiting on readiness. Owned by the transport.
  virtual int Fd() const = 0;
  virtual bool IsTls() const = 0;

  Result<void> WriteAll(std::span<const char> data) {
    std::span<const char> one[] = {data};
    return WriteAll(std::span<const std::span<const char>>(one));
  }
};

// A transport over an accepted TCP socket, which it takes ownership of.
std::unique_ptr<Transport> NewPlainTransport(int fd);

}  // namespace kav::http
