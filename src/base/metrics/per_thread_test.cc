#include "base/metrics/per_thread.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace kav::metrics {
namespace {

// Binary fractions only: sums taken in any order are exact, so two expositions compare as text.
const prometheus::Histogram::BucketBoundaries kBounds = {0.125, 0.25, 1, 10};

// The same families on two registries: one recorded into directly, as prometheus-cpp's own series
// are, the other through per-thread metrics.
struct Twin {
  explicit Twin(prometheus::Registry& r)
      : counter(prometheus::BuildCounter().Name("t_total").Help("c").Register(r).Add({{"k", "v"}})),
        gauge(prometheus::BuildGauge().Name("t_in_flight").Help("g").Register(r).Add({})),
        histogram(prometheus::BuildHistogram().Name("t_seconds").Help("h").Register(r).Add({{"op", "a"}},
                                                                                          kBounds)) {}
  prometheus::Counter& counter;
  prometheus::Gauge& gauge;
  prometheus::Histogram& histogram;
};

std::string Text(const prometheus::Registry& r) { return prometheus::TextSerializer().Serialize(r.Collect()); }

TEST(PerThreadMetrics, ExpositionIsWhatDirectRecordingGives) {
  prometheus::Registry direct_registry, per_thread_registry;
  Twin direct(direct_registry);
  Twin bound(per_thread_registry);
  PerThreadCounter counter(bound.counter);
  PerThreadGauge gauge(bound.gauge);
  PerThreadHistogram histogram(bound.histogram, kBounds);

  // Values on the boundaries (they count in the bucket they bound), between, past the last, and
  // negative; a negative counter step is ignored by both. Recorded from several threads, with folds
  // in between, as scrapes would come.
  const double values[] = {0, 0.125, 0.1875, 0.25, 1, 9.5, 10, 11, -0.5};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (double v : values) {
          histogram.Observe(v);
          counter.Increment(v);
          gauge.Increment();
        }
        gauge.Decrement();
      });
    }
    for (int t = 0; t < 4; ++t) {
      for (double v : values) {
        direct.histogram.Observe(v);
        direct.counter.Increment(v);
        direct.gauge.Increment();
      }
      direct.gauge.Decrement();
    }
    threads.clear();
    FoldPerThreadMetrics();
  }
  EXPECT_EQ(Text(per_thread_registry), Text(direct_registry));
  EXPECT_DOUBLE_EQ(counter.Value(), direct.counter.Value());
  EXPECT_EQ(gauge.Value(), direct.gauge.Value());
}

// More threads at once than there are slots: the ones without a slot of their own share one, and
// nothing is lost; threads that end leave their counts behind for the next owner of their slot.
TEST(PerThreadMetrics, ThreadsBeyondTheSlotsShareOneAndLoseNothing) {
  prometheus::Registry registry;
  Twin bound(registry);
  PerThreadCounter counter(bound.counter);
  PerThreadHistogram histogram(bound.histogram, kBounds);
  constexpr int kThreads = static_cast<int>(detail::kThreadSlots) + 44;
  constexpr int kRounds = 200;
  for (int wave = 0; wave < 2; ++wave) {
    std::latch all_alive(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        all_alive.arrive_and_wait();  // every thread holds its slot (or the shared one) at once
        for (int i = 0; i < kRounds; ++i) {
          counter.Increment();
          histogram.Observe(0.5);
        }
      });
    }
  }
  FoldPerThreadMetrics();
  constexpr double kWant = 2.0 * kThreads * kRounds;
  EXPECT_EQ(counter.Value(), kWant);
  EXPECT_EQ(bound.counter.Value(), kWant);
  const prometheus::ClientMetric m = bound.histogram.Collect();
  EXPECT_EQ(m.histogram.sample_count, kWant);
  EXPECT_EQ(m.histogram.sample_sum, kWant * 0.5);
}

}  // namespace
}  // namespace kav::metrics
