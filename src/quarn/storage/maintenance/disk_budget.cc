/*
 * Enforces the disk budget by tracking one atomic reservation counter and comparing it with what
 * the store takes. Footprint adds that counter and the scratch space to the larger of the running
 * total and the on-disk usage. Reserve, ReserveFree and Unreserve change the counter, and
 * admission reads the footprint and adds to the counter under reserve_mu_, so two writers cannot
 * both pass the same check. BudgetReservation carries one value's held bytes and its shared
 * patience across all of its pieces.
 */
#include "quarn/storage/maintenance/disk_budget.h"

#include <algorithm>
#include <utility>

#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/io/scratch_space.h"
#include "quarn/storage/maintenance/record_store.h"
#include "quarn/storage/maintenance/space_freed.h"
#include "quarn/storage/segment/segment_manager.h"

namespace quarn::storage {

const kav::Error& ErrValueOverBudget() {
  static const kav::Error err("value larger than the disk budget holds");
  return err;
}

DiskBudget::DiskBudget(int64_t max_disk_usage, const RecordStore& records, const FileManager& files,
                       const SegmentManager& segments, std::string metadata_dir, SpaceFreed& freed,
                       const ScratchSpace* scratch)
    : max_(std::max<int64_t>(max_disk_usage, 0)),
      records_(records),
      files_(files),
      segments_(segments),
      metadata_dir_(std::move(metadata_dir)),
      freed_(freed),
      scratch_(scratch) {}

int64_t DiskBudget::Footprint() const {
  // Dead but unreclaimed bytes raise only the disk side of the max. For example, a total of 900
  // against 950 on disk, with 20 reserved and 5 of scratch, gives 950 + 20 + 5 = 975.
  return std::max(records_.TotalSize(),
                  files_.DiskBytes() + segments_.DiskUsage() + MetadataDiskUsage()) +
         Reserved() + (scratch_ != nullptr ? scratch_->Held() : 0);
}

int64_t DiskBudget::InFlight() const {
  return files_.WritingBytes() + Reserved() + (scratch_ != nullptr ? scratch_->Held() : 0);
}

int64_t DiskBudget::MetadataDiskUsage() const {
  std::lock_guard lock(usage_mu_);
  const auto now = std::chrono::steady_clock::now();
  // The directory walk runs only on the first call or once the cached value is
  // kMetadataUsagePeriod old, so Footprint can be called on every reservation without walking the
  // directory each time.
  if (metadata_usage_ < 0 || now - metadata_usage_at_ >= kMetadataUsagePeriod) {
    // RocksDB writes its files through its own layer, not the store's file system.
    metadata_usage_ = DirectoryDiskBytes(SystemFileSystem(), metadata_dir_);
    metadata_usage_at_ = now;
  }
  return metadata_usage_;
}

bool DiskBudget::TryReserveLocked(int64_t bytes, int64_t limit) {
  // The check includes the reservations already made, so pieces that each fit alone are refused
  // once their sum would pass `limit`.
  if (Footprint() + bytes > limit) return false;
  reserved_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

bool DiskBudget::Reserve(int64_t bytes, std::chrono::steady_clock::duration& patience,
                         const std::function<void()>& ask_for_room) {
  // Without a budget nothing is added to reserved_, and Unreserve returns early under the same
  // condition, so the two stay balanced.
  if (max_ <= 0 || bytes <= 0) return true;
  using std::chrono::steady_clock;
  const auto begun = steady_clock::now();
  const auto deadline = begun + patience;
  // Starting at `begun` makes the first failed look ask for room at once, and then at most every
  // kAskEvery.
  auto next_ask = begun;
  bool fits = false;
  for (;;) {
    // The epoch first: bytes freed after the look below wake the wait at once.
    const uint64_t epoch = freed_.Epoch();
    std::unique_lock lock(reserve_mu_);
    if (TryReserveLocked(bytes, max_)) {
      fits = true;
      break;
    }
    lock.unlock();
    const auto now = steady_clock::now();
    if (now >= deadline || freed_.Closed()) break;
    if (now >= next_ask) {
      ask_for_room();
      next_ask = now + kAskEvery;
    }
    // Wakes when the freed-space epoch moves past the one read before the look, or at the sooner
    // of the deadline and the next ask.
    freed_.WaitPast(epoch, std::min(deadline, next_ask));
  }
  // Past the patience or after Close, the bytes are still counted, so Unreserve later gives back
  // the same amount either way.
  if (!fits) reserved_.fetch_add(bytes, std::memory_order_relaxed);
  // The min keeps patience from going negative. With 2s of patience and 1.5s waited, 0.5s is left,
  // and the next piece's deadline is 0.5s after it begins.
  patience -= std::min(patience, steady_clock::now() - begun);
  return fits;
}

bool DiskBudget::ReserveFree(int64_t bytes) {
  if (max_ <= 0 || bytes <= 0) return true;
  std::lock_guard lock(reserve_mu_);
  return TryReserveLocked(bytes, EvictionStart());
}

void DiskBudget::Unreserve(int64_t bytes) {
  if (max_ <= 0 || bytes <= 0) return;
  reserved_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BudgetReservation::Add(int64_t bytes) {
  const bool fits = budget_.Reserve(bytes, patience_, ask_for_room_);
  // Counted even when the piece did not fit, because Reserve reserved it anyway. Without a budget
  // it is counted too, and Unreserve then ignores it.
  held_ += bytes;
  return fits;
}

void BudgetReservation::Settle() {
  // Zeroing held_ means the destructor's Settle after an explicit one gives back nothing twice.
  budget_.Unreserve(held_);
  held_ = 0;
}

}  // namespace quarn::storage
