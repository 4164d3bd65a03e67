// The cache RPC service ("cache.CacheService") of a node: puts, gets and deletes of one key served
// from this node's store when it owns the key (always in simple mode) and relayed to the owner
// otherwise; listings through the listing operations; the topology from the cluster layer.
//
// How outcomes travel: Get and the listings report failures as RPC statuses (storage failures
// mapped by kind, a miss as NotFound "key not found"); Put, PutObject, Delete, GetTopology,
// DeliverKept and LostTrack always answer with status OK and carry a failure's text in the answer.
// Every handler runs behind the node's call guard (token check, recovery, hop check).
//
// Get is served with its answers in their wire form (see operations/chunk_wire.h): the generated
// Get handler is replaced by one that reads the request itself and writes byte buffers, so a value
// goes out of a pooled buffer without being copied into a message. Peers see the same method, the
// same request and the same messages.
//
// Thread-safe: the service holds no per-call state; the RPC server runs any number of handlers at
// once. Each handler blocks its call's thread on the store or the owner.
// Ownership: the storage, routing and guard are borrowed and must outlive the service.
#pragma once

#include <functional>

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/context.h"
#include "base/error.h"
#include "cache.grpc.pb.h"
#include "quarn/coordinator/router/call_guard.h"
#include "quarn/coordinator/router/key_routing.h"
#include "quarn/server/operations/operations.h"
#include "quarn/storage/storage.h"

namespace quarn::server {

// The cluster's topology as the cluster layer builds it; absent in simple mode.
using TopologySource = std::function<kav::Result<cache::ClusterTopology>()>;

class CacheService final : public cache::CacheService::Service {
 public:
  // `ops` is the node's own (its kept invalidations are the node's, whoever sent them); borrowed,
  // it must outlive the service.
  CacheService(Operations& ops, const router::CallGuard& guard, TopologySource topology = nullptr);

  grpc::Status Put(grpc::ServerContext* ctx, grpc::ServerReader<cache::PutRequest>* reader,
                   cache::PutResponse* resp) override;
  grpc::Status PutObject(grpc::ServerContext* ctx, const cache::PutRequest* req,
                         cache::PutResponse* resp) override;
  // "/cache.CacheService/Get": one request read from the stream, then the value's messages.
  using GetStream = grpc::ServerSplitStreamer<cache::GetRequest, grpc::ByteBuffer>;
  grpc::Status StreamGet(grpc::ServerContext* ctx, GetStream* stream);
  grpc::Status Delete(grpc::ServerContext* ctx, const cache::DeleteRequest* req,
                      cache::DeleteResponse* resp) override;
  grpc::Status List(grpc::ServerContext* ctx, const cache::ListRequest* req,
                    cache::ListResponse* resp) override;
  grpc::Status ListLocal(grpc::ServerContext* ctx, const cache::ListRequest* req,
                         cache::ListResponse* resp) override;
  grpc::Status ListWithValues(grpc::ServerContext* ctx, const cache::ListRequest* req,
                              cache::ListWithValuesResponse* resp) override;
  grpc::Status ListLocalWithValues(grpc::ServerContext* ctx, const cache::ListRequest* req,
                                   cache::ListWithValuesResponse* resp) override;
  grpc::Status GetTopology(grpc::ServerContext* ctx, const cache::GetTopologyRequest* req,
                           cache::GetTopologyResponse* resp) override;
  // A node that was away asks this one to deliver what it keeps for it (router::Router::DeliverKeptTo);
  // answered once delivered.
  grpc::Status DeliverKept(grpc::ServerContext* ctx, const cache::DeliverKeptRequest* req,
                           cache::DeliverKeptResponse* resp) override;
  // A peer dropped invalidations it kept for this node: it serves nothing it held before
  // (Operations::LoseTrack).
  grpc::Status LostTrack(grpc::ServerContext* ctx, const cache::LostTrackRequest* req,
                         cache::LostTrackResponse* resp) override;

 private:
  // The handlers' bodies, run inside the guard.
  void DoPut(grpc::ServerContext& ctx, grpc::ServerReaderInterface<cache::PutRequest>& reader,
             cache::PutResponse& resp);
  grpc::Status DoGet(grpc::ServerContext& ctx, const cache::GetRequest& req,
                     grpc::ServerWriterInterface<grpc::ByteBuffer>& out);
  // The relays to a key's owner (cache_service_relay.cc): every message passes unchanged, and
  // the owner's answer (a put's PutResponse, a get's messages or its miss) reaches the caller as
  // the owner gave it.
  void RelayPut(grpc::ServerContext& ctx, const kav::Context& call_ctx,
                grpc::ServerReaderInterface<cache::PutRequest>& reader,
                const cache::PutRequest& first, cache::PutResponse& resp);
  grpc::Status RelayGet(grpc::ServerContext& ctx, const kav::Context& call_ctx,
                        const cache::GetRequest& req,
                        grpc::ServerWriterInterface<grpc::ByteBuffer>& out);
  // Whether the key's operation goes to another node.
  bool Forwarded(std::string_view key) const { return ops_.IsClusterMode() && !ops_.IsLocal(key); }

  Operations& ops_;
  const router::CallGuard& guard_;
  const TopologySource topology_;
};

}  // namespace quarn::server
