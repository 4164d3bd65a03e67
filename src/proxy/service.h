// The proxy service: the S3 operations that the front end's routes run, between the client and
// the upstream store, with the cached-object layer beside them.
//
// Writes (PUT, DELETE, copy, multi-object delete, multipart completion, PUT ?acl on an object)
// invalidate the cached object before they are forwarded, whatever the upstream then answers, and
// again after an upstream 2xx: a fill that raced the write (it read the old object while the write
// was on its way) cannot leave the old object behind. Invalidation runs under a context of its own,
// so a client that goes away mid-request does not leave a stale entry. Answers of completed multipart
// uploads are kept for 5 s, so a client that repeats the completion gets the same answer. Every
// other operation is forwarded unchanged. GET and HEAD of objects go through HandleGetObject and
// HandleHeadObject: a hit is answered from the cache (whole body, one range, HEAD from the
// metadata), a client's Cache-Control "no-cache" or "max-age=0" revalidates the entry with the
// upstream first, and a GET miss goes upstream through one fetch per object shared by the
// validated requests, which also fills the cache. Fills and background fetches run on the Service's own
// tasks, which Stop (bounded) or the destructor ends before anything they use goes away.
//
// The Service holds the read path's order (service_reads.cc), answers from the cache
// (serve_from_cache.cc), revalidation (revalidation.cc), GET misses (get_miss.cc) and the writes
// (service_writes.cc); the shared fetch of misses is a SharedFetcher, fills a CacheFiller and
// background fetches a BackgroundFetcher, each of its own.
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
#include "proxy/cache_fill.h"
#include "proxy/request_forwarder.h"
#include "proxy/request_recorder.h"
#include "proxy/shared_fetch.h"
#include "proxy/service_request.h"
#include "proxy/write_budget.h"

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
  // What a read may do with the cache, from the request and its credentials.
  struct ReadAccess {
    ValidatedCredentials credentials;
    bool anonymous = false;  // carries no credentials at all
    bool lookup = false;     // validated or anonymous, cache on, not bypassed
    bool head = false;       // a HEAD (for the log records)
    // The cache could not be read (its owner did not answer, say): the miss takes a fetch of its
    // own, since joining one would ask the same owner for the object's tombstone and wait again.
    bool lookup_failed = false;
  };
  // The object reads, under the recorder that their Handle* made.
  Result<void> GetObject(http::ResponseWriter& w, http::Request& r, RequestRecorder& recorder);
  Result<void> HeadObject(http::ResponseWriter& w, http::Request& r, RequestRecorder& recorder);
  // Fails (recorded as "auth_error") when the request's credentials do not hold.
  Result<ReadAccess> CheckReadAccess(const http::Request& r, RequestRecorder& recorder) const;
  // The cached entry of `object` that this reader may see, or nothing; with its body when that is
  // at most `body_up_to` bytes (read in the same call as the metadata). A read that failed sets
  // `access.lookup_failed`.
  std::optional<cache::CachedEntry> LookupForRead(const Context& ctx, const ObjectRef& object,
                                                  ReadAccess& access, int64_t body_up_to = 0) const;
  // Sets X-Cache for an answer that comes from the upstream and forwards the request.
  Result<void> ForwardRead(http::ResponseWriter& w, http::Request& r, bool bypass) const;
  // 304 from the cached entry: X-Cache and ETag only.
  Result<void> ServeNotModified(http::ResponseWriter& w, const cache::CachedObjectMeta& meta) const;

  // A GET that the cache did not answer (get_miss.cc): a range goes to
  // HandleRangeWithBackgroundCache, anything else to the shared fetcher.
  Result<void> FetchMiss(http::ResponseWriter& w, http::Request& r, const ObjectRef& object, const ReadAccess& access,
                         bool bypass);
  // A range that the cache did not answer: passed through, the whole object fetched behind it.
  Result<void> HandleRangeWithBackgroundCache(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                                              const ReadAccess& access);

  // Answers from the cache (serve_from_cache.cc). An error with nothing written lets the caller
  // ask the upstream instead; an error after the answer began was already handled (the
  // connection aborted). `recorder` takes the outcomes that the result cannot tell (an unsatisfiable
  // range, a range its client left).
  void WriteCachedHead(http::ResponseWriter& w, const cache::CachedObjectMeta& meta,
                       std::span<const cache::WriteHeaderOption> options, int status) const;
  // `small_body`: the body read with the metadata, if it was (see cache::CachedEntry).
  Result<void> ServeFromCache(const Context& ctx, http::ResponseWriter& w, const ObjectRef& object,
                              const cache::CachedObjectMeta& meta,
                              std::optional<Result<quarn::common::ValueBytes>> small_body = std::nullopt) const;
  Result<void> ServeRangeFromCache(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                   const ObjectRef& object, const cache::CachedObjectMeta& meta,
                                   std::string_view range_header, RequestRecorder& recorder) const;
  // The entry whole, or the range `range_header` names when it is not empty (a revalidated or
  // stale entry).
  Result<void> ServeEntryFromCache(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                   const ObjectRef& object, const cache::CachedObjectMeta& meta,
                                   std::string_view range_header, RequestRecorder& recorder) const;

  // Forced revalidation (revalidation.cc).
  Result<void> RevalidateAndServe(const ContextPtr& ctx, http::ResponseWriter& w, http::Request& r,
                                  const ObjectRef& object, const ReadAccess& access,
                                  const cache::CachedObjectMeta& meta, RequestRecorder& recorder);
  Result<void> RevalidateAndServeHead(const ContextPtr& ctx, http::ResponseWriter& w, const ObjectRef& object,
                                      const ReadAccess& access, const cache::CachedObjectMeta& meta);
  // `asked_at`: when the conditional request left (NowUnixNanos): the refresh's fill starts then.
  Result<void> HandleRevalidation200(http::ResponseWriter& w, const ObjectRef& object,
                                     UpstreamResponse& answer, int64_t asked_at);
  Result<void> HandleRevalidation206Range(http::ResponseWriter& w, const ObjectRef& object, const ReadAccess& access,
                                          UpstreamResponse& answer);

  // Whether an invalidation counts in kav_cache_operations_total: the first one of a PUT, DELETE or
  // multi-object delete does; repeats and those of other writes do not.
  enum class Counted { kYes, kNo };

  // PUT and DELETE share everything but their names.
  Result<void> ForwardObjectWrite(std::string_view operation, http::ResponseWriter& w, http::Request& r);
  // Forwards a write of `keys` in `bucket`: invalidates before, and again after a 2xx answer.
  Result<void> ForwardInvalidating(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                   const std::vector<std::string>& keys, Counted counted);
  // The second half of that: forwards, then invalidates `keys` again after a 2xx answer (and after
  // no answer at all), within what is left of `budget`.
  Result<void> ForwardThenInvalidate(http::ResponseWriter& w, http::Request& r, std::string_view bucket,
                                     const std::vector<std::string>& keys, WriteBudget& budget);
  // Writes the stored answer of this completion when there is one: true when it was served (the
  // error is the write's), false when the request must be forwarded.
  Result<bool> ServeCachedCompletion(http::ResponseWriter& w, const http::Request& r, std::string_view bucket,
                                     std::string_view key, std::string_view upload_id);
  // Invalidates bucket/key: new requests no longer join a fetch of it, and, when the cache is
  // enabled, its entry is removed behind a tombstone. Fails when the cache could not do it.
  // `ctx` bounds it: by default a context of its own, so a client that hangs up does not cut an
  // invalidation short. The tombstone is dated now, or at `tombstone_at` (Cache::DeleteWithMeta).
  Result<void> Invalidate(std::string_view bucket, std::string_view key, Counted counted,
                          const Context& ctx = *Background(),
                          std::optional<int64_t> tombstone_at = std::nullopt);
  // The bound of all of a write's invalidations together that its answer waits for: a few
  // seconds, within which the cache delivers each or keeps it for later delivery.
  WriteBudget AcknowledgementBudget() const;
  // Invalidates `keys` once each, within what is left of `budget`: a write's keys before it goes
  // upstream (whatever the upstream then answers), and again when the upstream gave no answer.
  void InvalidateKeys(WriteBudget& budget, std::string_view bucket, const std::vector<std::string>& keys,
                             Counted counted);
  // The invalidations after the upstream's 2xx, which the acknowledgement waits for
  // (InvalidateWritten), within what is left of `budget`.
  void InvalidateWrittenKeys(WriteBudget& budget, std::string_view bucket, const std::vector<std::string>& keys);
  // The invalidation after a write's 2xx, within `bounded`: retried when the cache fails it
  // outright, logged when it was kept (a warning) or could not be (an error naming the key).
  // Never fails.
  void InvalidateWritten(std::string_view bucket, std::string_view key, const Context& bounded);

  const std::unique_ptr<RequestForwarder> forwarder_;
  const cache::Cache cache_;
  const config::Config config_;
  CacheFiller filler_;             // runs on tasks_
  BackgroundFetcher background_;  // runs on tasks_
  SharedFetcher fetches_;         // the shared upstream fetches of GET misses; runs on tasks_
  // Declared last: stopped first, so no fill or fetch outlives what it uses. Every miss starts two
  // tasks (its fetch and its fill), so threads of ended ones wait for the next miss's.
  TaskGroup tasks_{TaskGroup::Options{.name = "proxy cache fills", .idle_threads = 32}};
};

}  // namespace kav::proxy
