// The cache as the gateway sees it: a store of byte values under text keys with a time to live,
// local or spread over a cluster of nodes. The embedded cache node implements it; the gateway's
// cached-object layer reaches the cache through nothing else.
//
// A miss is never an error: Get gives no value and the stream forms give no stream. Errors mean the
// cache could not answer (a storage or network failure, a cancelled context).
//
// Values stream through the one stream interface (base/stream.h). A stream handed out for a stored
// value is the caller's: it holds what keeps the value readable (descriptor, read lock) until it is
// destroyed, and a value that lies in one file exposes that range (Reader::RemainingFile), so Copy
// can send it from disk to a socket without a user-space copy.
//
// Thread-safe: any number of request tasks call one client at once. Every call blocks on disk or
// network I/O and should end early once its context ends. Times to live are whole seconds; a value
// whose time to live is 0 or less does not expire on its own.
//
// Invalidations: Delete and PutInvalidation are what keeps the cache from serving what a write
// replaced, so in a cluster they are attempted even when reads to the key's owner are cut off (its
// circuit breaker is open: that protects reads, not the cache's correctness), and through another
// node when this one cannot reach the owner. They take a few seconds at most. When the owner
// cannot be reached in that time the invalidation is not forgotten: the node keeps it (bounded per
// owner; an overflow is logged) and delivers it as soon as the owner can be reached, before
// anything else this node routes to it; a warning names the key and the owner, and the call fails
// with an error for which kav::Is(err, ErrInvalidationDeferred()) holds, so the caller can warn.
// An owner that this node reaches neither directly nor through another node can still serve an
// old copy to the others until the invalidation is delivered or the entry expires.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "quarn/common/invalidation_error.h"
#include "quarn/common/linked_read.h"
#include "quarn/storage/io/scratch_space.h"

namespace quarn::embedded {

// "invalidation kept for later delivery": see the header comment.
using common::ErrInvalidationDeferred;

class CacheClient {
 public:
  virtual ~CacheClient() = default;

  // The whole value of `key`, or nothing when it is absent or expired.
  virtual kav::Result<std::optional<std::string>> Get(const kav::Context& ctx,
                                                      std::string_view key) = 0;

  // The value of `key` and then the values of the keys `next` names from it (at most
  // common::kMaxLinkedKeys), all read whole, in one call where they live on one node (a small
  // hit's metadata and body). Nothing follows a miss; a linked key that is absent is no value,
  // and one that could not be read carries its own error. Ask only for small values.
  virtual kav::Result<common::LinkedValues> GetLinked(const kav::Context& ctx, std::string_view key,
                                                      common::LinkedKeys& next) = 0;

  // A stream of the whole value, or nullptr when it is absent or expired.
  virtual kav::Result<std::unique_ptr<kav::Reader>> GetStream(const kav::Context& ctx,
                                                              std::string_view key) = 0;

  // A stream of bytes start..end of the value, both inclusive; no end means to the end (0..0 is
  // the first byte alone), and a range that starts at or past the end of the value, or ends before
  // its start, yields no bytes. nullptr when the value is absent or expired.
  virtual kav::Result<std::unique_ptr<kav::Reader>> GetRangeStream(const kav::Context& ctx,
                                                                   std::string_view key,
                                                                   int64_t start,
                                                                   std::optional<int64_t> end) = 0;

  // Stores `value` under `key`, replacing what was there.
  virtual kav::Result<void> Put(const kav::Context& ctx, std::string_view key,
                                std::string_view value, int64_t ttl_seconds) = 0;

  // Stores everything `value` yields under `key`, replacing what was there. When the stream fails
  // or the context ends before the stream's end, nothing is stored and the old value stays.
  virtual kav::Result<void> PutStream(const kav::Context& ctx, std::string_view key,
                                      kav::Reader& value, int64_t ttl_seconds) = 0;

  // Stores a small marker `value` (an invalidation's tombstone) under `key` as an invalidation
  // (see the header comment). An implementation without owners to cut off stores it as Put does.
  virtual kav::Result<void> PutInvalidation(const kav::Context& ctx, std::string_view key,
                                            std::string_view value, int64_t ttl_seconds) {
    return Put(ctx, key, value, ttl_seconds);
  }

  // Removes `key` as an invalidation (see the header comment); removing an absent key succeeds.
  virtual kav::Result<void> Delete(const kav::Context& ctx, std::string_view key) = 0;

  // Room on this node's volume for bytes the gateway keeps beside the cache for a while (a fetch's
  // body spooled for clients that pause), counted against the node's disk budget; null when the
  // client keeps no local store.
  virtual std::shared_ptr<storage::ScratchSpace> Scratch() const { return nullptr; }
};

}  // namespace quarn::embedded
