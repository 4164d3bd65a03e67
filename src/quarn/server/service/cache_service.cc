/*
 * Serves one node's cache RPC methods. Every handler runs inside the shared call guard, turns the
 * call's deadline into a cancellation context, and either relays a key that Forwarded reports, or
 * calls the node's Operations. PutObject, Delete, GetTopology and DeliverKept always end with an
 * OK status and put any failure in the response's error and code fields. Get and the listings
 * answer a failure with the call's status. Put reads a client stream whose first message carries
 * the key and TTL. Get is registered by hand as a split server stream, so it can write pooled
 * buffers as raw messages.
 */
#include "quarn/server/service/cache_service.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"
#include "base/readers.h"
#include "quarn/common/bufferpool.h"
#include "quarn/common/metrics.h"
#include "quarn/coordinator/router/metadata.h"
#include "quarn/coordinator/router/rpc_status.h"
#include "quarn/server/operations/chunk_wire.h"
#include "quarn/server/operations/wire_range.h"
#include "quarn/server/service/incoming_value.h"
#include "quarn/server/service/rpc_outcome.h"
#include "quarn/server/service/status_map.h"

namespace quarn::server {
namespace {

// The full gRPC method names; each one is passed to the guard so that it knows which method a call
// is for.
constexpr char kPutMethod[] = "/cache.CacheService/Put";
constexpr char kPutObjectMethod[] = "/cache.CacheService/PutObject";
constexpr char kGetMethod[] = "/cache.CacheService/Get";
constexpr char kDeleteMethod[] = "/cache.CacheService/Delete";
constexpr char kListMethod[] = "/cache.CacheService/List";
constexpr char kListLocalMethod[] = "/cache.CacheService/ListLocal";
constexpr char kListWithValuesMethod[] = "/cache.CacheService/ListWithValues";
constexpr char kListLocalWithValuesMethod[] = "/cache.CacheService/ListLocalWithValues";
constexpr char kGetTopologyMethod[] = "/cache.CacheService/GetTopology";
constexpr char kDeliverKeptMethod[] = "/cache.CacheService/DeliverKept";
constexpr char kLostTrackMethod[] = "/cache.CacheService/LostTrack";

// The cancellation context of a served call: it carries the call's deadline. (A sync server tells
// a handler of the caller's cancellation only through the call's own reads and writes.)
kav::ContextPtr CallContext(const grpc::ServerContext& ctx) {
  const auto deadline = ctx.deadline();
  // A call without a deadline gets a context that can only be cancelled, so work done for it has
  // no time limit.
  if (deadline == std::chrono::system_clock::time_point::max()) return kav::WithCancel(kav::Background());
  // The time left until the caller's deadline becomes the context's timeout.
  return kav::WithTimeout(kav::Background(), deadline - std::chrono::system_clock::now());
}

// Formats a status the way router::StatusError renders it, so an error reported in the response
// reads the same as a failed call's.
std::string InBand(grpc::StatusCode code, std::string_view text) {
  return router::StatusError(grpc::Status(code, std::string(text))).What();
}

// The token of a listing request: the continuation token, else the start key.
std::string_view ListToken(const cache::ListRequest& req) {
  // When both are set, the continuation token wins; when both are empty, the listing starts with
  // an empty token.
  return req.continuation_token().empty() ? req.start_key() : req.continuation_token();
}

// The writing half of a get's stream, as the guard and the handlers write a server stream.
class SplitWriter final : public grpc::ServerWriterInterface<grpc::ByteBuffer> {
 public:
  // Adapts the split stream to the writer interface that the guard's ServerStream and DoGet write
  // through.
  explicit SplitWriter(CacheService::GetStream& stream) : stream_(stream) {}
  void SendInitialMetadata() override { stream_.SendInitialMetadata(); }
  bool Write(const grpc::ByteBuffer& msg, grpc::WriteOptions options) override {
    return stream_.Write(msg, options);
  }

