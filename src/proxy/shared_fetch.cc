// The shared fetch works on a task of its own, so it must not reach into the starting request
// after that request may have ended: it works on a copy of the request (without its body, which a
// GET has not) and of the credentials, and holds the request's context only by shared ownership.
#include "proxy/shared_fetch.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/copy_headers.h"
#include "proxy/request_parts.h"
#include "proxy/service_request.h"

namespace kav::proxy {

namespace {

// How long a fetch waits for its fill's result once the body was broadcast; the broadcast is
// already complete by then, so no client waits for it.
constexpr std::chrono::milliseconds kFillResultWait{100};

// The body of the copied request: a GET sends none.
class NoBody final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

// What the fetching task owns: the request as the upstream needs it.
struct UpstreamGet {
  explicit UpstreamGet(const http::Request& r) : request(r) {
    request.body = &body;
    request.content_length = 0;
  }
  UpstreamGet(const UpstreamGet&) = delete;
  UpstreamGet& operator=(const UpstreamGet&) = delete;

  NoBody body;
  http::Request request;
};

bool IsCancellation(const Error& err) {
  return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded());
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
      return fetched;
    }
    if (std::optional<broadcast::Listener> listener = entry.broadcaster->Subscribe()) {
      metrics::RecordBroadcastShared();
      return WriteChunksToResponse(*r.ctx, w, *listener, x_cache);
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
  return FetchAndBroadcast(w, r, object, credentials,
                           broadcast::NewBroadcaster(filler_.Settings().channel_buffer), x_cache);
}

void SharedFetcher::CountActive() const {
  metrics::SetActiveBroadcasts(static_cast<int64_t>(manager_.ActiveCount()));
}

Result<void> SharedFetcher::FetchAndBroadcast(
    http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
    const ValidatedCredentials& credentials,
    const std::shared_ptr<broadcast::Broadcaster>& broadcaster, std::string_view x_cache) {
  metrics::RecordBroadcastFetch();
  // The fetch is this request's: it waits for this reader rather than cut it off. A new broadcaster
  // accepts.
  std::optional<broadcast::Listener> listener = broadcaster->SubscribePacer();
  // The fetch ends when this request's answer does: a starter that leaves cancels it for everyone,
  // while it paces it. One cut off for taking nothing leaves it to the others and the fill.
  const ContextPtr fetch_ctx = WithCancel(Background());
  const ContextRegistration starter_gone = r.ctx->OnDone([fetch_ctx, broadcaster] {
    if (!broadcaster->PacerCutOff()) fetch_ctx->Cancel();
  });
  StartFetch(fetch_ctx, r, object, credentials, broadcaster);
  Result<void> written = listener ? WriteChunksToResponse(*r.ctx, w, *listener, x_cache)
                                  : Result<void>(Fail("broadcast refused"));
  // Gone is only a client whose answer did not go out whole. One that closes its connection right
  // after the last byte leaves the fill its whole answer, unless that ended the fetch before the
  // upstream's end was read; then, as for a client gone mid-body, the fill stored nothing.
  // A starter cut off for taking nothing left the fetch running for the others and the fill.
  const bool left = !written && !broadcaster->PacerCutOff();
  if (left) fetch_ctx->Cancel();
  const SigningCredentials signing = credentials.Signing();
  if ((left || (r.ctx->Done() && !broadcaster->PacerCutOff())) &&
      credentials.result == AuthResult::kAuthValidated && background_.MayFetch(signing)) {
    // Bounded: the fetch ends with the request's context, which ended or was cancelled just above.
    broadcaster->Done().Wait();
    const std::optional<Error> outcome = broadcaster->Error();
    // A fetch that ran to its end may still have lost its fill (cut off as a slow consumer) when its
    // client left mid-body; the trigger's lookup tells.
    const bool fill_missed = outcome ? IsCancellation(*outcome) : left;
    if (fill_missed) background_.TriggerIfMissing(object, signing, false);
  }
  return written;
}

void SharedFetcher::StartFetch(const ContextPtr& ctx, const http::Request& r,
                               const ObjectRef& object, const ValidatedCredentials& credentials,
                               const std::shared_ptr<broadcast::Broadcaster>& broadcaster) {
  auto get = std::make_shared<UpstreamGet>(r);
  auto task = [this, ctx, get, bucket = std::string(object.bucket), key = std::string(object.key),
               credentials, broadcaster](const Context& service_ctx) {
    // A stopping Service ends the fetch too, so its Stop never waits on a client's upstream.
    const ContextRegistration stop = service_ctx.OnDone([ctx] { ctx->Cancel(); });
    StreamFromUpstream(ctx, get->request, {bucket, key}, credentials.Signing(), *broadcaster);
  };
  if (!tasks_.Spawn(std::move(task))) broadcaster->Complete(Error("the proxy is shutting down"));
}

void SharedFetcher::StreamFromUpstream(const ContextPtr& ctx, const http::Request& request,
                                       const ObjectRef& object,
                                       const SigningCredentials& credentials,
                                       broadcast::Broadcaster& broadcaster) const {
  filler_.MarkFetchStart(broadcaster);
  Result<UpstreamResponse> answer = forwarder_.DoRequestWithCreds(ctx, request, credentials);
  if (!answer) {
    broadcaster.Complete(answer.error());
    return;
  }
  const bool fill = filler_.MayStore(answer->status_code, answer->headers);
  if (answer->status_code == 200 && HasNoAuthCredentials(request) &&
      !answer->headers.Has("X-Amz-Acl")) {
    answer->headers.Set("X-Amz-Acl", "public-read");
  }
  // The broadcast is complete before the fill is awaited, so no client waits for it.
  const FedAnswer fed =
      filler_.Feed(ctx, object, *answer, broadcaster, {.fill = fill, .fill_wait = kFillResultWait});
  if (fed.fill_error) {
    log::Warn("Cache write failed",
              {{"error", *fed.fill_error}, {"bucket", object.bucket}, {"key", object.key}});
  } else if (fed.fill_running) {
    log::Debug("Cache write still in progress, continuing",
               {{"bucket", object.bucket}, {"key", object.key}});
  }
}

Result<void> SharedFetcher::WriteChunksToResponse(const Context& ctx, http::ResponseWriter& w,
                                                  broadcast::Listener& listener,
                                                  std::string_view x_cache) const {
  Result<std::shared_ptr<const broadcast::AnswerHead>> head = listener.WaitForHeaders(ctx);
  if (!head) {
    listener.DrainAndRelease();
    return Fail(head.error());
  }
  bool started = false;
  const auto begin = [&] {
    CopyHeaders(w.Header(), (*head)->headers);
    w.Header().Set("X-Cache", std::string(x_cache));
    w.WriteHeader((*head)->status);
    started = true;
  };
  // A client that had every declared byte may leave before the broadcast's end comes; its answer
  // went out whole all the same.
  const std::optional<int64_t> declared = DeclaredContentLength((*head)->headers);
  int64_t written = 0;
  Result<void> outcome;
  for (;;) {
    std::optional<broadcast::Chunk> item = listener.Chunks().Receive(ctx);
    if (!item) {
      // The context ended (or, against the broadcast's contract, the queue closed without its end).
      if (written != declared)
        outcome = Fail(ctx.Err().value_or(Error("the broadcast ended without its outcome")));
      break;
    }
    if (item->IsFinal()) {
      if (item->err) {
        if (Is(*item->err, broadcast::ErrSlowConsumer())) metrics::RecordBroadcastSlowConsumer();
        outcome = Fail(*item->err);
      }
      break;
    }
    if (!started) begin();
    const std::string_view bytes = item->Bytes();
    outcome = w.Write(std::span<const char>(bytes.data(), bytes.size()));
    if (!outcome) break;
    written += static_cast<int64_t>(bytes.size());
    item.reset();  // releases the chunk before the flush may block
    outcome = w.Flush();
    if (!outcome) break;
  }
  listener.DrainAndRelease();
  if (outcome && !started) begin();
  // A body that broke off must not look whole to the client.
  if (!outcome && started) w.Abort();
  if (written > 0) metrics::BytesTransferred("out").Increment(static_cast<double>(written));
  return outcome;
}

}  // namespace kav::proxy
