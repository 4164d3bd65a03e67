/*
 * Keeps one open segment reserved under the caller id for a compaction writer and releases the
 * reservation when destroyed. MakeRoom finalises a segment that is too full for the next entry and
 * reserves another, so Acquire must succeed first.
 */
#include "quarn/storage/compaction_target.h"

#include "base/log.h"
#include "quarn/storage/segment_manager.h"

namespace quarn::storage {

CompactionTarget::~CompactionTarget() {
  // There is nothing to release when Acquire never succeeded.
  if (!segment_) return;
  if (auto released = segment_->Release(caller_id_); !released) {
    kav::log::Error("failed to release segment",
                    {{"callerID", caller_id_}, {"error", released.error()}});
  }
}

kav::Result<void> CompactionTarget::Acquire() {
  auto segment = segments_.AcquireOpenSegmentWithReservation(caller_id_, 0);
  if (!segment) return kav::Fail(kav::Wrap(segment.error(), "failed to acquire new segment"));
  segment_ = std::move(*segment);
  return {};
}

kav::Result<void> CompactionTarget::MakeRoom(const kav::Context& ctx, int64_t needed) {
  if (segment_->Remaining() >= needed) return {};
  // Checked before finalising, so a cancelled context leaves the current segment open.
  if (ctx.Done()) return kav::Fail(*ctx.Err());
  if (auto finalized = segments_.FinalizeSegment(segment_); !finalized) {
    return kav::Fail(kav::Wrap(finalized.error(), "failed to finalize segment"));
  }
  // A failed release is only logged, so a new segment is still acquired.
  if (auto released = segment_->Release(caller_id_); !released) {
    kav::log::Error("failed to release segment after finalization",
                    {{"callerID", caller_id_}, {"error", released.error()}});
  }
  return Acquire();
}

}  // namespace quarn::storage
