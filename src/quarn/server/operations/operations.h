// Operations: the one place where a node decides where an operation on one cache key runs, and
// where the cluster-wide listings are assembled.
//
// In simple mode (no KeyRouting) every key is local; in cluster mode a key is local when the ring
// names this node as its owner. A local operation runs against the node's Storage under the
// storage retry policy (retry::DefaultConfig); a remote one goes to the owner over the cache RPC
// protocol, once (the router retries only obtaining a client), carrying the forwarding metadata
// with the hop count raised by one. A remote put streams the value in messages of at most 1 MiB;
// a remote get streams the owner's messages to the caller as they arrive; a local get hands out
// the store's own stream. Every call to another node waits for the owner at most the router's
// call bound for each step (the route, a read's first answer, each message of a put and its
// answer, a unary call's answer); a bound that passes fails the call and counts against the
// owner's circuit breaker, an answer starts its count again.
//
// Every routed operation takes `incoming`: the forwarding metadata of the call being served when
// the operation relays a peer's call (a default value for a call that starts on this node).
//
// An invalidation of a key this node owns (its own, or a peer's delete or marker) that the store
// refuses for a reason another moment may cure (its database stopped by a background error, a full
// volume) is kept on disk and applied again in the background, and while it is kept, local reads
// of its key find what it would leave (KeptInvalidations); the call fails with
// router::ErrInvalidationDeferred carrying the store's refusal, so a peer that sent it keeps it too
// until the store took it. Past the cap of what can be kept, the node serves no stored entry and
// stores no value for a while (KeptInvalidations' overflow).
//
// Thread-safe: any number of tasks call one instance at once; the kept invalidations are its only
// mutable state. Every call blocks on the store or the network, on the caller's thread;
// cancellation comes only from `ctx`. One background task applies kept invalidations (started by
// the first one kept, or at Open when an earlier run left some, stopped by the destructor).
// Ownership: the storage and the routing are borrowed and must outlive the instance. Streams handed
// out are the caller's; destroying one releases what it holds (a file's descriptor and read lock,
// or a call to the owner).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "cache.pb.h"
#include "quarn/common/linked_read.h"
#include "quarn/coordinator/router/invalidation.h"
#include "quarn/coordinator/router/key_routing.h"
#include "quarn/coordinator/router/metadata.h"
#include "quarn/server/operations/kept_invalidations.h"
#include "quarn/storage/storage.h"

namespace quarn::server {

struct OutgoingCall;

// The largest chunk a remote put sends.
inline constexpr size_t kDefaultStreamBufferSize = 1048576;

// Listing limits: a limit that is not positive or above the maximum means the maximum.
inline constexpr int kMaxListLimit = 1000;
inline constexpr int kDefaultListLimit = 1000;
int ClampListLimit(int limit);

// The owner's text, and the code of its refusal (0 from nodes that do not say), when it answered a
// put or delete with success false. Relayed on as they are.
struct PutError {
  std::string message;
  int32_t code = 0;
};
struct DeleteError {
  std::string message;
  int32_t code = 0;
};

// One page of a listing: items in ascending key order, the token of the next page (empty when none
// follows) and whether more follow.
template <typename T>
struct Page {
  std::vector<T> items;
  std::string next_token;
  bool has_more = false;
};

class Operations {
 public:
  // `routing` null means simple mode. Opens the kept invalidations (by default in the store's data
  // directory) and takes in what an earlier run left there.
  static kav::Result<std::unique_ptr<Operations>> Open(storage::Storage& storage, router::KeyRouting* routing,
                                                       KeptInvalidations::Options kept = {});

  // Stores what `body` yields, locally (once, without retry: a consumed stream cannot be read
  // again) or at the owner.
  kav::Result<void> Put(const kav::Context& ctx, std::string_view key, kav::Reader& body,
                        int64_t ttl, const router::RequestMetadata& incoming = {});
  // Stores `data`; locally with retry, each attempt from its first byte.
  kav::Result<void> PutBytes(const kav::Context& ctx, std::string_view key, std::string_view data,
                             int64_t ttl, const router::RequestMetadata& incoming = {});
  kav::Result<void> PutLocal(const kav::Context& ctx, std::string_view key, kav::Reader& body,
                             int64_t ttl);
  // Stores the marker `data` unless the key holds a later one (storage::Storage::PutMarker):
  // locally as Invalidate does, or at the owner with one unary call that says so.
  kav::Result<void> PutMarker(const kav::Context& ctx, std::string_view key, std::string_view data,
                              int64_t ttl, const router::RequestMetadata& incoming = {});

