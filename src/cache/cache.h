// The cached-object layer: S3 objects as entries of the embedded cache, reached only through
// CacheClient.
//
// An object is two entries: its metadata (JSON of CachedObjectMeta) and its body. It is visible
// only through its metadata, which a fill writes last and which names the body the same fill stored
// (each fill stores its body under a key of its own), so a reader never pairs one fill's metadata
// with another fill's body. An invalidation writes a tombstone (the time of invalidation) before it
// deletes both entries; a fill whose upstream request left at or before a live tombstone's time
// never leaves its metadata behind: it checks the tombstone before it publishes and again after,
// and removes what it wrote when an invalidation came in between. Tombstones outlive every fill they
// guard: a fill older than kMaxFillAge never publishes. Answers of completed multipart uploads are
// kept for 5 s under keys of their own.
//
// A disabled cache (NewDisabledCache) misses every read and ignores every write, touching no client.
//
// Thread-safe: holds nothing but its settings and the shared client; every call goes straight to
// the client and blocks as the client does (a fill also waits while another fill of the same object
// in this process publishes: publish_locks.h). Errors of the client pass up unchanged; a miss is never
// an error of the client (see CacheClient), and is ErrNotFound for body reads, "no entry" for
// metadata and completion reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "cache/cached_object_meta.h"
#include "cache/completion_entry.h"
#include "config/config.h"
#include "http/headers.h"
#include "quarn/embedded/cache_client.h"

namespace kav::cache {

// "not found in cache"
const Error& ErrNotFound();
// "cache is disabled"
const Error& ErrCacheDisabled();

inline constexpr int64_t kDefaultTTLSeconds = 86400;
// A fill that began longer ago than this never publishes, and a fetch this old is never joined, so
// a tombstone that lives longer guards every fill that could still publish. Fetches and fills end
// well before it (the upstream's time-out is 300 s, a 1 GiB fill's about 200 s).
inline constexpr std::chrono::seconds kMaxFillAge{840};
inline constexpr int64_t kTombstoneTTLSeconds = 900;
static_assert(kMaxFillAge.count() + 30 < kTombstoneTTLSeconds, "a tombstone outlives every fill it guards");
inline constexpr int64_t kCompletionCacheTTLSeconds = 5;

// The body that one metadata entry names: read bodies only through the metadata read with them.
struct BodyRef {
  std::string_view bucket;
  std::string_view key;
  std::string_view body_id;  // the metadata's body_id

  static BodyRef Of(std::string_view bucket, std::string_view key, const CachedObjectMeta& meta) {
    return {bucket, key, meta.body_id};
  }
};

// An entry as one read of the cache found it: its metadata and, when the read asked for it and
// the body is small enough, the body read with it.
struct CachedEntry {
  CachedObjectMeta meta;
  // Nothing when the body was not read with the metadata (not asked for, empty, or larger than
  // asked); else its bytes (in the buffer the store read them into), or ErrNotFound when the body
  // went before it was read, or the error that kept it from being read.
  std::optional<Result<quarn::common::ValueBytes>> body;
};

class Cache {
 public:
  // An enabled cache unless `config` says otherwise; its default time to live is config->ttl in
  // whole seconds when positive, else 24 h. `config` may be null. The clock dates tombstones.
  static Cache NewCacheWithClient(std::shared_ptr<quarn::embedded::CacheClient> client,
                                  const config::CacheConfig* config, const Clock& clock = SystemClock());
  static Cache NewDisabledCache();

  bool IsEnabled() const { return enabled_; }
  int64_t DefaultTTL() const { return default_ttl_; }

  // The metadata of bucket/key, or nothing on a miss (and always when disabled).
  Result<std::optional<CachedObjectMeta>> GetMeta(const Context& ctx, std::string_view bucket,
                                                  std::string_view key) const;
  // GetMeta, and in the same call of the client the body when it is at most `body_up_to` bytes
  // long (and not empty): a small hit costs one trip through the cache. The body is the one
  // the metadata names; a caller that serves it checks its length against the metadata's.
  Result<std::optional<CachedEntry>> GetEntry(const Context& ctx, std::string_view bucket,
                                              std::string_view key, int64_t body_up_to) const;

  // Copies the whole body into `out` (a file range goes to a writer that sends files). A missing
  // body is ErrNotFound, with nothing written.
  Result<void> GetBodyStream(const Context& ctx, const BodyRef& body, Writer& out) const;

  // Reads the whole body into `into` (replacing what it held, reusing its capacity) straight from
  // the stored value, for bodies small enough to hold in memory; `expected` is the length the
  // metadata records. A missing body is ErrNotFound.
  Result<void> ReadBody(const Context& ctx, const BodyRef& body, size_t expected, std::string& into) const;

