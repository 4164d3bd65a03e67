// The byte stream under one HTTP connection: plain TCP or TLS over TCP.
//
// A transport is the connection's kav::Writer: Write sends bytes, SendFile a file range. Both
// transports take a range as a range (SendsFiles): the plain socket hands it to the kernel, TLS
// reads one record's worth at a time as the socket takes it, so that what the socket cannot take
// yet can wait as a range rather than as a copy.
// Blocking calls (ReadSome, WriteAll, Write, SendFile, Handshake) wait for the socket; they end with an
// error when the peer resets, or when another thread shuts the socket down (the server's deadline
// watchdog does, through the descriptor that Fd() returns). The Try calls never block: the
// server's event loop uses them while it waits for a request head, and the response writer to
// leave what the socket cannot take to the loop, with no thread held.
// Not thread-safe apart from that shutdown: one thread at a time owns the transport. The
// destructor closes the socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace kav::http {

class Transport : public kav::Writer {
 public:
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
  // Writes what the socket takes now of the pieces, in order: the bytes taken, 0 when none could
  // go. After a 0 the next call must offer the same bytes first (TLS has begun to send them);
  // WriteWants() then tells what the socket must be ready for. This default writes them all.
  virtual Result<size_t> TryWrite(std::span<const std::span<const char>> pieces);
  virtual Want WriteWants() const { return Want::kWrite; }
  // Waits (in WaitForSocket) until the socket is ready for what WriteWants() says.
  Result<void> WaitToWrite();
  // Sends what the socket takes now of `prefix` (bytes such as a response head) and then of the
  // range, so that the prefix leaves with the range's first bytes: the bytes sent of both, 0 when
  // none could go, with the same rule as TryWrite for the call after a 0 (the same prefix and
  // range first). Only where SendsFiles(); ErrNoSendfile() where the file cannot be sent from the
  // kernel, and then nothing was sent.
  virtual Result<int64_t> TrySendFile(std::span<const std::span<const char>> prefix, const FileRange& range);
  // Ends the connection in order where the protocol has a way (TLS close_notify); best effort.
  virtual void ShutdownGracefully() = 0;
  // The socket, for the watchdog and for waiting on readiness. Owned by the transport.
  virtual int Fd() const = 0;
  virtual bool IsTls() const = 0;

  Result<void> WriteAll(std::span<const char> data) {
    std::span<const char> one[] = {data};
    return WriteAll(std::span<const std::span<const char>>(one));
  }
  Result<void> Write(std::span<const char> data) override { return WriteAll(data); }

 protected:
  // WriteAll by TryWrite steps, waiting for the socket between them.
  Result<void> WriteAllByTries(std::span<const std::span<const char>> pieces);
  // SendFile by TrySendFile steps, waiting for the socket between them; a file that cannot be sent
  // from the kernel goes through kav::Writer::SendFile's buffer.
  Result<void> SendFileByTries(const FileRange& range);
};

// The file of a range cannot be sent from the kernel (a file system without sendfile).
const Error& ErrNoSendfile();

// The pieces of a gathered write still to go, the first of them cut where the socket stopped
// taking it. The few pieces of a response fit in place. Refers to the bytes of the pieces, which
// must outlive it.
class PendingPieces {
 public:
  explicit PendingPieces(std::span<const std::span<const char>> pieces);
  PendingPieces(const PendingPieces&) = delete;
  PendingPieces& operator=(const PendingPieces&) = delete;

  std::span<const std::span<const char>> Left() const { return left_; }
  bool Empty() const { return left_.empty(); }
  size_t Bytes() const;
  // Drops the first `n` bytes (at most Bytes()).
  void Consume(size_t n);

 private:
  void DropEmpty();

  static constexpr size_t kInPlace = 8;
  std::array<std::span<const char>, kInPlace> in_place_;
  std::vector<std::span<const char>> spilled_;
  std::span<std::span<const char>> left_;
};

class FileMappings;
// A transport over an accepted TCP socket, which it takes ownership of. Large file ranges that are
// sent again go out from the kept windows of `mappings` (see file_mappings.h), others by sendfile.
std::unique_ptr<Transport> NewPlainTransport(int fd);
std::unique_ptr<Transport> NewPlainTransport(int fd, FileMappings& mappings);

// Blocks SIGPIPE on the calling thread for the rest of its life, so that file sends on it need not
// block and unblock it around every call. For threads the server owns (the event loops' workers);
// a send on them that meets a closed peer fails with EPIPE as everywhere.
void KeepSigpipeBlockedOnThisThread();

}  // namespace kav::http