 private:
  CacheService::GetStream& stream_;
};

// The buffer size, and so the largest message, of a local get whose value has `file_length` bytes
// left in a file: the whole value when that is at most kDefaultStreamBufferSize (a short value
// takes a short buffer), else that limit. A value without a file range is one the store keeps
// inline, small by nature: the pool's standard buffer holds the default inline limit whole.
size_t ChunkSize(std::optional<int64_t> file_length) {
  // An example: a value with 5000 bytes left in its file, and a limit above that, gets a 5000-byte
  // buffer; a 0-byte remainder is clamped to 1.
  if (!file_length) return common::kDefaultBufferSize;
  return static_cast<size_t>(
      std::clamp<int64_t>(*file_length, 1, static_cast<int64_t>(kDefaultStreamBufferSize)));
}

// A listing's failure as the call's status.
grpc::Status ListFailure(std::string_view method, const kav::Error& err) {
  // The error is counted before it is mapped to a status.
  CountOutcome(method, "error");
  return router::ToStatus(MapStorageErrorToGRPC(err));
}

}  // namespace

CacheService::CacheService(Operations& ops, const router::CallGuard& guard, TopologySource topology)
    : ops_(ops), guard_(guard), topology_(std::move(topology)) {
  // Get's place among the service's methods, as the generated code numbers them (the order of
  // the proto file). The service owns the new handler (gRPC takes it as a raw pointer).
  constexpr int kGetIndex = 2;
  using Handler = grpc::internal::SplitServerStreamingHandler<cache::GetRequest, grpc::ByteBuffer>;
  // The handler sends each Get to StreamGet, which reads the request from the split stream itself.
  MarkMethodStreamed(kGetIndex, std::make_unique<Handler>([this](grpc::ServerContext* ctx, GetStream* stream) {
                                  return StreamGet(ctx, stream);
                                }).release());
}

// ---- Put ----

grpc::Status CacheService::Put(grpc::ServerContext* ctx,
                               grpc::ServerReader<cache::PutRequest>* reader,
                               cache::PutResponse* resp) {
  // ClientStream runs the guard's check before the body; the lambda then handles the stream.
  return guard_.ClientStream(*ctx, kPutMethod, [&] {
    const CallTimer timer("Put");
    kav::log::Debug("gRPC Put called");
    // ActiveStream is held for the whole upload, including the relay path.
    const ActiveStream active;
    DoPut(*ctx, *reader, *resp);
    return grpc::Status::OK;
  });
}

void CacheService::DoPut(grpc::ServerContext& ctx,
                         grpc::ServerReaderInterface<cache::PutRequest>& reader,
                         cache::PutResponse& resp) {
  constexpr std::string_view kMethod = "Put";
  cache::PutRequest first;
  // No first message: a cancelled call is reported as canceled and a closed stream as "EOF", both
  // in the response.
  if (!reader.Read(&first)) {
    CountOutcome(kMethod, "error");
    resp.set_error(ctx.IsCancelled() ? kav::ErrCanceled().What() : "EOF");
    return;
  }
  // An empty key is refused before any routing, so it is never relayed.
  if (first.key().empty()) {
    CountOutcome(kMethod, "invalid");
    resp.set_error("missing key");
    return;
  }
  const kav::ContextPtr call_ctx = CallContext(ctx);
  // The first message has already been read, so it is handed to the relay together with the rest
  // of the stream.
  if (Forwarded(first.key())) {
    RelayPut(ctx, *call_ctx, reader, first, resp);
    return;
  }
  // The key and TTL are copied out before first is moved into the value.
  const std::string key = first.key();
  const int64_t ttl = first.ttl_seconds();
  // IncomingValue gives PutLocal the request stream as the value's bytes, starting with the first
  // message.
  IncomingValue value(ctx, reader, std::move(first));
  auto stored = ops_.PutLocal(*call_ctx, key, value, ttl);
  // A receive error is checked first, so a broken upload is reported as such even when the store
  // also failed because of it.
  if (value.ReceiveError()) {
    CountOutcome(kMethod, "error");
    resp.set_error(value.ReceiveError()->What());
    resp.set_code(RefusalCode(*value.ReceiveError()));
  } else if (!stored) {
    CountOutcome(kMethod, "error");
    resp.set_error(MapStorageErrorToGRPC(stored.error()).What());
    resp.set_code(RefusalCode(stored.error()));
  } else {
    kav::log::Debug("Streaming put completed successfully", {{"key", key}});
    CountOutcome(kMethod, "success");
    resp.set_success(true);
  }
}

grpc::Status CacheService::PutObject(grpc::ServerContext* ctx, const cache::PutRequest* req,
                                     cache::PutResponse* resp) {
  return guard_.Unary(*ctx, kPutObjectMethod, [&] {
    const CallTimer timer("PutObject");
    constexpr std::string_view kMethod = "PutObject";
    kav::log::Debug("PutObject called (unary for REST)",
                    {{"key", req->key()}, {"ttl", req->ttl_seconds()}, {"data_len", req->data().size()}});
    // The error is returned in-band, with the numeric code next to it, and the call itself
    // succeeds.
    if (req->key().empty()) {
      CountOutcome(kMethod, "invalid");
      resp->set_error(InBand(grpc::StatusCode::INVALID_ARGUMENT, "missing key"));
      resp->set_code(static_cast<int32_t>(grpc::StatusCode::INVALID_ARGUMENT));
      return grpc::Status::OK;
    }
    const kav::ContextPtr call_ctx = CallContext(*ctx);
    const router::RequestMetadata incoming = router::ExtractRequestMetadata(*ctx);
    // unless_later selects PutMarker rather than a plain PutBytes; both get the caller's request
    // metadata.
    auto stored = req->unless_later()
                      ? ops_.PutMarker(*call_ctx, req->key(), req->data(), req->ttl_seconds(), incoming)
                      : ops_.PutBytes(*call_ctx, req->key(), req->data(), req->ttl_seconds(), incoming);
    if (!stored) {
      CountOutcome(kMethod, "error");
      resp->set_error(MapStorageErrorToGRPC(stored.error()).What());
      resp->set_code(RefusalCode(stored.error()));
    } else {
      CountOutcome(kMethod, "success");
      resp->set_success(true);
    }
    return grpc::Status::OK;
  });
}

// ---- Get ----

grpc::Status CacheService::StreamGet(grpc::ServerContext* ctx, GetStream* stream) {
  // The guard writes its own messages through this wrapper, on the same stream that the request
  // was read from.
  SplitWriter writer(*stream);
  return guard_.ServerStream<grpc::ByteBuffer>(
      *ctx, kGetMethod, writer, [&](grpc::ServerWriterInterface<grpc::ByteBuffer>& out) {
        const CallTimer timer("Get");
        cache::GetRequest req;
        // Without a request, a cancelled call is answered as CANCELLED, and any other case as
        // INVALID_ARGUMENT.
        if (!stream->Read(&req)) {
          CountOutcome("Get", "error");
          if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no get request received");
        }
        kav::log::Debug("gRPC Get called",
                        {{"key", req.key()}, {"start", req.start()}, {"end", req.end()}});
        const ActiveStream active;
        return DoGet(*ctx, req, out);
      });
}

grpc::Status CacheService::DoGet(grpc::ServerContext& ctx, const cache::GetRequest& req,
                                 grpc::ServerWriterInterface<grpc::ByteBuffer>& out) {
  constexpr std::string_view kMethod = "Get";
  const kav::ContextPtr call_ctx = CallContext(ctx);
  // A relayed get writes the other node's answer to out and returns its status.
  if (Forwarded(req.key())) return RelayGet(ctx, *call_ctx, req, out);
  // An end of 0 or below on the wire becomes none, meaning "to the end of the value".
  kav::Result<std::unique_ptr<kav::Reader>> value =
      ops_.GetLocal(*call_ctx, req.key(), req.start(), RangeEndFromWire(req.end()));
  if (!value) {
    CountOutcome(kMethod, "error");
    return router::ToStatus(MapStorageErrorToGRPC(value.error()));
  }
  // A null reader is a miss, and it is answered as NOT_FOUND rather than as an empty value.
  if (*value == nullptr) {
    CountOutcome(kMethod, "not_found");
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "key not found");
  }

