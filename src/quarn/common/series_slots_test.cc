// Per-thread slots: threads that race on a slot's first use share one stand-in, and what they
// record reaches the selected series exactly once, bucketed as the series buckets it.
#include "quarn/common/series_slots.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <prometheus/family.h>

#include "base/metrics/per_thread.h"
#include "base/metrics/registry.h"

namespace quarn::common {
namespace {

using kav::metrics::PerThreadCounter;
using kav::metrics::PerThreadHistogram;

// Series on the process-wide registry: the slots' stand-ins live as long as the process, and so
// must what they fold into.
prometheus::Family<prometheus::Counter>& TestCounters() {
  static auto& family = prometheus::BuildCounter()
                            .Name("quarn_test_slot_counts_total")
                            .Help("test")
                            .Register(kav::metrics::Registry());
  return family;
}

TEST(PerThreadSlots, RacingFirstUsesShareOneStandInAndCountOnce) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 1000;
  static PerThreadSlots<PerThreadCounter, 2> slots;
  int selections = 0;
  std::mutex mu;
  std::set<PerThreadCounter*> seen;
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        PerThreadCounter& mine = slots.Get(1, [&]() -> prometheus::Counter& {
          std::lock_guard lock(mu);
          ++selections;
          return TestCounters().Add({{"slot", "1"}});
        });
        for (int i = 0; i < kIncrements; ++i) mine.Increment();
        std::lock_guard lock(mu);
        seen.insert(&mine);
      });
    }
  }
  EXPECT_EQ(seen.size(), 1u) << "every thread records into one stand-in";
  EXPECT_GE(selections, 1);
  kav::metrics::FoldPerThreadMetrics();
  EXPECT_EQ(TestCounters().Add({{"slot", "1"}}).Value(), kThreads * kIncrements);
  EXPECT_FALSE(TestCounters().Has({{"slot", "0"}})) << "an unused slot selects no series";
}

TEST(PerThreadSlots, HistogramStandInsBucketAsTheSeries) {
  static auto& family = prometheus::BuildHistogram()
                            .Name("quarn_test_slot_sizes")
                            .Help("test")
                            .Register(kav::metrics::Registry());
  const prometheus::Histogram::BucketBoundaries buckets = {1, 10, 100};
  static PerThreadSlots<PerThreadHistogram, 1> slots;
  prometheus::Histogram& direct = family.Add({{"via", "direct"}}, buckets);
  PerThreadHistogram& standin =
      slots.Get(0, [&]() -> prometheus::Histogram& { return family.Add({{"via", "slot"}}, buckets); }, buckets);
  // Below, on and between the boundaries, and past the last one.
  for (double v : {0.0, 1.0, 1.5, 10.0, 99.0, 100.0, 100.5, 5000.0}) {
    direct.Observe(v);
    standin.Observe(v);
  }
  kav::metrics::FoldPerThreadMetrics();
  const prometheus::ClientMetric want = direct.Collect();
  const prometheus::ClientMetric got = family.Add({{"via", "slot"}}, buckets).Collect();
  EXPECT_EQ(got.histogram.sample_count, want.histogram.sample_count);
  EXPECT_EQ(got.histogram.sample_sum, want.histogram.sample_sum);
  ASSERT_EQ(got.histogram.bucket.size(), want.histogram.bucket.size());
  for (size_t i = 0; i < want.histogram.bucket.size(); ++i) {
    SCOPED_TRACE(want.histogram.bucket[i].upper_bound);
    EXPECT_EQ(got.histogram.bucket[i].cumulative_count, want.histogram.bucket[i].cumulative_count);
  }
}

}  // namespace
}  // namespace quarn::common
