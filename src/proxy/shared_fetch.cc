// A fetch may outlive the request that started it (on a task, for those who joined it): it works
// on a copy of the request (without its body, which a GET has not) and of the credentials, and
// holds the request's context only by shared ownership.
#include "proxy/shared_fetch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/fetch_answer.h"
#include "proxy/parked_answer.h"
#include "proxy/request_parts.h"
#include "proxy/service_request.h"

namespace kav::proxy {

namespace {

bool IsCancellation(const Error& err) {
  return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded());
}

// A client that left mid-body is no fault of the gateway's: its answer was aborted, the fetch went
// on for the others and the fill, and the record of it is a debug line.
Result<void> ClientGoneIsNoError(Result<void> answered, const ObjectRef& object) {
  if (answered || !IsClientGone(answered.error())) return answered;
  log::Debug("Client went away before the fetched body was sent",
             {{"bucket", object.bucket}, {"key", object.key}, {"error", answered.error()}});
  return {};
}

// Where fetches keep bodies for clients that pause: the cache's scratch space on this node, which
// admits their bytes only from the disk budget's free room and the volume's, and closes their files
// on a thread of its own; their writers run on the service's tasks.
std::optional<broadcast::SpoolSite> SpoolSiteOf(const cache::Cache& cache, TaskGroup& tasks) {
  std::shared_ptr<quarn::storage::ScratchSpace> scratch = cache.Scratch();
  if (scratch == nullptr) return std::nullopt;
  return broadcast::SpoolSite{
      .dir = scratch->Dir(),
      .claim = [scratch](int64_t bytes) { return scratch->Claim(bytes); },
      .wrote = [scratch](int64_t bytes) { scratch->Wrote(bytes); },
      .give_back = [scratch](int64_t bytes) { scratch->GiveBack(bytes); },
      .discard = [scratch](UniqueFd file, int64_t written) { scratch->Discard(std::move(file), written); },
      .release = [scratch](int64_t bytes) { scratch->Release(bytes); },
      .run = [&tasks](std::function<void(const Context&)> task) { return tasks.Spawn(std::move(task)); }};
}

}  // namespace

SharedFetcher::SharedFetcher(const RequestForwarder& forwarder, cache::Cache cache,
                             const CacheFiller& filler, BackgroundFetcher& background,
                             TaskGroup& tasks, int64_t channel_buffer)
    : forwarder_(forwarder),
      cache_(std::move(cache)),
      filler_(filler),
      background_(background),
      tasks_(tasks),
      spool_site_(SpoolSiteOf(cache_, tasks)),
      resume_(forwarder, tasks, filler.Settings().channel_buffer),
      manager_(static_cast<int>(std::clamp<int64_t>(channel_buffer, 0, 1 << 20))) {}

Result<void> SharedFetcher::ServeShared(http::ResponseWriter& w, http::Request& r,
                                        const ObjectRef& object,
                                        const ValidatedCredentials& credentials,
                                        std::string_view x_cache) {
  // The late key takes requests that came after the shared fetch began streaming.
  for (const broadcast::BroadcastKey& key :
       {broadcast::BroadcastKey::Shared(object.bucket, object.key),
        broadcast::BroadcastKey::Late(object.bucket, object.key)}) {
    std::optional<broadcast::Manager::Entry> joinable = EntryToJoin(*r.ctx, key, object);
    CountActive();
    if (!joinable) continue;
    broadcast::Manager::Entry& entry = *joinable;
    if (entry.created) {
      Result<void> fetched =
          FetchAndBroadcast(w, r, object, credentials, entry.broadcaster, x_cache);
      entry.registration.Remove();
      CountActive();
      return ClientGoneIsNoError(std::move(fetched), object);
    }
    if (std::optional<broadcast::Listener> listener = entry.broadcaster->Subscribe()) {
      metrics::RecordBroadcastShared();
      return ClientGoneIsNoError(
          WriteChunksToResponse(*r.ctx, w, r, object, credentials.Signing(), *listener, x_cache), object);
    }
  }
  return ServeOwn(w, r, object, credentials, x_cache);
}

std::optional<broadcast::Manager::Entry> SharedFetcher::EntryToJoin(
    const Context& ctx, const broadcast::BroadcastKey& key, const ObjectRef& object) {
  // Twice: a fetch registered in place of a retired one began after this request arrived, unless
  // yet another invalidation came at once; then this request goes on its own way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    broadcast::Manager::Entry entry = manager_.GetOrCreate(key);
    if (entry.created || MayJoin(ctx, object, *entry.broadcaster)) return entry;
    manager_.Retire(key, *entry.broadcaster);
  }
  return std::nullopt;
}

