// Counters, gauges and histograms that every request moves, without a lock or an atomic shared
// between threads: each thread records into cells of its own, and a scrape sums the cells into the
// prometheus-cpp series they stand for (FoldPerThreadMetrics, which RenderText calls first), so the
// exposition stays exactly what prometheus-cpp writes for those series.
//
// Thread-safe. Recording never blocks and allocates nothing: a thread writes its own cells with
// plain loads and stores (threads beyond kThreadSlots at once share one slot through atomic
// read-modify-writes). Value() and FoldPerThreadMetrics() read every thread's cells; folds are
// serialised by one process-wide lock. The prometheus-cpp series must outlive the object bound to
// it (both live for the process in practice).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

namespace kav::metrics {

// Adds what every thread recorded since the last fold to the series each per-thread metric is
// bound to. RenderText calls it; a caller that collects the registry itself calls it first.
void FoldPerThreadMetrics();

namespace detail {

// Threads that record at the same time with a slot of their own; a thread's slot goes back to a
// pool when it exits, and a later thread goes on from the counts its slot holds.
inline constexpr size_t kThreadSlots = 256;

// Words per thread slot, each slot on cache lines of its own.
class SlotWords {
 public:
  explicit SlotWords(size_t words_per_slot);

  static constexpr size_t kWordsPerLine = 8;
  struct alignas(64) Line {
    std::atomic<uint64_t> word[kWordsPerLine];
  };
  // The calling thread's words (the shared slot's when every slot is taken).
  struct Cells {
    Line* lines;
    bool shared;
    std::atomic<uint64_t>& Word(size_t i) const { return lines[i / kWordsPerLine].word[i % kWordsPerLine]; }
  };
  Cells Mine();
  // Every slot's word `word`, summed as counts or as doubles.
  uint64_t SumCounts(size_t word) const;
  int64_t SumSigned(size_t word) const;
  double SumDoubles(size_t word) const;

  static void AddCount(const Cells& cells, size_t word, uint64_t n);
  static void AddDouble(const Cells& cells, size_t word, double v);

 private:
  const size_t lines_per_slot_;
  std::unique_ptr<Line[]> lines_;
};

// What a fold visits; registers itself for folds while it exists.
class Foldable {
 public:
  Foldable(const Foldable&) = delete;
  Foldable& operator=(const Foldable&) = delete;
  // Adds what was recorded since the last call to the bound series. REQUIRES: the fold lock held.
  virtual void Fold() = 0;

 protected:
  Foldable() = default;
  virtual ~Foldable() = default;
  // A fold may run on another thread at any moment, and it calls Fold: a metric joins the list
  // only once it is whole (the last step of its constructor) and leaves it before any of its
  // members go (the first step of its destructor).
  void Enlist();
  void Delist();

 private:
  friend void metrics::FoldPerThreadMetrics();
  Foldable* prev_ = nullptr;  // the fold list's links, guarded by the fold lock
  Foldable* next_ = nullptr;
};

}  // namespace detail

// Stands for one prometheus-cpp counter series. Negative amounts are ignored, as the series does.
class PerThreadCounter final : private detail::Foldable {
 public:
  explicit PerThreadCounter(prometheus::Counter& series);
  ~PerThreadCounter() override { Delist(); }

  void Increment(double amount = 1.0);
  // What every thread has recorded (folded or not).
  double Value() const { return cells_.SumDoubles(0); }

 private:
  void Fold() override;

  prometheus::Counter& series_;
  detail::SlotWords cells_;
  double folded_ = 0;  // guarded by the fold lock
};

// Stands for one prometheus-cpp gauge series that moves up and down by one (things in flight). A
// thread may take one step up and another thread the step down.
class PerThreadGauge final : private detail::Foldable {
 public:
  explicit PerThreadGauge(prometheus::Gauge& series);
  ~PerThreadGauge() override { Delist(); }

  void Increment();
  void Decrement();
  // The sum of every thread's steps (folded or not).
  double Value() const { return static_cast<double>(cells_.SumSigned(0)); }

 private:
  void Fold() override;

  prometheus::Gauge& series_;
  detail::SlotWords cells_;
};

// Stands for one prometheus-cpp histogram series with these bucket boundaries (ascending, as the
// series was made with).
class PerThreadHistogram final : private detail::Foldable {
 public:
  PerThreadHistogram(prometheus::Histogram& series, std::vector<double> boundaries);
  ~PerThreadHistogram() override { Delist(); }

  void Observe(double value);

 private:
  void Fold() override;

  prometheus::Histogram& series_;
  const std::vector<double> boundaries_;
  detail::SlotWords cells_;  // word 0: sum of values; word 1 + i: observations in bucket i
  std::vector<uint64_t> folded_counts_;  // guarded by the fold lock
  double folded_sum_ = 0;                // guarded by the fold lock
};

}  // namespace kav::metrics
