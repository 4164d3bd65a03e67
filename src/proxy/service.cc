#include "proxy/service.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/invalidating_writer.h"
#include "proxy/service_request.h"

namespace kav::proxy {

Service::Service(std::unique_ptr<RequestForwarder> forwarder, cache::Cache cache, config::Config config)
    : forwarder_(std::move(forwarder)),
      cache_(std::move(cache)),
      config_(std::move(config)),
      filler_(cache_, FillSettings::From(config_), tasks_),
      background_(*forwarder_, cache_, filler_, tasks_),
      fetches_(*forwarder_, cache_, filler_, background_, tasks_, config_.broadcast.channel_buffer) {}

bool Service::Stop(std::chrono::nanoseconds budget) { return tasks_.StopWithin(budget); }

Result<void> Service::HandlePassthrough(http::ResponseWriter& w, http::Request& r) {
  // An object's ACL is part of its cached metadata (public reads are served by it), so changing it
  // is a write of the object.
  if (r.method == "PUT" && r.Query().Has("acl")) {
    BucketKey target = ParseBucketKey(r);
    if (!target.key.empty()) {
      return ForwardInvalidating(w, r, target.bucket, {std::move(target.key)}, Counted::kNo);
    }
  }
  return forwarder_->Forward(r.ctx, w, r);
}

Result<void> Service::ForwardInvalidating(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                          const std::vector<std::string>& keys, Counted counted) {
  // Before: no fill that starts while the write is on its way survives it unseen. Only the
  // invalidation after the upstream's 2xx is retried: that one is what the acknowledgement rests on.
  for (const std::string& key : keys) (void)Invalidate(bucket, key, counted);
  return ForwardThenInvalidate(w, r, bucket, keys);
}

Result<void> Service::ForwardThenInvalidate(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                            const std::vector<std::string>& keys) {
  // A 2xx means the upstream changed the objects, even when the answer's body breaks off later; a
  // fill that read the old objects meanwhile must not survive it, and the client must not have its
  // acknowledgement before that holds.
  InvalidatingResponseWriter out(w, [&] {
    for (const std::string& key : keys) InvalidateWritten(bucket, key);
  });
  Result<void> forwarded = forwarder_->Forward(r.ctx, out, r);
  // No answer came, yet the upstream may have applied the write before it failed.
  if (!w.Committed()) {
    for (const std::string& key : keys) (void)Invalidate(bucket, key, Counted::kNo);
  }
  return forwarded;
}

Result<void> Service::Invalidate(std::string_view bucket, std::string_view key, Counted counted,
                                 const Context& ctx) {
  // Requests from now on start a fetch of their own rather than join one that may have read what
  // the write replaces.
  fetches_.Retire(bucket, key);
  if (!cache_.IsEnabled()) return {};
  Result<void> done = cache_.DeleteWithMeta(ctx, bucket, key);
  if (counted == Counted::kYes) metrics::RecordCacheOperation("delete", done ? "success" : "error");
  return done;
}

void Service::InvalidateWritten(std::string_view bucket, std::string_view key) {
  // Long enough to ride out a cache node that restarts or a connection that is re-dialled, short
  // enough that a client waiting for its acknowledgement does not give up.
  constexpr std::chrono::seconds kRetryFor{3};
  constexpr std::chrono::milliseconds kMaxDelay{500};
  // One attempt may dial an owner that drops packets: the deadline bounds the attempts too.
  const ContextPtr bounded = WithTimeout(tasks_.Ctx(), kRetryFor);
  const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
  std::chrono::milliseconds delay{25};
  for (;;) {
    Result<void> done = Invalidate(bucket, key, Counted::kNo, *bounded);
    if (done) return;
    if (std::chrono::steady_clock::now() + delay > give_up || bounded->WaitFor(delay)) {
      // The upstream changed all the same, so the answer goes out; the cache library keeps what it
      // could not deliver (ErrInvalidationDeferred) and delivers it before anything else it sends
      // to that owner.
      log::Warn(
          "Cache invalidation after a write failed; a cached copy may be served until it is "
          "delivered",
          {{"bucket", bucket}, {"key", key}, {"error", done.error()}});
      return;
    }
    delay = std::min(delay * 2, kMaxDelay);
  }
}

}  // namespace kav::proxy
