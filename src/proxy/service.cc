#include "proxy/service.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/invalidating_writer.h"
#include "proxy/service_request.h"
#include "quarn/common/invalidation_error.h"

namespace kav::proxy {

namespace {

// The longest a write's answer waits for its invalidations, all its keys and both sides of the
// upstream together: the cache's bound on one invalidation and a little to spare.
constexpr std::chrono::milliseconds kAcknowledgementWait{3500};

}  // namespace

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
  WriteBudget budget = AcknowledgementBudget();
  InvalidateKeys(budget, bucket, keys, counted);
  return ForwardThenInvalidate(w, r, bucket, keys, budget);
}

Result<void> Service::ForwardThenInvalidate(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                            const std::vector<std::string>& keys, WriteBudget& budget) {
  // A 2xx means the upstream changed the objects, even when the answer's body breaks off later; a
  // fill that read the old objects meanwhile must not survive it, and the client must not have its
  // acknowledgement before that holds.
  InvalidatingResponseWriter out(w, [&] { InvalidateWrittenKeys(budget, bucket, keys); });
  Result<void> forwarded = forwarder_->Forward(r.ctx, out, r);
  // No answer came, yet the upstream may have applied the write before it failed.
  if (!w.Committed()) InvalidateKeys(budget, bucket, keys, Counted::kNo);
  return forwarded;
}

void Service::InvalidateKeys(WriteBudget& budget, std::string_view bucket,
                                    const std::vector<std::string>& keys, Counted counted) {
  // Before: no fill that starts while the write is on its way survives it unseen. Only the
  // invalidation after the upstream's 2xx is retried: that one is what the acknowledgement rests on.
  budget.ForEachKey(keys, [&](const std::string& key, const Context& bounded) {
    (void)Invalidate(bucket, key, counted, bounded);
  });
}

void Service::InvalidateWrittenKeys(WriteBudget& budget, std::string_view bucket,
                                   const std::vector<std::string>& keys) {
  budget.ForEachKey(keys, [&](const std::string& key, const Context& bounded) {
    InvalidateWritten(bucket, key, bounded);
  });
}

Result<void> Service::Invalidate(std::string_view bucket, std::string_view key, Counted counted,
                                 const Context& ctx, std::optional<int64_t> tombstone_at) {
  // Requests from now on start a fetch of their own rather than join one that may have read what
  // the write replaces.
  fetches_.Retire(bucket, key);
  if (!cache_.IsEnabled()) return {};
  Result<void> done = cache_.DeleteWithMeta(ctx, bucket, key, tombstone_at);
  if (counted == Counted::kYes) metrics::RecordCacheOperation("delete", done ? "success" : "error");
  return done;
}

WriteBudget Service::AcknowledgementBudget() const { return WriteBudget(tasks_.Ctx(), kAcknowledgementWait); }

void Service::InvalidateWritten(std::string_view bucket, std::string_view key, const Context& bounded) {
  // Within `bounded` the cache either delivers the invalidation or keeps it for delivery (its
  // router bounds each attempt and keeps what the time did not allow), and the answer goes out
  // either way. Retried within that time only when the cache failed it outright (a store or node
  // restarting).
  constexpr std::chrono::milliseconds kMaxDelay{500};
  std::chrono::milliseconds delay{25};
  for (;;) {
    Result<void> done = Invalidate(bucket, key, Counted::kNo, bounded);
    if (done) return;
    if (Is(done.error(), quarn::common::ErrInvalidationDeferred())) {
      // The upstream changed all the same; the cache delivers what it kept before anything else it
      // sends to that owner, and tries it through the other nodes meanwhile.
      log::Warn(
          "Cache invalidation after a write failed; a cached copy may be served until it is "
          "delivered",
          {{"bucket", bucket}, {"key", key}, {"error", done.error()}});
      return;
    }
    if (bounded.WaitFor(delay)) {
      log::Error(
          "Cache invalidation after a write failed and was not kept; a cached copy may be "
          "served until it expires",
          {{"bucket", bucket}, {"key", key}, {"error", done.error()}});
      return;
    }
    delay = std::min(delay * 2, kMaxDelay);
  }
}

}  // namespace kav::proxy