bool SharedFetcher::MayJoin(const Context& ctx, const ObjectRef& object,
                            const broadcast::Broadcaster& fetch) const {
  // Not sent yet: it will read what is there after this request arrived.
  const int64_t sent = fetch.FetchStart();
  if (sent == 0) return true;
  // Too old for a tombstone to be sure to tell (see cache::kMaxFillAge).
  if (cache_.NowUnixNanos() - sent >= std::chrono::nanoseconds(cache::kMaxFillAge).count())
    return false;
  // The write may have gone through another node: the object's tombstone tells. One that cannot be
  // read counts as an invalidation.
  Result<int64_t> invalidated = cache_.GetTombstoneTimestamp(ctx, object.bucket, object.key);
  return invalidated && *invalidated < sent;
}

Result<void> SharedFetcher::ServeOwn(http::ResponseWriter& w, http::Request& r,
                                     const ObjectRef& object,
                                     const ValidatedCredentials& credentials,
                                     std::string_view x_cache) {
  return ClientGoneIsNoError(FetchAndBroadcast(w, r, object, credentials,
                                               broadcast::NewBroadcaster(filler_.Settings().channel_buffer), x_cache),
                             object);
}

void SharedFetcher::CountActive() const {
  metrics::SetActiveBroadcasts(static_cast<int64_t>(manager_.ActiveCount()));
}

Result<void> SharedFetcher::FetchAndBroadcast(
    http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
    const ValidatedCredentials& credentials,
    const std::shared_ptr<broadcast::Broadcaster>& broadcaster, std::string_view x_cache) {
  metrics::RecordBroadcastFetch();
  // The starter is a client of its fetch like any joiner: the fastest client sets the pace. A new
  // broadcaster accepts.
  std::optional<broadcast::Listener> listener = broadcaster->Subscribe();
  // A starter that leaves ends the fetch only when nobody else reads it: its joiners and its fill
  // go on without it.
  const ContextPtr fetch_ctx = WithCancel(Background());
  broadcast::Listener* const own = listener ? &*listener : nullptr;
  const ContextRegistration starter_gone = r.ctx->OnDone([fetch_ctx, broadcaster, own] {
    if (!broadcaster->HasReaders(own)) fetch_ctx->Cancel();
  });
  // A stopping Service ends the fetch too, so its Stop never waits on a client's upstream.
  const ContextRegistration stopping = tasks_.Ctx()->OnDone([fetch_ctx] { fetch_ctx->Cancel(); });
  const SigningCredentials signing = credentials.Signing();
  Result<void> written = Result<void>(Fail("broadcast refused"));
  if (listener) {
    written = Fetch(fetch_ctx, w, r, object, signing, broadcaster, *listener, x_cache);
  } else {
    broadcaster->Complete(written.error());
  }
  // Gone is only a client whose answer did not go out whole. Only when nobody else reads the fetch
  // does it end here; then the object is left to a background fetch, unless the fetch's body was
  // read to its end (and its fill had it whole).
  if (!written && !broadcaster->HasReaders()) {
    fetch_ctx->Cancel();
    if (credentials.result == AuthResult::kAuthValidated && background_.MayFetch(signing)) {
      // Bounded: the fetch ends with the context just cancelled.
      broadcaster->Done().Wait();
      const std::optional<Error> outcome = broadcaster->Error();
      if (outcome && IsCancellation(*outcome)) background_.TriggerIfMissing(object, signing, false);
    }
  }
  return written;
}

Result<void> SharedFetcher::Fetch(const ContextPtr& ctx, http::ResponseWriter& w, const http::Request& r,
                                  const ObjectRef& object, const SigningCredentials& credentials,
                                  const std::shared_ptr<broadcast::Broadcaster>& broadcaster,
                                  broadcast::Listener& listener, std::string_view x_cache) {
  auto get = std::make_shared<UpstreamGet>(r);
  filler_.MarkFetchStart(*broadcaster);
  Result<UpstreamResponse> answer = forwarder_.DoRequestWithCreds(ctx, get->request, credentials);
  if (!answer) {
    broadcaster->Complete(answer.error());
    listener.DrainAndRelease();
    return Fail(answer.error());
  }
  if (answer->status_code == 200 && HasNoAuthCredentials(get->request) &&
      !answer->headers.Has("X-Amz-Acl")) {
    answer->headers.Set("X-Amz-Acl", "public-read");
  }
  const bool fill = filler_.MayStore(answer->status_code, answer->headers);
  // Nobody waits for a fill's result: the broadcast is complete before any fill ends, and a fill
  // that fails says so itself.
  BegunFill begun = filler_.BeginFeed(
      ctx, object, *answer, *broadcaster,
      {.fill = fill, .hold_small_body = true, .report = FillReport::kLogged});
  // From here on nobody joins: the clients subscribed now are all the body will have. They are
  // known by who they are, so a fill that already ended cannot make a joiner look absent.
  const std::optional<size_t> joiners = broadcaster->CloseSubscriptions(&listener);
  // Joiners are handed to their connections, which may pause for longer than the fetch waits.
  if (joiners && *joiners > 0) SpoolForPausingClients(*broadcaster, answer->headers);
  if (joiners && *joiners == 0) {
    // Nobody joined, so this client holds nobody back: it is written as the body is read.
    listener.DrainAndRelease();
    return AnswerStraight(ctx, w, std::move(get), object, credentials, std::move(*answer), broadcaster,
                          std::move(begun), x_cache);
  }
  // Others joined: the body goes on at the pace of the fastest of them, on a task, and this client
  // reads it like they do.
  BroadcastOnTask(ctx, std::move(get), std::move(*answer), broadcaster, std::move(begun));
  return WriteChunksToResponse(*r.ctx, w, r, object, credentials, listener, x_cache);
}

