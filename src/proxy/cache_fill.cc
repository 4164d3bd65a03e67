#include "proxy/cache_fill.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "proxy/broadcast/listener_reader.h"

namespace kav::proxy {

namespace {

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
  if (config.cache.size_threshold > 0) s.size_threshold = config.cache.size_threshold;
  s.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(config.cache.ttl).count();
  if (config.broadcast.channel_buffer > 0) {
    s.channel_buffer = static_cast<int>(std::min<int64_t>(config.broadcast.channel_buffer, 1 << 20));
  }
  if (config.broadcast.chunk_size > 0) {
    s.chunk_size = static_cast<size_t>(std::min<int64_t>(config.broadcast.chunk_size, 64 << 20));
  }
  return s;
}

std::chrono::seconds CacheWriteTimeoutForSize(int64_t content_length) {
  if (content_length <= 0) return kCacheWriteTimeout;
  return std::max(kCacheWriteTimeout, std::chrono::seconds(content_length / kMinCacheWriteThroughput));
}

size_t CacheQueueSize(size_t channel_buffer) { return std::max<size_t>(channel_buffer / 4, 64); }

std::optional<FillResult> CacheFiller::SetupCacheListener(const ContextPtr& ctx, std::string_view bucket,
                                                          std::string_view key, broadcast::Broadcaster& broadcaster,
                                                          FillPace pace) const {
  // When the fetch's request left: what the upstream answered may predate any invalidation after it.
  const int64_t write_start = broadcaster.FetchStart();
  std::optional<broadcast::Listener> listener =
      pace == FillPace::kPaces ? broadcaster.SubscribePacer()
                               : broadcaster.Subscribe(CacheQueueSize(broadcaster.ChannelBuffer()));
  if (!listener) return std::nullopt;
  auto result = std::make_shared<Channel<Error>>(1);
  auto shared_listener = std::make_shared<broadcast::Listener>(std::move(*listener));
  const bool started = tasks_.Spawn([this, ctx, bucket = std::string(bucket), key = std::string(key),
                                     shared_listener, write_start, result](const Context&) {
    RunFill(ctx, bucket, key, std::move(*shared_listener), write_start, *result);
    result->Close();
  });
  if (!started) {
    result->TrySend(Error("cache fill not started: shutting down"));
    result->Close();
  }
  return result;
}

bool CacheFiller::MayStore(int status, const http::Headers& headers) const {
  return cache_.IsEnabled() && cache::IsStorableAnswer(status, headers, settings_.size_threshold);
}

FedAnswer CacheFiller::Feed(const ContextPtr& ctx, const ObjectRef& object, UpstreamResponse& answer,
                            broadcast::Broadcaster& broadcaster, const FeedOptions& options) const {
  // Subscribed before the head is set, so the fill is there for every byte of the body.
  std::optional<FillResult> fill;
  if (options.fill) fill = SetupCacheListener(ctx, object.bucket, object.key, broadcaster, options.pace);
  broadcaster.SetHeaders(answer.status_code, answer.headers);
  FedAnswer fed{.body = BroadcastBody(*ctx, answer.body.get(), broadcaster, settings_.chunk_size, options.also),
                .fill_error = std::nullopt};
  if (!fed.body || !fill) return fed;
  fed.fill_error = (*fill)->ReceiveFor(options.fill_wait);
  fed.fill_running = !fed.fill_error && !(*fill)->Closed();
  return fed;
}

void CacheFiller::RunFill(const ContextPtr& ctx, const std::string& bucket, const std::string& key,
                          broadcast::Listener listener, int64_t write_start, Channel<Error>& result) const {
  Result<std::shared_ptr<const broadcast::AnswerHead>> head = listener.WaitForHeaders(*ctx);
  if (!head) {
    listener.DrainAndRelease();
    result.TrySend(head.error());
    return;
  }
  // Only a whole object is the object: partial and error answers are never stored.
  if (!cache::IsStorableAnswer((*head)->status, (*head)->headers, settings_.size_threshold)) {
    listener.DrainAndRelease();
    log::Debug("Skipping cache - not cacheable", {{"bucket", bucket}, {"key", key}});
    return;
  }
  cache::CachedObjectMeta meta = cache::MetaFromHTTPHeaders(bucket, key, (*head)->status, (*head)->headers);
  // Tied to no request, but to the owner's tasks, so a shutdown ends it.
  const ContextPtr deadline = WithTimeout(tasks_.Ctx(), CacheWriteTimeoutForSize(meta.content_length));
  broadcast::ListenerReader received(std::move(listener), deadline);
  FillBody body(received, settings_.size_threshold);
  Result<void> stored = cache_.PutWithMetaStreamTombstoneAware(*deadline, bucket, key, std::move(meta), body,
                                                               settings_.ttl_seconds, write_start);
  if (!stored) {
    log::Debug("Cache write with metadata failed", {{"error", stored.error()}, {"bucket", bucket}, {"key", key}});
    result.TrySend(stored.error());
  }
}

}  // namespace kav::proxy
