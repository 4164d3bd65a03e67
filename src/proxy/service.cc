#include "proxy/service.h"

#include <algorithm>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/service_request.h"

namespace kav::proxy {

Service::Service(std::unique_ptr<RequestForwarder> forwarder, cache::Cache cache, config::Config config)
    : forwarder_(std::move(forwarder)),
      cache_(std::move(cache)),
      config_(std::move(config)),
      broadcast_manager_(static_cast<int>(std::clamp<int64_t>(config_.broadcast.channel_buffer, 0, 1 << 20))),
      filler_(cache_, FillSettings::From(config_), tasks_),
      background_(*forwarder_, filler_, tasks_) {}

bool Service::Stop(std::chrono::nanoseconds budget) { return tasks_.StopWithin(budget); }

Result<void> Service::HandleGetObject(http::ResponseWriter& w, http::Request& r) { return ServeObjectGet(w, r); }

Result<void> Service::HandleHeadObject(http::ResponseWriter& w, http::Request& r) { return ServeObjectHead(w, r); }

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
  for (const std::string& key : keys) Invalidate(bucket, key, counted);
  return ForwardThenInvalidate(w, r, bucket, keys);
}

Result<void> Service::ForwardThenInvalidate(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                            const std::vector<std::string>& keys) {
  Result<void> forwarded = forwarder_->Forward(r.ctx, w, r);
  // A 2xx that went out means the upstream changed the object, even when the answer's body broke
  // off later; a fill that read the old object meanwhile must not survive it.
  if (IsSuccessStatus(w.Status())) {
    for (const std::string& key : keys) Invalidate(bucket, key, Counted::kNo);
  }
  return forwarded;
}

void Service::Invalidate(std::string_view bucket, std::string_view key, Counted counted) const {
  if (!cache_.IsEnabled()) return;
  // A context of its own: a client that hangs up must not cut an invalidation short.
  (void)cache_.DeleteWithMeta(*Background(), bucket, key);
  if (counted == Counted::kYes) metrics::RecordCacheOperation("delete", "success");
}

}  // namespace kav::proxy
