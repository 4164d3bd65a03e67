// The metadata that forwarded cache calls carry between nodes, and the hop limit that keeps a call
// from circling when two nodes disagree about a key's owner.
//
// On the wire (gRPC request metadata): "x-ring-epoch" (decimal), "x-hop" (decimal), "x-forwarded"
// ("true"/"false") and "x-origin" (the node ID where the call started; bytes outside printable
// ASCII, and "%", percent-encoded, since gRPC refuses other metadata values). A node that serves a
// call in cluster mode answers with the response header "x-ring-epoch".
// Free functions; thread-safe; none blocks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "base/error.h"

namespace quarn::router {

inline constexpr std::string_view kRingEpochKey = "x-ring-epoch";
inline constexpr std::string_view kHopKey = "x-hop";
inline constexpr std::string_view kForwardedKey = "x-forwarded";
inline constexpr std::string_view kOriginKey = "x-origin";

// The largest hop count a node accepts; a call that arrives with more is refused.
inline constexpr int64_t kMaxHops = 3;

struct RequestMetadata {
  uint64_t ring_epoch = 0;  // the sender's epoch; reported, never compared
  int64_t hop_count = 0;
  bool forwarded = false;
  std::string origin_node;

  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};

struct ResponseMetadata {
  uint64_t ring_epoch = 0;
};

using IncomingMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// The first value of each key: an unparsable or absent epoch or hop count reads 0, "x-forwarded"
// is true only for exactly "true", an absent origin reads "".
RequestMetadata ExtractRequestMetadata(const IncomingMetadata& incoming);
inline RequestMetadata ExtractRequestMetadata(const grpc::ServerContextBase& ctx) {
  return ExtractRequestMetadata(ctx.client_metadata());
}

// Adds the four keys to the outgoing metadata of a call. Call before the call starts.
void AttachForwardingMetadata(grpc::ClientContext& ctx, const RequestMetadata& md);

// OK up to kMaxHops; beyond it ResourceExhausted "max hop count exceeded (<n> hops, max 3)".
grpc::Status CheckHopCount(int64_t hop_count);

// The metadata of a call forwarded on behalf of `incoming` (a default RequestMetadata for a call
// that starts on this node): the same epoch, one hop more, forwarded, and the incoming origin or,
// when there is none, this node. Fails with the hop-limit status (see StatusCodeOf) when `incoming`
// already exceeds the limit.
kav::Result<RequestMetadata> NextHop(const RequestMetadata& incoming,
                                     std::string_view local_node_id);

// NextHop, attached to `outgoing`.
kav::Result<void> IncrementHopCount(grpc::ClientContext& outgoing, const RequestMetadata& incoming,
                                    std::string_view local_node_id);

// Adds the response header "x-ring-epoch". Takes effect only before the answer's headers were sent
// (before the first streamed message, or before a unary handler returns); the call guard takes
// care of that.
void SetResponseMetadata(grpc::ServerContextBase& ctx, const ResponseMetadata& md);

}  // namespace quarn::router
