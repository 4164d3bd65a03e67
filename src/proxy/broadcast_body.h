// The body's broadcast: an upstream body read piece by piece into pooled chunks and handed to
// every listener of a broadcast (the clients of a fetch and its fill).
//
// Free function; blocks the calling thread (the fetch's) while it waits for room and reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "proxy/broadcast/broadcaster.h"

namespace kav::proxy {

// Hands `body`'s bytes (an empty body when null) to `broadcaster`, also writing each piece to `also`
// when given (a client), and completes the broadcast with the outcome. Before each piece it waits
// for room (Broadcaster::WaitForRoom: the pacer's lead, the process's bound) and reads into the
// buffer it got: a piece is what one read gave plus what had already arrived besides (NoWaitRead, when `body` has it),
// up to `chunk_size`, so bytes that came are never held back for more, and short upstream reads
// still fill a chunk when the bytes are there. Stops with the context's error once `ctx` ends,
// also while it waits, unless the body's end had already come (`body` must not wait once `ctx`
// ended, as upstream bodies do not). Returns the bytes read, or the read's (or the client
// write's) error.
Result<int64_t> BroadcastBody(const Context& ctx, Reader* body, broadcast::Broadcaster& broadcaster,
                              size_t chunk_size, Writer* also);

}  // namespace kav::proxy
