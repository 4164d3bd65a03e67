#include "proxy/broadcast_body.h"

#include <algorithm>
#include <optional>

#include "base/no_wait_read.h"
#include "base/readers.h"

namespace kav::proxy {

Result<int64_t> BroadcastBody(const Context& ctx, Reader* body, broadcast::Broadcaster& broadcaster,
                              size_t chunk_size, Writer* also) {
  StringReader empty("");
  Reader& in = body != nullptr ? *body : empty;
  NoWaitRead* const ready = dynamic_cast<NoWaitRead*>(&in);
  int64_t total = 0;
  std::optional<Error> outcome;
  for (;;) {
    // Room first, so that a fetch ahead of its pacer, or over the process's bound, does not read.
    Result<broadcast::ChunkBuf> buf = broadcaster.WaitForRoom(ctx, std::max<size_t>(chunk_size, 1));
    if (!buf) {
      outcome = buf.error();
      break;
    }
    const std::span<char> room = buf->Span();
    Result<size_t> n = in.Read(room);
    if (!n) {
      outcome = n.error();
      break;
    }
    const bool ended = *n == 0;
    // A listener's window is counted in chunks: gathering what has arrived besides keeps short
    // upstream reads from shrinking it in bytes, and never waits for bytes still to come.
    size_t filled = *n;
    while (ready != nullptr && !ended && filled < room.size()) {
      const size_t more = ready->ReadNoWait(room.subspan(filled));
      if (more == 0) break;
      filled += more;
    }
    if (filled > 0) {
      buf->Truncate(filled);
      const broadcast::ChunkData piece = broadcast::ShareChunk(std::move(*buf));
      broadcaster.Broadcast(piece);
      total += static_cast<int64_t>(filled);
      if (also != nullptr) {
        if (Result<void> wrote = also->WriteString(piece->View()); !wrote) {
          outcome = wrote.error();
          break;
        }
      }
    }
    // A client that has every byte may leave before the body's end was read from the upstream; its
    // context then ends, yet the body is whole. One more read tells: an upstream read does not wait
    // once the context ended, and gives the end only when it had already come.
    if (ended) break;
    if (std::optional<Error> done = ctx.Err()) {
      char probe[1];
      Result<size_t> rest = in.Read(probe);
      if (!rest || *rest != 0) outcome = *done;
      break;
    }
  }
  broadcaster.Complete(outcome);
  if (outcome) return Fail(*outcome);
  return total;
}

}  // namespace kav::proxy
