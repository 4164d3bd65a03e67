// Filling the cache from an upstream answer while the same answer streams to clients.
//
// A fill subscribes a listener to the answer's broadcast and stores the body through the cache's
// tombstone-aware fill: the metadata is published only when the body ended plainly, within the
// fill's own deadline (at least 60 s, longer for large bodies at 5 MiB/s), and no invalidation came
// after the fill began. Clients never wait for the fill: a fill that cannot keep up is cut off by
// the broadcast and stores nothing. A body that declared no length and grows past size_threshold is
// given up as soon as it does, so nothing larger than the threshold is ever stored.
//
// A small body (a declared length up to kHeldFillLimit) may instead be held: its fetch collects it
// as it broadcasts it, and once its client's answer went out the store runs on a task of its own
// (StoreHeldAside), so such a fill costs no queue and no fill listener. A client's connection never
// waits for a fill beyond kFillGrace: an owner that stopped answering holds a cache write up to its
// call bounds, and the connection's next request is read meanwhile.
//
// Thread-safe: a CacheFiller is shared by every request task; each fill runs on one task of the
// owner's TaskGroup, which must outlive the filler's use (the Service stops it first). Nothing here
// blocks the caller but Feed and FeedBody (the body's broadcast, then the bounded wait for its
// fill), StoreHeld (the cache write), StoreHeldAside (at most its grace) and the result channel's
// reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/task_group.h"
#include "cache/cache.h"
#include "config/config.h"
#include "http/headers.h"
#include "proxy/broadcast/broadcaster.h"
#include "proxy/broadcast_body.h"
#include "proxy/request_forwarder.h"

namespace kav::proxy {

// The settings of fills and background fetches, read once from the configuration.
struct FillSettings {
  int64_t size_threshold = int64_t{1} << 30;  // the largest body stored, bytes
  int64_t ttl_seconds = 0;                   // 0: the cache's default
  int channel_buffer = broadcast::kDefaultChannelBuffer;
  size_t chunk_size = 65536;  // read size of bodies that are broadcast

  static FillSettings From(const config::Config& config);
};

// The least time a fill may take, 60 s; longer bodies get their length at 5 MiB/s.
std::chrono::seconds CacheWriteTimeoutForSize(int64_t content_length);

// Whether a fetch runs for its fill alone (kPaces: a background fetch, a refresh) or for clients
// (kKeepsUp). Either way the fill follows the clients while any reads and sets the pace once none
// does (broadcaster.h); only a client's fetch may hold a small body instead of running a fill task.
enum class FillPace { kKeepsUp, kPaces };

// The outcome of one fill: at most one error, then closed. A fill that stored the body, or found
// the answer not cacheable, closes without an error.
using FillResult = std::shared_ptr<Channel<Error>>;

// Places of a fill's own queue (chunkQueue) behind its listener: channel_buffer / 4, at least 64.
// A fill that keeps up with its fetch is cut off only when it falls channel_buffer + this many
// chunks behind.
size_t CacheQueueSize(size_t channel_buffer);

// The largest declared length of a body that a fill may hold (FeedOptions::hold_small_body).
inline constexpr int64_t kHeldFillLimit = 64 << 10;

// The longest a client's connection waits for a fill once its client had the whole answer: long
// enough for an owner that answers to store a small body, so that the connection's next request
// usually finds it cached; short beside a request, whatever the owner does.
inline constexpr std::chrono::milliseconds kFillGrace{100};

// Who learns that a fill task failed: the one that waits for its result, or, when nobody waits for
// it, the log (a warning that names the object).
enum class FillReport { kToCaller, kLogged };

// What CacheFiller::Feed does besides broadcasting the answer.
struct FeedOptions {
  bool fill = false;                  // subscribe a fill of the object before the body goes out
  FillPace pace = FillPace::kKeepsUp;
  Writer* also = nullptr;             // a client written each piece too (BroadcastBody's `also`)
  std::chrono::nanoseconds fill_wait{0};  // the longest wait for the fill once the body went out whole
  // A fill of a body that declares at most kHeldFillLimit bytes is held rather than given a task
  // (kKeepsUp only: a held body never falls behind, so it cannot pace).
  bool hold_small_body = false;
  FillReport report = FillReport::kToCaller;  // of a fill task's failure
};

// A small body collected as it is broadcast, for a fill without a task of its own.
struct HeldFill {
  std::string bucket;
  std::string key;
  int status = 0;
  http::Headers headers;
  int64_t write_start = 0;  // when the fetch's request left (Broadcaster::FetchStart)
  std::string body;
};

// A fill that BeginFeed started: none, a task (its result, and a context that ends with it), or a
// held body.
struct BegunFill {
  std::optional<FillResult> task;
  ContextPtr task_ended;  // with `task`: cancelled once the task ended, whatever its outcome
  std::optional<HeldFill> held;
};

// How a fed answer ended. The broadcast is complete either way.
struct FedAnswer {
  Result<int64_t> body;               // the bytes broadcast, or the read's (or the context's) error
  std::optional<Error> client_failure;  // `also` failed; the body went on without it for the others
  std::optional<Error> fill_error;    // the fill failed (or could not start) within the wait
  bool fill_running = false;          // the wait ended before the fill did
  bool parked = false;                // stopped for `also_stalled`: nothing was waited for
};

class CacheFiller {
 public:
  CacheFiller(cache::Cache cache, FillSettings settings, TaskGroup& tasks)
      : cache_(std::move(cache)), settings_(settings), tasks_(tasks) {}

