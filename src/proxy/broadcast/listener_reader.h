// A listener's body as a byte stream (a kav::Reader), for consumers that read bodies through Read
// (the cache writer, copy loops).
//
// Read gives the body's bytes in order, 0 at the end of a body that ended plainly, and the outcome
// otherwise (ErrSlowConsumer for a cut-off listener, the producer's error, or the context's error
// when the context ends while Read waits). An error or the end repeats on every later call.
//
// Not thread-safe: one reader. Read blocks until body bytes are queued, the broadcast ends or the
// context ends. Owns its listener; destroying the reader leaves the broadcast.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "proxy/broadcast/broadcaster.h"

namespace kav::proxy::broadcast {

class ListenerReader final : public Reader {
 public:
  ListenerReader(Listener listener, ContextPtr ctx)
      : listener_(std::move(listener)), ctx_(std::move(ctx)) {}

  Result<size_t> Read(std::span<char> buffer) override;

 private:
  // Records the outcome (nothing for the end of a complete body) and leaves the broadcast.
  void Finish(std::optional<Error> err);

  Listener listener_;
  const ContextPtr ctx_;
  Chunk current_;        // the data chunk being read, while it has bytes left
  size_t offset_ = 0;    // bytes of current_ already read
  bool ended_ = false;   // the final item of success was taken
  std::optional<Error> err_;
};

}  // namespace kav::proxy::broadcast
