// Fan-out of one answer to many readers, seen from the producer (the upstream fetch, which must
// never be held up): bytes handed to readers per second of the producer's own time.
//
// BM_FanOut is the broadcast: one copy per chunk, shared by every listener. The yardstick,
// BM_CopyPerListener, is the same fan-out with a pooled copy for each listener, over the same
// queues (kav::Channel, one per reader, filled without waiting under one lock): what the broadcast
// would cost if it copied per reader.
//
//   kav_broadcast_bench [--benchmark_filter=...]
//
// Readers take every chunk and touch its first and last byte, so the figure is the cost of the
// fan-out itself (queues, shared chunks, wake-ups), not of what a reader does with the bytes. The
// window holds the whole body, so no reader is cut off however the machine schedules it (the
// `cut_off` counter shows 0 when that held).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "proxy/broadcast/broadcaster.h"

namespace {

using kav::proxy::broadcast::Chunk;
using kav::proxy::broadcast::ChunkData;
using kav::proxy::broadcast::ChunkPool;
using kav::proxy::broadcast::Listener;
using kav::proxy::broadcast::NewBroadcaster;

constexpr int64_t kBody = 16 << 20;  // the yardstick may hold a copy of it per reader

void BM_FanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const std::string piece(static_cast<size_t>(state.range(1)), 'x');
  std::atomic<int64_t> cut_off{0};
  const int window = static_cast<int>(kBody / static_cast<int64_t>(piece.size()));
  for (auto _ : state) {
    auto b = NewBroadcaster(window);
    std::vector<std::jthread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&cut_off, l = std::move(*b->Subscribe())]() mutable {
        while (std::optional<Chunk> item = l.Chunks().Receive(*kav::Background())) {
          if (item->IsFinal()) {
            if (item->err) cut_off.fetch_add(1);
            continue;
          }
          std::string_view bytes = item->Bytes();
          benchmark::DoNotOptimize(bytes.front() + bytes.back());
        }
      });
    }
    b->SetHeaders(200, {});
    const auto start = std::chrono::steady_clock::now();
    for (int64_t sent = 0; sent < kBody; sent += static_cast<int64_t>(piece.size())) {
      b->Broadcast(piece);
    }
    b->Complete(std::nullopt);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    threads.clear();  // joins
  }
  state.SetBytesProcessed(state.iterations() * kBody * readers);
  state.counters["cut_off"] = static_cast<double>(cut_off.load());
}

void BM_CopyPerListener(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const std::string piece(static_cast<size_t>(state.range(1)), 'x');
  const size_t window = static_cast<size_t>(kBody / static_cast<int64_t>(piece.size())) + 1;
  for (auto _ : state) {
    std::vector<std::unique_ptr<kav::Channel<ChunkData>>> queues;
    std::vector<std::jthread> threads;
    for (int i = 0; i < readers; ++i) {
      queues.push_back(std::make_unique<kav::Channel<ChunkData>>(window));
      threads.emplace_back([queue = queues.back().get()] {
        while (std::optional<ChunkData> item = queue->Receive()) {
          std::string_view bytes = (*item)->View();
          benchmark::DoNotOptimize(bytes.front() + bytes.back());
        }
      });
    }
    std::mutex mu;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t sent = 0; sent < kBody; sent += static_cast<int64_t>(piece.size())) {
      std::lock_guard lock(mu);
      for (auto& queue : queues) queue->TrySend(ChunkPool::Process().Copy(piece));
    }
    for (auto& queue : queues) queue->Close();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    threads.clear();  // joins
  }
  state.SetBytesProcessed(state.iterations() * kBody * readers);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int readers : {1, 8, 50}) b->Args({readers, 65536});
  b->Args({8, 4096});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FanOut)->Apply(Shapes)->UseManualTime();
BENCHMARK(BM_CopyPerListener)->Apply(Shapes)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