  // Marks `broadcaster`'s fetch as sent now; the producer calls it just before the upstream request
  // leaves, and the fill of that answer then publishes only when no invalidation came after.
  void MarkFetchStart(broadcast::Broadcaster& broadcaster) const { broadcaster.SetFetchStart(cache_.NowUnixNanos()); }

  // Subscribes a fill to `broadcaster` (with its own queue of CacheQueueSize places behind the
  // window; one that always sets the pace with FillPace::kPaces) and starts it; nothing when the
  // broadcaster refused (the body has begun). The fill began when the fetch was marked sent (a fetch
  // never marked never publishes). `ctx` (the fetch's) bounds only the wait for the answer's head.
  // The cache writer reads the fill's queue directly, so chunks wait there until it has begun to
  // read.
  // `ended`, when given, is cancelled once the fill ended (or could not start).
  std::optional<FillResult> SetupCacheListener(const ContextPtr& ctx, std::string_view bucket, std::string_view key,
                                               broadcast::Broadcaster& broadcaster,
                                               FillPace pace = FillPace::kKeepsUp,
                                               FillReport report = FillReport::kToCaller,
                                               ContextPtr ended = nullptr) const;

  // Whether `status` and `headers` may be stored as the object: the cache is on and the answer
  // is storable under the size threshold (cache::IsStorableAnswer).
  bool MayStore(int status, const http::Headers& headers) const;

  // Broadcasts `answer` on `broadcaster` (its status and headers, then its body through
  // BroadcastBody, which completes the broadcast), with a fill of `object` subscribed first when
  // `options.fill` says so. Once the whole body went out, waits at most `options.fill_wait` for the
  // fill; a body that broke off ended the fill with it, so it is not waited for. `ctx` bounds the
  // broadcast and the fill's wait for the head. Blocks until the body was broadcast.
  FedAnswer Feed(const ContextPtr& ctx, const ObjectRef& object, UpstreamResponse& answer,
                 broadcast::Broadcaster& broadcaster, const FeedOptions& options) const;

  // Feed in its steps, for a producer that decides between the head and the body who writes its
  // client. BeginFeed starts the fill `options` ask for (a task, or a held body) and sets the head;
  // FeedBody then broadcasts the body (collecting a held one; `options.also` and `fill_wait` as for
  // Feed; a failed `also` is written no more while the fill or other readers go on), and the caller
  // stores a held body with StoreHeld once FeedBody succeeded. With `also_stalled`, FeedBody stops
  // (parked) as soon as it says `also` takes nothing now (BroadcastBodyTo's client_stalled); the
  // caller hands that client over and calls FeedBody again, without it, for the rest.
  BegunFill BeginFeed(const ContextPtr& ctx, const ObjectRef& object, const UpstreamResponse& answer,
                      broadcast::Broadcaster& broadcaster, const FeedOptions& options) const;
  FedAnswer FeedBody(const Context& ctx, UpstreamResponse& answer, broadcast::Broadcaster& broadcaster,
                     BegunFill& fill, Writer* also, std::chrono::nanoseconds fill_wait,
                     std::function<bool()> also_stalled = nullptr) const;
  // Stores a held body as a fill task would have stored it (tombstone-aware, within the fill's
  // deadline, only a storable answer); success when it may not be stored.
  Result<void> StoreHeld(const HeldFill& held) const;
  // StoreHeld on a task of the owner's TaskGroup, its failure logged (a warning naming the object);
  // waits at most `grace` for it. Nothing is stored when the TaskGroup is stopping.
  void StoreHeldAside(HeldFill held, std::chrono::nanoseconds grace) const;
  // StoreHeld here, its failure logged, for a caller that is itself a task.
  void StoreHeldLogged(const HeldFill& held) const;

  const FillSettings& Settings() const { return settings_; }

 private:
  void RunFill(const ContextPtr& ctx, const std::string& bucket, const std::string& key, broadcast::Listener listener,
               int64_t write_start_unix_nanos, Channel<Error>& result) const;
  // The metadata of an answer that may be stored as bucket/key; nothing (and a debug record) for
  // one that may not.
  std::optional<cache::CachedObjectMeta> StorableMeta(const std::string& bucket, const std::string& key, int status,
                                                      const http::Headers& headers) const;
  // A fill's own deadline for `meta`'s body, tied to the owner's tasks so that a shutdown ends it.
  ContextPtr FillDeadline(const cache::CachedObjectMeta& meta) const;
  // The cache write of every fill: `body` (refused past size_threshold) stored with `meta`.
  Result<void> Store(const Context& deadline, cache::CachedObjectMeta meta, Reader& body,
                     int64_t write_start_unix_nanos) const;

  const cache::Cache cache_;
  const FillSettings settings_;
  TaskGroup& tasks_;
};

}  // namespace kav::proxy
