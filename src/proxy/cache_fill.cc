/*
 * Streams an upstream answer to its broadcast and stores it in the cache along one of two paths: a
 * fill task whose listener is subscribed before the head is set, or a small body with a declared
 * length that the fetch collects itself and stores afterwards. BeginFeed picks the path and sets
 * the head, FeedBody broadcasts the body and waits a bounded time for a task's result, and Feed
 * runs both, then stores a held body. Both paths store through StorableMeta, FillDeadline and
 * Store, so they share the storability check, the deadline and the size limit.
 */
#include "proxy/cache_fill.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/readers.h"
#include "base/sync.h"
#include "proxy/broadcast/listener_reader.h"
#include "proxy/service_request.h"

namespace kav::proxy {

namespace {

// The floor, and the rate in bytes per second, of CacheWriteTimeoutForSize.
constexpr std::chrono::seconds kCacheWriteTimeout{60};
constexpr int64_t kMinCacheWriteThroughput = 5 * 1024 * 1024;

// "body exceeds the cache size threshold"
const Error& ErrTooLarge() {
  static const Error err("body exceeds the cache size threshold");
  return err;
}

// A fill's body for the cache writer, refused once it grows past `limit` bytes. Borrows `body`.
class FillBody final : public Reader {
 public:
  FillBody(Reader& body, int64_t limit) : body_(body), limit_(limit) {}

  Result<size_t> Read(std::span<char> buf) override {
    KAV_ASSIGN_OR_RETURN(const size_t n, body_.Read(buf));
    read_ += static_cast<int64_t>(n);
    // The check follows the read, so the read that crosses the limit is the one refused: with a
    // limit of 100, reads of 60 and 50 give 60, then the error at 110; a total of exactly 100
    // passes.
    if (read_ > limit_) return Fail(ErrTooLarge());
    return n;
  }

