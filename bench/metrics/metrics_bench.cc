// The metrics every request moves, recorded from 1 to 8 threads at once: a recording that shares a
// lock or an atomic between threads slows down as threads are added, one that stays per thread does
// not. Also the cost of a scrape, which sums what the threads recorded. items_per_second is the
// throughput of all threads together; on a machine whose cores are busy elsewhere the threads do
// not run at once and contention does not show.
// Usage: kav_metrics_bench [--benchmark_filter=...]; pin it (taskset -c 0-7) on a quiet machine.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/metrics/registry.h"
#include "metrics/gateway_metrics.h"
#include "quarn/server/operations/outcome.h"
#include "quarn/storage/storage_metrics.h"

namespace {

void BM_RecordRequest(benchmark::State& state) {
  for (auto _ : state) kav::metrics::RecordRequest("GetObject", "success", 0.0012);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRequest)->ThreadRange(1, 8)->UseRealTime();

void BM_ActiveConnection(benchmark::State& state) {
  auto& gauge = kav::metrics::ActiveConnections();
  for (auto _ : state) {
    gauge.Increment();
    gauge.Decrement();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActiveConnection)->ThreadRange(1, 8)->UseRealTime();

// Everything a small cache hit records, in the order the front end and the proxy record it.
void BM_CacheHitMetrics(benchmark::State& state) {
  auto& in_flight = kav::metrics::ActiveConnections();
  auto& bytes_out = kav::metrics::BytesTransferred("out");
  for (auto _ : state) {
    in_flight.Increment();
    bytes_out.Increment(4096);
    kav::metrics::RecordCacheHit();
    kav::metrics::RecordRequest("GetObject", "success", 0.0012);
    in_flight.Decrement();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHitMetrics)->ThreadRange(1, 8)->UseRealTime();

// Everything one cache read records below the gateway: the store's get (outcome, bytes, size and
// duration) and the cache operation around it (outcome and duration).
void BM_CacheReadMetrics(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      quarn::storage::OperationMetrics get("get");
      get.SetStorageType("INLINE");
      get.Count("success");
      get.CountBytes(4096);
    }
    quarn::server::RecordOutcome("Operations.Get", start, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheReadMetrics)->ThreadRange(1, 8)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  kav::metrics::RecordRequest("GetObject", "success", 0.0012);
  for (auto _ : state) benchmark::DoNotOptimize(kav::metrics::RenderText());
}
BENCHMARK(BM_Scrape);

}  // namespace
