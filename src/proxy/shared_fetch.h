// The upstream side of a GET that the cache did not answer: one fetch per object that streams the
// upstream's answer to every request that joined it and into the cache.
//
// Validated requests without conditional headers share a fetch (ServeShared): the fetch registered
// under the object's shared key, else under its late key (for requests that come after the shared
// fetch began streaming), else one of their own. A request joins a fetch only when no
// invalidation of the object came after that fetch's upstream request left; otherwise it retires
// the fetch's registration and starts a new one. Other requests get a fetch of their own
// (ServeOwn). Every client of a fetch, its starter too, is a client of the broadcast: the fetch runs
// at the pace of the fastest (the upstream read at most the broadcast's lead ahead of it), and a
// slower one falls behind within its window and is then cut off, so a slow starter slows nobody.
// A client alone with its fill gets its whole object at its own pace. A client that leaves
// mid-body is no error (a debug line): the fetch goes on for the others and the fill, so the
// object is still cached; only a fetch that nobody reads any more (a client cut off that goes on
// from the fetch's spool reads it still) ends then (and, when validated,
// a background fetch stores the object once the broadcast ended).
//
// The request that starts a fetch runs it on its own thread: it sends the upstream request and,
// once the head came, closes the broadcast's subscriptions. When nobody joined, it reads the body
// and writes its own client as it broadcasts (no other thread, no queue in between), and hands a
// small body to a store task once its client had the whole answer (CacheFiller's held fill),
// waiting for it at most kFillGrace. When requests
// joined, its client must not set their pace: the body's broadcast moves to a task
// on the owner's TaskGroup (with a copy of the request, so it never reaches into a request that
// may have ended), and the starter reads it through its listener like the joiners. A stopping
// TaskGroup ends every fetch.
//
// Thread-safe: one SharedFetcher serves every request task at once. ServeShared and ServeOwn block
// their caller while its answer is written. The forwarder, cache filler, background fetcher and
// TaskGroup are borrowed and must outlive it (the Service declares them so).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "cache/cache.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/background_fetch.h"
#include "proxy/broadcast/manager.h"
#include "proxy/cache_fill.h"
#include "proxy/request_forwarder.h"
#include "proxy/resume_fetch.h"
#include "proxy/upstream_get.h"

namespace kav::proxy {

class FetchAnswer;

class SharedFetcher {
 public:
  // The broadcasts it registers get `channel_buffer` places (clamped to [0, 2^20]; 0 and less: the
  // default).
  SharedFetcher(const RequestForwarder& forwarder, cache::Cache cache, const CacheFiller& filler,
                BackgroundFetcher& background, TaskGroup& tasks, int64_t channel_buffer);
  SharedFetcher(const SharedFetcher&) = delete;
  SharedFetcher& operator=(const SharedFetcher&) = delete;

  // Answers a validated, unconditional GET of `object` from the fetch it joins or starts. `x_cache`
  // is the answer's X-Cache. An error before anything was written leaves the reply to the caller;
  // one after it aborted the response.
  Result<void> ServeShared(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                           const ValidatedCredentials& credentials, std::string_view x_cache);
  // As ServeShared, through a fetch that no other request joins.
  Result<void> ServeOwn(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                        const ValidatedCredentials& credentials, std::string_view x_cache);

  // Requests from now on start a new fetch of bucket/key rather than join one that may have read
  // what a write replaced; the fetches go on for those who joined them.
  void Retire(std::string_view bucket, std::string_view key) { manager_.Retire(bucket, key); }