Result<void> SharedFetcher::AnswerStraight(const ContextPtr& ctx, http::ResponseWriter& w,
                                           std::shared_ptr<UpstreamGet> get, const ObjectRef& object,
                                           const SigningCredentials& credentials, UpstreamResponse answer,
                                           const std::shared_ptr<broadcast::Broadcaster>& broadcaster,
                                           BegunFill fill, std::string_view x_cache) {
  FetchAnswer out(w, answer.status_code, answer.headers, x_cache);
  // A client whose socket takes nothing is not waited for here: it is handed to its connection, and
  // the rest of the body goes on on a task, at the client's pace while it reads.
  std::function<bool()> stalled;
  if (out.Declared()) {
    out.WaitForSocket(false);
    stalled = [&out] { return out.Stalled(); };
  }
  FedAnswer fed = filler_.FeedBody(*ctx, answer, *broadcaster, fill, &out, std::chrono::nanoseconds(0), stalled);
  if (fed.parked) {
    if (HandOver(out, object, resume_.For(get, credentials, answer.status_code, answer.headers), answer,
                 *broadcaster)) {
      BroadcastOnTask(ctx, std::move(get), std::move(answer), broadcaster, std::move(fill));
      return {};
    }
    // Refused: the client is written as before, waiting for its socket.
    out.WaitForSocket(true);
    fed = filler_.FeedBody(*ctx, answer, *broadcaster, fill, &out, std::chrono::nanoseconds(0));
  }
  std::optional<Error> failure = fed.client_failure;
  if (!fed.body && !failure) failure = fed.body.error();
  if (!fed.body && !fed.client_failure && !fed.parked && out.Declared()) {
    WarnBrokeOff(object.bucket, object.key, out.Written(), *out.Declared(), fed.body.error(), false, false);
  }
  Result<void> answered = out.Finish(failure);
  // Read to its end: the upstream connection goes back to the pool now, not after the store.
  answer.body.reset();
  // The client has its whole answer by now (or left, and the body went on for the store). The store
  // runs aside: its connection's next request waits for it at most a short grace (long enough to
  // find the object cached when the owner answers), never for an owner that stopped answering.
  if (fed.body && fill.held) filler_.StoreHeldAside(std::move(*fill.held), kFillGrace);
  return answered;
}

void SharedFetcher::SpoolForPausingClients(broadcast::Broadcaster& broadcaster,
                                           const http::Headers& headers) const {
  // Bounded as the cache's own copy is, by the largest object it takes; and, as its room is claimed
  // whole from what the disk budget has free, by what the budget can hold beside what it keeps.
  const std::optional<int64_t> declared = DeclaredContentLength(headers);
  if (!spool_site_ || !declared || *declared <= 0 || *declared > filler_.Settings().size_threshold) return;
  broadcaster.SpoolOnFirstCut(*spool_site_, *declared);
}

bool SharedFetcher::HandOver(FetchAnswer& out, const ObjectRef& object, ResumeAnswer resume,
                             const UpstreamResponse& answer, broadcast::Broadcaster& broadcaster) const {
  std::optional<broadcast::Listener> follower = broadcaster.SubscribeFollower();
  if (!follower) return false;
  ParkedAnswer::Owed owed{.bucket = std::string(object.bucket),
                          .key = std::string(object.key),
                          .declared = out.Declared().value_or(0),
                          .sent = out.Written(),
                          .resume = std::move(resume)};
  auto parked = std::make_unique<ParkedAnswer>(std::move(*follower), std::move(owed));
  if (out.HandOff(std::move(parked)) != nullptr) return false;
  // Its connection may pause it for longer than the fetch waits for it: once it is cut off, the body
  // is kept from its next byte on (its queue holds every piece since it subscribed), so that its
  // client goes on from its own byte once it reads again.
  SpoolForPausingClients(broadcaster, answer.headers);
  // From here on the handed-over client sets the pace through its listener while it reads.
  broadcaster.SetDirectClient(false);
  return true;
}