  // One message per filled pooled buffer, read straight from the store and handed to gRPC as it
  // is (no copy into a message); each message owns its buffer until it was sent. The last message
  // goes out with the call's status: it is the one after which no bytes are left (when the store
  // knows the value's length) or a short read.
  std::optional<int64_t> left;
  // The remaining length is known only when the store hands the value out as a file range; an
  // inline value leaves left empty.
  if (std::optional<kav::FileRange> file = (*value)->RemainingFile()) left = file->length;
  const size_t chunk_size = ChunkSize(left);
  while (true) {
    // A new buffer is taken on each pass, because the message sent below takes ownership of it.
    common::PooledBuffer buffer = common::AcquireBuffer(chunk_size);
    // ReadFull fills the buffer unless the value ends first, so a short count means nothing is
    // left.
    kav::Result<size_t> n = kav::ReadFull(**value, buffer.span());
    if (!n) {
      CountOutcome(kMethod, "error");
      return router::ToStatus(n.error());
    }
    // A zero count ends the loop without a flagged last message: this happens for an empty value,
    // or when a value without a known length ended exactly at a buffer's edge.
    if (*n == 0) break;
    if (left) *left -= static_cast<int64_t>(*n);
    // An example: a file value of limit+10 bytes is read as one full chunk, which leaves left at
    // 10 and is not last, then as a 10-byte short read, which is last.
    const bool last = *n < chunk_size || left == 0;
    const grpc::WriteOptions options = last ? grpc::WriteOptions().set_last_message() : grpc::WriteOptions();
    // EncodeChunk takes the buffer and its first n bytes as the message, without copying them.
    if (!out.Write(EncodeChunk(std::move(buffer), *n), options)) {
      CountOutcome(kMethod, "error");
      // A failed write means the stream is closed, so nothing more can be sent.
      return grpc::Status(grpc::StatusCode::CANCELLED, "failed to send chunk: stream closed");
    }
    CountStreamBytes("download", *n);
    if (last) break;
  }
  CountOutcome(kMethod, "success");
  return grpc::Status::OK;
}

