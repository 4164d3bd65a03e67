/*
 * Starts whole-object fetches that fill the cache in the background, at most one per object and a
 * bounded number overall. TriggerIfMissing filters by credentials, earlier cache failures, size
 * and one cache lookup, then calls Trigger. Trigger claims an id in active_ under mu_ and spawns
 * the fetch on the task group; the task releases the id and lowers the active-fetch gauge when it
 * finishes. FetchFullObjectToCache does the upstream GET and hands the response to the filler,
 * reporting whether the stored copy was written.
 */
#include "proxy/background_fetch.h"

#include <chrono>

#include "base/log.h"
#include "metrics/gateway_metrics.h"

namespace kav::proxy {

namespace {
constexpr std::chrono::seconds kBackgroundFetchTimeout{300};
}  // namespace

bool BackgroundFetcher::Claim(const std::string& id, std::string_view bucket, std::string_view key) {
  std::lock_guard lock(mu_);
  // The duplicate check comes before the cap, so a second trigger for a running object is
  // coalesced without counting as skipped.
  if (active_.contains(id)) {
    log::Debug("Background fetch already in progress, coalescing", {{"bucket", bucket}, {"key", key}});
    return false;
  }
  // The cap is checked under mu_ together with the insert, so concurrent triggers cannot push
  // active_ past kMaxBackgroundFetches.
  if (active_.size() >= static_cast<size_t>(kMaxBackgroundFetches)) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    log::Debug("Background fetch skipped - too many in progress",
               {{"bucket", bucket}, {"key", key}, {"limit", kMaxBackgroundFetches}});
    return false;
  }
  active_.insert(id);
  return true;
}

void BackgroundFetcher::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  active_.erase(id);
}

int BackgroundFetcher::Active() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(active_.size());
}

bool BackgroundFetcher::MayFetch(const SigningCredentials& credentials) const {
  // Empty access or secret keys cannot sign the GET.
  return cache_.IsEnabled() && !credentials.access_key.empty() && !credentials.secret_key.empty();
}

void BackgroundFetcher::TriggerIfMissing(const ObjectRef& object, const SigningCredentials& credentials,
                                         bool public_acl, std::optional<int64_t> total_size,
                                         CacheReach reach) {
  if (!MayFetch(credentials) || reach == CacheReach::kFailed) return;
  // A known size below 1 or above the fill's threshold stops here, so a size of 0 never starts a
  // fetch.
  if (total_size && (*total_size < 1 || *total_size > filler_.Settings().size_threshold)) return;
  Result<std::optional<cache::CachedObjectMeta>> meta = cache_.GetMeta(*Background(), object.bucket, object.key);
  // Only a lookup that succeeded and found nothing triggers; a failed lookup starts nothing.
  if (meta && !*meta) Trigger(object.bucket, object.key, credentials, public_acl);
}

void BackgroundFetcher::Trigger(std::string_view bucket, std::string_view key,
                                const SigningCredentials& credentials, bool public_acl) {
  // One id per bucket/key, so a running fetch blocks only the same object.
  std::string id = "bg:" + std::string(bucket) + "/" + std::string(key);
  if (!Claim(id, bucket, key)) return;
  metrics::RecordBackgroundFetchTriggered();
  // The gauge rises before Spawn, so both the task's end and a failed Spawn must undo it together
  // with the claim.
  metrics::ActiveBackgroundFetches().Increment();
  // The strings are captured by value because the views and credentials given to Trigger need not
  // live as long as the task.
  auto task = [this, id, bucket = std::string(bucket), key = std::string(key),
               access = std::string(credentials.access_key), secret = std::string(credentials.secret_key),
               public_acl](const Context&) {
    // The timeout derives from the task group's context, not the triggering request's, so the
    // fetch ends on the group's Stop or after 300 s, not when the request does.
    const ContextPtr ctx = WithTimeout(tasks_.Ctx(), kBackgroundFetchTimeout);
    std::shared_ptr<broadcast::Broadcaster> broadcaster = broadcast::NewBroadcaster(filler_.Settings().channel_buffer);
    Result<void> fetched = FetchFullObjectToCache(ctx, bucket, key, {access, secret}, public_acl, *broadcaster);
    if (!fetched) {
      log::Warn("Background cache fetch failed", {{"error", fetched.error()}, {"bucket", bucket}, {"key", key}});
      metrics::RecordBackgroundFetchFailed();
    } else {
      log::Debug("Background cache fetch completed", {{"bucket", bucket}, {"key", key}});
      metrics::RecordBackgroundFetchSucceeded();
    }
    // Reached on success and on failure, so the id is always freed for a later trigger.
    Release(id);
    metrics::ActiveBackgroundFetches().Decrement();
  };
  if (!tasks_.Spawn(std::move(task))) {
    Release(id);
    metrics::ActiveBackgroundFetches().Decrement();
  }
}

Result<void> BackgroundFetcher::FetchFullObjectToCache(const ContextPtr& ctx, std::string_view bucket,
                                                       std::string_view key, const SigningCredentials& credentials,
                                                       bool public_acl, broadcast::Broadcaster& broadcaster) const {
  filler_.MarkFetchStart(broadcaster);
  KAV_ASSIGN_OR_RETURN(UpstreamResponse response, forwarder_.DoFullObjectRequest(ctx, {bucket, key}, credentials));
  // Only a whole-object 200 is stored; a 206, 304 or any other status fails the fetch.
  if (response.status_code != 200) {
    return Fail("unexpected status " + std::to_string(response.status_code) + " for background fetch");
  }
  // A refusal by the filler counts as success. A length over the threshold is logged as too large,
  // and any other refusal is logged as no-cache headers.
  if (!filler_.MayStore(response.status_code, response.headers)) {
    const int64_t threshold = filler_.Settings().size_threshold;
    if (response.content_length > threshold) {
      log::Debug("Skipping background cache - object too large",
                 {{"bucket", bucket}, {"key", key}, {"size", response.content_length}, {"threshold", threshold}});
    } else {
      log::Debug("Skipping background cache - no-cache headers",
                 {{"bucket", bucket}, {"key", key}, {"cache_control", response.headers.Get("Cache-Control")}});
    }
    return {};
  }
  // An ACL named by the upstream is kept; public-read is added only when none is present.
  if (public_acl && !response.headers.Has("X-Amz-Acl")) response.headers.Set("X-Amz-Acl", "public-read");
  // The fetch is for the fill alone: it goes at the fill's pace rather than cut it off.
  const FedAnswer fed = filler_.Feed(ctx, {bucket, key}, response, broadcaster,
                                     {.fill = true,
                                      .pace = FillPace::kPaces,
                                      .fill_wait = CacheWriteTimeoutForSize(response.content_length)});
  if (!fed.body) return Fail(fed.body.error());
  // A fill still running once Feed returns, after waiting fill_wait, is reported as a cache write
  // timeout.
  if (fed.fill_running) {
    log::Warn("Background cache write timeout", {{"bucket", bucket}, {"key", key}});
    return Fail("cache write timeout");
  }
  if (fed.fill_error) {
    log::Warn("Background cache write failed", {{"error", *fed.fill_error}, {"bucket", bucket}, {"key", key}});
    return Fail(*fed.fill_error);
  }
  return {};
}

}  // namespace kav::proxy
