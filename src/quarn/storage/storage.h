// The node-local cache store: values under string keys, kept inline in their metadata record (up
// to the inline threshold), in a raw file of their own, or, after compaction, in a segment file.
//
// NewStorageWithConfig builds the whole engine (storage_engine.h) in a fixed order: data
// directory, metadata database, the process's descriptor cache, segment manager, raw-file manager,
// start-up recovery (run to its end), deletion queue, record store, compactor, cleaner and, with a
// disk budget, access updater. Close stops them in reverse. A failed set-up step closes what the
// earlier steps opened.
//
// Thread-safe: any number of tasks may Put, Get, DeleteKey and list at once, for the same or
// different keys. Every change of a key's records is one atomic write batch, made under the key's
// stripe lock (read the old record, write the new), so concurrent writers of one key neither
// double-count the running total nor leak a replaced raw file; what a write implies (queueing the
// replaced raw file, the running total, the segment delete index) happens only after its batch is
// written. Calls block on disk I/O. After Close every operation fails with ErrStorageClosed();
// Close waits for the operations in flight and the background tasks; nothing is freed before the
// store itself is destroyed.
// Streams returned by Get are the caller's; they hold a descriptor reference and the file's shared
// lock until destroyed, and may outlive the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quarn/common/linked_read.h"
#include "quarn/storage/io/files_reader.h"
#include "quarn/storage/storage_config.h"

namespace quarn::storage {

// One entry of a value listing.
struct KeyValue {
  std::string key;
  std::string value;
};

// One page of a listing. `next_key` is the last listed key when `more` is set (pass it back as the
// start key of the next page), else empty.
template <typename T>
struct ListPage {
  std::vector<T> entries;
  std::string next_key;
  bool more = false;
};

class ScratchSpace;
class StorageEngine;

class Storage {
 public:
  // Builds and opens the engine. Unset fields get their defaults; those of inline_threshold,
  // compact_threshold, segment_size and fd_cache_size are also written back into `config`.
  // `clock` must outlive the store; it decides expiry, access times and row times.
  static kav::Result<std::unique_ptr<Storage>> NewStorageWithConfig(
      StorageConfig& config, kav::Clock& clock = kav::SystemClock());

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  // Stops the components in reverse order of their start, after the operations in flight have
  // ended; a put waiting for room under the disk budget is let go at once. Idempotent. Open segments are left as
  // they are; the next start validates them.
  void Close();

  // Stores everything `value` yields under `key`, replacing what was there; ttl_seconds > 0 makes
  // the value expire that many seconds from now. Blocks until the value is written; with a disk
  // budget, each piece of the value is reserved before it is written, and a piece that does not
  // fit within the budget first waits for room (at most 2 s over the whole value).
  kav::Result<void> Put(std::string_view key, Reader& value, int64_t ttl_seconds);

  // Stores a marker (a value of a few bytes, such as an invalidation's tombstone) as Put does,
  // unless `key` holds a live value of the same length that sorts after it byte by byte: that one
  // stays, and the call succeeds. The check and the write are one change under the key's stripe,
  // so a marker that holds a big-endian time never goes back in time, whatever order markers of
  // one key arrive in.
  kav::Result<void> PutMarker(std::string_view key, std::string_view marker, int64_t ttl_seconds);

  // A stream of the value of `key`, or of bytes start..end of it (both inclusive; no end means to
  // the end of the value; a range starting at or past the end, or ending before its start, yields
  // no bytes). nullptr when the
  // key is absent or expired. When a value's file cannot be opened because the value just moved
  // (compaction, a replacing put, a deletion), the key's new record is followed.
  kav::Result<std::unique_ptr<Reader>> Get(std::string_view key, int64_t start = 0,
                                           std::optional<int64_t> end = std::nullopt);

  // The value of `key` read whole and then, in the same call, the values of the keys `next` names
  // from it (see quarn/common/linked_read.h), each as Get would find it. An inline value is handed
  // out in the buffer the database read its record into, so it is never copied again. An error
  // only when the first value could not be read; nothing follows a miss.
  kav::Result<common::LinkedValues> GetLinked(std::string_view key, common::LinkedKeys& next);

  // Removes `key`; removing an absent key succeeds.
  kav::Result<void> DeleteKey(std::string_view key);

  // Keys under `prefix` after `start_key` (exclusive), in key order, skipping expired records;
  // limit <= 0 lists them all. An empty prefix means every key, an empty start the first key.
  kav::Result<ListPage<std::string>> ListKeysWithPagination(std::string_view prefix,
                                                            std::string_view start_key, int limit);
  // As ListKeysWithPagination, with each value read whole; a value that cannot be read is listed
  // empty.
  kav::Result<ListPage<KeyValue>> ListKeyValuesWithPagination(std::string_view prefix,
                                                              std::string_view start_key,
                                                              int limit);

  // What the store takes on disk as far as a disk budget is concerned: the larger of the running
  // total (the live values) and the bytes that the raw files, segments and the metadata
  // database's files take on disk, which also count what is dead but not reclaimed yet (queued
  // raw files, dead segment entries), plus the bytes reserved for values being written.
  int64_t DiskFootprint() const;

  // Room on the store's volume for bytes kept beside it (see io/scratch_space.h); shared, so that
  // what holds bytes there may outlive the store.
  std::shared_ptr<ScratchSpace> Scratch() const;

  kav::Clock& GetClock() const;
  const StorageConfig& Config() const;

 private:
  friend class StorageInternals;

  explicit Storage(std::unique_ptr<StorageEngine> engine);

  std::unique_ptr<StorageEngine> engine_;
};

}  // namespace quarn::storage
