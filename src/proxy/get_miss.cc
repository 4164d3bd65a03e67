// GET misses: a range is passed through while the whole object is fetched into the cache behind
// it; any other miss is answered through the shared fetcher.
#include "base/log.h"
#include "proxy/pass_through.h"
#include "proxy/request_parts.h"
#include "proxy/service.h"

namespace kav::proxy {

namespace {

// A conditional request may want another answer than the plain object's.
bool IsConditional(const http::Request& r) {
  return r.headers.Has("If-Match") || r.headers.Has("If-Unmodified-Since") ||
         r.headers.Has("If-None-Match") || r.headers.Has("If-Modified-Since");
}

}  // namespace

Result<void> Service::FetchMiss(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                                const ReadAccess& access, bool bypass) {
  if (!r.headers.Get("Range").empty()) {
    log::Debug("Range request cache miss - forwarding with background cache",
               {{"bucket", object.bucket}, {"key", object.key}});
    return HandleRangeWithBackgroundCache(w, r, object, access);
  }
  const std::string_view x_cache = !cache_.IsEnabled() ? "DISABLED" : bypass ? "BYPASS" : "MISS";
  // Only validated requests that ask for the plain object share a fetch: an unvalidated request
  // must not be handed another client's answer, a conditional one may want a different answer, and
  // one whose cache read failed would wait on the same silent owner again to learn whether it may join.
  if (access.credentials.result == AuthResult::kAuthValidated && !IsConditional(r) &&
      !access.lookup_failed) {
    return fetches_.ServeShared(w, r, object, access.credentials, x_cache);
  }
  return fetches_.ServeOwn(w, r, object, access.credentials, x_cache);
}

Result<void> Service::HandleRangeWithBackgroundCache(http::ResponseWriter& w, http::Request& r,
                                                     const ObjectRef& object,
                                                     const ReadAccess& access) {
  const SigningCredentials credentials = access.credentials.Signing();
  Result<UpstreamResponse> answer = forwarder_->DoRequestWithCreds(r.ctx, r, credentials);
  if (!answer) return Fail(answer.error());
  // Only a range of the object says its whole size; the object is fetched behind it.
  const std::optional<int64_t> total =
      answer->status_code == 206 ? std::optional<int64_t>(ExtractTotalSizeFromContentRange(
                                       answer->headers.Get("Content-Range")))
                                 : std::nullopt;
  Result<void> passed = PassThrough(w, *answer, "MISS");
  if (!passed) {
    log::Warn("Failed to copy range response body",
              {{"error", passed.error()}, {"bucket", object.bucket}, {"key", object.key}});
  }
  // A lookup that failed holds for the rest of the request: its owner is not asked again.
  if (total) {
    background_.TriggerIfMissing(object, credentials, HasNoAuthCredentials(r), total,
                                 access.lookup_failed ? BackgroundFetcher::CacheReach::kFailed
                                                      : BackgroundFetcher::CacheReach::kAnswered);
  }
  return passed;
}

}  // namespace kav::proxy
