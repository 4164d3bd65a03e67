// The proxy service: the S3 operations that the front end's routes run, between the client and
// the upstream store, with the cached-object layer beside them.
//
// Writes (PUT, DELETE, copy, multi-object delete, multipart completion, PUT ?acl on an object)
// invalidate the cached object before they are forwarded, whatever the upstream then answers, and
// again after an upstream 2xx: a fill that raced the write (it read the old object while the write
// was on its way) cannot leave the old object behind. Invalidation runs under a context of its own,
// so a client that goes away mid-request does not leave a stale entry. Answers of completed multipart
// uploads are kept for 5 s, so a client that repeats the completion gets the same answer. Every
// other operation is forwarded unchanged. GET and HEAD of objects go through ServeObjectGet and
// ServeObjectHead: a hit is answered from the cache (whole body, one range, HEAD from the
// metadata), a client's Cache-Control "no-cache" or "max-age=0" revalidates the entry with the
// upstream first, and a GET miss goes upstream through one fetch per object shared by the
// validated requests, which also fills the cache. Fills and background fetches run on the Service's own
// tasks, which Stop (bounded) or the destructor ends before anything they use goes away.
//
// Thread-safe: one Service serves every request task at once and holds no lock of its own; each
// operation runs on its request's task and blocks on the upstream, the request body and the cache.
// The Service owns its forwarder and cache; destroy it only after the front end stopped calling it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_group.h"
#include "cache/cache.h"
#include "config/config.h"
#include "handlers/service.h"
#include "proxy/background_fetch.h"
#include "proxy/broadcast/manager.h"
#include "proxy/cache_fill.h"
#include "proxy/request_forwarder.h"
#include "proxy/service_request.h"

namespace kav::proxy {

class Service final : public handlers::Service {
 public:
  // `forwarder` must not be null. The broadcast registry gets config.broadcast.channel_buffer.
  Service(std::unique_ptr<RequestForwarder> forwarder, cache::Cache cache, config::Config config);

