#include "base/metrics/per_thread.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>

namespace kav::metrics {
namespace detail {
namespace {

constexpr size_t kSharedSlot = kThreadSlots;

// Hands out thread slots. Trivially destructible, so threads that exit during the process's exit
// can still give their slot back.
class SlotPool {
 public:
  size_t Take() {
    std::lock_guard lock(mu_);
    if (free_count_ > 0) return free_[--free_count_];
    return next_ < kThreadSlots ? next_++ : kSharedSlot;
  }
  void Give(size_t slot) {
    if (slot == kSharedSlot) return;
    std::lock_guard lock(mu_);
    free_[free_count_++] = static_cast<uint16_t>(slot);
  }

 private:
  std::mutex mu_;
  std::array<uint16_t, kThreadSlots> free_{};
  size_t free_count_ = 0;
  size_t next_ = 0;
};

SlotPool& Pool() {
  static SlotPool pool;
  return pool;
}

// The slot is given back when the thread exits; the pool's lock orders this thread's last writes
// before the next owner's first.
struct ThreadSlot {
  const size_t slot = Pool().Take();
  ~ThreadSlot() { Pool().Give(slot); }
};

size_t MySlot() {
  thread_local const ThreadSlot mine;
  return mine.slot;
}

// Every per-thread metric, for the folds: an intrusive list, so that the list is trivially
// destructible and a metric destroyed during the process's exit never finds it gone.
struct FoldList {
  std::mutex mu;
  Foldable* head = nullptr;
};

FoldList& Folds() {
  static FoldList list;
  return list;
}

}  // namespace

SlotWords::SlotWords(size_t words_per_slot)
    : lines_per_slot_((words_per_slot + kWordsPerLine - 1) / kWordsPerLine),
      lines_(std::make_unique<Line[]>((kThreadSlots + 1) * lines_per_slot_)) {}

SlotWords::Cells SlotWords::Mine() {
  const size_t slot = MySlot();
  return {&lines_[slot * lines_per_slot_], slot == kSharedSlot};
}

uint64_t SlotWords::SumCounts(size_t word) const {
  uint64_t total = 0;
  for (size_t slot = 0; slot <= kThreadSlots; ++slot) {
    const Cells cells{&lines_[slot * lines_per_slot_], slot == kSharedSlot};
    total += cells.Word(word).load(std::memory_order_acquire);
  }
  return total;
}

int64_t SlotWords::SumSigned(size_t word) const { return static_cast<int64_t>(SumCounts(word)); }

double SlotWords::SumDoubles(size_t word) const {
  double total = 0;
  for (size_t slot = 0; slot <= kThreadSlots; ++slot) {
    const Cells cells{&lines_[slot * lines_per_slot_], slot == kSharedSlot};
    total += std::bit_cast<double>(cells.Word(word).load(std::memory_order_acquire));
  }
  return total;
}

// A slot's own thread is its only writer: a load and a store, no read-modify-write. The release
// store lets a fold that sees a count also see what was written before it (a histogram's sum).
void SlotWords::AddCount(const Cells& cells, size_t word, uint64_t n) {
  std::atomic<uint64_t>& w = cells.Word(word);
  if (cells.shared) {
    w.fetch_add(n, std::memory_order_acq_rel);
  } else {
    w.store(w.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
}

void SlotWords::AddDouble(const Cells& cells, size_t word, double v) {
  std::atomic<uint64_t>& w = cells.Word(word);
  uint64_t old = w.load(std::memory_order_relaxed);
  if (!cells.shared) {
    w.store(std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v), std::memory_order_release);
    return;
  }
  while (!w.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                  std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void Foldable::Enlist() {
  FoldList& folds = Folds();
  std::lock_guard lock(folds.mu);
  next_ = folds.head;
  if (next_ != nullptr) next_->prev_ = this;
  folds.head = this;
}

void Foldable::Delist() {
  FoldList& folds = Folds();
  std::lock_guard lock(folds.mu);
  (prev_ != nullptr ? prev_->next_ : folds.head) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace detail

void FoldPerThreadMetrics() {
  detail::FoldList& folds = detail::Folds();
  std::lock_guard lock(folds.mu);
  for (detail::Foldable* metric = folds.head; metric != nullptr; metric = metric->next_) metric->Fold();
}

// --- counter ---

PerThreadCounter::PerThreadCounter(prometheus::Counter& series) : series_(series), cells_(1) { Enlist(); }

void PerThreadCounter::Increment(double amount) {
  if (amount < 0.0) return;
  detail::SlotWords::AddDouble(cells_.Mine(), 0, amount);
}

// Each thread's total only grows, and so does their sum taken in the same order: the difference
// to the last fold is never negative.
void PerThreadCounter::Fold() {
  const double total = cells_.SumDoubles(0);
  series_.Increment(total - folded_);
  folded_ = total;
}

// --- gauge ---

PerThreadGauge::PerThreadGauge(prometheus::Gauge& series) : series_(series), cells_(1) { Enlist(); }

void PerThreadGauge::Increment() { detail::SlotWords::AddCount(cells_.Mine(), 0, 1); }
void PerThreadGauge::Decrement() { detail::SlotWords::AddCount(cells_.Mine(), 0, ~uint64_t{0}); }

void PerThreadGauge::Fold() { series_.Set(Value()); }

// --- histogram ---

PerThreadHistogram::PerThreadHistogram(prometheus::Histogram& series, std::vector<double> boundaries)
    : series_(series),
      boundaries_(std::move(boundaries)),
      cells_(2 + boundaries_.size()),
      folded_counts_(boundaries_.size() + 1, 0) {
  Enlist();
}

void PerThreadHistogram::Observe(double value) {
  // The bucket prometheus-cpp picks: the first boundary not below the value, else +Inf (NaN too).
  const size_t bucket = static_cast<size_t>(
      std::find_if(boundaries_.begin(), boundaries_.end(), [value](double b) { return b >= value; }) -
      boundaries_.begin());
  const detail::SlotWords::Cells mine = cells_.Mine();
  detail::SlotWords::AddDouble(mine, 0, value);
  detail::SlotWords::AddCount(mine, 1 + bucket, 1);
}

void PerThreadHistogram::Fold() {
  // Counts first: the sum read after them holds at least the values they count.
  std::vector<double> increments(folded_counts_.size());
  for (size_t i = 0; i < folded_counts_.size(); ++i) {
    const uint64_t total = cells_.SumCounts(1 + i);
    increments[i] = static_cast<double>(total - folded_counts_[i]);
    folded_counts_[i] = total;
  }
  const double sum = cells_.SumDoubles(0);
  series_.ObserveMultiple(increments, sum - folded_sum_);
  folded_sum_ = sum;
}

}  // namespace kav::metrics
