/*
 * Makes a whole upstream answer resumable from a later byte of the same version. For keeps the
 * request, copied credentials, ETag and length in one shared Origin and returns a callback. Each
 * call of the callback runs Resume, which opens a new broadcaster, subscribes and spawns Fetch on
 * the task group. Fetch repeats the GET with an open-ended Range and If-Match on the ETag, accepts
 * only a 206 for exactly the remaining bytes, and streams that body into the broadcaster or
 * completes it with an error.
 */
#include "proxy/resume_fetch.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "proxy/broadcast_body.h"
#include "proxy/service_request.h"

namespace kav::proxy {

// Shared read-only by every callback and task of one answer; it owns copies of the credentials so
// a task can sign after the caller's values are gone.
struct ResumeFetcher::Origin {
  std::shared_ptr<const UpstreamGet> get;
  std::string access_key;
  std::string secret_key;
  std::string etag;
  int64_t length = 0;
};

ResumeAnswer ResumeFetcher::For(std::shared_ptr<const UpstreamGet> get, SigningCredentials credentials, int status,
                                const http::Headers& headers) const {
  const std::optional<int64_t> length = DeclaredContentLength(headers);
  const std::string_view etag = headers.Get("ETag");
  // A part of the object, or a version that cannot be named, cannot be asked for again.
  if (status != 200 || !length || *length <= 0 || etag.empty() || get == nullptr) return nullptr;
  auto origin = std::make_shared<const Origin>(Origin{.get = std::move(get),
                                                      .access_key = std::string(credentials.access_key),
                                                      .secret_key = std::string(credentials.secret_key),
                                                      .etag = std::string(etag),
                                                      .length = *length});
  // The callback captures this, so the fetcher must outlive every ResumeAnswer it returns; each
  // call starts a separate GET.
  return [this, origin](int64_t from) { return Resume(origin, from); };
}

std::optional<broadcast::Listener> ResumeFetcher::Resume(const std::shared_ptr<const Origin>& origin,
                                                         int64_t from) const {
  // Offsets outside [0, length) have nothing left to fetch: with length 10, from 10 gives nothing
  // and from 9 asks for the last byte.
  if (from < 0 || from >= origin->length) return std::nullopt;
  std::shared_ptr<broadcast::Broadcaster> broadcaster = broadcast::NewBroadcaster(channel_buffer_);
  // The listener exists before the task is spawned, so no byte is fed ahead of it.
  std::optional<broadcast::Listener> listener = broadcaster->Subscribe();
  if (!listener) return std::nullopt;
  // The task holds its own shared_ptr to the broadcaster, which keeps it alive however long the
  // GET runs.
  const bool started = tasks_.Spawn([this, origin, from, broadcaster](const Context& service_ctx) {
    Fetch(service_ctx, *origin, from, *broadcaster);
  });
  // If the task group does not start the task, the caller gets nothing instead of a listener that
  // no task feeds.
  if (!started) return std::nullopt;
  return listener;
}

void ResumeFetcher::Fetch(const Context& service_ctx, const Origin& origin, int64_t from,
                          broadcast::Broadcaster& broadcaster) const {
  // A stopping Service ends it, so its Stop never waits on a client's upstream.
  const ContextPtr ctx = WithCancel(Background());
  // Held until Fetch returns, so the Service's done signal cancels ctx throughout the GET and the
  // body copy.
  const ContextRegistration stop = service_ctx.OnDone([ctx] { ctx->Cancel(); });
  UpstreamGet get(origin.get->request);
  // The client's own range and validators would conflict with the Range and If-Match set next, so
  // they are removed first.
  for (std::string_view name : {"Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"}) {
    get.request.headers.Del(name);
  }
  // From 4 on a 10-byte object this sends "bytes=4-", whose answer should carry "bytes 4-9/10".
  get.request.headers.Set("Range", fmt::format("bytes={}-", from));
  get.request.headers.Set("If-Match", origin.etag);
  Result<UpstreamResponse> answer =
      forwarder_.DoRequestWithCreds(ctx, get.request, SigningCredentials{origin.access_key, origin.secret_key});
  if (!answer) {
    broadcaster.Complete(answer.error());
    return;
  }
  // Exactly the rest, of the version the answer began with: anything else would mix two versions
  // or misplace the bytes.
  const std::string want = fmt::format("bytes {}-{}/{}", from, origin.length - 1, origin.length);
  // With from 4 and length 10, only a 206 with Content-Range "bytes 4-9/10" and the same ETag
  // passes.
  if (answer->status_code != 206 || answer->headers.Get("Content-Range") != want ||
      answer->headers.Get("ETag") != origin.etag) {
    // A 412 means the If-Match on the old ETag failed, so the object has changed since the answer
    // began.
    broadcaster.Complete(Error(answer->status_code == 412
                                   ? std::string("the upstream no longer has the version the answer began with")
                                   : fmt::format("the upstream answered the rest with {} ({})", answer->status_code,
                                                 answer->headers.Get("Content-Range"))));
    return;
  }
  log::Debug("A cut-off answer goes on from the upstream",
             {{"from", from}, {"length", origin.length}, {"path", get.request.path}});
  // The headers are set before any body chunk is broadcast.
  broadcaster.SetHeaders(answer->status_code, answer->headers);
  (void)BroadcastBody(*ctx, answer->body.get(), broadcaster, broadcast::kDefaultChunkSize, nullptr);
}

}  // namespace kav::proxy
