// Gets of 4 KiB, 1 MiB and 64 MiB values along the paths a cache hit can take, side by side:
//
//   BM_GetLocalStore      the node's store read directly (the floor of every path)
//   BM_GetEmbeddedClient  the gateway's path: the embedded client over the same kind of store
//   BM_GetRemoteOwner     a node whose key lives on another node: gRPC on loopback, streamed
//   BM_LoopbackTCP        the yardstick: one TCP connection on 127.0.0.1 answering each 1-byte
//                         request with the value's size in bytes
//
//   kav_node_bench [--benchmark_filter=...]     (data under $KAV_BENCH_DIR, default /tmp)
//
// items_per_second is gets per second, bytes_per_second the value bytes delivered; p50_us and
// p99_us are per get, per thread, averaged over the threads; cpu_us_per_get is the CPU time of the
// whole process per get (the serving node's threads included); rss_mib the process's resident
// memory after the benchmark. The heap is tuned as kav's main tunes it (heap_tuned=1);
// KAV_BENCH_DEFAULT_HEAP=1 keeps glibc's defaults to compare.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "quarn/common/heap_tuning.h"
#include "quarn/embedded/client.h"
#include "quarn/server/testing/node_testing.h"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

// As kav's main does, before any thread starts (KAV_BENCH_DEFAULT_HEAP=1 leaves glibc's defaults,
// to compare).
const bool kHeapTuned = std::getenv("KAV_BENCH_DEFAULT_HEAP") == nullptr && common::KeepFreedMemoryForReuse();

constexpr int64_t kSmall = 4 << 10;
constexpr int64_t kLarge = 1 << 20;
constexpr int64_t kHuge = 64 << 20;

std::string KeyFor(const char* path, int64_t size) { return std::string(path) + std::to_string(size); }

// CPU time of the whole process (every thread: the caller's, gRPC's, both nodes'), in µs.
double ProcessCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The process's resident memory now, in MiB.
double ResidentMiB() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%*d %ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Per-thread get latencies, reported as p50/p99 counters, and the process's CPU time per get
// (cpu_us_per_get): what a get costs all threads together, which a loaded machine skews less
// than the wall-clock figures.
class Latencies {
 public:
  Latencies() : cpu_start_(ProcessCpuMicros()) {}
  void Add(Clock::duration d) { ns_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }
  void Report(benchmark::State& state, int64_t size) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
    if (ns_.empty()) return;
    // Every thread sees the process's time over the same span: per get of all threads together.
    const double gets = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us_per_get"] =
        benchmark::Counter((ProcessCpuMicros() - cpu_start_) / gets, benchmark::Counter::kAvgThreads);
    std::sort(ns_.begin(), ns_.end());
    auto at = [&](double q) { return static_cast<double>(ns_[static_cast<size_t>(q * (ns_.size() - 1))]) / 1e3; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    // What the gets left resident (the process's, so earlier benchmarks' too), and whether the
    // heap was tuned as kav's main tunes it.
    state.counters["rss_mib"] = benchmark::Counter(ResidentMiB(), benchmark::Counter::kAvgThreads);
    state.counters["heap_tuned"] = benchmark::Counter(kHeapTuned ? 1 : 0, benchmark::Counter::kAvgThreads);
  }

 private:
  double cpu_start_;
  std::vector<int64_t> ns_;
};

// Two cluster nodes over one ring and an embedded client, made once for the whole run.
struct Nodes {
  server::testing::HashRing ring;
  std::unique_ptr<server::testing::TestNode> a, b;
  storage::testing::TempDir client_dir;
  std::unique_ptr<embedded::Client> client;

  Nodes() {
    a = std::make_unique<server::testing::TestNode>("node-a", &ring);
    b = std::make_unique<server::testing::TestNode>("node-b", &ring);
    a->Serve();
    b->Serve();
    embedded::Config config;
    config.disk_path = client_dir.Path();
    config.ttl = std::chrono::hours(1);
    auto made = embedded::Client::New(config);
    if (!made) std::abort();
    client = std::move(*made);
    const auto ctx = kav::Background();
    for (int64_t size : {kSmall, kLarge, kHuge}) {
      const std::string value = server::testing::Pattern(static_cast<uint64_t>(size), static_cast<size_t>(size));
      ring.Pin(KeyFor("local/", size), "node-a");
      ring.Pin(KeyFor("remote/", size), "node-b");
      if (!a->Ops().PutBytes(*ctx, KeyFor("local/", size), value, 0) ||
          !a->Ops().PutBytes(*ctx, KeyFor("remote/", size), value, 0) ||
          !client->Put(*ctx, KeyFor("client/", size), value, 0)) {
        std::abort();
      }
    }
  }
};