  // A stream of bytes start..end of the value (end inclusive, none = to the end), or nullptr on a
  // miss (which is no error).
  kav::Result<std::unique_ptr<kav::Reader>> Get(const kav::Context& ctx, std::string_view key,
                                                int64_t start, std::optional<int64_t> end,
                                                const router::RequestMetadata& incoming = {});
  kav::Result<std::unique_ptr<kav::Reader>> GetLocal(const kav::Context& ctx,
                                                     std::string_view key, int64_t start,
                                                     std::optional<int64_t> end);
  // A linked read (quarn/common/linked_read.h), recorded as one "Operations.Get": locally one call
  // of the store (with retry) for the first key and the linked keys this node owns; keys owned by
  // other nodes are each read from their owner afterwards, in their turn. The first value's read
  // is what fails the call.
  kav::Result<common::LinkedValues> GetLinked(const kav::Context& ctx, std::string_view key,
                                              common::LinkedKeys& next);
  // Get read to its end; nothing on a miss.
  kav::Result<std::optional<std::string>> GetBytes(const kav::Context& ctx, std::string_view key);
  kav::Result<std::optional<std::string>> GetRange(const kav::Context& ctx, std::string_view key,
                                                   int64_t start, std::optional<int64_t> end);
  // Get copied into `out`; false on a miss (nothing written).
  kav::Result<bool> GetStream(const kav::Context& ctx, std::string_view key, kav::Writer& out);
  kav::Result<bool> GetRangeStream(const kav::Context& ctx, std::string_view key, int64_t start,
                                   std::optional<int64_t> end, kav::Writer& out);

  // An invalidation of `inv.key`: locally (one attempt; what the store refuses is kept, see above),
  // or at the owner
  // through the router, which reaches the owner even while its circuit is open, also through other
  // nodes, and keeps what it cannot deliver within its bounds (the call then fails with
  // router::ErrInvalidationDeferred). Before the node joined its cluster (KeyRouting::Joined) it
  // is also kept for the key's holder in the ring the node sees once joined
  // (router::Router::KeepUntilJoined). Recorded as "Operations.Put" (a marker) or
  // "Operations.Delete".
  kav::Result<void> Invalidate(const kav::Context& ctx, router::Invalidation inv);

  // Removes the key locally (one attempt; what the store refuses is kept, as Invalidate does) or at
  // the owner; an absent key is no error.
  kav::Result<void> Delete(const kav::Context& ctx, std::string_view key,
                           const router::RequestMetadata& incoming = {});

  // Listings (operations_list.cc). The token of ListPage is the one a previous page returned, or
  // a plain start key; ListLocal's is the start key of this node's own listing.
  kav::Result<std::vector<std::string>> List(const kav::Context& ctx, std::string_view prefix);
  kav::Result<Page<std::string>> ListPage(const kav::Context& ctx, std::string_view prefix,
                                          int limit, std::string_view token);
  kav::Result<Page<cache::KeyValue>> ListPageWithValues(const kav::Context& ctx,
                                                        std::string_view prefix, int limit,
                                                        std::string_view token);
  kav::Result<Page<std::string>> ListLocal(const kav::Context& ctx, std::string_view prefix,
                                           int limit, std::string_view start_key);
  kav::Result<Page<cache::KeyValue>> ListLocalWithValues(const kav::Context& ctx,
                                                         std::string_view prefix, int limit,
                                                         std::string_view start_key);

  bool IsLocal(std::string_view key) const { return routing_ == nullptr || routing_->IsLocal(key); }
  // Whether an invalidation of `key` applies to this node's store: the node owns the key, or the
  // ring names no owner because this node's own heartbeat is stale (it was away, and its view of
  // itself is as old as its absence) while the key is its to hold (ring::Ring::GetHolder).
  bool HoldsLocally(std::string_view key) const;
  bool IsClusterMode() const { return routing_ != nullptr; }
  bool IsReady() const { return routing_ == nullptr || routing_->IsReady(); }
  // Whether this node's store may be read and filled (router::KeyRouting::IsCurrent; always in
  // simple mode). While it is not, every read is a miss, wherever the key lives, and every put is
  // refused; invalidations still go where they belong.
  bool IsCurrent() const { return routing_ == nullptr || routing_->IsCurrent(); }
  // A peer (`peer`) had to drop invalidations it kept for this node: from now on the node serves
  // nothing it held before (KeptInvalidations::LoseTrack).
  void LoseTrack(std::string_view peer) { kept_->LoseTrack(peer); }
  router::KeyRouting* GetCoordinator() const { return routing_; }
  std::string GetLocalNodeID() const {
    return routing_ == nullptr ? std::string() : routing_->GetLocalNodeID();
  }
  // A client for the key's owner (the routing's own retries and back-off); in simple mode no
  // client (nullptr) and no error.
  kav::Result<router::CacheClient> Route(const kav::Context& ctx, std::string_view key) const {
    if (routing_ == nullptr) return router::CacheClient();
    return routing_->Route(ctx, key);
  }
  // The ring and the router of the cluster layer; nullptr in simple mode.
  const ring::Ring* GetRing() const { return routing_ == nullptr ? nullptr : &routing_->GetRing(); }
  router::Router* GetRouter() const { return routing_ == nullptr ? nullptr : &routing_->GetRouter(); }

