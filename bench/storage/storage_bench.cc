// Put and get throughput and latency of the node-local store by value size and thread count, the
// time to open a store of 100 000 keys, and raw write(2)/pread(2) of the same sizes in the same
// directory, so that the store's figures can be read against the disk's own.
//
//   kav_storage_bench [--benchmark_filter=...]     (data under $KAV_BENCH_DIR, default /tmp)
//
// Latency counters are per operation, in microseconds: p50 and p99 of each thread, averaged over
// the threads. Values of up to 64 KiB are stored inline; larger ones in raw files that the
// compactor moves into segments while the benchmark runs, as it would in service.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "quarn/storage/io/crc32.h"
#include "quarn/storage/storage.h"

namespace {

using quarn::storage::Reader;
using quarn::storage::Storage;
using quarn::storage::StorageConfig;
using Clock = std::chrono::steady_clock;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
// Keys each thread cycles through: puts overwrite, so the store's size stays bounded.
constexpr int kKeysPerThread = 16;

std::string BenchRoot() {
  const char* dir = std::getenv("KAV_BENCH_DIR");
  return dir != nullptr ? dir : std::filesystem::temp_directory_path().string();
}

// A fresh directory under the bench root, removed when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    std::string pattern = BenchRoot() + "/kav-bench-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Yields the same bytes over and over, `size` of them in all, without holding them all.
class RepeatReader final : public Reader {
 public:
  RepeatReader(const std::string& block, int64_t size) : block_(block), left_(size) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = static_cast<size_t>(std::min<int64_t>(
        {left_, static_cast<int64_t>(buf.size()), static_cast<int64_t>(block_.size())}));
    std::copy_n(block_.data(), n, buf.data());
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  const std::string& block_;
  int64_t left_;
};

const std::string& Block() {
  static const std::string block = [] {
    std::string b(kMiB, '\0');
    std::mt19937_64 rng(1);
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return block;
}

std::unique_ptr<Storage> OpenStore(const std::string& dir) {
  StorageConfig config;
  config.disk_path = dir;
  auto store = Storage::NewStorageWithConfig(config);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().What().c_str());
    std::abort();
  }
  return std::move(*store);
}

std::string KeyOf(int thread, int64_t i) {
  return "bench/" + std::to_string(thread) + "/" + std::to_string(i % kKeysPerThread);
}

std::string FileOf(const std::string& dir, int thread, int64_t i) {
  return dir + "/" + std::to_string(thread) + "-" + std::to_string(i % kKeysPerThread);
}

// Per-thread operation latencies, reported as p50/p99 counters.
class Latencies {
 public:
  void Add(Clock::duration d) { samples_.push_back(d); }
  void Report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      const auto d =
          samples_[std::min(samples_.size() - 1, static_cast<size_t>(q * samples_.size()))];
      return std::chrono::duration<double, std::micro>(d).count();
    };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  }

 private:
  std::vector<Clock::duration> samples_;
};

// What the threads of one benchmark run share: made by thread 0 before the timed loop (the library
// starts every thread's loop together), dropped by it after the loop (which they also end
// together).
struct Shared {
  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<Storage> store;
};
Shared& SharedStore() {
  static Shared shared;
  return shared;
}

void BM_Put(benchmark::State& state) {
  const int64_t size = state.range(0);
  Shared& shared = SharedStore();
  if (state.thread_index() == 0) {
    shared.dir = std::make_unique<ScratchDir>("put");
    shared.store = OpenStore(shared.dir->Path());
  }
  Latencies latencies;
  int64_t i = 0;
  for (auto _ : state) {
    RepeatReader value(Block(), size);
    const auto start = Clock::now();
    if (auto put = shared.store->Put(KeyOf(state.thread_index(), i++), value, 0); !put) {
      state.SkipWithError(put.error().What().c_str());
      break;
    }
    latencies.Add(Clock::now() - start);
  }
  state.SetBytesProcessed(state.iterations() * size);
  latencies.Report(state);
  if (state.thread_index() == 0) {
    shared.store.reset();
    shared.dir.reset();
  }
}

