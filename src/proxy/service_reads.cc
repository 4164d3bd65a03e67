// GET and HEAD of an object: the cache lookup that both share, the HEAD answer, and the order in
// which a GET is answered (from the cache, by revalidation, or by an upstream fetch).
#include <chrono>

#include "base/http_date.h"
#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/plain_object_query.h"
#include "proxy/serve_from_cache.h"
#include "proxy/service.h"

namespace kav::proxy {

namespace {

std::string_view FirstCacheControl(const http::Request& r) { return r.headers.Get("Cache-Control"); }

// The client asks the cached copy to be confirmed by the upstream first.
bool ShouldForceRevalidate(const http::Request& r) {
  const std::string_view control = FirstCacheControl(r);
  return control.find("no-cache") != std::string_view::npos || control.find("max-age=0") != std::string_view::npos;
}

// The client asks the cache to be left out.
bool ShouldBypassCache(const http::Request& r) {
  return FirstCacheControl(r).find("no-store") != std::string_view::npos;
}

// Whether a GET or HEAD names exactly the object stored under its bucket and key: a version, a part,
// response overrides or customer keys ask for other bytes or headers than the entry holds. Only the
// parameters of a presigned URL are allowed, and the operation marker that SDKs add ("x-id").
bool NamesPlainObject(const http::Request& r) {
  return QueryNamesOnlyObject(r.Query()) && !r.headers.Has("X-Amz-Server-Side-Encryption-Customer-Algorithm") &&
         !r.headers.Has("X-Amz-Server-Side-Encryption-Customer-Key");
}

// Preconditions that may fail (412) ask what only the upstream can answer.
bool HasPreconditions(const http::Request& r) {
  return r.headers.Has("If-Match") || r.headers.Has("If-Unmodified-Since");
}

// The entry is unchanged since the client's If-Modified-Since time.
bool NotModifiedSince(const cache::CachedObjectMeta& meta, std::string_view if_modified_since) {
  if (if_modified_since.empty()) return false;
  const std::optional<int64_t> seconds = ParseRfc9110Date(if_modified_since);
  return seconds && !meta.IsModifiedSince(std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)));
}

}  // namespace

Result<Service::ReadAccess> Service::CheckReadAccess(const http::Request& r, RequestRecorder& recorder) const {
  Result<ValidatedCredentials> validated = forwarder_->ValidateAndGetCredentials(r);
  if (!validated) {
    recorder.Set("auth_error");
    return Fail(validated.error());
  }
  ReadAccess access;
  access.head = r.method == "HEAD";
  access.credentials = std::move(*validated);
  access.anonymous = access.credentials.result == AuthResult::kAuthNotValidated && HasNoAuthCredentials(r);
  access.lookup = (access.credentials.result == AuthResult::kAuthValidated || access.anonymous) &&
                  !ShouldBypassCache(r) && cache_.IsEnabled();
  return access;
}

std::optional<cache::CachedEntry> Service::LookupForRead(const Context& ctx, const ObjectRef& object,
                                                         ReadAccess& access, int64_t body_up_to) const {
  if (!access.lookup) return std::nullopt;
  Result<std::optional<cache::CachedEntry>> meta = cache_.GetEntry(ctx, object.bucket, object.key, body_up_to);
  access.lookup_failed = !meta;
  if (!meta || !*meta) return std::nullopt;
  if (access.anonymous && !(*meta)->meta.IsPublicRead()) {
    log::Debug(access.head ? "Skipping HEAD cache for anonymous request - object not public"
                           : "Skipping cache for anonymous request - object not public",
               {{"bucket", object.bucket}, {"key", object.key}});
    return std::nullopt;
  }
  return std::move(**meta);
}

Result<void> Service::ForwardRead(http::ResponseWriter& w, http::Request& r, bool bypass) const {
  w.Header().Set("X-Cache", !cache_.IsEnabled() ? "DISABLED" : bypass ? "BYPASS" : "MISS");
  return forwarder_->Forward(r.ctx, w, r);
}

Result<void> Service::ServeNotModified(http::ResponseWriter& w, const cache::CachedObjectMeta& meta) const {
  metrics::RecordCacheHit();
  w.Header().Set("X-Cache", "HIT");
  w.Header().Set("ETag", meta.etag);
  w.WriteHeader(304);
  return {};
}

Result<void> Service::HandleHeadObject(http::ResponseWriter& w, http::Request& r) {
  RequestRecorder recorder("HeadObject");
  return recorder.Finish(HeadObject(w, r, recorder));
}

Result<void> Service::HandleGetObject(http::ResponseWriter& w, http::Request& r) {
  RequestRecorder recorder("GetObject");
  return recorder.Finish(GetObject(w, r, recorder));
}

