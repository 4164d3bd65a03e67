// One compaction pass: copies raw files named by the compaction index into an open segment and
// switches their records from RAW_FILE to SEGMENT.
//
// A pass walks every "!compact/" row, oldest first, judges each against its key's record and its
// raw file, copies the ready ones into the segments it reserves (see compaction_target.h), and
// commits everything in one write batch: the rows it settled are deleted and each copied record is
// switched by a compare-and-swap merge, so a put or delete that raced with the copy wins. The commit
// reads each copied key's record again under its stripe: a copy whose record moved on meanwhile is
// dead from the start, and the batch counts it in its segment's delete index, so that no dead entry
// goes uncounted. The
// segments are synced before that batch, so no record ever points at bytes that are not on stable
// storage, and the full ones are finalised only after it, so recompaction never retires a segment
// whose entries a batch is still to point at. The compactor queues a raw file for deletion only
// after the batch that switched its record was written; a file whose record is gone or names
// something else was queued by whoever replaced or removed the record, and is not queued again.
// A raw file whose length or CRC-32 contradicts its record is dropped together with the record.
// A pass that writes no batch keeps none of its copies: the segments are cut back to where the
// pass found them, so a database that refuses writes costs the volume nothing but one pass.
// A pass that meets a full volume (ENOSPC) on a copy stops there and writes no batch either: every
// further copy would meet the same wall, and a write to the database then would risk its own
// ENOSPC. The rows wait for a later pass, which its worker delays as after a failed commit.
//
// CompactFiles blocks on disk I/O; different workers may run passes at the same time (each takes
// only the rows of its own number and writes only into the segment reserved under its own name).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quarn::storage {

class DeletionQueue;
class DiskSpace;
class KeyLocks;
class MetaDB;
class SegmentManager;

// The error of a raw file whose length differs from its record's value length; found with
// kav::As<ErrFileSizeMismatch>, also through wraps.
struct ErrFileSizeMismatch {
  std::string key;
  std::string file_path;
  int64_t actual_size = 0;
  int64_t expected_size = 0;

  // "file size mismatch for key <key>: actual=<n> expected=<n>"
  std::string Text() const;
  kav::Error ToError() const { return kav::Error::WithPayload(Text(), *this); }
};

// The error of a raw file whose bytes do not match the CRC-32 its record holds.
struct ErrChecksumMismatch {
  std::string key;
  std::string file_path;
  uint32_t actual = 0;
  uint32_t expected = 0;

  std::string Text() const;
  kav::Error ToError() const { return kav::Error::WithPayload(Text(), *this); }
};

// What a pass did: the raw files it copied and committed, with the sum of their lengths, and how
// its commit went.
struct CompactionResult {
  int64_t files = 0;
  int64_t bytes = 0;
  // The pass had a batch, and the database took it.
  bool committed = false;
  // The pass had a batch and could not write it (or sync the segments before it): the cause. Its
  // copies were given back, so files and bytes are 0 and the rows wait for a later pass.
  std::optional<kav::Error> commit_error;
  // The pass met a full volume on a copy (ENOSPC) and stopped there: the cause. As after a failed
  // commit, it wrote no batch and gave its copies back.
  std::optional<kav::Error> full_volume;
  // The pass stopped before a copy because the store is short of room (near its disk budget, or
  // its volume at the free-space reserve): what it committed says nothing of whether copies go
  // through.
  bool held_back = false;
};

// The components a pass works with; all must outlive it.
struct CompactionTargets {
  MetaDB& meta;
  SegmentManager& segments;
  DeletionQueue& deletions;
  DiskSpace* space = nullptr;  // when set, a copy that would eat into the reserve ends the pass
  // When set, purges the record of a key whose raw file is gone or damaged at once (the store's
  // purge keeps its running total); otherwise the pass's batch expires it by a purge merge.
  std::function<void(const std::string& key, const std::string& path)> purge;
  // When set, the commit holds the stripes of the keys it switches (the store's locks), so that
  // a copy whose record moved on is known for sure and counted as a dead segment entry.
  KeyLocks* key_locks = nullptr;
  // When set and true (the store is short of room), the pass copies nothing more: a copy only
  // doubles a value's bytes until its raw file goes, and a value overwritten soon dies cheaper
  // as a file.
  std::function<bool()> under_pressure;
};

// A pass ends (and commits) once it copied this much: copies are dead weight on disk until their
// batch is written, so a pass never holds many of them.
inline constexpr int64_t kMaxPassBytes = 16LL << 20;

// Runs one pass for worker `worker` of `workers` (a row belongs to worker FNV-1a(key) mod
// `workers`), which ends once it copied `max_bytes`. What it copied stays only when its batch is
// written: a pass whose commit fails, or that is cancelled through `ctx`, commits nothing and
// gives its copies back (see compaction_target.h).
CompactionResult CompactFiles(const CompactionTargets& targets, const kav::Context& ctx, int worker,
                              int workers, int64_t max_bytes = kMaxPassBytes);

}  // namespace quarn::storage
