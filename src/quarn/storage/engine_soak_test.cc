// Puts, gets and deletes from many threads while every background component works on short
// intervals (compaction, recompaction, expiry sweeps and eviction under a small budget) and the
// clock runs fast: every read yields nothing or a whole value that was written for that key, and
// once the writers stop, the running total comes to what the records sum to and every raw file is
// named by something. Meant to run under ThreadSanitizer and AddressSanitizer as well.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarn/storage/testing/engine_testing.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternBytes;
using testing::ReadAll;
using testing::WaitUntil;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultOpsPerThread = 300;
#else
constexpr int kDefaultOpsPerThread = 1500;
#endif
constexpr int kThreads = 8;
constexpr int kKeys = 48;
constexpr size_t kHeaderSize = 16;

// A value that proves whose it is: the key's number and the length (4 bytes each) and a seed
// (8 bytes), then pattern bytes of that seed.
std::string MakeValue(uint32_t key, uint32_t length, uint64_t seed) {
  std::string value(kHeaderSize, '\0');
  std::memcpy(value.data(), &key, 4);
  std::memcpy(value.data() + 4, &length, 4);
  std::memcpy(value.data() + 8, &seed, 8);
  value += PatternBytes(seed, kHeaderSize, length - kHeaderSize);
  return value;
}

// Empty when `value` is a whole value written for key `key`, else what is wrong with it.
std::string CheckValue(uint32_t key, const std::string& value) {
  if (value.size() < kHeaderSize)
    return fmt::format("{} bytes, shorter than a header", value.size());
  uint32_t owner = 0, length = 0;
  uint64_t seed = 0;
  std::memcpy(&owner, value.data(), 4);
  std::memcpy(&length, value.data() + 4, 4);
  std::memcpy(&seed, value.data() + 8, 8);
  if (owner != key) return fmt::format("a value of key {}", owner);
  if (length != value.size())
    return fmt::format("{} bytes of a {}-byte value", value.size(), length);
  if (value != MakeValue(key, length, seed)) return "wrong bytes";
  return "";
}

uint32_t PickSize(std::mt19937_64& rng) {
  const uint64_t dice = rng() % 10;
  if (dice < 5) return static_cast<uint32_t>(kHeaderSize + rng() % 4000);
  if (dice < 6) return static_cast<uint32_t>(60000 + rng() % 5537);
  return static_cast<uint32_t>(65537 + rng() % 80000);
}

class EngineSoak : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // An hour ahead of the segment names, so that every finalised segment may be rewritten.
    clock_.Set(kav::SystemClock().Now() + std::chrono::hours(1));
    StorageConfig config = Config();
    config.segment_size = 512 << 10;
    config.max_disk_usage = 2 << 20;
    config.access_update_delay = std::chrono::seconds(1);
    config.compaction_threads = 2;
    config.cleanup_interval = std::chrono::milliseconds(10);
    config.recompaction_interval = std::chrono::milliseconds(10);
    config.min_segment_age = std::chrono::milliseconds(1);
    config.min_segments = 1;
    config.frag_threshold = 0.3;
    Open(config);
  }

  // One worker's operations on random keys; failures are collected, not asserted, off the main
  // thread.
  void Work(int worker, int ops, std::vector<std::string>& failures) {
    std::mt19937_64 rng(static_cast<uint64_t>(worker) * 7919 + 1);
    for (int op = 0; op < ops; ++op) {
      const uint32_t key = static_cast<uint32_t>(rng() % kKeys);
      const std::string name = "key-" + std::to_string(key);
      const uint64_t dice = rng() % 100;
      if (dice < 50) {
        const std::string value = MakeValue(key, PickSize(rng), rng());
        MemoryReader reader(value);
        const int64_t ttl = rng() % 10 == 0 ? 1 : 0;  // some expire as the clock runs
        if (auto put = store_->Put(name, reader, ttl); !put) {
          failures.push_back("put " + name + ": " + put.error().What());
        }
      } else if (dice < 85) {
        Read(key, name, failures);
      } else if (auto deleted = store_->DeleteKey(name); !deleted) {
        failures.push_back("delete " + name + ": " + deleted.error().What());
      }
    }
  }

  void Read(uint32_t key, const std::string& name, std::vector<std::string>& failures) {
    // A value moved or removed between reading its record and opening it is retried, as the
    // cache operations do.
    for (int attempt = 0;; ++attempt) {
      auto stream = store_->Get(name);
      if (stream && !*stream) return;
      kav::Result<std::string> bytes =
          stream ? ReadAll(**stream) : kav::Fail(stream.error());
      if (bytes) {
        if (std::string wrong = CheckValue(key, *bytes); !wrong.empty()) {
          failures.push_back("get " + name + ": " + wrong);
        }
        return;
      }
      if (attempt == 5) {
        failures.push_back("get " + name + ": " + bytes.error().What());
        return;
      }
    }
  }
};

TEST_F(EngineSoak, ConcurrentOperationsAndMaintenanceKeepValuesAndBookkeepingWhole) {
  const char* ops_variable = std::getenv("KAV_ENGINE_SOAK_OPS");
  const int ops = ops_variable != nullptr ? std::atoi(ops_variable) : kDefaultOpsPerThread;
  std::vector<std::vector<std::string>> failures(kThreads);
  {
    std::atomic<bool> done{false};
    std::jthread clock_runner([&] {
      while (!done.load()) {
        clock_.Advance(std::chrono::seconds(1));  // expires values, makes accesses recordable
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::jthread> workers;
    for (int w = 0; w < kThreads; ++w) {
      workers.emplace_back([&, w] { Work(w, ops, failures[static_cast<size_t>(w)]); });
    }
    workers.clear();
    done = true;
  }
  for (const auto& list : failures) {
    for (size_t i = 0; i < list.size() && i < 5; ++i) ADD_FAILURE() << list[i];
  }

  // Once the sweeps and evictions settle, the running total is what the records sum to: no
  // removal was counted twice or missed.
  Cleaner& cleaner = StorageInternals(*store_).GetCleaner();
  EXPECT_TRUE(WaitUntil([&] {
    return cleaner.TotalSize() == testing::RecordedTotal(StorageInternals(*store_).Meta());
  })) << "running total "
      << cleaner.TotalSize() << ", records " << testing::RecordedTotal(StorageInternals(*store_).Meta());
  std::vector<std::string> end_failures;
  for (uint32_t key = 0; key < kKeys; ++key) Read(key, "key-" + std::to_string(key), end_failures);
  for (const std::string& failure : end_failures) ADD_FAILURE() << failure;

  store_->Close();
  EXPECT_EQ(testing::UnnamedRawFiles(dir_.Path()), std::vector<std::string>{})
      << "raw files that nothing names";
}

}  // namespace
}  // namespace quarn::storage
