/*
 * Implements CompactionTarget's cycle. Acquire reserves a segment under a fresh holder id and
 * records where its data ends. MakeRoom swaps in another segment when the current one lacks room,
 * parking the full one in replaced_. Keep advances the current mark, then finalises and releases
 * the parked ones. The destructor's GiveBack cuts every segment back to its kept mark.
 */
#include "quarn/storage/maintenance/compaction_target.h"

#include "base/log.h"
#include "quarn/storage/segment/segment_manager.h"

namespace quarn::storage {

namespace log = kav::log;

CompactionTarget::~CompactionTarget() {
  // GiveBack runs first, so the replaced segments are cut back and released before the current one
  // is released below.
  GiveBack();
  if (!current_.segment) return;
  if (auto released = current_.segment->Release(current_.holder); !released) {
    log::Error("failed to release segment",
               {{"callerID", current_.holder}, {"error", released.error()}});
  }
}

std::string CompactionTarget::NextHolder() {
  ++acquisitions_;
  // With caller id "c", the first call returns "c" and the third returns "c#3".
  return acquisitions_ == 1 ? caller_id_ : caller_id_ + "#" + std::to_string(acquisitions_);
}

kav::Result<void> CompactionTarget::Acquire() {
  std::string holder = NextHolder();
  auto segment = segments_.AcquireOpenSegmentWithReservation(holder, 0);
  if (!segment) return kav::Fail(kav::Wrap(segment.error(), "failed to acquire new segment"));
  // Taken under the reservation: nobody else appends behind it until it is released.
  const SegmentMark mark = (*segment)->Mark();
  current_ = Held{std::move(*segment), std::move(holder), mark};
  return {};
}

kav::Result<void> CompactionTarget::MakeRoom(const kav::Context& ctx, int64_t needed) {
  if (current_.segment->Remaining() >= needed) return {};
  if (ctx.Done()) return kav::Fail(*ctx.Err());
  // Copied before Acquire overwrites current_. If Acquire fails, current_ still holds the full
  // segment and nothing is pushed.
  Held full = current_;
  KAV_RETURN_IF_ERROR(Acquire());
  replaced_.push_back(std::move(full));
  return {};
}

kav::Result<void> CompactionTarget::Sync() {
  // The replaced segments are flushed before the current one, and the loop stops at the first
  // failure.
  for (const Held& held : replaced_) KAV_RETURN_IF_ERROR(held.segment->Sync());
  return current_.segment->Sync();
}

void CompactionTarget::Keep() {
  // Only the current segment's mark moves, because the replaced ones are finalised below and leave
  // the target.
  if (current_.segment) current_.kept = current_.segment->Mark();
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

void CompactionTarget::GiveBack() {
  auto cut_back = [](const Held& held) {
    const int64_t end = held.segment->GetSize();
    // A segment with nothing written since its mark is skipped, so no CutBack call is made and
    // nothing is logged.
    if (end == held.kept.size) return;
    if (auto cut = held.segment->CutBack(held.kept); !cut) {
      // The copies stay behind as dead entries that nothing counts; an audit finds them.
      log::Error("failed to give back uncommitted segment bytes",
                 {{"segment", held.segment->Path()}, {"callerID", held.holder},
                  {"error", cut.error()}});
      return;
    }
    log::Debug("gave back uncommitted segment bytes",
               {{"segment", held.segment->Path()}, {"callerID", held.holder},
                {"bytes", end - held.kept.size}});
  };
  for (const Held& held : replaced_) {
    cut_back(held);
    // Left open: cut back, it has room again, and nothing was committed into it since.
    if (auto released = held.segment->Release(held.holder); !released) {
      log::Error("failed to release segment", {{"callerID", held.holder}, {"error", released.error()}});
    }
  }
  replaced_.clear();
  // The current segment is cut back but not released here, because the destructor releases it
  // afterwards.
  if (current_.segment) cut_back(current_);
}

}  // namespace quarn::storage