 private:
  Reader& body_;
  const int64_t limit_;
  int64_t read_ = 0;
};

}  // namespace

FillSettings FillSettings::From(const config::Config& config) {
  FillSettings s;
  // Non-positive configured values keep the struct's defaults; the TTL is always taken, truncated
  // to whole seconds.
  if (config.cache.size_threshold > 0) s.size_threshold = config.cache.size_threshold;
  s.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(config.cache.ttl).count();
  if (config.broadcast.channel_buffer > 0) {
    // The buffer is capped at 1<<20 before the int cast, and the chunk size at 64 MiB.
    s.channel_buffer = static_cast<int>(std::min<int64_t>(config.broadcast.channel_buffer, 1 << 20));
  }
  if (config.broadcast.chunk_size > 0) {
    s.chunk_size = static_cast<size_t>(std::min<int64_t>(config.broadcast.chunk_size, 64 << 20));
  }
  return s;
}

std::chrono::seconds CacheWriteTimeoutForSize(int64_t content_length) {
  // An unknown or zero length gets the 60 s floor; otherwise the length over 5 MiB/s, truncated: 1
  // GiB gives 1073741824 / 5242880 = 204 s, while 100 MiB gives 20 s and so the floor.
  if (content_length <= 0) return kCacheWriteTimeout;
  return std::max(kCacheWriteTimeout, std::chrono::seconds(content_length / kMinCacheWriteThroughput));
}

// A buffer of 1024 gives 256 places; one of 100 gives 25, raised to 64.
size_t CacheQueueSize(size_t channel_buffer) { return std::max<size_t>(channel_buffer / 4, 64); }

std::optional<FillResult> CacheFiller::SetupCacheListener(const ContextPtr& ctx, std::string_view bucket,
                                                          std::string_view key, broadcast::Broadcaster& broadcaster,
                                                          FillPace pace, FillReport report,
                                                          ContextPtr ended) const {
  // When the fetch's request left: what the upstream answered may predate any invalidation after it.
  const int64_t write_start = broadcaster.FetchStart();
  std::optional<broadcast::Listener> listener =
      broadcaster.SubscribeFill(CacheQueueSize(broadcaster.ChannelBuffer()), pace == FillPace::kPaces);
  // A refused subscription still cancels `ended`, so that a caller waiting on it learns there is
  // no fill.
  if (!listener) {
    if (ended) ended->Cancel();
    return std::nullopt;
  }
  auto result = std::make_shared<Channel<Error>>(1);
  auto shared_listener = std::make_shared<broadcast::Listener>(std::move(*listener));
  // Bucket and key are copied because the views may not outlive this call; the listener rides in a
  // shared_ptr and is moved out inside the task.
  const bool started = tasks_.Spawn([this, ctx, bucket = std::string(bucket), key = std::string(key),
                                     shared_listener, write_start, result, report, ended](const Context&) {
    RunFill(ctx, bucket, key, std::move(*shared_listener), write_start, *result);
    // With kLogged nobody reads the channel, so the task takes its error itself for the warning.
    if (report == FillReport::kLogged) {
      if (std::optional<Error> failed = result->TryReceive()) {
        log::Warn("Cache write failed", {{"error", *failed}, {"bucket", bucket}, {"key", key}});
      }
    }
    // Closed before `ended` is cancelled, so a caller woken by `ended` finds the result final.
    result->Close();
    if (ended) ended->Cancel();
  });
  // A task group that refuses the task gets the same ending a task would give: a closed channel
  // holding a shutdown error, and `ended` cancelled.
  if (!started) {
    result->TrySend(Error("cache fill not started: shutting down"));
    result->Close();
    if (ended) ended->Cancel();
  }
  return result;
}

bool CacheFiller::MayStore(int status, const http::Headers& headers) const {
  return cache_.IsEnabled() && cache::IsStorableAnswer(status, headers, settings_.size_threshold);
}

BegunFill CacheFiller::BeginFeed(const ContextPtr& ctx, const ObjectRef& object, const UpstreamResponse& answer,
                                 broadcast::Broadcaster& broadcaster, const FeedOptions& options) const {
  BegunFill fill;
  // Only a declared length: the client's answer, written before the store, must end at its last
  // byte rather than with a final chunk that goes out after.
  const int64_t declared = DeclaredContentLength(answer.headers).value_or(-1);
  // Held only for a client fetch that asks for it and declares 0 to 64 KiB; any other requested
  // fill gets a task.
  if (options.fill && options.hold_small_body && options.pace == FillPace::kKeepsUp && declared >= 0 &&
      declared <= kHeldFillLimit) {
    fill.held = HeldFill{.bucket = std::string(object.bucket),
                         .key = std::string(object.key),
                         .status = answer.status_code,
                         .headers = answer.headers,
                         .write_start = broadcaster.FetchStart(),
                         .body = {}};
    fill.held->body.reserve(static_cast<size_t>(declared));
  } else if (options.fill) {
    // Subscribed before the head is set, so the fill is there for every byte of the body.
    fill.task_ended = WithCancel(Background());
    fill.task = SetupCacheListener(ctx, object.bucket, object.key, broadcaster, options.pace, options.report,
                                   fill.task_ended);
    if (!fill.task) fill.task_ended = nullptr;
  }
  broadcaster.SetHeaders(answer.status_code, answer.headers);
  return fill;
}

FedAnswer CacheFiller::FeedBody(const Context& ctx, UpstreamResponse& answer, broadcast::Broadcaster& broadcaster,
                                BegunFill& fill, Writer* also, std::chrono::nanoseconds fill_wait,
                                std::function<bool()> also_stalled) const {
  BroadcastOutcome sent = BroadcastBodyTo(ctx, answer.body.get(), broadcaster, settings_.chunk_size,
                                          {.client = also,
                                           .held = fill.held ? &fill.held->body : nullptr,
                                           .client_stalled = std::move(also_stalled)});
  FedAnswer fed{.body = std::move(sent.body),
                .client_failure = std::move(sent.client_failure),
                .fill_error = std::nullopt,
                .parked = sent.parked};
  // A failed or parked body is not waited on, and without a task there is nothing to wait for.
  if (!fed.body || !fill.task || fed.parked) return fed;
  fed.fill_error = (*fill.task)->ReceiveFor(fill_wait);
  // No error within the wait with the channel still open means the task is still writing; closed
  // without error means it stored the body or found it not storable.
  fed.fill_running = !fed.fill_error && !(*fill.task)->Closed();
  return fed;
}

FedAnswer CacheFiller::Feed(const ContextPtr& ctx, const ObjectRef& object, UpstreamResponse& answer,
                            broadcast::Broadcaster& broadcaster, const FeedOptions& options) const {
  BegunFill fill = BeginFeed(ctx, object, answer, broadcaster, options);
  FedAnswer fed = FeedBody(*ctx, answer, broadcaster, fill, options.also, options.fill_wait);
  // Here the client's failure is the answer's: the caller writes no more to it either way.
  if (fed.client_failure && fed.body) fed.body = std::unexpected(*fed.client_failure);
  // Stored here, on the caller's thread, only when the whole body went out and the client took it
  // all.
  if (fed.body && fill.held) {
    if (Result<void> stored = StoreHeld(*fill.held); !stored) fed.fill_error = stored.error();
  }
  return fed;
}

Result<void> CacheFiller::StoreHeld(const HeldFill& held) const {
  std::optional<cache::CachedObjectMeta> meta = StorableMeta(held.bucket, held.key, held.status, held.headers);
  // An answer that may not be stored counts as success, so callers log nothing.
  if (!meta) return {};
  const ContextPtr deadline = FillDeadline(*meta);
  BytesReader body(held.body);
  return Store(*deadline, std::move(*meta), body, held.write_start);
}

void CacheFiller::StoreHeldLogged(const HeldFill& held) const {
  if (Result<void> stored = StoreHeld(held); !stored) {
    log::Warn("Cache write failed", {{"error", stored.error()}, {"bucket", held.bucket}, {"key", held.key}});
  }
}

void CacheFiller::StoreHeldAside(HeldFill held, std::chrono::nanoseconds grace) const {
  // Shared so that both outlive this call when the grace runs out before the store ends.
  auto stored = std::make_shared<Event>();
  auto body = std::make_shared<HeldFill>(std::move(held));
  if (!tasks_.Spawn([this, body, stored](const Context&) {
        StoreHeldLogged(*body);
        stored->Set();
      })) {
    log::Debug("Cache write not started: shutting down", {{"bucket", body->bucket}, {"key", body->key}});
    return;
  }
  // Returns once `grace` has passed even if the store goes on; the task finishes on its own.
  stored->WaitFor(grace);
}

void CacheFiller::RunFill(const ContextPtr& ctx, const std::string& bucket, const std::string& key,
                          broadcast::Listener listener, int64_t write_start, Channel<Error>& result) const {
  Result<std::shared_ptr<const broadcast::AnswerHead>> head = listener.WaitForHeaders(*ctx);
  // A head that did not come within `ctx` is the fill's error.
  if (!head) {
    listener.DrainAndRelease();
    result.TrySend(head.error());
    return;
  }
  std::optional<cache::CachedObjectMeta> meta = StorableMeta(bucket, key, (*head)->status, (*head)->headers);
  // Not storable: the listener is let go and the channel closes with no error.
  if (!meta) {
    listener.DrainAndRelease();
    return;
  }
  const ContextPtr deadline = FillDeadline(*meta);
  // Bound to the fill's own deadline, under the task group's context, not to the fetch's context.
  broadcast::ListenerReader received(std::move(listener), deadline);
  if (Result<void> stored = Store(*deadline, std::move(*meta), received, write_start); !stored) {
    result.TrySend(stored.error());
  }
}

std::optional<cache::CachedObjectMeta> CacheFiller::StorableMeta(const std::string& bucket, const std::string& key,
                                                                 int status, const http::Headers& headers) const {
  // Only a whole object is the object: partial and error answers are never stored.
  if (!cache::IsStorableAnswer(status, headers, settings_.size_threshold)) {
    log::Debug("Skipping cache - not cacheable", {{"bucket", bucket}, {"key", key}});
    return std::nullopt;
  }
  return cache::MetaFromHTTPHeaders(bucket, key, status, headers);
}

ContextPtr CacheFiller::FillDeadline(const cache::CachedObjectMeta& meta) const {
  return WithTimeout(tasks_.Ctx(), CacheWriteTimeoutForSize(meta.content_length));
}

Result<void> CacheFiller::Store(const Context& deadline, cache::CachedObjectMeta meta, Reader& body,
                                int64_t write_start) const {
  const std::string bucket = meta.bucket;
  const std::string key = meta.key;
  // Every store, held bodies included, passes the size limit.
  FillBody limited(body, settings_.size_threshold);
  Result<void> stored = cache_.PutWithMetaStreamTombstoneAware(deadline, bucket, key, std::move(meta), limited,
                                                               settings_.ttl_seconds, write_start);
  if (!stored) {
    log::Debug("Cache write with metadata failed", {{"error", stored.error()}, {"bucket", bucket}, {"key", key}});
  }
  return stored;
}

}  // namespace kav::proxy