  // Copies bytes start..end (inclusive; no end: to the end) of the body into `out`; 0..0 is the
  // first byte alone. A missing body is ErrNotFound, with nothing written.
  Result<void> GetRangeStream(const Context& ctx, const BodyRef& body, int64_t start, std::optional<int64_t> end,
                              Writer& out) const;

  // Publishes a fill whose upstream request left at `write_start_unix_nanos` (NowUnixNanos, taken
  // before the request was sent): the body streamed from `body` under a key of this fill's own,
  // then the metadata naming it, both for `ttl_seconds` (0: the default). The metadata records the
  // length actually stored; a body that ends at another length than a declared (non-zero)
  // content_length is not published and is an error. When an invalidation at or after the start is
  // seen (before or after the metadata went in), or the fill is older than kMaxFillAge, nothing
  // stays readable and the result is success. A failure leaves no metadata behind. The body of the
  // entry this one replaces is removed.
  Result<void> PutWithMetaStreamTombstoneAware(const Context& ctx, std::string_view bucket, std::string_view key,
                                               CachedObjectMeta meta, Reader& body, int64_t ttl_seconds,
                                               int64_t write_start_unix_nanos) const;

  // Invalidates bucket/key: tombstone, then metadata, then body. Fails when the tombstone or the
  // metadata could not be written or removed (the entry may still be readable); a body left
  // behind only costs space until it expires, and is logged. The tombstone is dated now, or at
  // `tombstone_at` (Unix nanoseconds) for one who must not stop a fill of its own that began then.
  Result<void> DeleteWithMeta(const Context& ctx, std::string_view bucket, std::string_view key,
                              std::optional<int64_t> tombstone_at = std::nullopt) const;
  // Removes the entry (metadata, then its body) without a tombstone: for the one who stores the
  // object's new state next and must not be stopped by an invalidation of its own. Fails as
  // DeleteWithMeta does.
  Result<void> Remove(const Context& ctx, std::string_view bucket, std::string_view key) const;

  // Stores now (or `at`) as the object's invalidation time (8 bytes, big-endian Unix nanoseconds)
  // for kTombstoneTTLSeconds. A later time already stored stays: the cache keeps the later of two
  // markers of one key, so an invalidation never moves the object's time back.
  Result<void> WriteTombstone(const Context& ctx, std::string_view bucket, std::string_view key,
                              std::optional<int64_t> at = std::nullopt) const;
  // The live tombstone's time, or 0 when there is none (or it is not 8 bytes, or the cache is
  // disabled). An error when the client could not answer: count it as an invalidation.
  Result<int64_t> GetTombstoneTimestamp(const Context& ctx, std::string_view bucket, std::string_view key) const;

  // Now on the clock that dates tombstones, in Unix nanoseconds: the start of a fill.
  int64_t NowUnixNanos() const;

  // Room on this node's volume for bytes kept beside the cache (CacheClient::Scratch); null when
  // the cache is disabled or keeps no local store.
  std::shared_ptr<quarn::storage::ScratchSpace> Scratch() const {
    return enabled_ && client_ ? client_->Scratch() : nullptr;
  }

  // The stored answer of a completed upload, or nothing (a record that does not decode included).
  Result<std::optional<CompletionEntry>> GetCompletion(const Context& ctx, std::string_view bucket,
                                                       std::string_view key, std::string_view upload_id) const;
  // Keeps the answer for 5 s: the status, the first value of each header that has one, the body.
  Result<void> PutCompletion(const Context& ctx, std::string_view bucket, std::string_view key,
                             std::string_view upload_id, int status_code, const http::Headers& headers,
                             std::string_view body) const;

 private:
  Cache(std::shared_ptr<quarn::embedded::CacheClient> client, int64_t default_ttl, bool enabled,
        const Clock& clock)
      : client_(std::move(client)), default_ttl_(default_ttl), enabled_(enabled), clock_(&clock) {}

  // The stream of the whole body; ErrNotFound on a miss.
  Result<std::unique_ptr<Reader>> OpenBody(const Context& ctx, const BodyRef& body) const;
  // Deletes the metadata and the body it names (and the plain body key of entries stored before
  // bodies had ids). Fails only when the metadata could not be removed.
  Result<void> RemoveEntry(const Context& ctx, std::string_view bucket, std::string_view key) const;
  // Deletes the body that `old_meta` (an encoded metadata entry, if any) named, and the plain body
  // key of entries stored before bodies had ids. Failures are logged: a body left behind only
  // takes space until it expires.
  void RemoveBodiesOf(const Context& ctx, std::string_view bucket, std::string_view key,
                      const std::optional<std::string>& old_meta) const;
  // Whether the metadata under `meta_key` still names `body_id`; true when that cannot be told.
  bool StillNamed(const Context& ctx, std::string_view meta_key, std::string_view body_id) const;

  std::shared_ptr<quarn::embedded::CacheClient> client_;  // null when disabled
  int64_t default_ttl_;
  bool enabled_;
  const Clock* clock_;
};

}  // namespace kav::cache
