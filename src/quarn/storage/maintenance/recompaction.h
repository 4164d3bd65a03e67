// Segment recompaction: reclaims the space of deleted entries in old segments.
//
// Deleting, replacing, expiring or evicting a value that lives in a segment only counts the entry
// in the segment's delete index. A recompaction scan looks at every finalised segment older than
// the minimum age; one whose deleted bytes exceed the threshold share of its size is rewritten:
// the entries that records still point at are copied into an open segment (reserved under
// "recompactor-" + the old path), the target is synced, and one write batch points those records at
// their new entries with segment-move merges, which apply only while a record still names the old
// entry (a put, delete or expiry that raced with the copy wins). Only when every entry was read
// and every live one copied and committed is the old segment retired: unregistered, queued for
// deletion and its delete-index row removed. Otherwise it stays, readable, for a later scan; copies
// whose moves were never committed are given back (the target cut back, see compaction_target.h).
// A segment that its delete index does not show as fragmented is audited once per start (its
// entries walked and looked up): entries can die uncounted (a crash between a copy and its
// commit, the database's time-to-live), and one with no live entry or too many dead ones is
// rewritten all the same.
//
// RecompactFragmentedSegments blocks on disk I/O and is run by one task at a time (the compactor's
// recompaction loop, or a test). The components must outlive the recompactor.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quarn::storage {

class DeletionQueue;
class DiskSpace;
class KeyLocks;
class MetaDB;
class Segment;
class SegmentManager;

// The deleted entries and bytes that a segment's delete-index row counts.
struct DeleteIndexStats {
  int64_t deleted_entries = 0;
  int64_t deleted_bytes = 0;
};

class SegmentRecompactor {
 public:
  // `frag_threshold`: deleted bytes / segment size above which a segment is rewritten.
  // `min_segment_age`: segments younger than this (by the time in their file name, against
  // `clock`) are left alone. `min_segments`: no scan does anything while there are fewer segments.
  // `space`, when set: each copy claims its bytes from the volume's free-space reserve first.
  SegmentRecompactor(SegmentManager& segments, MetaDB& meta, DeletionQueue& deletions,
                     double frag_threshold, std::chrono::nanoseconds min_segment_age,
                     int min_segments, kav::Clock& clock, DiskSpace* space = nullptr,
                     KeyLocks* key_locks = nullptr);
  SegmentRecompactor(const SegmentRecompactor&) = delete;
  SegmentRecompactor& operator=(const SegmentRecompactor&) = delete;

  // One scan over all segments. Fails only with the cancellation error when `ctx` ends during the
  // scan; a failure to rewrite one segment is logged and the scan goes on.
  kav::Result<void> RecompactFragmentedSegments(const kav::Context& ctx);

  // Rewrites finalised segments that hold counted dead entries, the largest dead share first,
  // whatever their age and share, for as long as `under_pressure` holds: the store is short of
  // room (near its disk budget, or its volume at the free-space reserve) and dead bytes must go
  // now. A segment without live entries goes without a copy. Fails only with the cancellation
  // error.
  kav::Result<void> ReclaimUnderPressure(const kav::Context& ctx,
                                         const std::function<bool()>& under_pressure);

  double FragThreshold() const { return frag_threshold_; }

 private:
  // Why a segment is not eligible, or nothing when it is.
  std::optional<std::string> Ineligible(const std::shared_ptr<Segment>& segment,
                                        const std::vector<std::shared_ptr<Segment>>& open) const;
  kav::Result<DeleteIndexStats> ReadDeleteIndex(const std::string& path);
  kav::Result<void> RecompactSegment(const kav::Context& ctx, const std::shared_ptr<Segment>& old);
  struct SegmentAudit {
    int64_t dead_bytes = 0;  // value bytes of the entries no record points at
    int64_t live_entries = 0;
  };
  // Walks the segment's entries and looks up each one's record.
  kav::Result<SegmentAudit> Audit(const kav::Context& ctx, const std::string& path);
  // Unregisters a segment whose file is gone and drops its delete-index row.
  void ForgetMissingSegment(const std::string& path);

  SegmentManager& segments_;
  MetaDB& meta_;
  DeletionQueue& deletions_;
  const double frag_threshold_;
  const std::chrono::nanoseconds min_segment_age_;
  const int min_segments_;
  kav::Clock& clock_;
  DiskSpace* const space_;  // may be null: copies then claim nothing
  KeyLocks* const key_locks_;  // may be null: commits then hold no stripes
  std::unordered_set<std::string> audited_;  // segments audited since the start; the scan's only
};

std::unique_ptr<SegmentRecompactor> NewSegmentRecompactor(SegmentManager& segments, MetaDB& meta,
                                                          DeletionQueue& deletions,
                                                          double frag_threshold,
                                                          std::chrono::nanoseconds min_segment_age,
                                                          int min_segments,
                                                          kav::Clock& clock = kav::SystemClock(),
                                                          DiskSpace* space = nullptr,
                                                          KeyLocks* key_locks = nullptr);

// The creation time written in a segment's file name ("segment_<Unix nanoseconds>.seg"), or
// nothing when the base name does not have that form.
std::optional<int64_t> SegmentNameNanos(const std::string& path);

}  // namespace quarn::storage