Result<void> Service::HeadObject(http::ResponseWriter& w, http::Request& r, RequestRecorder& recorder) {
  const BucketKey target = ParseBucketKey(r);
  const ObjectRef object{target.bucket, target.key};
  log::Debug("HandleHeadObject", {{"bucket", object.bucket}, {"key", object.key}});
  KAV_ASSIGN_OR_RETURN(ReadAccess access, CheckReadAccess(r, recorder));
  // The head of another version, part or encryption than the stored object's: only the upstream has it.
  if (!NamesPlainObject(r)) return ForwardRead(w, r, ShouldBypassCache(r));
  if (HasPreconditions(r)) access.lookup = false;
  if (std::optional<cache::CachedEntry> entry = LookupForRead(*r.ctx, object, access)) {
    const cache::CachedObjectMeta* meta = &entry->meta;
    if (!ShouldForceRevalidate(r)) {
      // The cached head whatever the client's Range, If-None-Match or If-Modified-Since.
      metrics::RecordCacheHit();
      log::Debug("HEAD served from cache", {{"bucket", object.bucket}, {"key", object.key}});
      WriteCachedHead(w, *meta, {}, meta->status_code);
      return {};
    }
    if (!meta->etag.empty()) {
      log::Debug("HEAD cache hit requires revalidation (client-triggered)",
                 {{"bucket", object.bucket}, {"key", object.key}});
      return RevalidateAndServeHead(r.ctx, w, object, access, *meta);
    }
  }
  if (access.lookup) metrics::RecordCacheMiss();
  // A forwarded HEAD answer is never cached: it has no body to fill with.
  return ForwardRead(w, r, ShouldBypassCache(r));
}

Result<void> Service::GetObject(http::ResponseWriter& w, http::Request& r, RequestRecorder& recorder) {
  const BucketKey target = ParseBucketKey(r);
  const ObjectRef object{target.bucket, target.key};
  const bool force_revalidate = ShouldForceRevalidate(r);
  const bool bypass = ShouldBypassCache(r);
  const std::string range(r.headers.Get("Range"));
  const std::string if_none_match(r.headers.Get("If-None-Match"));
  const std::string if_modified_since(r.headers.Get("If-Modified-Since"));
  log::Debug("HandleGetObject", {{"bucket", object.bucket},
                                 {"key", object.key},
                                 {"force_revalidate", force_revalidate},
                                 {"bypass_cache", bypass},
                                 {"if_none_match", if_none_match}});
  KAV_ASSIGN_OR_RETURN(ReadAccess access, CheckReadAccess(r, recorder));
  // Other bytes than the stored object's: neither read, shared nor stored.
  if (!NamesPlainObject(r)) return ForwardRead(w, r, bypass);
  if (HasPreconditions(r)) access.lookup = false;
  // A plain small hit takes its body in the same read as its metadata.
  const bool whole_body = range.empty() && !force_revalidate && if_none_match.empty() && if_modified_since.empty();
  if (std::optional<cache::CachedEntry> entry =
          LookupForRead(*r.ctx, object, access, whole_body ? kSmallObjectThreshold : 0)) {
    const cache::CachedObjectMeta* meta = &entry->meta;
    if (force_revalidate) {
      if (!meta->etag.empty()) {
        log::Debug("Cache hit requires revalidation (client-triggered)", {{"bucket", object.bucket}, {"key", object.key}});
        return RevalidateAndServe(r.ctx, w, r, object, access, *meta, recorder);
      }
      log::Debug("Force revalidate but no ETag, falling through to upstream",
                 {{"bucket", object.bucket}, {"key", object.key}});
    } else {
      Result<void> served;
      if (!range.empty()) {
        log::Debug("Serving range from cached full object", {{"bucket", object.bucket}, {"key", object.key}});
        served = ServeRangeFromCache(*r.ctx, w, r, object, *meta, range, recorder);
      } else if (!if_none_match.empty() && meta->MatchesETag(if_none_match)) {
        log::Debug("Cache hit - 304 Not Modified", {{"bucket", object.bucket}, {"key", object.key}});
        return ServeNotModified(w, *meta);
      } else if (NotModifiedSince(*meta, if_modified_since)) {
        log::Debug("Cache hit - 304 Not Modified (time)", {{"bucket", object.bucket}, {"key", object.key}});
        return ServeNotModified(w, *meta);
      } else {
        served = ServeFromCache(*r.ctx, w, object, *meta, std::move(entry->body));
      }
      if (served || w.Committed()) return served;
      log::Warn("Cache body unavailable, falling through to upstream",
                {{"error", served.error()}, {"bucket", object.bucket}, {"key", object.key}});
    }
  }
  if (access.lookup) metrics::RecordCacheMiss();
  return FetchMiss(w, r, object, access, bypass);
}

}  // namespace kav::proxy
