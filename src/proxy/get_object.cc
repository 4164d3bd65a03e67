// The upstream side of an object GET that the cache did not answer: the shared fetch that streams
// one upstream answer to every request that joined it and into the cache, and range misses that
// are passed through while the whole object is fetched into the cache behind them.
//
// The fetch runs on a task of the Service's own, so it must not reach into the starting request
// after that request may have ended: it works on a copy of the request (without its body, which a
// GET has not) and of the credentials, and holds the request's context only by shared ownership.
#include <chrono>

#include "base/log.h"
#include "metrics/gateway_metrics.h"
#include "proxy/copy_headers.h"
#include "proxy/request_parts.h"
#include "proxy/service.h"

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

bool IsCancellation(const Error& err) { return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded()); }

}  // namespace

void Service::StreamFromUpstream(const ContextPtr& ctx, const http::Request& request, const ObjectRef& object,
                                 const SigningCredentials& credentials, broadcast::Broadcaster& broadcaster) const {
  filler_.MarkFetchStart(broadcaster);
  Result<UpstreamResponse> answer = forwarder_->DoRequestWithCreds(ctx, request, credentials);
  if (!answer) {
    broadcaster.Complete(answer.error());
    return;
  }
  const bool fill = filler_.MayStore(answer->status_code, answer->headers);
  if (answer->status_code == 200 && HasNoAuthCredentials(request) && !answer->headers.Has("X-Amz-Acl")) {
    answer->headers.Set("X-Amz-Acl", "public-read");
  }
  // The broadcast is complete before the fill is awaited, so no client waits for it.
  const FedAnswer fed = filler_.Feed(ctx, object, *answer, broadcaster, {.fill = fill, .fill_wait = kFillResultWait});
  if (fed.fill_error) {
    log::Warn("Cache write failed", {{"error", *fed.fill_error}, {"bucket", object.bucket}, {"key", object.key}});
  } else if (fed.fill_running) {
    log::Debug("Cache write still in progress, continuing", {{"bucket", object.bucket}, {"key", object.key}});
  }
}

void Service::StartFetch(const ContextPtr& ctx, const http::Request& r, const ObjectRef& object,
                         const ValidatedCredentials& credentials,
                         const std::shared_ptr<broadcast::Broadcaster>& broadcaster) {
  auto get = std::make_shared<UpstreamGet>(r);
  auto task = [this, ctx, get, bucket = std::string(object.bucket), key = std::string(object.key), credentials,
               broadcaster](const Context& service_ctx) {
    // A stopping Service ends the fetch too, so its Stop never waits on a client's upstream.
    const ContextRegistration stop = service_ctx.OnDone([ctx] { ctx->Cancel(); });
    StreamFromUpstream(ctx, get->request, {bucket, key}, credentials.Signing(), *broadcaster);
  };
  if (!tasks_.Spawn(std::move(task))) broadcaster->Complete(Error("the proxy is shutting down"));
}

Result<void> Service::FetchAndBroadcast(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                                        const ReadAccess& access,
                                        const std::shared_ptr<broadcast::Broadcaster>& broadcaster,
                                        RequestClock::time_point start, std::string_view x_cache) {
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
  StartFetch(fetch_ctx, r, object, access.credentials, broadcaster);
  Result<void> written =
      listener ? WriteChunksToResponse(*r.ctx, w, *listener, x_cache) : Result<void>(Fail("broadcast refused"));
  // Gone is only a client whose answer did not go out whole. One that closes its connection right
  // after the last byte leaves the fill its whole answer, unless that ended the fetch before the
  // upstream's end was read; then, as for a client gone mid-body, the fill stored nothing.
  // A starter cut off for taking nothing left the fetch running for the others and the fill.
  const bool left = !written && !broadcaster->PacerCutOff();
  if (left) fetch_ctx->Cancel();
  const SigningCredentials credentials = access.credentials.Signing();
  if ((left || (r.ctx->Done() && !broadcaster->PacerCutOff())) &&
      access.credentials.result == AuthResult::kAuthValidated && background_.MayFetch(credentials)) {
    // Bounded: the fetch ends with the request's context, which ended or was cancelled just above.
    broadcaster->Done().Wait();
    const std::optional<Error> outcome = broadcaster->Error();
    // A fetch that ran to its end may still have lost its fill (cut off as a slow consumer) when its
    // client left mid-body; the trigger's lookup tells.
    const bool fill_missed = outcome ? IsCancellation(*outcome) : left;
    if (fill_missed) background_.TriggerIfMissing(object, credentials, false);
  }
  metrics::RecordRequest("GetObject", Outcome(written), SecondsSince(start));
  return written;
}