// ---- Delete ----

grpc::Status CacheService::Delete(grpc::ServerContext* ctx, const cache::DeleteRequest* req,
                                  cache::DeleteResponse* resp) {
  return guard_.Unary(*ctx, kDeleteMethod, [&] {
    const CallTimer timer("Delete");
    constexpr std::string_view kMethod = "Delete";
    kav::log::Debug("gRPC Delete called", {{"key", req->key()}});
    // An empty key is answered in-band with INVALID_ARGUMENT, as in PutObject.
    if (req->key().empty()) {
      CountOutcome(kMethod, "invalid");
      resp->set_error(InBand(grpc::StatusCode::INVALID_ARGUMENT, "missing key"));
      resp->set_code(static_cast<int32_t>(grpc::StatusCode::INVALID_ARGUMENT));
      return grpc::Status::OK;
    }
    const kav::ContextPtr call_ctx = CallContext(*ctx);
    // The request's metadata is passed on together with the key to the delete.
    auto deleted = ops_.Delete(*call_ctx, req->key(), router::ExtractRequestMetadata(*ctx));
    if (!deleted) {
      CountOutcome(kMethod, "error");
      resp->set_error(MapStorageErrorToGRPC(deleted.error()).What());
      resp->set_code(RefusalCode(deleted.error()));
    } else {
      CountOutcome(kMethod, "success");
      resp->set_success(true);
    }
    return grpc::Status::OK;
  });
}

// ---- listings ----

namespace {

void LogList(std::string_view message, const cache::ListRequest& req, bool with_token) {
  if (with_token) {
    kav::log::Debug(message, {{"prefix", req.prefix()},
                              {"start_key", req.start_key()},
                              {"limit", req.limit()},
                              {"continuation_token", req.continuation_token()}});
  } else {
    kav::log::Debug(message,
                    {{"prefix", req.prefix()}, {"start_key", req.start_key()}, {"limit", req.limit()}});
  }
}

void Fill(Page<std::string>& page, cache::ListResponse& resp) {
  // The keys are moved out of the page, so the page is left empty once filled in.
  for (std::string& key : page.items) resp.add_keys(std::move(key));
  resp.set_continuation_token(std::move(page.next_token));
  resp.set_has_more(page.has_more);
}

void Fill(Page<cache::KeyValue>& page, cache::ListWithValuesResponse& resp) {
  // Each entry is moved into a new slot of the response.
  for (cache::KeyValue& entry : page.items) *resp.add_entries() = std::move(entry);
  resp.set_continuation_token(std::move(page.next_token));
  resp.set_has_more(page.has_more);
}

// Runs one listing and answers with its page or its mapped failure.
template <typename Response, typename ListFn>
grpc::Status AnswerList(std::string_view method, ListFn&& list, Response& resp) {
  auto page = list();
  // On failure the listing's outcome is counted as an error and answered with the mapped status.
  if (!page) return ListFailure(method, page.error());
  Fill(*page, resp);
  CountOutcome(method, "success");
  return grpc::Status::OK;
}

}  // namespace

grpc::Status CacheService::List(grpc::ServerContext* ctx, const cache::ListRequest* req,
                                cache::ListResponse* resp) {
  return guard_.Unary(*ctx, kListMethod, [&] {
    const CallTimer timer("List");
    LogList("gRPC List called", *req, true);
    const kav::ContextPtr call_ctx = CallContext(*ctx);
    // List logs the continuation token, while ListLocal does not; apart from the Operations call,
    // both work the same way.
    return AnswerList("List", [&] {
      return ops_.ListPage(*call_ctx, req->prefix(), req->limit(), ListToken(*req));
    }, *resp);
  });
}