void BM_Get(benchmark::State& state) {
  const int64_t size = state.range(0);
  Shared& shared = SharedStore();
  if (state.thread_index() == 0) {
    shared.dir = std::make_unique<ScratchDir>("get");
    shared.store = OpenStore(shared.dir->Path());
    for (int t = 0; t < state.threads(); ++t) {
      for (int k = 0; k < kKeysPerThread; ++k) {
        RepeatReader value(Block(), size);
        if (!shared.store->Put(KeyOf(t, k), value, 0)) std::abort();
      }
    }
  }
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size, kMiB)));
  Latencies latencies;
  int64_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto stream = shared.store->Get(KeyOf(state.thread_index(), i++));
    if (!stream || !*stream) {
      state.SkipWithError("value not found");
      break;
    }
    int64_t got = 0;
    for (;;) {
      auto n = (*stream)->Read(buf);
      if (!n || *n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    latencies.Add(Clock::now() - start);
    if (got != size) {
      state.SkipWithError("short value");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  latencies.Report(state);
  if (state.thread_index() == 0) {
    shared.store.reset();
    shared.dir.reset();
  }
}

// Opening a store of 100 000 small keys: recovery, the cleaner's full scan, and the rest of set-up.
void BM_OpenWithKeys(benchmark::State& state) {
  const int64_t keys = state.range(0);
  ScratchDir dir("open");
  {
    std::unique_ptr<Storage> store = OpenStore(dir.Path());
    for (int64_t k = 0; k < keys; ++k) {
      RepeatReader value(Block(), 100);
      if (!store->Put("open/" + std::to_string(k), value, 0)) std::abort();
    }
  }
  for (auto _ : state) {
    std::unique_ptr<Storage> store = OpenStore(dir.Path());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

// The disk's own speed: each iteration writes a new file of `size` bytes with write(2), as a raw
// value is written, and unlinks the one written kKeysPerThread iterations before (the store's
// overwrites free their old files too, through the deletion queue).
void BM_DiskWrite(benchmark::State& state) {
  const int64_t size = state.range(0);
  Shared& shared = SharedStore();
  if (state.thread_index() == 0) shared.dir = std::make_unique<ScratchDir>("disk-write");
  auto name = [&](int64_t i) {
    return shared.dir->Path() + "/" + std::to_string(state.thread_index()) + "-" +
           std::to_string(i);
  };
  Latencies latencies;
  int64_t i = 0;
  for (auto _ : state) {
    const std::string path = name(i);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (int64_t off = 0; off < size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(size - off, kMiB));
      const ssize_t w = ::write(fd, Block().data(), n);
      if (w <= 0) std::abort();
      off += w;
    }
    ::close(fd);
    latencies.Add(Clock::now() - start);
    if (i >= kKeysPerThread) ::unlink(name(i - kKeysPerThread).c_str());
    ++i;
  }
  state.SetBytesProcessed(state.iterations() * size);
  latencies.Report(state);
  if (state.thread_index() == 0) shared.dir.reset();
}

// The disk's own speed: pread(2) of a whole file of `size` bytes (as a stored value is served).
void BM_DiskRead(benchmark::State& state) {
  const int64_t size = state.range(0);
  Shared& shared = SharedStore();
  if (state.thread_index() == 0) {
    shared.dir = std::make_unique<ScratchDir>("disk-read");
    for (int t = 0; t < state.threads(); ++t) {
      for (int k = 0; k < kKeysPerThread; ++k) {
        const std::string path = FileOf(shared.dir->Path(), t, k);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (int64_t off = 0; off < size; off += kMiB) {
          if (::write(fd, Block().data(), static_cast<size_t>(std::min(size - off, kMiB))) <= 0)
            std::abort();
        }
        ::close(fd);
      }
    }
  }
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size, kMiB)));
  Latencies latencies;
  int64_t i = 0;
  for (auto _ : state) {
    const std::string path = FileOf(shared.dir->Path(), state.thread_index(), i++);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (int64_t off = 0; off < size;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n <= 0) std::abort();
      off += n;
    }
    ::close(fd);
    latencies.Add(Clock::now() - start);
  }
  state.SetBytesProcessed(state.iterations() * size);
  latencies.Report(state);
  if (state.thread_index() == 0) shared.dir.reset();
}

// CRC-32 of a 1 MiB value: the store's own, and zlib's, which it must equal.
void BM_Crc32Store(benchmark::State& state) {
  uint32_t crc = 0;
  for (auto _ : state) crc = quarn::storage::Crc32(crc, Block());
  benchmark::DoNotOptimize(crc);
  state.SetBytesProcessed(state.iterations() * kMiB);
}
void BM_Crc32Zlib(benchmark::State& state) {
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(Block().data()), static_cast<uInt>(kMiB));
  }
  benchmark::DoNotOptimize(crc);
  state.SetBytesProcessed(state.iterations() * kMiB);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {kKiB, 64 * kKiB, kMiB, 16 * kMiB}) b->Arg(size);
}

BENCHMARK(BM_Put)->Apply(Sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Get)->Apply(Sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DiskWrite)->Apply(Sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DiskRead)->Apply(Sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Crc32Store);
BENCHMARK(BM_Crc32Zlib);
BENCHMARK(BM_OpenWithKeys)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  kav::log::SetLevel(kav::log::Level::kError);  // the store's info records would drown the table
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
