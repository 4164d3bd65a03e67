#include "quarn/server/operations/operations.h"

#include <algorithm>
#include <chrono>

#include "base/copy.h"
#include "base/log.h"
#include "base/read_into.h"
#include "base/readers.h"
#include "quarn/common/bufferpool.h"
#include "quarn/coordinator/router/bounded_context.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/server/operations/drop_entries.h"
#include "quarn/server/operations/outcome.h"
#include "quarn/server/operations/outgoing_call.h"
#include "quarn/server/operations/remote_value.h"
#include "quarn/server/operations/wire_range.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/retry.h"

namespace quarn::server {
namespace {

using Clock = std::chrono::steady_clock;
namespace retry = storage::retry;

// The outcome of a unary put or delete at the owner: the call's status, else the owner's refusal in
// the answer, passed on with its code.
template <typename Refusal, typename Response>
kav::Result<void> Answered(const grpc::Status& status, const Response& resp) {
  if (!status.ok()) return kav::Fail(router::StatusError(status));
  if (!resp.success()) return kav::Fail(kav::Error::WithPayload(resp.error(), Refusal{resp.error(), resp.code()}));
  return {};
}

// The failure of an invalidation that the store refused and this node kept: deferred, and carrying
// the store's refusal, so a peer that sent it learns that another moment may cure it.
kav::Error KeptError(const kav::Error& refused) {
  std::string text = "the store refused it: " + refused.What();
  if (const storage::StorageError* store = storage::AsStorageError(refused)) {
    return kav::Error::WithPayload(std::move(text), *store, &router::ErrInvalidationDeferred());
  }
  return kav::Wrap(router::ErrInvalidationDeferred(), std::move(text));
}

// Whether the store may take later what it refused now: not when it is closed, nor when it will
// never take it (a key it does not accept).
bool MayTakeLater(const kav::Error& refused) {
  if (kav::Is(refused, storage::ErrStorageClosed())) return false;
  const storage::StorageError* store = storage::AsStorageError(refused);
  return store == nullptr || store->type != storage::ErrorType::kTypeInvalidRequest;
}

// The most a put's answer after its last message waits beyond the call bound per byte it carried:
// the owner syncs a large value's file before it answers.
constexpr int64_t kOwnerSyncBytesPerSecond = 32 << 20;

std::chrono::nanoseconds AnswerBoundAfter(std::chrono::nanoseconds call_bound, int64_t sent) {
  return call_bound + std::chrono::nanoseconds(std::chrono::seconds(1)) * sent / kOwnerSyncBytesPerSecond;
}

}  // namespace

kav::Result<std::unique_ptr<Operations>> Operations::Open(storage::Storage& storage, router::KeyRouting* routing,
                                                          KeptInvalidations::Options kept) {
  std::unique_ptr<Operations> ops(new Operations(storage, routing));
  if (kept.journal_path.empty()) kept.journal_path = storage.Config().disk_path + "/kept-invalidations";
  Operations* self = ops.get();
  KAV_ASSIGN_OR_RETURN(
      ops->kept_,
      KeptInvalidations::Open([self](const router::Invalidation& inv) { return self->ApplyLocal(inv); },
                              [self](const kav::Context& ctx) -> kav::Result<void> {
                                KAV_ASSIGN_OR_RETURN(const int64_t dropped, DropEveryEntry(ctx, self->storage_));
                                kav::log::Info("Dropped the store's entries", {{"entries", dropped}});
                                return {};
                              },
                              std::move(kept)));
  return ops;
}

bool Operations::HoldsLocally(std::string_view key) const {
  if (IsLocal(key)) return true;
  kav::Result<ring::NodeInfo> holder = routing_->GetRing().GetHolder(key);
  return holder && holder->id == routing_->GetLocalNodeID();
}

int ClampListLimit(int limit) { return limit <= 0 || limit > kMaxListLimit ? kMaxListLimit : limit; }

kav::Result<router::CacheClient> Operations::Owner(const kav::Context& ctx, OutgoingCall& call,
                                                  std::string_view key,
                                                  const router::RequestMetadata& incoming,
                                                  std::string_view hop_message,
                                                  std::string_view route_message) {
  if (auto hop = router::IncrementHopCount(call.grpc, incoming, routing_->GetLocalNodeID()); !hop) {
    kav::log::Warn(hop_message, {{"error", hop.error()}, {"key", key}});
    return kav::Fail(hop.error());
  }
  auto client = routing_->Route(ctx, key);
  if (!client) kav::log::Warn(route_message, {{"error", client.error()}, {"key", key}});
  return client;
}

// ---- put ----

kav::Result<void> Operations::Put(const kav::Context& ctx, std::string_view key, kav::Reader& body,
                                  int64_t ttl, const router::RequestMetadata& incoming) {
  const auto start = Clock::now();
  kav::log::Debug("Operations.Put called", {{"key", key}, {"ttl", ttl}});
  auto result = IsLocal(key) ? PutLocal(ctx, key, body, ttl) : PutRemote(ctx, key, body, ttl, incoming);
  RecordResult("Operations.Put", start, result);
  return result;
}

kav::Result<void> Operations::PutBytes(const kav::Context& ctx, std::string_view key,
                                       std::string_view data, int64_t ttl,
                                       const router::RequestMetadata& incoming) {
  if (!IsLocal(key)) {
    kav::BytesReader body(data);
    return Put(ctx, key, body, ttl, incoming);
  }
  const auto start = Clock::now();
  kav::log::Debug("Operations.Put called", {{"key", key}, {"ttl", ttl}});
  auto result = PutBytesLocal(ctx, key, data, ttl);
  RecordResult("Operations.Put", start, result);
  return result;
}

kav::Result<void> Operations::RefuseWhileOverflowed(std::string_view key) const {
  if (!kept_->Overflowed()) return {};
  return kav::Fail(storage::NewTemporaryError(
      "Put", key, kav::Error("the node lost invalidations it could not keep and stores no value for now")));
}

kav::Result<void> Operations::RefuseWhileNotCurrent(std::string_view key) const {
  if (IsCurrent()) return {};
  return kav::Fail(storage::NewTemporaryError(
      "Put", key, kav::Error("the node has not yet heard what its cluster kept for it and stores no value for now")));
}

kav::Result<void> Operations::PutBytesLocal(const kav::Context& ctx, std::string_view key,
                                            std::string_view data, int64_t ttl) {
  KAV_RETURN_IF_ERROR(RefuseWhileNotCurrent(key));
  KAV_RETURN_IF_ERROR(RefuseWhileOverflowed(key));
  const uint64_t started = kept_->Seq();
  // Bytes in memory can be read again, so a retryable store failure retries the whole value from
  // its first byte (what a seek back to the start would do for a seekable body).
  KAV_RETURN_IF_ERROR(retry::DoWithKey(ctx, retry::DefaultConfig(), "Put", key, [&]() {
    kav::BytesReader body(data);
    return storage_.Put(key, body, ttl);
  }));
  kept_->Replaced(key, started);
  return {};
}

kav::Result<void> Operations::PutLocal(const kav::Context&, std::string_view key, kav::Reader& body,
                                       int64_t ttl) {
  KAV_RETURN_IF_ERROR(RefuseWhileNotCurrent(key));
  KAV_RETURN_IF_ERROR(RefuseWhileOverflowed(key));
  const uint64_t started = kept_->Seq();
  // A stream cannot be read twice: one attempt, whatever it fails with.
  KAV_RETURN_IF_ERROR(storage_.Put(key, body, ttl));
  // A removal kept from before is done: what it removed is gone, and what is there now is newer.
  kept_->Replaced(key, started);
  return {};
}

void Operations::TellRouter(std::string_view key, std::optional<kav::Clock::TimePoint> unanswered_since) const {
  auto owner = routing_->GetRing().GetNode(key);
  if (!owner) return;
  if (unanswered_since) {
    routing_->GetRouter().RecordUnanswered(owner->id, *unanswered_since);
  } else {
    routing_->GetRouter().RecordAnswered(owner->id);
  }
}

kav::Result<void> Operations::PutRemote(const kav::Context& ctx, std::string_view key,
                                        kav::Reader& body, int64_t ttl,
                                        const router::RequestMetadata& incoming) {
  KAV_RETURN_IF_ERROR(RefuseWhileNotCurrent(key));
  // Each step waits for the owner at most the router's call bound: the route, every message (a
  // stopped owner's window fills and the write blocks), and the answer after the last one (longer
  // by the time the owner may take to sync what it received). An owner that lets a step's bound
  // pass cancels the put (it stores nothing) and counts against its circuit, as a read's does; so
  // a fill to a silent owner gives up within bounds that fit a request.
  router::Router& router = routing_->GetRouter();
  const std::chrono::nanoseconds call_bound = router.Config().call_timeout;
  auto call = BindCall(ctx);
  kav::ContextPtr step;
  kav::Clock::TimePoint step_began;
  auto begin_step = [&](std::chrono::nanoseconds bound) {
    step_began = router.Now();
    step = router::WithBound(ctx, bound);
    call->answer_bound = step->OnDone([c = &call->grpc] { c->TryCancel(); });
  };
  // A step that failed because its bound passed (not the caller's context) went unanswered.
  auto timed_out = [&] { return step->Done() && !ctx.Done(); };

  begin_step(call_bound);
  kav::Result<router::CacheClient> client = Owner(*step, *call, key, incoming, "Hop count limit exceeded for put",
                                                  "Failed to route key for put");
  if (!client) {
    if (timed_out()) TellRouter(key, step_began);
    return kav::Fail(client.error());
  }
  call->answer_bound.Reset();  // reading the body is the caller's time, not the owner's

  cache::PutResponse resp;
  auto stream = (*client)->Put(&call->grpc, &resp);
  // Any way out but the normal end cancels the stream without half-closing it, so the owner never
  // takes what it received for a whole value.
  auto abandon = [&](const kav::Error& err) -> kav::Result<void> {
    call->grpc.TryCancel();
    (void)stream->Finish();
    return kav::Fail(err);
  };
  auto broken = [&]() -> kav::Result<void> {
    // A failed write means the call ended; its status says why.
    const grpc::Status st = stream->Finish();
    if (timed_out()) TellRouter(key, step_began);
    return kav::Fail(router::StatusError(st));
  };

  common::PooledBuffer buffer = common::AcquireBuffer(kDefaultStreamBufferSize);
  cache::PutRequest msg;
  msg.set_key(std::string(key));
  msg.set_ttl_seconds(ttl);
  int64_t sent = 0;
  auto n = body.Read(buffer.span());
  if (!n) return abandon(n.error());
  if (*n > 0) msg.set_data(buffer.data(), *n);
  begin_step(call_bound);
  if (!stream->Write(msg)) return broken();
  call->answer_bound.Reset();
  sent += static_cast<int64_t>(*n);
  CountStreamBytes("upload", *n);
  while (*n > 0) {
    if (ctx.Done()) return abandon(*ctx.Err());
    n = body.Read(buffer.span());
    if (!n) return abandon(n.error());
    if (*n == 0) break;
    msg.Clear();
    msg.set_data(buffer.data(), *n);
    begin_step(call_bound);
    if (!stream->Write(msg)) return broken();
    call->answer_bound.Reset();
    sent += static_cast<int64_t>(*n);
    CountStreamBytes("upload", *n);
  }
  begin_step(AnswerBoundAfter(call_bound, sent));
  stream->WritesDone();
  if (grpc::Status st = stream->Finish(); !st.ok()) {
    if (timed_out()) TellRouter(key, step_began);
    return kav::Fail(router::StatusError(st));
  }
  TellRouter(key, std::nullopt);
  if (!resp.success()) {
    return kav::Fail(kav::Error::WithPayload(resp.error(), PutError{resp.error(), resp.code()}));
  }
  return {};
}

kav::Result<void> Operations::PutMarker(const kav::Context& ctx, std::string_view key,
                                        std::string_view data, int64_t ttl,
                                        const router::RequestMetadata& incoming) {
  const auto start = Clock::now();
  kav::log::Debug("Operations.Put called", {{"key", key}, {"ttl", ttl}, {"marker", true}});
  auto result = HoldsLocally(key) ? InvalidateLocal(router::Invalidation{std::string(key), std::string(data), ttl})
                                  : PutMarkerRemote(ctx, key, data, ttl, incoming);
  RecordResult("Operations.Put", start, result);
  return result;
}

kav::Result<grpc::Status> Operations::UnaryAtOwner(
    const kav::Context& ctx, std::string_view key, const router::RequestMetadata& incoming,
    std::string_view hop_message, std::string_view route_message,
    const std::function<grpc::Status(router::CacheClient&, grpc::ClientContext&)>& send) {
  // The route and the answer within the router's call bound, as a read's first answer: an owner
  // that lets it pass counts against its circuit, one that answers starts its count again.
  router::Router& router = routing_->GetRouter();
  const kav::Clock::TimePoint began = router.Now();
  const kav::ContextPtr bound = router::WithBound(ctx, router.Config().call_timeout);
  auto call = BindCall(*bound);
  kav::Result<router::CacheClient> client = Owner(*bound, *call, key, incoming, hop_message, route_message);
  if (client) {
    grpc::Status st = send(*client, call->grpc);
    if (st.ok()) {
      TellRouter(key, std::nullopt);
      return st;
    }
    if (!bound->Done() || ctx.Done()) return st;
    TellRouter(key, began);
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the owner did not answer within the call bound");
  }
  if (bound->Done() && !ctx.Done()) TellRouter(key, began);
  return kav::Fail(client.error());
}

kav::Result<void> Operations::PutMarkerRemote(const kav::Context& ctx, std::string_view key,
                                              std::string_view data, int64_t ttl,
                                              const router::RequestMetadata& incoming) {
  cache::PutRequest req;
  req.set_key(std::string(key));
  req.set_data(std::string(data));
  req.set_ttl_seconds(ttl);
  req.set_unless_later(true);
  cache::PutResponse resp;
  KAV_ASSIGN_OR_RETURN(const grpc::Status st,
                       UnaryAtOwner(ctx, key, incoming, "Hop count limit exceeded for put",
                                    "Failed to route key for put",
                                    [&](router::CacheClient& client, grpc::ClientContext& call) {
                                      return client->PutObject(&call, req, &resp);
                                    }));
  return Answered<PutError>(st, resp);
}

// ---- get ----

kav::Result<std::unique_ptr<kav::Reader>> Operations::Get(const kav::Context& ctx,
                                                          std::string_view key, int64_t start,
                                                          std::optional<int64_t> end,
                                                          const router::RequestMetadata& incoming) {
  const auto began = Clock::now();
  kav::log::Debug("Operations.Get called", {{"key", key}, {"start", start}, {"end", end.value_or(-1)}});
  auto result = IsLocal(key) ? GetLocal(ctx, key, start, end)
                             : GetRemote(ctx, key, start, end, incoming);
  RecordResult("Operations.Get", began, result);
  return result;
}

kav::Result<std::unique_ptr<kav::Reader>> Operations::GetLocal(const kav::Context& ctx,
                                                               std::string_view key,
                                                               int64_t start,
                                                               std::optional<int64_t> end) {
  // One reference captured: the attempt fits in the retry function's own storage, so a read
  // allocates nothing for it. The store's stream is handed out as it is: it keeps its file range.
  struct Attempt {
    storage::Storage& store;
    std::string_view key;
    int64_t start;
    std::optional<int64_t> end;
    std::unique_ptr<kav::Reader> found;
  } attempt{storage_, key, start, end, nullptr};
  // Past the cap of kept invalidations, any entry may be one a lost invalidation removed; a node
  // not current may hold what an invalidation still on its way removes.
  if (kept_->Overflowed() || !IsCurrent()) return std::unique_ptr<kav::Reader>();
  // Looked up before the store's read: see KeptInvalidations::Lookup.
  if (std::optional<router::Invalidation> kept = kept_->Lookup(key)) return OverlaidValue(ctx, key, *kept, start, end);
  KAV_RETURN_IF_ERROR(retry::DoWithKey(ctx, retry::DefaultConfig(), "Get", key, [&attempt]() -> kav::Result<void> {
    KAV_ASSIGN_OR_RETURN(attempt.found, attempt.store.Get(attempt.key, attempt.start, attempt.end));
    return {};
  }));
  return std::move(attempt.found);
}

kav::Result<std::unique_ptr<kav::Reader>> Operations::OverlaidValue(const kav::Context& ctx,
                                                                    std::string_view key,
                                                                    const router::Invalidation& kept,
                                                                    int64_t start, std::optional<int64_t> end) {
  // A kept removal hides what the store holds, a body of any size among them: nothing to read.
  if (!kept.marker) return std::unique_ptr<kav::Reader>();
  // A kept marker stands for a small value (a tombstone): read whole, then cut to the range.
  std::optional<std::string> value;
  KAV_RETURN_IF_ERROR(retry::DoWithKey(ctx, retry::DefaultConfig(), "Get", key, [&]() -> kav::Result<void> {
    KAV_ASSIGN_OR_RETURN(std::unique_ptr<kav::Reader> found, storage_.Get(key));
    value.reset();
    if (found == nullptr) return {};
    value.emplace();
    if (kav::Result<size_t> read = kav::ReadInto(*found, *value); !read) return kav::Fail(read.error());
    return {};
  }));
  KeptInvalidations::Overlay(kept, value);
  if (!value) return std::unique_ptr<kav::Reader>();
  const auto size = static_cast<int64_t>(value->size());
  const int64_t first = std::clamp<int64_t>(start, 0, size);
  const int64_t last = std::min<int64_t>(end.value_or(size - 1), size - 1);
  const auto length = static_cast<size_t>(std::max<int64_t>(last - first + 1, 0));
  return std::unique_ptr<kav::Reader>(
      std::make_unique<kav::StringReader>(std::move(*value), static_cast<size_t>(first), length));
}

kav::Result<std::unique_ptr<kav::Reader>> Operations::GetRemote(
    const kav::Context& ctx, std::string_view key, int64_t start, std::optional<int64_t> end,
    const router::RequestMetadata& incoming) {
  // A node not current may have missed what the owner's copy went through as well (its own view of
  // the ring is as old as its absence).
  if (!IsCurrent()) return std::unique_ptr<kav::Reader>();
  // The owner's first answer (and the route to it) is awaited at most the router's call bound: a
  // read that gets none fails (the caller serves a miss) and counts against the owner, so an owner
  // that does not answer is soon cut off rather than holding up every request. The rest of the
  // value streams under the caller's context alone.
  router::Router& router = routing_->GetRouter();
  const kav::Clock::TimePoint began = router.Now();
  const kav::ContextPtr bound = router::WithBound(ctx, router.Config().call_timeout);
  auto call = BindCall(ctx);
  call->answer_bound = bound->OnDone([c = &call->grpc] { c->TryCancel(); });
  // Only failures in a row cut an owner off: an answer (a value or a miss) starts its count again,
  // and reads that time out together (waiting out one silence) count once.
  auto unanswered = [&] {
    if (bound->Done() && !ctx.Done()) TellRouter(key, began);
  };
  auto answered = [&] { TellRouter(key, std::nullopt); };
  kav::Result<router::CacheClient> client = Owner(
      *bound, *call, key, incoming, "Hop count limit exceeded for get", "Failed to route key");
  if (!client) {
    unanswered();
    return kav::Fail(client.error());
  }
  const WireRange wire = ToWireRange(start, end);
  cache::GetRequest req;
  req.set_key(std::string(key));
  req.set_start(wire.start);
  req.set_end(wire.end);
  auto stream = client->GetWire(&call->grpc, req);
  kav::Result<std::unique_ptr<RemoteValue>> value =
      RemoteValue::Open(std::move(call), std::move(stream));
  if (!value) {
    unanswered();
    return kav::Fail(value.error());
  }
  answered();
  if (*value == nullptr || !wire.keep) return std::unique_ptr<kav::Reader>(std::move(*value));
  return std::unique_ptr<kav::Reader>(
      std::make_unique<kav::LimitedReader>(std::move(*value), *wire.keep));
}

kav::Result<std::optional<std::string>> Operations::ReadWhole(const kav::Context& ctx,
                                                              std::string_view key, int64_t start,
                                                              std::optional<int64_t> end) {
  KAV_ASSIGN_OR_RETURN(std::unique_ptr<kav::Reader> value, Get(ctx, key, start, end));
  if (value == nullptr) return std::nullopt;
  // Straight into the string: these values are small (cached metadata), and a copy buffer would
  // cost more than they do.
  std::string out;
  KAV_RETURN_IF_ERROR(kav::ReadInto(*value, out));
  return out;
}

kav::Result<std::optional<std::string>> Operations::GetBytes(const kav::Context& ctx,
                                                             std::string_view key) {
  return ReadWhole(ctx, key, 0, std::nullopt);
}

kav::Result<std::optional<std::string>> Operations::GetRange(const kav::Context& ctx,
                                                             std::string_view key, int64_t start,
                                                             std::optional<int64_t> end) {
  return ReadWhole(ctx, key, start, end);
}

kav::Result<bool> Operations::CopyTo(const kav::Context& ctx, std::string_view key, int64_t start,
                                     std::optional<int64_t> end, kav::Writer& out) {
  KAV_ASSIGN_OR_RETURN(std::unique_ptr<kav::Reader> value, Get(ctx, key, start, end));
  if (value == nullptr) return false;
  common::PooledBuffer buffer = common::AcquireBuffer(kDefaultStreamBufferSize);
  KAV_RETURN_IF_ERROR(kav::Copy(out, *value, buffer.span()));
  return true;
}

kav::Result<bool> Operations::GetStream(const kav::Context& ctx, std::string_view key,
                                        kav::Writer& out) {
  return CopyTo(ctx, key, 0, std::nullopt, out);
}

kav::Result<bool> Operations::GetRangeStream(const kav::Context& ctx, std::string_view key,
                                             int64_t start, std::optional<int64_t> end,
                                             kav::Writer& out) {
  return CopyTo(ctx, key, start, end, out);
}

// ---- delete ----

kav::Result<void> Operations::Delete(const kav::Context& ctx, std::string_view key,
                                     const router::RequestMetadata& incoming) {
  const auto start = Clock::now();
  kav::log::Debug("Operations.Delete called", {{"key", key}});
  auto result = HoldsLocally(key) ? InvalidateLocal(router::Invalidation{std::string(key), std::nullopt, 0})
                                  : DeleteRemote(ctx, key, incoming);
  RecordResult("Operations.Delete", start, result);
  return result;
}

kav::Result<void> Operations::Invalidate(const kav::Context& ctx, router::Invalidation inv) {
  const auto start = Clock::now();
  const std::string_view method = inv.marker ? "Operations.Put" : "Operations.Delete";
  kav::log::Debug("Operations.Invalidate called", {{"key", inv.key}, {"marker", inv.marker.has_value()}});
  // Before the node joined, its ring names only itself: the key's holder in the cluster hears of it
  // once the node has joined.
  if (routing_ != nullptr && !routing_->Joined()) routing_->GetRouter().KeepUntilJoined(inv);
  kav::Result<void> result = HoldsLocally(inv.key) ? InvalidateLocal(std::move(inv))
                                                    : routing_->GetRouter().Invalidate(ctx, std::move(inv));
  RecordResult(method, start, result);
  return result;
}

kav::Result<void> Operations::ApplyLocal(const router::Invalidation& inv) {
  return inv.marker ? storage_.PutMarker(inv.key, *inv.marker, inv.ttl_seconds) : storage_.DeleteKey(inv.key);
}

kav::Result<void> Operations::InvalidateLocal(router::Invalidation inv) {
  // One attempt: what the store refuses is kept and applied again in the background (the retry),
  // and reads of the key here find what it leaves meanwhile, so a write's acknowledgement never
  // waits for a store that is stopped.
  const uint64_t started = kept_->Seq();
  kav::Result<void> result = ApplyLocal(inv);
  if (result) {
    kept_->Replaced(inv.key, started);
    return result;
  }
  if (!MayTakeLater(result.error())) return result;
  // A peer redelivers what it keeps for this node until the store takes it: said once.
  if (!kept_->Holds(inv.key)) {
    kav::log::Warn("Invalidation kept until the store takes it", {{"key", inv.key}, {"error", result.error()}});
  }
  const kav::Error refused = result.error();
  kept_->Keep(std::move(inv));
  return kav::Fail(KeptError(refused));
}

kav::Result<void> Operations::DeleteRemote(const kav::Context& ctx, std::string_view key,
                                           const router::RequestMetadata& incoming) {
  cache::DeleteRequest req;
  req.set_key(std::string(key));
  cache::DeleteResponse resp;
  KAV_ASSIGN_OR_RETURN(const grpc::Status st,
                       UnaryAtOwner(ctx, key, incoming, "Hop count limit exceeded for delete",
                                    "Failed to route key for delete",
                                    [&](router::CacheClient& client, grpc::ClientContext& call) {
                                      return client->Delete(&call, req, &resp);
                                    }));
  return Answered<DeleteError>(st, resp);
}

}  // namespace quarn::server