Result<void> Service::ReceiveFromBroadcastListener(http::ResponseWriter& w, http::Request& r,
                                                   broadcast::Listener& listener, RequestClock::time_point start,
                                                   std::string_view x_cache) const {
  metrics::RecordBroadcastShared();
  Result<void> written = WriteChunksToResponse(*r.ctx, w, listener, x_cache);
  metrics::RecordRequest("GetObject", Outcome(written), SecondsSince(start));
  return written;
}

Result<void> Service::WriteChunksToResponse(const Context& ctx, http::ResponseWriter& w,
                                            broadcast::Listener& listener, std::string_view x_cache) const {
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
      if (written != declared) outcome = Fail(ctx.Err().value_or(Error("the broadcast ended without its outcome")));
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

Result<void> Service::FetchShared(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                                  const ReadAccess& access, RequestClock::time_point start, std::string_view x_cache) {
  // The late key takes requests that came after the shared fetch began streaming.
  for (const broadcast::BroadcastKey& key : {broadcast::BroadcastKey::Shared(object.bucket, object.key),
                                             broadcast::BroadcastKey::Late(object.bucket, object.key)}) {
    std::optional<broadcast::Manager::Entry> joinable = EntryToJoin(*r.ctx, key, object);
    metrics::SetActiveBroadcasts(static_cast<int64_t>(broadcast_manager_.ActiveCount()));
    if (!joinable) continue;
    broadcast::Manager::Entry& entry = *joinable;
    if (entry.created) {
      Result<void> fetched = FetchAndBroadcast(w, r, object, access, entry.broadcaster, start, x_cache);
      entry.registration.Remove();
      metrics::SetActiveBroadcasts(static_cast<int64_t>(broadcast_manager_.ActiveCount()));
      return fetched;
    }
    if (std::optional<broadcast::Listener> listener = entry.broadcaster->Subscribe()) {
      return ReceiveFromBroadcastListener(w, r, *listener, start, x_cache);
    }
  }
  return FetchOwn(w, r, object, access, start, x_cache);
}

std::optional<broadcast::Manager::Entry> Service::EntryToJoin(const Context& ctx, const broadcast::BroadcastKey& key,
                                                              const ObjectRef& object) {
  // Twice: a fetch registered in place of a retired one began after this request arrived, unless
  // yet another invalidation came at once; then this request goes on its own way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    broadcast::Manager::Entry entry = broadcast_manager_.GetOrCreate(key);
    if (entry.created || MayJoin(ctx, object, *entry.broadcaster)) return entry;
    broadcast_manager_.Retire(key, *entry.broadcaster);
  }
  return std::nullopt;
}

bool Service::MayJoin(const Context& ctx, const ObjectRef& object, const broadcast::Broadcaster& fetch) const {
  // Not sent yet: it will read what is there after this request arrived.
  const int64_t sent = fetch.FetchStart();
  if (sent == 0) return true;
  // Too old for a tombstone to be sure to tell (see cache::kMaxFillAge).
  if (cache_.NowUnixNanos() - sent >= std::chrono::nanoseconds(cache::kMaxFillAge).count()) return false;
  // The write may have gone through another node: the object's tombstone tells. One that cannot be
  // read counts as an invalidation.
  Result<int64_t> invalidated = cache_.GetTombstoneTimestamp(ctx, object.bucket, object.key);
  return invalidated && *invalidated < sent;
}

Result<void> Service::FetchOwn(http::ResponseWriter& w, http::Request& r, const ObjectRef& object,
                               const ReadAccess& access, RequestClock::time_point start, std::string_view x_cache) {
  return FetchAndBroadcast(w, r, object, access, broadcast::NewBroadcaster(filler_.Settings().channel_buffer), start,
                           x_cache);
}

Result<void> Service::HandleRangeWithBackgroundCache(http::ResponseWriter& w, http::Request& r,
                                                     const ObjectRef& object, const ReadAccess& access,
                                                     RequestClock::time_point start) {
  const SigningCredentials credentials = access.credentials.Signing();
  Result<UpstreamResponse> answer = forwarder_->DoRequestWithCreds(r.ctx, r, credentials);
  if (!answer) {
    metrics::RecordRequest("GetObject", "error", SecondsSince(start));
    return Fail(answer.error());
  }
  // Only a range of the object says its whole size; the object is fetched behind it.
  const std::optional<int64_t> total =
      answer->status_code == 206
          ? std::optional<int64_t>(ExtractTotalSizeFromContentRange(answer->headers.Get("Content-Range")))
          : std::nullopt;
  Result<void> passed = PassThrough(w, *answer, "MISS");
  if (!passed) {
    log::Warn("Failed to copy range response body",
              {{"error", passed.error()}, {"bucket", object.bucket}, {"key", object.key}});
  }
  metrics::RecordRequest("GetObject", Outcome(passed), SecondsSince(start));
  if (total) background_.TriggerIfMissing(object, credentials, HasNoAuthCredentials(r), total);
  return passed;
}

}  // namespace kav::proxy
