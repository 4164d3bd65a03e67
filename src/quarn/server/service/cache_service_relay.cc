// The relays of the cache RPC service: a put or get for a key that another node owns passes
// through this node message by message, unchanged (whatever a message's size), so the owner sees
// what the caller sent and the caller sees what the owner answered. A relayed get's bytes are
// counted as they pass; a relayed put's are uploads of the owner's, counted there alone. The only
// outcome a relay records is "forwarded" (or why it could not start).
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "quarn/coordinator/router/metadata.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/server/operations/chunk_wire.h"
#include "quarn/server/operations/outgoing_call.h"
#include "quarn/server/service/cache_service.h"
#include "quarn/server/service/rpc_outcome.h"
#include "quarn/server/service/status_map.h"

namespace quarn::server {
namespace {

std::string Phrase(std::string_view phrase, const grpc::Status& status) {
  return fmt::format("{}: {}", phrase, router::StatusError(status).What());
}

// The answer of a put that did not reach the owner: another moment or another node may.
void NotReached(cache::PutResponse& resp, std::string text) {
  resp.set_error(std::move(text));
  resp.set_code(static_cast<int32_t>(grpc::StatusCode::UNAVAILABLE));
}

}  // namespace

void CacheService::RelayPut(grpc::ServerContext& ctx, const kav::Context& call_ctx,
                            grpc::ServerReaderInterface<cache::PutRequest>& reader,
                            const cache::PutRequest& first, cache::PutResponse& resp) {
  constexpr std::string_view kMethod = "Put";
  // Any kind of routing failure (the ring naming no owner while a node leaves included).
  auto owner = ops_.Route(call_ctx, first.key());
  if (!owner) {
    CountOutcome(kMethod, "routing_error");
    NotReached(resp, fmt::format("routing error: {}", owner.error().What()));
    return;
  }
  std::unique_ptr<OutgoingCall> call = BindCall(call_ctx);
  if (auto hop = router::IncrementHopCount(call->grpc, router::ExtractRequestMetadata(ctx),
                                           ops_.GetLocalNodeID());
      !hop) {
    CountOutcome(kMethod, "hop_limit_exceeded");
    resp.set_error(hop.error().What());
    resp.set_code(RefusalCode(hop.error()));
    return;
  }
  cache::PutResponse answer;
  auto stream = (*owner)->Put(&call->grpc, &answer);
  if (stream == nullptr) {
    NotReached(resp, "failed to connect to remote node: no stream to the owner");
    return;
  }
  // Every way out but the caller's half-close cancels the owner's stream without half-closing it,
  // so the owner never takes a partial value for a whole one.
  auto abandon = [&] {
    call->grpc.TryCancel();
    return stream->Finish();
  };
  // A write fails only on a stream that has already ended: the owner may have refused the value
  // before it read it whole, and that refusal, not a cancellation of ours, is the outcome. It
  // cannot have stored a value it did not read whole, so no success is passed on from here.
  auto ended_early = [&](std::string_view phrase) {
    const grpc::Status st = stream->Finish();
    if (st.ok() && !answer.success()) {
      CountOutcome(kMethod, "forwarded");
      resp = std::move(answer);
      return;
    }
    if (st.ok()) {
      resp.set_error(std::string(phrase) + ": the owner answered before the whole value");
    } else {
      NotReached(resp, Phrase(phrase, st));
    }
  };
  if (!stream->Write(first)) {
    ended_early("failed to forward to remote node");
    return;
  }
  cache::PutRequest msg;
  while (reader.Read(&msg)) {
    if (!stream->Write(msg)) {
      ended_early("failed to forward chunk to remote node");
      return;
    }
  }
  // A sync server's Read ends alike at the caller's half-close and at its cancellation; only the
  // first completes the value.
  if (ctx.IsCancelled()) {
    (void)abandon();
    resp.set_error(fmt::format("error receiving chunk: {}", kav::ErrCanceled().What()));
    resp.set_code(static_cast<int32_t>(grpc::StatusCode::CANCELLED));
    return;
  }
  stream->WritesDone();
  if (grpc::Status st = stream->Finish(); !st.ok()) {
    NotReached(resp, Phrase("error from remote node", st));
    return;
  }
  CountOutcome(kMethod, "forwarded");
  resp = std::move(answer);  // the owner's answer, whatever its success
}

grpc::Status CacheService::RelayGet(grpc::ServerContext& ctx, const kav::Context& call_ctx,
                                    const cache::GetRequest& req,
                                    grpc::ServerWriterInterface<grpc::ByteBuffer>& out) {
  constexpr std::string_view kMethod = "Get";
  auto owner = ops_.Route(call_ctx, req.key());
  if (!owner) {
    CountOutcome(kMethod, "routing_error");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        fmt::format("routing error: {}", owner.error().What()));
  }
  std::unique_ptr<OutgoingCall> call = BindCall(call_ctx);
  if (auto hop = router::IncrementHopCount(call->grpc, router::ExtractRequestMetadata(ctx),
                                           ops_.GetLocalNodeID());
      !hop) {
    CountOutcome(kMethod, "hop_limit_exceeded");
    return router::ToStatus(hop.error());
  }
  // The owner's messages in their wire form, passed on as received; each is read only for the
  // byte count.
  auto stream = owner->GetWire(&call->grpc, req);
  if (stream == nullptr) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "failed to connect to remote node: no stream to the owner");
  }
  auto abandon = [&] {
    call->grpc.TryCancel();
    grpc::ByteBuffer rest;
    while (stream->Read(&rest)) {
    }
    (void)stream->Finish();
  };
  grpc::ByteBuffer msg;
  ReceivedChunk chunk;
  while (stream->Read(&msg)) {
    if (auto taken = chunk.Assign(msg); !taken) {
      abandon();
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          fmt::format("error from remote node: {}", taken.error().What()));
    }
    const size_t bytes = chunk.Remaining();
    if (!out.Write(msg)) {
      abandon();
      return grpc::Status(grpc::StatusCode::CANCELLED, "failed to send chunk: stream closed");
    }
    CountStreamBytes("download", bytes);
  }
  const grpc::Status end = stream->Finish();
  // A miss reads the same whether the owner served it or this node relayed it.
  if (end.error_code() == grpc::StatusCode::NOT_FOUND) return end;
  if (!end.ok()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, Phrase("error from remote node", end));
  }
  CountOutcome(kMethod, "forwarded");
  return grpc::Status::OK;
}

}  // namespace quarn::server