 private:
  Operations(storage::Storage& storage, router::KeyRouting* routing) : storage_(storage), routing_(routing) {}

  // The forwarding metadata of a call to the key's owner, attached to `call`, and a client for the
  // owner; a failure of either is logged at warn with the message given for it.
  kav::Result<router::CacheClient> Owner(const kav::Context& ctx, OutgoingCall& call,
                                         std::string_view key,
                                         const router::RequestMetadata& incoming,
                                         std::string_view hop_message,
                                         std::string_view route_message);

  // Tells the router how a call to the owner of `key` went, for its circuit breaker: unanswered
  // within its bound (a call sent at `unanswered_since`), or answered (nothing).
  void TellRouter(std::string_view key, std::optional<kav::Clock::TimePoint> unanswered_since) const;
  // One unary call to the owner of `key` (Owner, then `send`), the route and the answer within the
  // router's call bound: the call's status (DEADLINE_EXCEEDED when the bound passed), or the
  // route's failure.
  kav::Result<grpc::Status> UnaryAtOwner(
      const kav::Context& ctx, std::string_view key, const router::RequestMetadata& incoming,
      std::string_view hop_message, std::string_view route_message,
      const std::function<grpc::Status(router::CacheClient&, grpc::ClientContext&)>& send);

  // ListPage (keys) or ListPageWithValues (entries).
  template <typename T>
  kav::Result<Page<T>> ListRoutedPage(const kav::Context& ctx, std::string_view prefix, int limit,
                                      std::string_view token);
  // ListLocal (keys) or ListLocalWithValues (entries).
  template <typename T>
  kav::Result<Page<T>> ListOwnPage(const kav::Context& ctx, std::string_view prefix, int limit,
                                   std::string_view start_key);
  template <typename T>
  kav::Result<Page<T>> ListClusterWide(const kav::Context& ctx, std::string_view prefix, int limit,
                                       std::string_view token);

  // Stores `data` here, with retry, each attempt from its first byte.
  kav::Result<void> PutBytesLocal(const kav::Context& ctx, std::string_view key,
                                  std::string_view data, int64_t ttl);
  kav::Result<void> PutRemote(const kav::Context& ctx, std::string_view key, kav::Reader& body,
                              int64_t ttl, const router::RequestMetadata& incoming);
  kav::Result<void> PutMarkerRemote(const kav::Context& ctx, std::string_view key,
                                    std::string_view data, int64_t ttl,
                                    const router::RequestMetadata& incoming);
  kav::Result<std::unique_ptr<kav::Reader>> GetRemote(const kav::Context& ctx,
                                                      std::string_view key, int64_t start,
                                                      std::optional<int64_t> end,
                                                      const router::RequestMetadata& incoming);
  kav::Result<void> DeleteRemote(const kav::Context& ctx, std::string_view key,
                                 const router::RequestMetadata& incoming);
  // GetLinked's halves: the first key here, or at its owner.
  kav::Result<common::LinkedValues> GetLinkedLocal(const kav::Context& ctx, std::string_view key,
                                                   common::LinkedKeys& next);
  kav::Result<common::LinkedValues> GetLinkedRemote(const kav::Context& ctx, std::string_view key,
                                                    common::LinkedKeys& next);
  // One value read whole wherever its key lives; nothing on a miss.
  kav::Result<std::optional<common::ValueBytes>> ReadValue(const kav::Context& ctx,
                                                           std::string_view key);
  kav::Result<std::optional<std::string>> ReadWhole(const kav::Context& ctx, std::string_view key,
                                                    int64_t start, std::optional<int64_t> end);
  kav::Result<bool> CopyTo(const kav::Context& ctx, std::string_view key, int64_t start,
                           std::optional<int64_t> end, kav::Writer& out);

  // One attempt at `inv` on this node's store.
  kav::Result<void> ApplyLocal(const router::Invalidation& inv);
  // One attempt at `inv` here, kept when the store refuses it (see above).
  kav::Result<void> InvalidateLocal(router::Invalidation inv);
  // A failure while the node overflowed: it stores no value.
  kav::Result<void> RefuseWhileOverflowed(std::string_view key) const;
  // A failure while the node is not current (IsCurrent): it stores no value.
  kav::Result<void> RefuseWhileNotCurrent(std::string_view key) const;
  // A local read's value as `kept` (kept_'s entry for `key`, looked up before this read) would
  // leave it: a stream of it from `start` to `end`.
  kav::Result<std::unique_ptr<kav::Reader>> OverlaidValue(const kav::Context& ctx, std::string_view key,
                                                          const router::Invalidation& kept, int64_t start,
                                                          std::optional<int64_t> end);

  storage::Storage& storage_;
  router::KeyRouting* const routing_;
  // Local invalidations the store refused for now; applied again in the background (one attempt
  // each) and read as applied meanwhile. Set by Open. Last member: its task stops before the rest
  // goes.
  std::unique_ptr<KeptInvalidations> kept_;
};

}  // namespace quarn::server
