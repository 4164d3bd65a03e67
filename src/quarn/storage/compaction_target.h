// The open segment that a compaction worker or the recompactor copies values into.
//
// A CompactionTarget holds one open segment reserved under its caller id, so that no other writer
// is handed that segment meanwhile, and gives the reservation back when it goes. When the segment
// has too little room left for the next entry, MakeRoom finalises it (which also flushes it) and
// reserves another: any open segment nobody else holds, or a new one. The new segment is not asked
// for room, so an entry larger than what is left is written all the same and the segment grows
// past its nominal size until the next entry that does not fit finalises it.
//
// Not thread-safe: one owner. Calls block on disk I/O. The segment manager must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quarn::storage {

class Segment;
class SegmentManager;

class CompactionTarget {
 public:
  CompactionTarget(SegmentManager& segments, std::string caller_id)
      : segments_(segments), caller_id_(std::move(caller_id)) {}
  CompactionTarget(const CompactionTarget&) = delete;
  CompactionTarget& operator=(const CompactionTarget&) = delete;
  // Releases the reservation of the current segment (a failure is logged).
  ~CompactionTarget();

  // Reserves the first segment. Fails with "failed to acquire new segment: <cause>".
  kav::Result<void> Acquire();

  // Makes sure the current segment has `needed` bytes of room, replacing it when it has not. Fails
  // with the cancellation error when `ctx` has ended before a segment is finalised, or when
  // finalising ("failed to finalize segment: <cause>") or acquiring fails; after a failed
  // acquisition the finalised segment stays current, and writes into it fail.
  kav::Result<void> MakeRoom(const kav::Context& ctx, int64_t needed);

  // The current segment. REQUIRES: Acquire succeeded.
  Segment& Current() const { return *segment_; }
  const std::string& CallerId() const { return caller_id_; }

 private:
  SegmentManager& segments_;
  const std::string caller_id_;
  std::shared_ptr<Segment> segment_;
};

}  // namespace quarn::storage