void SharedFetcher::BroadcastOnTask(const ContextPtr& ctx, std::shared_ptr<UpstreamGet> get,
                                    UpstreamResponse answer,
                                    const std::shared_ptr<broadcast::Broadcaster>& broadcaster, BegunFill fill) {
  // One object, so that the answer (whose transfer may read the request's body) goes before the
  // request does.
  struct Body {
    std::shared_ptr<UpstreamGet> get;
    UpstreamResponse answer;
    BegunFill fill;
  };
  auto body = std::make_shared<Body>(Body{std::move(get), std::move(answer), std::move(fill)});
  auto task = [this, ctx, body, broadcaster](const Context& service_ctx) {
    // A stopping Service ends the fetch too, so its Stop never waits on a client's upstream.
    const ContextRegistration stop = service_ctx.OnDone([ctx] { ctx->Cancel(); });
    const FedAnswer fed =
        filler_.FeedBody(*ctx, body->answer, *broadcaster, body->fill, nullptr, std::chrono::nanoseconds(0));
    body->answer.body.reset();  // the upstream connection goes back to the pool before the store
    if (fed.body && body->fill.held) filler_.StoreHeldLogged(*body->fill.held);
  };
  if (!tasks_.Spawn(std::move(task))) broadcaster->Complete(Error("the proxy is shutting down"));
}

Result<void> SharedFetcher::WriteChunksToResponse(const Context& ctx, http::ResponseWriter& w,
                                                  const http::Request& r, const ObjectRef& object,
                                                  const SigningCredentials& credentials,
                                                  broadcast::Listener& listener, std::string_view x_cache) const {
  Result<std::shared_ptr<const broadcast::AnswerHead>> head = listener.WaitForHeaders(ctx);
  if (!head) {
    listener.DrainAndRelease();
    return Fail(head.error());
  }
  // The head goes out with the first body byte: a fetch that fails before it leaves the reply to the
  // caller, which answers with an S3 error that clients retry.
  std::optional<broadcast::Chunk> first = listener.Chunks().Receive(ctx);
  if (!first) {
    listener.DrainAndRelease();
    return Fail(ctx.Err().value_or(Error("the broadcast ended without its outcome")));
  }
  // A listener cut off already goes on like any other (from the fetch's spool, if it kept one).
  if (first->IsFinal() && first->err && !Is(*first->err, broadcast::ErrSlowConsumer())) {
    listener.DrainAndRelease();
    return Fail(*first->err);
  }
  FetchAnswer out(w, (*head)->status, (*head)->headers, x_cache);
  // The client reads its queue from its connection, which holds no thread while either waits.
  if (out.Declared()) {
    ParkedAnswer::Owed owed{.bucket = std::string(object.bucket),
                            .key = std::string(object.key),
                            .declared = *out.Declared(),
                            .sent = 0,
                            .resume = resume_.For(std::make_shared<UpstreamGet>(r), credentials,
                                                  (*head)->status, (*head)->headers)};
    std::unique_ptr<http::BodySource> refused =
        out.HandOff(std::make_unique<ParkedAnswer>(std::move(listener), std::move(owed), *first));
    if (refused == nullptr) return {};
    listener = std::move(static_cast<ParkedAnswer&>(*refused)).TakeListener();
  }
  std::optional<Error> failure;
  for (;;) {
    std::optional<broadcast::Chunk> item = std::exchange(first, std::nullopt);
    if (!item) item = listener.Chunks().Receive(ctx);
    if (!item) {
      // The context ended (or, against the broadcast's contract, the queue closed without its end).
      failure = ctx.Err().value_or(Error("the broadcast ended without its outcome"));
      break;
    }
    if (item->IsFinal()) {
      if (item->err) {
        failure = *item->err;
        WarnBrokeOff(object.bucket, object.key, out.Written(), out.Declared().value_or(-1), *failure,
                     Is(*failure, broadcast::ErrSlowConsumer()), false);
      }
      break;
    }
    const std::string_view bytes = item->Bytes();
    Result<void> wrote = out.WriteUnflushed(std::span<const char>(bytes.data(), bytes.size()));
    item.reset();  // releases the chunk before the flush may block
    if (wrote) wrote = out.Flush();
    if (!wrote) {
      failure = wrote.error();
      break;
    }
  }
  listener.DrainAndRelease();
  return out.Finish(failure);
}

}  // namespace kav::proxy
