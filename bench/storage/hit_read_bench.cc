// The cache reads of a small hit through the embedded node (simple mode, the store on disk): the
// object's metadata, the tombstone of a young entry and the body, read as three calls of the
// client (one pass through the client, the operations and the store each) against one linked read.
//
//   kav_hit_read_bench [--benchmark_filter=...]     (data under $KAV_BENCH_DIR, default /tmp)
//
// The values are what a fill stores: a metadata record of about 400 bytes, an 8-byte tombstone
// and a body of 4 or 64 KiB (both inline in the store).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/read_into.h"
#include "quarn/embedded/client.h"

namespace {

using quarn::embedded::Client;

constexpr int kObjects = 64;

std::string BenchRoot() {
  const char* dir = std::getenv("KAV_BENCH_DIR");
  return dir != nullptr ? dir : std::filesystem::temp_directory_path().string();
}

std::string MetaKey(int i) { return "meta|bench|object-" + std::to_string(i); }
std::string TombKey(int i) { return "tomb|bench|object-" + std::to_string(i); }
std::string BodyKey(int i) { return "body@00f1e2d3c4b5a697|bench|object-" + std::to_string(i); }

// One node with kObjects small objects stored, shared by the threads of a benchmark.
struct Node {
  std::string dir;
  std::unique_ptr<Client> client;

  explicit Node(int64_t body_size) {
    dir = BenchRoot() + "/kav-bench-hit-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    quarn::embedded::Config config;
    config.disk_path = dir;
    config.ttl = std::chrono::hours(1);
    config.node_id = "bench";
    auto made = Client::New(config);
    if (!made) std::abort();
    client = std::move(*made);
    const auto ctx = kav::Background();
    const std::string meta(400, 'm');
    const std::string body(static_cast<size_t>(body_size), 'b');
    for (int i = 0; i < kObjects; ++i) {
      if (!client->Put(*ctx, MetaKey(i), meta, 0) ||
          !client->Put(*ctx, TombKey(i), "12345678", 0) ||
          !client->Put(*ctx, BodyKey(i), body, 0)) {
        std::abort();
      }
    }
  }
  ~Node() {
    client.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Node>& SharedNode() {
  static std::unique_ptr<Node> node;
  return node;
}

// The follow-up keys of object i: its tombstone and its body.
class ObjectKeys final : public quarn::common::LinkedKeys {
 public:
  void Use(int i) {
    keys_[0] = TombKey(i);
    keys_[1] = BodyKey(i);
  }
  std::span<const std::string> KeysAfter(std::string_view) override { return keys_; }

 private:
  std::array<std::string, 2> keys_;
};

// Three calls: metadata, tombstone, body (streamed into a reused string, as the gateway did).
void BM_HitThreeCalls(benchmark::State& state) {
  if (state.thread_index() == 0) SharedNode() = std::make_unique<Node>(state.range(0));
  const auto ctx = kav::Background();
  std::string body;
  int i = state.thread_index();
  for (auto _ : state) {
    const int object = i++ % kObjects;
    Client& client = *SharedNode()->client;  // set once every thread passed the start
    auto meta = client.Get(*ctx, MetaKey(object));
    auto tomb = client.Get(*ctx, TombKey(object));
    auto stream = client.GetStream(*ctx, BodyKey(object));
    if (!meta || !*meta || !tomb || !stream || !*stream ||
        !kav::ReadInto(**stream, body, static_cast<size_t>(state.range(0)))) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) SharedNode().reset();
}

// One linked read: the metadata, and the tombstone and body it names.
void BM_HitLinkedRead(benchmark::State& state) {
  if (state.thread_index() == 0) SharedNode() = std::make_unique<Node>(state.range(0));
  const auto ctx = kav::Background();
  ObjectKeys keys;
  int i = state.thread_index();
  for (auto _ : state) {
    const int object = i++ % kObjects;
    Client& client = *SharedNode()->client;  // set once every thread passed the start
    keys.Use(object);
    auto got = client.GetLinked(*ctx, MetaKey(object), keys);
    if (!got || !got->first || got->linked_count != 2 || !got->linked[1] || !*got->linked[1]) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize((*got->linked[1])->View().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) SharedNode().reset();
}

BENCHMARK(BM_HitThreeCalls)->Arg(4 << 10)->Arg(64 << 10)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HitLinkedRead)->Arg(4 << 10)->Arg(64 << 10)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kav::log::SetLevel(kav::log::Level::kError);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
