#include "proxy/broadcast_body.h"

#include <algorithm>
#include <optional>

#include "base/no_wait_read.h"
#include "base/readers.h"

namespace kav::proxy {

namespace {

// "every reader left": the end of a body that nobody reads any more.
const Error& ErrNoReaders() {
  static const Error err("every reader of the fetch left");
  return err;
}

}  // namespace

BroadcastOutcome BroadcastBodyTo(const Context& ctx, Reader* body, broadcast::Broadcaster& broadcaster,
                                 size_t chunk_size, OwnReaders own) {
  StringReader empty("");
  Reader& in = body != nullptr ? *body : empty;
  NoWaitRead* const ready = dynamic_cast<NoWaitRead*>(&in);
  BroadcastOutcome result{.body = int64_t{0}, .client_failure = std::nullopt};
  int64_t total = 0;
  std::optional<Error> outcome;
  if (own.client != nullptr) broadcaster.SetDirectClient(true);
  for (;;) {
    // Room first, so that a fetch ahead of its pace does not read.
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
      if (own.held != nullptr) own.held->append(piece->View());
      if (own.client != nullptr) {
        if (Result<void> wrote = own.client->WriteString(piece->View()); !wrote) {
          // A client that left is not the fetch's end while others read it.
          result.client_failure = wrote.error();
          own.client = nullptr;
          broadcaster.SetDirectClient(false);
        } else if (!ended && own.client_stalled && own.client_stalled()) {
          result.parked = true;
          result.body = total;
          return result;
        }
      }
      if (own.client == nullptr && own.held == nullptr && !broadcaster.HasReaders()) {
        outcome = result.client_failure.value_or(ErrNoReaders());
        break;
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
  if (outcome) result.body = std::unexpected(*outcome);
  else result.body = total;
  return result;
}

Result<int64_t> BroadcastBody(const Context& ctx, Reader* body, broadcast::Broadcaster& broadcaster,
                              size_t chunk_size, Writer* also) {
  BroadcastOutcome sent = BroadcastBodyTo(ctx, body, broadcaster, chunk_size, {.client = also, .held = nullptr, .client_stalled = nullptr});
  if (sent.client_failure) return Fail(*sent.client_failure);
  return sent.body;
}

}  // namespace kav::proxy
