// The disk budget under sustained overwrites at full speed: eight writers overwrite a key space of
// twice the budget for a few seconds, while a sampler measures what the raw files and segments
// take on disk (allocated blocks, as du counts them). That must stay within 1.25 times the budget
// (RocksDB's own files are the fixed allowance beside it), every put must succeed, and nothing
// may be logged as an error (a raw file that an eviction removed under the compactor is expected).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "quarn/storage/engine_testing.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternReader;

constexpr int64_t kBudget = 64LL << 20;
constexpr int kWriters = 8;
constexpr int kKeysPerWriter = 64;
constexpr int64_t kValueSize = 256 << 10;  // a raw file the compactor moves into segments
constexpr auto kRunFor = std::chrono::seconds(4);

// Collects the error records the process logs while it lives (warnings and below pass through).
class ErrorRecords {
 public:
  ErrorRecords()
      : previous_(kav::log::SetSink([this](std::string_view record) {
          if (record.find("\"level\":\"error\"") == std::string_view::npos) return;
          std::lock_guard lock(mu_);
          if (errors_.size() < 10) errors_.emplace_back(record);
        })) {}
  ~ErrorRecords() { kav::log::SetSink(previous_); }
  ErrorRecords(const ErrorRecords&) = delete;
  ErrorRecords& operator=(const ErrorRecords&) = delete;

  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& e : errors_) out += e;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
  kav::log::Sink previous_;
};

TEST(BudgetSoak, BytesOnDiskStayNearTheBudgetUnderSustainedOverwrites) {
  testing::TempDir dir;
  StorageConfig config;
  config.disk_path = dir.Path();
  config.max_disk_usage = kBudget;
  config.segment_size = 4 << 20;
  config.metadata_cache_size = 8 << 20;
  auto opened = Storage::NewStorageWithConfig(config);
  ASSERT_TRUE(opened) << opened.error().What();
  Storage& store = **opened;
  ErrorRecords errors;

  std::atomic<bool> stop{false};
  std::atomic<int64_t> puts{0};
  std::atomic<int64_t> failed{0};
  std::mutex first_failure_mu;
  std::string first_failure;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 rng(static_cast<uint64_t>(w));
      while (!stop.load()) {
        const std::string key = "w" + std::to_string(w) + "/" + std::to_string(rng() % kKeysPerWriter);
        PatternReader value(rng(), kValueSize);
        if (auto put = store.Put(key, value, 0); put) {
          puts.fetch_add(1);
        } else if (failed.fetch_add(1) == 0) {
          std::lock_guard lock(first_failure_mu);
          first_failure = put.error().What();
        }
      }
    });
  }
  int64_t peak = 0;
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  while (std::chrono::steady_clock::now() < end) {
    peak = std::max(peak, testing::DiskBytes(dir.Join("files")) +
                              testing::DiskBytes(dir.Join("segments")));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  writers.clear();
  store.Close();

  EXPECT_GT(puts.load() * kValueSize, 2 * kBudget) << "the writers overwrote too little";
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_LE(peak, kBudget + kBudget / 4)
      << "raw files and segments took " << peak << " bytes for a budget of " << kBudget << " after "
      << puts.load() << " puts";
  EXPECT_EQ(errors.All(), "");
}

}  // namespace
}  // namespace quarn::storage
