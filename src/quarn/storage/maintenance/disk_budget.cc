#include "quarn/storage/maintenance/disk_budget.h"

#include <algorithm>
#include <utility>

#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/files.h"
#include "quarn/storage/maintenance/record_store.h"
#include "quarn/storage/maintenance/space_freed.h"
#include "quarn/storage/segment/segment_manager.h"

namespace quarn::storage {

const kav::Error& ErrValueOverBudget() {
  static const kav::Error err("value larger than the disk budget holds");
  return err;
}

DiskBudget::DiskBudget(int64_t max_disk_usage, const RecordStore& records, const FileManager& files,
                       const SegmentManager& segments, std::string metadata_dir, SpaceFreed& freed)
    : max_(std::max<int64_t>(max_disk_usage, 0)),
      records_(records),
      files_(files),
      segments_(segments),
      metadata_dir_(std::move(metadata_dir)),
      freed_(freed) {}

int64_t DiskBudget::Footprint() const {
  return std::max(records_.TotalSize(),
                  files_.DiskBytes() + segments_.DiskUsage() + MetadataDiskUsage());
}

int64_t DiskBudget::MetadataDiskUsage() const {
  std::lock_guard lock(usage_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (metadata_usage_ < 0 || now - metadata_usage_at_ >= kMetadataUsagePeriod) {
    // RocksDB writes its files through its own layer, not the store's file system.
    metadata_usage_ = DirectoryDiskBytes(SystemFileSystem(), metadata_dir_);
    metadata_usage_at_ = now;
  }
  return metadata_usage_;
}

int64_t DiskBudget::HoldLevel() const {
  return static_cast<int64_t>(static_cast<double>(max_) * kBudgetHoldRatio);
}

bool DiskBudget::Hold(const std::function<void()>& ask_for_room) const {
  if (max_ <= 0) return true;
  const int64_t level = HoldLevel();
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + kBudgetHoldLimit;
  auto next_ask = steady_clock::now();
  for (;;) {
    // The epoch first: bytes freed after the look below wake the wait at once.
    const uint64_t epoch = freed_.Epoch();
    if (Footprint() <= level) return true;
    const auto now = steady_clock::now();
    if (now >= deadline || freed_.Closed()) return false;
    if (now >= next_ask) {
      ask_for_room();
      next_ask = now + kAskEvery;
    }
    freed_.WaitPast(epoch, std::min(deadline, next_ask));
  }
}

}  // namespace quarn::storage
