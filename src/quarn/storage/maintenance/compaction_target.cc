#include "quarn/storage/maintenance/compaction_target.h"

#include "base/log.h"
#include "quarn/storage/segment/segment_manager.h"

namespace quarn::storage {

namespace log = kav::log;

CompactionTarget::~CompactionTarget() {
  FinalizeReplaced();
  if (!current_.segment) return;
  if (auto released = current_.segment->Release(current_.holder); !released) {
    log::Error("failed to release segment",
               {{"callerID", current_.holder}, {"error", released.error()}});
  }
}

std::string CompactionTarget::NextHolder() {
  ++acquisitions_;
  return acquisitions_ == 1 ? caller_id_ : caller_id_ + "#" + std::to_string(acquisitions_);
}

kav::Result<void> CompactionTarget::Acquire() {
  std::string holder = NextHolder();
  auto segment = segments_.AcquireOpenSegmentWithReservation(holder, 0);
  if (!segment) return kav::Fail(kav::Wrap(segment.error(), "failed to acquire new segment"));
  current_ = Held{std::move(*segment), std::move(holder)};
  return {};
}

kav::Result<void> CompactionTarget::MakeRoom(const kav::Context& ctx, int64_t needed) {
  if (current_.segment->Remaining() >= needed) return {};
  if (ctx.Done()) return kav::Fail(*ctx.Err());
  Held full = current_;
  KAV_RETURN_IF_ERROR(Acquire());
  replaced_.push_back(std::move(full));
  return {};
}

kav::Result<void> CompactionTarget::Sync() {
  for (const Held& held : replaced_) KAV_RETURN_IF_ERROR(held.segment->Sync());
  return current_.segment->Sync();
}

void CompactionTarget::FinalizeReplaced() {
  for (const Held& held : replaced_) {
    if (auto finalized = segments_.FinalizeSegment(held.segment); !finalized) {
      log::Error("failed to finalize segment",
                 {{"segment", held.segment->Path()}, {"error", finalized.error()}});
    }
    if (auto released = held.segment->Release(held.holder); !released) {
      log::Error("failed to release segment after finalization",
                 {{"callerID", held.holder}, {"error", released.error()}});
    }
  }
  replaced_.clear();
}

}  // namespace quarn::storage
