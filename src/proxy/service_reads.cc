// GET and HEAD of an object: the cache lookup that both share, the HEAD answer, and the GET
// answers from the cache.
#include <cctype>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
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

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Whether a GET names exactly the object stored under its bucket and key, unconditionally: a
// version, a part, response overrides or customer keys ask for other bytes or headers than the
// entry holds, and the conditional headers ask for answers the cached path does not give. Only the
// parameters of a presigned URL are allowed, and the operation marker that SDKs add ("x-id").
bool GetMayUseCache(const http::Request& r) {
  const http::QueryValues query = r.Query();
  for (const auto& [name, values] : query.All()) {
    if (!StartsWithIgnoringCase(name, "X-Amz-") && name != "x-id") return false;
  }
  for (std::string_view header : {"If-None-Match", "If-Match", "If-Modified-Since", "If-Unmodified-Since",
                                  "X-Amz-Server-Side-Encryption-Customer-Algorithm"}) {
    if (r.headers.Has(header)) return false;
  }
  return true;
}

}  // namespace

Result<Service::ReadAccess> Service::CheckReadAccess(const http::Request& r, std::string_view operation,
                                                     RequestClock::time_point start) const {
  Result<ValidatedCredentials> validated = forwarder_->ValidateAndGetCredentials(r);
  if (!validated) {
    metrics::RecordRequest(operation, "auth_error", SecondsSince(start));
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

std::optional<cache::CachedObjectMeta> Service::LookupForRead(const Context& ctx, const ObjectRef& object,
                                                              const ReadAccess& access) const {
  if (!access.lookup) return std::nullopt;
  Result<std::optional<cache::CachedObjectMeta>> meta = cache_.GetMeta(ctx, object.bucket, object.key);
  if (!meta || !*meta) return std::nullopt;
  if (access.anonymous && !(*meta)->IsPublicRead()) {
    log::Debug(access.head ? "Skipping HEAD cache for anonymous request - object not public"
                           : "Skipping cache for anonymous request - object not public",
               {{"bucket", object.bucket}, {"key", object.key}});
    return std::nullopt;
  }
  return std::move(**meta);
}

Result<void> Service::ForwardRead(http::ResponseWriter& w, http::Request& r, std::string_view operation,
                                  bool bypass, RequestClock::time_point start) const {
  w.Header().Set("X-Cache", !cache_.IsEnabled() ? "DISABLED" : bypass ? "BYPASS" : "MISS");
  Result<void> forwarded = forwarder_->Forward(r.ctx, w, r);
  metrics::RecordRequest(operation, Outcome(forwarded), SecondsSince(start));
  return forwarded;
}

Result<void> Service::ServeObjectHead(http::ResponseWriter& w, http::Request& r) {
  const RequestClock::time_point start = RequestClock::now();
  const BucketKey target = ParseBucketKey(r);
  const ObjectRef object{target.bucket, target.key};
  log::Debug("HandleHeadObject", {{"bucket", object.bucket}, {"key", object.key}});
  KAV_ASSIGN_OR_RETURN(const ReadAccess access, CheckReadAccess(r, "HeadObject", start));
  if (std::optional<cache::CachedObjectMeta> meta = LookupForRead(*r.ctx, object, access)) {
    if (!ShouldForceRevalidate(r)) {
      metrics::RecordCacheHit();
      log::Debug("HEAD served from cache", {{"bucket", object.bucket}, {"key", object.key}});
      WriteCachedHead(w, *meta, {}, meta->status_code);
      metrics::RecordRequest("HeadObject", "success", SecondsSince(start));
      return {};
    }
    if (!meta->etag.empty()) {
      log::Debug("HEAD cache hit requires revalidation (client-triggered)",
                 {{"bucket", object.bucket}, {"key", object.key}});
      return RevalidateAndServeHead(r.ctx, w, object, access, *meta, start);
    }
  }
  if (access.lookup) metrics::RecordCacheMiss();
  // A forwarded HEAD answer is never cached: it has no body to fill with.
  return ForwardRead(w, r, "HeadObject", ShouldBypassCache(r), start);
}

Result<void> Service::ServeObjectGet(http::ResponseWriter& w, http::Request& r) {
  const RequestClock::time_point start = RequestClock::now();
  const BucketKey target = ParseBucketKey(r);
  const ObjectRef object{target.bucket, target.key};
  const bool force_revalidate = ShouldForceRevalidate(r);
  log::Debug("HandleGetObject", {{"bucket", object.bucket},
                                 {"key", object.key},
                                 {"force_revalidate", force_revalidate},
                                 {"bypass_cache", ShouldBypassCache(r)}});
  KAV_ASSIGN_OR_RETURN(ReadAccess access, CheckReadAccess(r, "GetObject", start));
  if (!GetMayUseCache(r)) access.lookup = false;
  const std::string range(r.headers.Get("Range"));
  if (std::optional<cache::CachedObjectMeta> meta = LookupForRead(*r.ctx, object, access)) {
    if (force_revalidate && !meta->etag.empty()) {
      log::Debug("Cache hit requires revalidation (client-triggered)", {{"bucket", object.bucket}, {"key", object.key}});
      return RevalidateAndServe(r.ctx, w, r, object, access, *meta, start);
    }
    if (!force_revalidate) {
      Result<void> served = range.empty() ? ServeFromCache(*r.ctx, w, object, *meta, start)
                                          : ServeRangeFromCache(*r.ctx, w, r, object, *meta, range, start);
      if (served || w.Committed()) return served;
      log::Warn("Cache body unavailable, falling through to upstream",
                {{"error", served.error()}, {"bucket", object.bucket}, {"key", object.key}});
    }
  }
  if (access.lookup) metrics::RecordCacheMiss();
  // The shared upstream fetch that fills the cache from a miss belongs here.
  return ForwardRead(w, r, "GetObject", ShouldBypassCache(r), start);
}

}  // namespace kav::proxy
