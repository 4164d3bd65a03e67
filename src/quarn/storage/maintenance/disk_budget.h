// The store's disk budget: the footprint that counts against it, and the hold of a put while the
// store is far above it.
//
// The footprint is the larger of the running total (the live values) and what the data directory
// takes on disk: the raw files, the segments and the metadata database's files (allocated
// blocks, as du counts them), which also counts what is dead but not reclaimed yet (queued raw
// files, dead segment entries, the database's log and obsolete table files). The database is
// sized for the budget (SizedForBudget), so its share stays small.
//
// A value longer than MaxValue cannot be held within the budget beside the rest: the store
// refuses it (ErrValueOverBudget) rather than store it and evict everything else for it.
//
// A held put waits on the freed-space signal (what releases records, removes files or retires
// segments notifies it) rather than on a timer, asks for room again every kAskEvery (a run that
// began before the put's bytes came may end short), and never waits longer than kBudgetHoldLimit;
// closing the signal ends every hold at once.
//
// Thread-safe. Hold blocks; the rest never does. The record store, the raw-file manager, the
// segment manager and the signal must outlive the budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace quarn::storage {

class FileManager;
class RecordStore;
class SegmentManager;
class SpaceFreed;

// Puts wait while the disk footprint is above this share of the budget, at most for the limit.
// The margin up to 1.25 of the budget is for what is in flight when a put passes the check: the
// value being written by each writer and a compaction or recompaction copy, which on a starved
// machine (a loaded CI host) add several megabytes before reclaiming catches up.
inline constexpr double kBudgetHoldRatio = 1.1;
inline constexpr std::chrono::seconds kBudgetHoldLimit{2};

// The share of the budget that one value may take at most.
inline constexpr int64_t kMaxValueShareDivisor = 8;

// "value larger than the disk budget holds": a put refused by MaxValue.
const kav::Error& ErrValueOverBudget();

class DiskBudget {
 public:
  // How often a held put asks for eviction and reclaiming again.
  static constexpr std::chrono::milliseconds kAskEvery{20};
  // How long a measurement of the metadata database's files is reused.
  static constexpr std::chrono::milliseconds kMetadataUsagePeriod{100};

  // max_disk_usage <= 0 means no budget. `metadata_dir` is the metadata database's directory.
  DiskBudget(int64_t max_disk_usage, const RecordStore& records, const FileManager& files,
             const SegmentManager& segments, std::string metadata_dir, SpaceFreed& freed);
  DiskBudget(const DiskBudget&) = delete;
  DiskBudget& operator=(const DiskBudget&) = delete;

  // The budget in bytes; 0 when there is none.
  int64_t Max() const { return max_; }
  // The longest value the budget takes: an eighth of it; 0 (no limit) without a budget.
  int64_t MaxValue() const { return max_ / kMaxValueShareDivisor; }
  int64_t Footprint() const;
  // What the metadata database's files take on disk (measured at most every
  // kMetadataUsagePeriod).
  int64_t MetadataDiskUsage() const;
  // With a budget: whether the footprint is above it.
  bool Over() const { return max_ > 0 && Footprint() > max_; }

  // With a budget, returns once the footprint is at most kBudgetHoldRatio of it, after
  // kBudgetHoldLimit at the latest, or when the signal closes; `ask_for_room` is called when the
  // hold begins and every kAskEvery while it lasts. Returns whether the footprint is within the
  // hold level; without a budget at once with true.
  bool Hold(const std::function<void()>& ask_for_room) const;

 private:
  int64_t HoldLevel() const;

  const int64_t max_;
  const RecordStore& records_;
  const FileManager& files_;
  const SegmentManager& segments_;
  const std::string metadata_dir_;
  SpaceFreed& freed_;
  mutable std::mutex usage_mu_;
  mutable int64_t metadata_usage_ = -1;  // guarded by usage_mu_; -1 until measured
  mutable std::chrono::steady_clock::time_point metadata_usage_at_;  // guarded by usage_mu_
};

}  // namespace quarn::storage
