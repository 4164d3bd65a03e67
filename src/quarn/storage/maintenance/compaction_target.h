// The open segments that a compaction worker or the recompactor copies values into.
//
// A CompactionTarget holds an open segment reserved under its caller id, so that no other writer
// is handed that segment meanwhile. When the segment has too little room left for the next entry,
// MakeRoom reserves another (any open segment nobody else holds, or a new one) and keeps the full
// one reserved and open, unfinalised, until the owner's batch that points records into it was
// written: a finalised segment may be rewritten and retired by recompaction at any moment, which
// would strand the records of a batch still to come. Sync flushes every segment written so far,
// before that batch; Keep finalises the full ones after it.
//
// What the owner wrote but never kept (its batch failed, or it was cancelled first) is given back
// when the target goes: each segment is cut back to where its data ended when the target took it
// (Segment::CutBack), so copies that no record will ever point at neither stay on the volume nor
// wait for an audit to be found dead. The destructor then releases every segment, left open.
//
// A segment is not asked for room: an entry larger than what is left is written all the same, the
// segment growing past its nominal size until the next entry that does not fit replaces it.
//
// Not thread-safe: one owner. Calls block on disk I/O. The segment manager must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarn/storage/segment/segment.h"

namespace quarn::storage {

class SegmentManager;

class CompactionTarget {
 public:
  CompactionTarget(SegmentManager& segments, std::string caller_id)
      : segments_(segments), caller_id_(std::move(caller_id)) {}
  CompactionTarget(const CompactionTarget&) = delete;
  CompactionTarget& operator=(const CompactionTarget&) = delete;
  // Gives back what was written since the last Keep and releases every segment (failures are
  // logged).
  ~CompactionTarget();

  // Reserves the first segment. Fails with "failed to acquire new segment: <cause>".
  kav::Result<void> Acquire();

  // Makes sure the current segment has `needed` bytes of room, replacing it when it has not. Fails
  // with the cancellation error when `ctx` has ended, or when no other segment can be acquired
  // (the full one then stays current, and grows).
  kav::Result<void> MakeRoom(const kav::Context& ctx, int64_t needed);

  // The current segment. REQUIRES: Acquire succeeded.
  Segment& Current() const { return *current_.segment; }

  // Flushes the current segment and every replaced one to stable storage.
  kav::Result<void> Sync();

  // Keeps what the segments hold now and finalises the ones MakeRoom replaced. Call once the
  // batch that points records into them was written.
  void Keep();

 private:
  struct Held {
    std::shared_ptr<Segment> segment;
    std::string holder;  // the reservation's caller id
    SegmentMark kept;    // where the data ended when taken, or at the last Keep
  };
  // Cuts every segment back to its kept mark and releases the replaced ones, unfinalised.
  void GiveBack();
  // Each segment is reserved under an id of its own ("<caller id>", then "<caller id>#2", ...), so
  // that acquiring the next never hands back one this target still holds.
  std::string NextHolder();

  SegmentManager& segments_;
  const std::string caller_id_;
  int acquisitions_ = 0;
  Held current_;
  std::vector<Held> replaced_;  // full, reserved, written, not finalised yet
};

}  // namespace quarn::storage
