// Forced revalidation of a cached object with the upstream, for GET and HEAD.
//
// The cached copy is served when the upstream confirms it (304) and, as stale, when the upstream
// cannot be asked or answers something unexpected. An object the upstream reports changed (200,
// 206) or gone (404, 410) is invalidated before the upstream's answer goes out, so no later request
// is served the old copy; a changed whole object is stored again as it streams to the client.
#include <array>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/copy_headers.h"
#include "proxy/pass_through.h"
#include "proxy/serve_from_cache.h"
#include "proxy/service.h"

namespace kav::proxy {

namespace {

// Reads an upstream body to its end, so its connection can be reused.
void Discard(UpstreamResponse& answer) {
  if (answer.body == nullptr) return;
  std::array<char, 16384> buf;
  for (;;) {
    Result<size_t> n = answer.body->Read(buf);
    if (!n || *n == 0) return;
  }
}

bool IsGone(int status) { return status == 404 || status == 410; }

}  // namespace

Result<void> Service::RevalidateAndServe(const ContextPtr& ctx, http::ResponseWriter& w, http::Request& r,
                                         const ObjectRef& object, const ReadAccess& access,
                                         const cache::CachedObjectMeta& meta, RequestRecorder& recorder) {
  metrics::RecordRevalidationTriggered();
  const std::string range(r.headers.Get("Range"));
  log::Debug(
      "Revalidating cached object with upstream",
      {{"bucket", object.bucket}, {"key", object.key}, {"etag", meta.etag}, {"range", range}});
  // A refresh may store only what no write acknowledged after this moment replaced: its fill is
  // dated from here, not from when the answer came.
  const int64_t asked_at = cache_.NowUnixNanos();
  Result<UpstreamResponse> answer = forwarder_->DoConditionalGetRequest(ctx, object, access.credentials.Signing(),
                                                                        {meta.etag, meta.last_modified}, range);
  auto serve_stale = [&] {
    metrics::RecordRevalidationFailed();
    metrics::RecordRevalidationStaleServed();
    return ServeEntryFromCache(*ctx, w, r, object, meta, range, recorder);
  };
  if (!answer) {
    log::Warn("Revalidation failed, serving stale",
              {{"error", answer.error()}, {"bucket", object.bucket}, {"key", object.key}});
    return serve_stale();
  }
  answer->headers.Del(kSigningKeysHeader);
  switch (answer->status_code) {
    case 200: return HandleRevalidation200(w, object, *answer, asked_at);
    case 206: return HandleRevalidation206Range(w, object, access, *answer);
    case 304: {
      metrics::RecordRevalidationNotModified();
      log::Debug("Revalidation 304 - object unchanged", {{"bucket", object.bucket}, {"key", object.key}});
      Discard(*answer);
      Result<void> served = ServeEntryFromCache(*ctx, w, r, object, meta, range, recorder);
      if (served || w.Committed()) return served;
      log::Warn("Revalidation 304 cache body unavailable, fetching from upstream",
                {{"error", served.error()}, {"bucket", object.bucket}, {"key", object.key}});
      w.Header().Set("X-Cache", "MISS");
      return forwarder_->Forward(ctx, w, r);
    }
    default:
      break;
  }
  if (IsGone(answer->status_code)) {
    // The object is gone upstream: the cached copy must not outlive it.
    log::Debug("Revalidation found the object gone, invalidating",
               {{"bucket", object.bucket}, {"key", object.key}, {"status", answer->status_code}});
    (void)Invalidate(object.bucket, object.key, Counted::kNo);
    return PassThrough(w, *answer, "REVALIDATED");
  }
  Discard(*answer);
  log::Warn("Revalidation got unexpected status, serving stale",
            {{"status", answer->status_code}, {"bucket", object.bucket}, {"key", object.key}});
  return serve_stale();
}

Result<void> Service::HandleRevalidation200(http::ResponseWriter& w, const ObjectRef& object,
                                            UpstreamResponse& answer, int64_t asked_at) {
  metrics::RecordRevalidationUpdated();
  log::Debug("Revalidation 200 - object changed, streaming new data", {{"bucket", object.bucket}, {"key", object.key}});
  const bool store = filler_.MayStore(answer.status_code, answer.headers);
  // The old copy goes before the new answer does, behind a tombstone: a fill that began before this
  // refresh asked (and may hold an older body) can no longer publish over it. The refresh's own
  // fill starts when its request left, and its tombstone is dated just before that, so it does not
  // stop its own fill; a write acknowledged since has a later tombstone, which the cache keeps over
  // this one, and which stops the fill: what the upstream answered may be older than that write.
  // Whole microseconds, as the entry records its start: a reader takes a tombstone that is not
  // older than that for a later invalidation.
  const int64_t fill_start = asked_at / 1000 * 1000;
  (void)Invalidate(object.bucket, object.key, Counted::kNo, *Background(), fill_start - 1);
  if (!store) return PassThrough(w, answer, "REVALIDATED");
  // The new body goes to the cache writer and the client together: the fill paces the private
  // broadcast, so the client never runs ahead of the cache writer (by more than the pacer's lead)
  // and a slow cache write stores the object rather than being cut off.
  std::shared_ptr<broadcast::Broadcaster> broadcaster = broadcast::NewBroadcaster(filler_.Settings().channel_buffer);
  broadcaster->SetFetchStart(fill_start);
  CopyHeaders(w.Header(), answer.headers);
  w.Header().Set("X-Cache", "REVALIDATED");
  w.WriteHeader(answer.status_code);
  ResponseBody out(w);
  // The client's connection waits for the fill only a short grace once the client had the body: a
  // fill that goes on past it ends on its own task and logs its own failure.
  const FedAnswer fed = filler_.Feed(Background(), object, answer, *broadcaster,
                                     {.fill = true,
                                      .pace = FillPace::kPaces,
                                      .also = &out,
                                      .fill_wait = kFillGrace,
                                      .report = FillReport::kLogged});
  if (out.Written() > 0) metrics::BytesTransferred("out").Increment(static_cast<double>(out.Written()));
  if (!fed.body) w.Abort();
  if (fed.fill_error) {
    log::Warn("Cache write failed during revalidation update",
              {{"error", *fed.fill_error}, {"bucket", object.bucket}, {"key", object.key}});
    log::Debug("Cache write error after revalidation",
               {{"error", *fed.fill_error}, {"bucket", object.bucket}, {"key", object.key}});
  }
  if (!fed.body) return Fail(fed.body.error());
  return {};
}

Result<void> Service::HandleRevalidation206Range(http::ResponseWriter& w, const ObjectRef& object,
                                                 const ReadAccess& access, UpstreamResponse& answer) {
  metrics::RecordRevalidationUpdated();
  log::Debug("Revalidation 206 - object changed, streaming range", {{"bucket", object.bucket}, {"key", object.key}});
  const Result<void> invalidated = Invalidate(object.bucket, object.key, Counted::kNo);
  const int64_t total = ExtractTotalSizeFromContentRange(answer.headers.Get("Content-Range"));
  Result<void> passed = PassThrough(w, answer, "REVALIDATED");
  // An owner that did not take the invalidation is not asked again by this request.
  background_.TriggerIfMissing(object, access.credentials.Signing(), access.anonymous, total,
                               invalidated ? BackgroundFetcher::CacheReach::kAnswered
                                           : BackgroundFetcher::CacheReach::kFailed);
  return passed;
}

Result<void> Service::RevalidateAndServeHead(const ContextPtr& ctx, http::ResponseWriter& w, const ObjectRef& object,
                                             const ReadAccess& access, const cache::CachedObjectMeta& meta) {
  metrics::RecordRevalidationTriggered();
  log::Debug("Revalidating cached HEAD with upstream (conditional HEAD)", {{"bucket", object.bucket}, {"key", object.key}});
  Result<UpstreamResponse> answer =
      forwarder_->DoConditionalHeadRequest(ctx, object, access.credentials.Signing(), {meta.etag, meta.last_modified});
  if (!answer) {
    log::Warn("HEAD revalidation failed, serving stale",
              {{"error", answer.error()}, {"bucket", object.bucket}, {"key", object.key}});
    metrics::RecordRevalidationFailed();
    metrics::RecordRevalidationStaleServed();
  } else {
    answer->headers.Del(kSigningKeysHeader);
    Discard(*answer);
    const int status = answer->status_code;
    if (status == 200 || IsGone(status)) {
      if (status == 200) {
        metrics::RecordRevalidationUpdated();
        log::Debug("HEAD revalidation 200 - object changed", {{"bucket", object.bucket}, {"key", object.key}});
      }
      (void)Invalidate(object.bucket, object.key, Counted::kNo);
      CopyHeaders(w.Header(), answer->headers);
      w.Header().Set("X-Cache", "REVALIDATED");
      w.WriteHeader(status);
      return {};
    }
    if (status == 304) {
      metrics::RecordRevalidationNotModified();
      log::Debug("HEAD revalidation 304 - unchanged", {{"bucket", object.bucket}, {"key", object.key}});
    } else {
      log::Warn("HEAD revalidation unexpected status, serving stale",
                {{"status", status}, {"bucket", object.bucket}, {"key", object.key}});
      metrics::RecordRevalidationFailed();
      metrics::RecordRevalidationStaleServed();
    }
  }
  metrics::RecordCacheHit();
  WriteCachedHead(w, meta, {}, meta.status_code);
  return {};
}

}  // namespace kav::proxy