 private:
  // The broadcaster under `key` that this request may use: a new one, or one whose fetch no
  // invalidation of the object followed. Nothing when none can be had.
  std::optional<broadcast::Manager::Entry> EntryToJoin(const Context& ctx,
                                                       const broadcast::BroadcastKey& key,
                                                       const ObjectRef& object);
  // Whether a request that arrives now may be handed `fetch`'s answer: its upstream request had not
  // left yet, or no invalidation of the object came at or after it left.
  bool MayJoin(const Context& ctx, const ObjectRef& object,
               const broadcast::Broadcaster& fetch) const;
  // The starter of a fetch on `broadcaster`: runs the fetch and answers its own client; when its
  // client left mid-way, fills the cache in the background instead.
  Result<void> FetchAndBroadcast(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                                 const ValidatedCredentials& credentials,
                                 const std::shared_ptr<broadcast::Broadcaster>& broadcaster,
                                 std::string_view x_cache);
  // The fetch under `ctx`, which it ends with: the upstream request of `r` (copied), then the answer
  // fed to `broadcaster` (always completed) and, when it may be stored, to a fill; the starter's
  // client answered straight or, when others joined, through `listener`.
  Result<void> Fetch(const ContextPtr& ctx, http::ResponseWriter& w, const http::Request& r,
                     const ObjectRef& object, const SigningCredentials& credentials,
                     const std::shared_ptr<broadcast::Broadcaster>& broadcaster,
                     broadcast::Listener& listener, std::string_view x_cache);
  // Broadcasts the body of a fetch that nobody joined, writing the starter's client with each piece,
  // then stores a held body. A client whose socket takes nothing while a fill runs is handed over
  // (HandOver) and the rest of the body moves to a task, so that neither holds a thread for it.
  Result<void> AnswerStraight(const ContextPtr& ctx, http::ResponseWriter& w, std::shared_ptr<UpstreamGet> get,
                              const ObjectRef& object, const SigningCredentials& credentials, UpstreamResponse answer,
                              const std::shared_ptr<broadcast::Broadcaster>& broadcaster, BegunFill fill,
                              std::string_view x_cache);
  // Hands the rest of `out` to its connection as a follower of `broadcaster` that goes on from the
  // fetch's spool once cut off, or else through `resume` (ParkedAnswer); false when the connection
  // cannot take it.
  bool HandOver(FetchAnswer& out, const ObjectRef& object, ResumeAnswer resume, const UpstreamResponse& answer,
                broadcast::Broadcaster& broadcaster) const;
  // Has `broadcaster` keep its body from the first client it cuts off on
  // (Broadcaster::SpoolOnFirstCut), for clients handed to their connections, when the cache has a
  // place for it and the answer (`headers`) declares a length no longer than size_threshold; the
  // spool begins only where the disk budget and the volume have its room free.
  void SpoolForPausingClients(broadcast::Broadcaster& broadcaster, const http::Headers& headers) const;
  // Moves the body's broadcast (and the store of a held body) to a task; a stopping TaskGroup, or
  // one that cannot start it, completes the broadcast with an error.
  void BroadcastOnTask(const ContextPtr& ctx, std::shared_ptr<UpstreamGet> get, UpstreamResponse answer,
                       const std::shared_ptr<broadcast::Broadcaster>& broadcaster,
                       BegunFill fill);
  // Writes a listener's answer of `object` to the client of `r`: an answer of a declared length is
  // handed to the connection at its head (ParkedAnswer, which goes on from the fetch's spool once it
  // is cut off, or else from a request for its rest signed with `credentials`), anything else
  // written here; one that ends short is recorded (WarnBrokeOff).
  // An error before anything was written leaves the reply to the caller, one after aborts the
  // response. Succeeds once the declared length went out whole (or was handed over), also when
  // `ctx` ends before the broadcast's end comes.
  Result<void> WriteChunksToResponse(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                     const ObjectRef& object, const SigningCredentials& credentials,
                                     broadcast::Listener& listener, std::string_view x_cache) const;
  void CountActive() const;

  const RequestForwarder& forwarder_;
  const cache::Cache cache_;
  const CacheFiller& filler_;
  BackgroundFetcher& background_;
  TaskGroup& tasks_;
  const std::optional<broadcast::SpoolSite> spool_site_;  // where fetches keep bodies for paused clients
  const ResumeFetcher resume_;  // the rest of a paused client's answer where no spool holds it
  broadcast::Manager manager_;  // the fetches that requests may join
};

}  // namespace kav::proxy
