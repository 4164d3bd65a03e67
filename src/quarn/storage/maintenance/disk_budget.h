// The store's disk budget: the footprint that counts against it, and the hold of a put while the
// store is far above it.
//
// The footprint is the larger of the running total (the live values) and what the raw files and
// segments take on disk, which also counts what is dead but not reclaimed yet (queued raw files,
// dead segment entries). RocksDB's own files are not counted: they are sized for the volume and
// stay a small allowance.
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

class DiskBudget {
 public:
  // How often a held put asks for eviction and reclaiming again.
  static constexpr std::chrono::milliseconds kAskEvery{20};

  // max_disk_usage <= 0 means no budget.
  DiskBudget(int64_t max_disk_usage, const RecordStore& records, const FileManager& files,
             const SegmentManager& segments, SpaceFreed& freed);
  DiskBudget(const DiskBudget&) = delete;
  DiskBudget& operator=(const DiskBudget&) = delete;

  // The budget in bytes; 0 when there is none.
  int64_t Max() const { return max_; }
  int64_t Footprint() const;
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
  SpaceFreed& freed_;
};

}  // namespace quarn::storage