// Made on first use; its servers serve every benchmark of the run.
Nodes& Env() {
  static Nodes nodes;
  return nodes;
}

// Reads a stream to its end through `buf`; the bytes read.
int64_t Drain(kav::Reader& reader, std::span<char> buf) {
  int64_t total = 0;
  while (true) {
    auto n = reader.Read(buf);
    if (!n) std::abort();
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
  }
}

void BM_GetLocalStore(benchmark::State& state) {
  const int64_t size = state.range(0);
  storage::Storage& store = Env().a->Store();
  const std::string key = KeyFor("local/", size);
  std::vector<char> buf(kLarge);
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reader = store.Get(key);
    if (!reader || *reader == nullptr) std::abort();
    int64_t total = 0;
    while (true) {
      auto n = (*reader)->Read(buf);
      if (!n) std::abort();
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    if (total != size) std::abort();
    lat.Add(Clock::now() - t0);
  }
  lat.Report(state, size);
}

void BM_GetEmbeddedClient(benchmark::State& state) {
  const int64_t size = state.range(0);
  embedded::Client& client = *Env().client;
  const std::string key = KeyFor("client/", size);
  const auto ctx = kav::Background();
  std::vector<char> buf(kLarge);
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reader = client.GetStream(*ctx, key);
    if (!reader || *reader == nullptr || Drain(**reader, buf) != size) std::abort();
    lat.Add(Clock::now() - t0);
  }
  lat.Report(state, size);
}

void BM_GetRemoteOwner(benchmark::State& state) {
  const int64_t size = state.range(0);
  server::Operations& ops = Env().a->Ops();
  const std::string key = KeyFor("remote/", size);
  const auto ctx = kav::Background();
  std::vector<char> buf(kLarge);
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reader = ops.Get(*ctx, key, 0, std::nullopt);
    if (!reader || *reader == nullptr || Drain(**reader, buf) != size) std::abort();
    lat.Add(Clock::now() - t0);
  }
  lat.Report(state, size);
}

// One TCP connection on loopback per benchmark thread; the server side answers each byte it
// receives with `size` bytes.
class TcpPair {
 public:
  explicit TcpPair(int64_t size) {
    int port = 0;
    const int listener = router::testing::ListeningSocket(1, port);
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    answerer_ = std::thread([this, size] {
      const std::string value(static_cast<size_t>(size), 'v');
      char request = 0;
      while (::read(server_, &request, 1) == 1) {
        for (size_t sent = 0; sent < value.size();) {
          const ssize_t n = ::write(server_, value.data() + sent, value.size() - sent);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      }
    });
  }
  ~TcpPair() {
    ::shutdown(client_, SHUT_RDWR);
    answerer_.join();
    ::close(client_);
    ::close(server_);
  }
  int64_t Get(std::span<char> buf, int64_t size) {
    const char request = 'g';
    if (::write(client_, &request, 1) != 1) std::abort();
    int64_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(client_, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(size - got)));
      if (n <= 0) std::abort();
      got += n;
    }
    return got;
  }

 private:
  int client_ = -1;
  int server_ = -1;
  std::thread answerer_;
};

void BM_LoopbackTCP(benchmark::State& state) {
  const int64_t size = state.range(0);
  TcpPair pair(size);
  std::vector<char> buf(kLarge);
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (pair.Get(buf, size) != size) std::abort();
    lat.Add(Clock::now() - t0);
  }
  lat.Report(state, size);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(BM_GetLocalStore)->Apply(Sizes);
BENCHMARK(BM_GetEmbeddedClient)->Apply(Sizes);
BENCHMARK(BM_GetRemoteOwner)->Apply(Sizes);
BENCHMARK(BM_LoopbackTCP)->Apply(Sizes);

}  // namespace