grpc::Status CacheService::ListLocal(grpc::ServerContext* ctx, const cache::ListRequest* req,
                                     cache::ListResponse* resp) {
  return guard_.Unary(*ctx, kListLocalMethod, [&] {
    const CallTimer timer("ListLocal");
    LogList("gRPC ListLocal called", *req, false);
    const kav::ContextPtr call_ctx = CallContext(*ctx);
    return AnswerList("ListLocal", [&] {
      return ops_.ListLocal(*call_ctx, req->prefix(), req->limit(), ListToken(*req));
    }, *resp);
  });
}

grpc::Status CacheService::ListWithValues(grpc::ServerContext* ctx, const cache::ListRequest* req,
                                          cache::ListWithValuesResponse* resp) {
  return guard_.Unary(*ctx, kListWithValuesMethod, [&] {
    const CallTimer timer("ListWithValues");
    LogList("gRPC ListWithValues called", *req, true);
    const kav::ContextPtr call_ctx = CallContext(*ctx);
    return AnswerList("ListWithValues", [&] {
      return ops_.ListPageWithValues(*call_ctx, req->prefix(), req->limit(), ListToken(*req));
    }, *resp);
  });
}

grpc::Status CacheService::ListLocalWithValues(grpc::ServerContext* ctx,
                                               const cache::ListRequest* req,
                                               cache::ListWithValuesResponse* resp) {
  return guard_.Unary(*ctx, kListLocalWithValuesMethod, [&] {
    const CallTimer timer("ListLocalWithValues");
    LogList("gRPC ListLocalWithValues called", *req, false);
    const kav::ContextPtr call_ctx = CallContext(*ctx);
    return AnswerList("ListLocalWithValues", [&] {
      return ops_.ListLocalWithValues(*call_ctx, req->prefix(), req->limit(), ListToken(*req));
    }, *resp);
  });
}

// ---- GetTopology ----

grpc::Status CacheService::GetTopology(grpc::ServerContext* ctx, const cache::GetTopologyRequest*,
                                       cache::GetTopologyResponse* resp) {
  return guard_.Unary(*ctx, kGetTopologyMethod, [&] {
    const CallTimer timer("GetTopology");
    constexpr std::string_view kMethod = "GetTopology";
    kav::log::Debug("gRPC GetTopology called");
    // An empty topology source means the node is not clustered; this is reported in the response
    // with an OK status.
    if (!topology_) {
      CountOutcome(kMethod, "not_clustered");
      resp->set_error("cluster mode not enabled");
      return grpc::Status::OK;
    }
    auto topology = topology_();
    if (!topology) {
      CountOutcome(kMethod, "error");
      // A failure to build the topology goes into the response's error, not into the status.
      resp->set_error(topology.error().What());
    } else {
      CountOutcome(kMethod, "success");
      *resp->mutable_topology() = std::move(*topology);
    }
    return grpc::Status::OK;
  });
}

// ---- kept invalidations ----

grpc::Status CacheService::DeliverKept(grpc::ServerContext* ctx, const cache::DeliverKeptRequest* req,
                                       cache::DeliverKeptResponse* resp) {
  return guard_.Unary(*ctx, kDeliverKeptMethod, [&] {
    const CallTimer timer("DeliverKept");
    constexpr std::string_view kMethod = "DeliverKept";
    router::Router* router = ops_.GetRouter();
    // No router, or an empty node id, is answered as a success without any delivery, since nothing
    // can be kept for it.
    if (router == nullptr || req->node_id().empty()) {
      // Nothing is kept in simple mode, and nothing for a node without a name.
      CountOutcome(kMethod, "success");
      resp->set_success(true);
      return grpc::Status::OK;
    }
    const kav::ContextPtr call_ctx = CallContext(*ctx);
    // The invalidations go to the address the ring has for that node, never to the caller's: a
    // caller can only hurry what would be delivered anyway.
    if (kav::Result<void> delivered = router->DeliverKeptTo(*call_ctx, req->node_id()); !delivered) {
      // A failed delivery is reported in-band; the status stays OK.
      CountOutcome(kMethod, "error");
      resp->set_error(delivered.error().What());
    } else {
      CountOutcome(kMethod, "success");
      resp->set_success(true);
    }
    return grpc::Status::OK;
  });
}

grpc::Status CacheService::LostTrack(grpc::ServerContext* ctx, const cache::LostTrackRequest* req,
                                     cache::LostTrackResponse* resp) {
  return guard_.Unary(*ctx, kLostTrackMethod, [&] {
    const CallTimer timer("LostTrack");
    CountOutcome("LostTrack", "success");
    // The outcome is counted as a success before LoseTrack runs, and the reply is always a
    // success.
    ops_.LoseTrack(req->node_id());
    resp->set_success(true);
    return grpc::Status::OK;
  });
}

}  // namespace quarn::server
