// What of a response the socket could not take yet: bytes (copies) and file ranges (kept open by
// their keep_alive), in order. The response writer leaves them here when a write would block
// rather than wait; once the handler has returned, the connection waits for its socket on the
// event loops and whichever worker sees it ready sends on, so a client that reads slowly holds
// no thread, only what it has still to receive.
//
// Not thread-safe: belongs to one connection, used by the thread that runs its step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "http/transport.h"

namespace kav::http {

class Outbound {
 public:
  bool Empty() const { return segments_.empty(); }
  // Bytes held as copies (file ranges not counted).
  size_t HeldBytes() const { return held_bytes_; }
  // Bytes held since the Outbound was made, copies and file ranges alike (sent or not): what
  // a producer added is the difference across its call.
  uint64_t AddedBytes() const { return added_bytes_; }
  // Holds copies of the pieces behind what is held.
  void HoldBytes(std::span<const std::span<const char>> pieces);
  // Holds the range behind what is held; `range.keep_alive` must keep its file open.
  void HoldFile(FileRange range);
  // Sends what the socket takes now; true once nothing is held.
  Result<bool> TrySend(Transport& transport);
  // Sends everything, waiting for the socket.
  Result<void> SendAll(Transport& transport);
  // What the socket must be ready for before TrySend can go on (TLS may have to read first).
  Transport::Want Wants(const Transport& transport) const;
  // Drops what is held (the connection failed).
  void Clear();

 private:
  struct Segment {
    std::string bytes;  // unless a file range
    size_t sent = 0;    // of bytes
    std::optional<FileRange> file;  // the part not yet sent
  };

  // One send of the byte segments at the front and the file range behind them, if one is: a head
  // leaves with its body's first bytes, and after a 0 the transport is offered the same bytes
  // first, as TLS needs. False when the socket took nothing.
  Result<bool> SendStep(Transport& transport);
  // Drops the first `n` bytes held, across segments.
  void Consume(int64_t n);

  // Few at a time (a head, a body, a last chunk); no allocation while empty, as most are.
  std::vector<Segment> segments_;
  size_t held_bytes_ = 0;
  uint64_t added_bytes_ = 0;
};

}  // namespace kav::http
