// The body's broadcast: an upstream body read piece by piece into pooled chunks and handed to
// every listener of a broadcast (the clients of a fetch and its fill), and to the readers the
// producer serves itself: a client it writes straight and a small body it collects for its fill.
//
// Free functions; they block the calling thread (the fetch's) while they wait for the pace and read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "proxy/broadcast/broadcaster.h"

namespace kav::proxy {

// The readers a producer serves itself besides the broadcast's listeners. Borrowed.
struct OwnReaders {
  Writer* client = nullptr;    // a client written each piece (its writes set the fetch's pace)
  std::string* held = nullptr;  // a small body collected for a fill that has no task
  // Asked after each piece the client took, when set: true stops the body there, before the next
  // read, with the broadcast not completed (`parked`), so that the caller can hand the client over
  // to a listener (Broadcaster::SubscribeFollower) and have the rest broadcast elsewhere.
  std::function<bool()> client_stalled;
};

struct BroadcastOutcome {
  Result<int64_t> body;                  // the bytes read, or the read's (or the context's) error
  std::optional<Error> client_failure;  // the own client's write failed; it was written no more
  bool parked = false;                   // stopped for client_stalled; the broadcast goes on
};

// Hands `body`'s bytes (an empty body when null) to `broadcaster` and to `own`, and completes the
// broadcast with the outcome. Before each piece it waits for the pace (Broadcaster::WaitForRoom)
// and reads into the buffer it got: a piece is what one read gave plus what had already arrived
// besides (NoWaitRead, when `body` has it), up to `chunk_size`, so bytes that came are never held
// back for more, and short upstream reads still fill a chunk when the bytes are there.
// A client whose write fails is not an end: the body goes on for the listeners and the held body
// while any of them remains (the broadcaster learns that its own client is gone), and stops with
// that failure only when nobody is left. So does a body nobody reads any more. Stops with the
// context's error once `ctx` ends, also while it waits, unless the body's end had already come
// (`body` must not wait once `ctx` ended, as upstream bodies do not). Called again on a parked
// broadcast, it goes on with the next piece.
BroadcastOutcome BroadcastBodyTo(const Context& ctx, Reader* body, broadcast::Broadcaster& broadcaster,
                                 size_t chunk_size, OwnReaders own);

// BroadcastBodyTo with `also` as the own client; the client's failure is the result's error.
Result<int64_t> BroadcastBody(const Context& ctx, Reader* body, broadcast::Broadcaster& broadcaster,
                              size_t chunk_size, Writer* also);

}  // namespace kav::proxy
