// The store's disk budget: the footprint that counts against it, and the admission of the bytes
// of values before they are written.
//
// The footprint is the larger of the running total (the live values) and what the data directory
// takes on disk: the raw files, the segments and the metadata database's files (allocated
// blocks, as du counts them), which also counts what is dead but not reclaimed yet (queued raw
// files, dead segment entries, the database's log and obsolete table files); to that come the
// bytes reserved for values being written and those kept in the scratch space beside the store. The database is sized for the budget
// (SizedForBudget), so its share stays small.
//
// A value longer than MaxValue cannot be held within the budget beside the rest: the store
// refuses it (ErrValueOverBudget) rather than store it and evict everything else for it.
//
// A writer reserves each piece of a value before it writes it (Reserve, through a
// BudgetReservation), and is admitted while the footprint with the piece stays within the
// budget; so the writes in flight never take the directory past it however many run at once.
// One that does not fit waits on the freed-space signal (what releases records, removes files or
// retires segments notifies it) rather than on a timer, asks for room again every kAskEvery (a
// run that began before the put's bytes came may end short), and waits kBudgetHoldLimit at most
// over a whole value, after which its pieces are reserved all the same: a cache keeps taking
// values rather than fail them when what is over cannot be reclaimed soon. Closing the signal
// ends every wait at once.
//
// Thread-safe. Reserve blocks; the rest never does. The record store, the raw-file manager, the
// segment manager and the signal must outlive the budget, and the budget its reservations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace quarn::storage {

class FileManager;
class RecordStore;
class ScratchSpace;
class SegmentManager;
class SpaceFreed;

// Eviction and reclaiming begin once the footprint passes this share of the budget, so that room
// is made before writers have to wait for it, and compaction copies (which double a value's bytes
// until its raw file goes) wait from there on.
inline constexpr double kEvictionStartRatio = 0.95;

// The longest a put waits for room, over all the pieces of its value together.
inline constexpr std::chrono::seconds kBudgetHoldLimit{2};

// The share of the budget that one value may take at most.
inline constexpr int64_t kMaxValueShareDivisor = 8;

// "value larger than the disk budget holds": a put refused by MaxValue.
const kav::Error& ErrValueOverBudget();

class DiskBudget {
 public:
  // How often a put waiting for room asks for eviction and reclaiming again.
  static constexpr std::chrono::milliseconds kAskEvery{20};
  // How long a measurement of the metadata database's files is reused.
  static constexpr std::chrono::milliseconds kMetadataUsagePeriod{100};

  // max_disk_usage <= 0 means no budget. `metadata_dir` is the metadata database's directory.
  // `scratch`, when given, is counted too: bytes kept beside the store on its volume.
  DiskBudget(int64_t max_disk_usage, const RecordStore& records, const FileManager& files,
             const SegmentManager& segments, std::string metadata_dir, SpaceFreed& freed,
             const ScratchSpace* scratch = nullptr);
  DiskBudget(const DiskBudget&) = delete;
  DiskBudget& operator=(const DiskBudget&) = delete;

  // The budget in bytes; 0 when there is none.
  int64_t Max() const { return max_; }
  // The longest value the budget takes: an eighth of it; 0 (no limit) without a budget.
  int64_t MaxValue() const { return max_ / kMaxValueShareDivisor; }
  // What counts against the budget (see the header comment), reservations included.
  int64_t Footprint() const;
  // The bytes reserved for values being written.
  int64_t Reserved() const { return reserved_.load(std::memory_order_relaxed); }
  // What needs room beside the live values: the values being written (what their raw files hold so
  // far, and what is reserved for them) and the bytes kept in the scratch space.
  int64_t InFlight() const;
  // What the metadata database's files take on disk (measured at most every
  // kMetadataUsagePeriod).
  int64_t MetadataDiskUsage() const;
  // With a budget: whether the footprint is above it.
  bool Over() const { return max_ > 0 && Footprint() > max_; }
  // With a budget: whether the footprint is above kEvictionStartRatio of it.
  bool Pressed() const { return max_ > 0 && Footprint() > EvictionStart(); }
  int64_t EvictionStart() const {
    return static_cast<int64_t>(static_cast<double>(max_) * kEvictionStartRatio);
  }

  // With a budget, reserves `bytes` once the footprint with them is within the budget, waiting
  // for that on the freed-space signal for at most `patience` (lowered by the time waited); when
  // the patience is spent or the signal closed, reserves them all the same. `ask_for_room` is
  // called when a wait begins and every kAskEvery while it lasts. Returns whether they fit.
  // Without a budget reserves nothing and returns true at once.
  bool Reserve(int64_t bytes, std::chrono::steady_clock::duration& patience,
               const std::function<void()>& ask_for_room);
  // With a budget, reserves `bytes` only when the footprint with them stays below the mark where
  // eviction begins (EvictionStart): room the budget has free, for bytes that must never cost a
  // cached value. Never waits, never asks for room. Without a budget reserves nothing and returns
  // true.
  bool ReserveFree(int64_t bytes);
  // Gives back `bytes` of what Reserve or ReserveFree reserved.
  void Unreserve(int64_t bytes);

 private:
  // Reserves `bytes` if the footprint with them stays within `limit`. REQUIRES: reserve_mu_ held.
  bool TryReserveLocked(int64_t bytes, int64_t limit);

  const int64_t max_;
  const RecordStore& records_;
  const FileManager& files_;
  const SegmentManager& segments_;
  const std::string metadata_dir_;
  SpaceFreed& freed_;
  const ScratchSpace* const scratch_;
  mutable std::mutex usage_mu_;
  mutable int64_t metadata_usage_ = -1;  // guarded by usage_mu_; -1 until measured
  mutable std::chrono::steady_clock::time_point metadata_usage_at_;  // guarded by usage_mu_
  std::mutex reserve_mu_;  // makes a reservation's look at the footprint and its addition one step
  std::atomic<int64_t> reserved_{0};
};

// The bytes one writer holds reserved against a budget, for the pieces of one value it has read
// but not yet written. Its waits together last kBudgetHoldLimit at most. Given back when it goes.
// One thread at a time.
class BudgetReservation {
 public:
  BudgetReservation(DiskBudget& budget, std::function<void()> ask_for_room)
      : budget_(budget), ask_for_room_(std::move(ask_for_room)) {}
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;
  ~BudgetReservation() { Settle(); }

  // Reserves `bytes` more (DiskBudget::Reserve); blocks while they do not fit.
  bool Add(int64_t bytes);
  // Gives back everything reserved: those bytes are written and counted where they lie now.
  void Settle();
  int64_t Held() const { return held_; }

 private:
  DiskBudget& budget_;
  const std::function<void()> ask_for_room_;
  std::chrono::steady_clock::duration patience_ = kBudgetHoldLimit;
  int64_t held_ = 0;
};

}  // namespace quarn::storage