  Result<void> HandleGetObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleHeadObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandlePutObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleDeleteObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleCopyObject(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleDeleteObjects(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandleCompleteMultipartUpload(http::ResponseWriter& w, http::Request& r) override;
  Result<void> HandlePassthrough(http::ResponseWriter& w, http::Request& r) override;
  std::string GetRegion() const override { return config_.upstream.region; }

  // Background whole-object fetches of this service (for tests and the admin view).
  BackgroundFetcher& BackgroundFetches() { return background_; }

  // Cancels every fill and upstream fetch of the service and waits at most `budget` for them to
  // end; nothing new starts after it. True once all ended, so the cache may be closed; false while
  // some still run (they still use the cache). Call it once the front end no longer calls the
  // service; idempotent. The destructor does the same without a bound.
  bool Stop(std::chrono::nanoseconds budget);

 private:
  // The object reads.
  Result<void> ServeObjectGet(http::ResponseWriter& w, http::Request& r);
  Result<void> ServeObjectHead(http::ResponseWriter& w, http::Request& r);

  // What a read may do with the cache, from the request and its credentials.
  struct ReadAccess {
    ValidatedCredentials credentials;
    bool anonymous = false;  // carries no credentials at all
    bool lookup = false;     // validated or anonymous, cache on, not bypassed
    bool head = false;       // a HEAD (for the log records)
  };
  Result<ReadAccess> CheckReadAccess(const http::Request& r, std::string_view operation,
                                     RequestClock::time_point start) const;
  // The cached entry of `object` that this reader may see, or nothing; with its body when that is
  // at most `body_up_to` bytes (read in the same call as the metadata).
  std::optional<cache::CachedEntry> LookupForRead(const Context& ctx, const ObjectRef& object,
                                                  const ReadAccess& access, int64_t body_up_to = 0) const;
  // Sets X-Cache for an answer that comes from the upstream and forwards the request.
  Result<void> ForwardRead(http::ResponseWriter& w, http::Request& r, std::string_view operation,
                           bool bypass, RequestClock::time_point start) const;

  // The upstream side of a GET miss (get_object.cc). A validated, unconditional GET shares one
  // fetch per object (FetchShared); the others get one of their own (FetchOwn). Either way the
  // answer fills the cache when it may.
  Result<void> FetchShared(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                           const ReadAccess& access, RequestClock::time_point start, std::string_view x_cache);
  Result<void> FetchOwn(http::ResponseWriter& w, http::Request& r, const ObjectRef& object, const ReadAccess& access,
                        RequestClock::time_point start, std::string_view x_cache);
  // The broadcaster under `key` that this request may use: a new one, or one whose fetch no
  // invalidation of the object followed. Nothing when none can be had.
  std::optional<broadcast::Manager::Entry> EntryToJoin(const Context& ctx, const broadcast::BroadcastKey& key,
                                                       const ObjectRef& object);
  // Whether a request that arrives now may be handed `fetch`'s answer: its upstream request had not
  // left yet, or no invalidation of the object came at or after it left.
  bool MayJoin(const Context& ctx, const ObjectRef& object, const broadcast::Broadcaster& fetch) const;
  // The starter of a fetch on `broadcaster`: runs the fetch on a task and answers its own client
  // from the broadcast; when its client left mid-way, fills the cache in the background instead.
  Result<void> FetchAndBroadcast(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                                 const ReadAccess& access, const std::shared_ptr<broadcast::Broadcaster>& broadcaster,
                                 RequestClock::time_point start, std::string_view x_cache);
  // Spawns the fetch of `r` (copied) into `broadcaster`, which it always completes; it ends with
  // `ctx` or when the Service stops.
  void StartFetch(const ContextPtr& ctx, const http::Request& r, const ObjectRef& object,
                  const ValidatedCredentials& credentials, const std::shared_ptr<broadcast::Broadcaster>& broadcaster);
  void StreamFromUpstream(const ContextPtr& ctx, const http::Request& request, const ObjectRef& object,
                          const SigningCredentials& credentials, broadcast::Broadcaster& broadcaster) const;
  Result<void> ReceiveFromBroadcastListener(http::ResponseWriter& w, http::Request& r, broadcast::Listener& listener,
                                            RequestClock::time_point start, std::string_view x_cache) const;
  // Writes a listener's answer; an error before anything was written leaves the reply to the caller,
  // one after aborts the response. Succeeds once the declared length went out whole, also when
  // `ctx` ends before the broadcast's end comes.
  Result<void> WriteChunksToResponse(const Context& ctx, http::ResponseWriter& w, broadcast::Listener& listener,
                                     std::string_view x_cache) const;
  // A range that the cache did not answer: passed through, the whole object fetched behind it.
  Result<void> HandleRangeWithBackgroundCache(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                                              const ReadAccess& access, RequestClock::time_point start);
  // 304 from the cached entry: X-Cache and ETag only.
  Result<void> ServeNotModified(http::ResponseWriter& w, const cache::CachedObjectMeta& meta,
                                std::string_view operation, RequestClock::time_point start) const;

  // Answers from the cache (serve_from_cache.cc). An error with nothing written lets the caller
  // ask the upstream instead; an error after the answer began was already handled (the
  // connection aborted).
  void WriteCachedHead(http::ResponseWriter& w, const cache::CachedObjectMeta& meta,
                       std::span<const cache::WriteHeaderOption> options, int status) const;
  // `small_body`: the body read with the metadata, if it was (see cache::CachedEntry).
  Result<void> ServeFromCache(const Context& ctx, http::ResponseWriter& w, const ObjectRef& object,
                              const cache::CachedObjectMeta& meta, RequestClock::time_point start,
                              std::optional<Result<quarn::common::ValueBytes>> small_body = std::nullopt) const;
  Result<void> ServeRangeFromCache(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                   const ObjectRef& object, const cache::CachedObjectMeta& meta,
                                   std::string_view range_header, RequestClock::time_point start) const;
  Result<void> ServeStaleFromCache(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                   const ObjectRef& object, const cache::CachedObjectMeta& meta,
                                   std::string_view range_header, RequestClock::time_point start) const;

  // Forced revalidation (revalidation.cc).
  Result<void> RevalidateAndServe(const ContextPtr& ctx, http::ResponseWriter& w, http::Request& r,
                                  const ObjectRef& object, const ReadAccess& access,
                                  const cache::CachedObjectMeta& meta, RequestClock::time_point start);
  Result<void> RevalidateAndServeHead(const ContextPtr& ctx, http::ResponseWriter& w, const ObjectRef& object,
                                      const ReadAccess& access, const cache::CachedObjectMeta& meta,
                                      RequestClock::time_point start);
  // `sent`: when the conditional request left (Cache::NowUnixNanos), the start of the refresh's fill.
  Result<void> HandleRevalidation200(http::ResponseWriter& w, const ObjectRef& object, UpstreamResponse& answer,
                                     int64_t sent, RequestClock::time_point start) const;
  Result<void> HandleRevalidation206Range(http::ResponseWriter& w, const ObjectRef& object, const ReadAccess& access,
                                          UpstreamResponse& answer, RequestClock::time_point start);
  // Passes an upstream answer through to the client: headers, X-Cache, status, body.
  Result<void> PassThrough(http::ResponseWriter& w, UpstreamResponse& answer, std::string_view x_cache) const;

  // Whether an invalidation counts in kav_cache_operations_total: the first one of a PUT, DELETE or
  // multi-object delete does; repeats and those of other writes do not.
  enum class Counted { kYes, kNo };

  // PUT and DELETE share everything but their names.
  Result<void> ForwardObjectWrite(std::string_view operation, http::ResponseWriter& w, http::Request& r);
  // Forwards a write of `keys` in `bucket`: invalidates before, and again after a 2xx answer.
  Result<void> ForwardInvalidating(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                   const std::vector<std::string>& keys, Counted counted);
  // The second half of that: forwards, then invalidates `keys` again after a 2xx answer.
  Result<void> ForwardThenInvalidate(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                     const std::vector<std::string>& keys);
  // Writes the stored answer of this completion when there is one: true when it was served (the
  // error is the write's), false when the request must be forwarded.
  Result<bool> ServeCachedCompletion(http::ResponseWriter& w, const http::Request& r, std::string_view bucket,
                                     std::string_view key, std::string_view upload_id);
  // Invalidates bucket/key: new requests no longer join a fetch of it, and, when the cache is
  // enabled, its entry is removed behind a tombstone. Fails when the cache could not do it.
  // `ctx` bounds it: by default a context of its own, so a client that hangs up does not cut an
  // invalidation short.
  Result<void> Invalidate(std::string_view bucket, std::string_view key, Counted counted,
                          const Context& ctx = *Background());
  // The invalidation after a write's 2xx, which the acknowledgement waits for: retried for a few
  // seconds when the cache fails it, then logged. Never fails.
  void InvalidateWritten(std::string_view bucket, std::string_view key);

  const std::unique_ptr<RequestForwarder> forwarder_;
  const cache::Cache cache_;
  const config::Config config_;
  broadcast::Manager broadcast_manager_;  // shared upstream fetches of the caching read path
  CacheFiller filler_;             // runs on tasks_
  BackgroundFetcher background_;  // runs on tasks_
  // Declared last: stopped first, so no fill or fetch outlives what it uses. Every miss starts two
  // tasks (its fetch and its fill), so threads of ended ones wait for the next miss's.
  TaskGroup tasks_{TaskGroup::Options{.name = "proxy cache fills", .idle_threads = 32}};
};

}  // namespace kav::proxy
