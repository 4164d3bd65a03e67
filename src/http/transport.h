// The byte stream under one HTTP connection: plain TCP or TLS over TCP.
//
// Blocking calls (ReadSome, WriteAll, WriteFile, Handshake) wait for the socket; they end with an
// error when the peer resets, or when another thread shuts the socket down (the server's deadline
// watchdog does, through the descriptor that Fd() returns). The Try calls never block: the
// server's event loop uses them while it waits for a request head, with no thread held.
// Not thread-safe apart from that shutdown: one thread at a time owns the transport. The
// destructor closes the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"

namespace kav::http {

class Transport {
 public:
  virtual ~Transport() = default;

  // Runs the protocol's opening exchange (the TLS handshake); nothing on plain TCP.
  virtual Result<void> Handshake() { return {}; }

  // What a non-blocking step needs before it can go on.
  enum class Want { kNothing, kRead, kWrite };
  // One non-blocking step of the opening exchange: kNothing once it is complete.
  virtual Result<Want> TryHandshake() { return Want::kNothing; }
  // Reads what is there without waiting: nullopt when nothing is, 0 when the peer closed.
  virtual Result<std::optional<size_t>> TryReadSome(std::span<char> buffer) = 0;
  // True when bytes were received and decrypted but not yet read (so the socket may not show
  // them as readable).
  virtual bool HasPending() const { return false; }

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
