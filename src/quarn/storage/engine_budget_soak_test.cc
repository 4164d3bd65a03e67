// The disk budget under sustained overwrites at full speed: eight writers overwrite a key space of
// twice the budget for a few seconds, with values of both kinds (raw files the compactor moves into
// segments, small ones kept inline in the metadata database), while a sampler measures what the whole data directory takes on disk
// (allocated blocks, as du counts them: raw files, segments and the metadata database's own
// files). That must stay within 1.25 times the budget, every put must succeed, and nothing may be
// logged as an error. (Values too long for the budget are refused: storage_test.cc.) The same bound
// holds under the gateway's own traffic (testing/gateway_mix_testing.h), whose mean stays within
// the budget too; bench/storage/budget_soak_bench.cc runs that mix for longer.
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
#include "quarn/storage/testing/engine_testing.h"
#include "quarn/storage/testing/gateway_mix_testing.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternReader;

constexpr int kWriters = 8;
// The overwrites run this long, and on (up to the limit) until they wrote twice the budget, which
// a sanitizer build's writers take longer for.
constexpr auto kRunFor = std::chrono::seconds(4);
constexpr auto kRunAtMost = std::chrono::seconds(30);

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

// What the data directory takes on disk: raw files, segments and the metadata database.
struct DirectoryBytes {
  int64_t files = 0;
  int64_t segments = 0;
  int64_t database = 0;
  int64_t Total() const { return files + segments + database; }
};

DirectoryBytes DataDirectoryBytes(const testing::TempDir& dir) {
  return {testing::DiskBytes(dir.Join("files")), testing::DiskBytes(dir.Join("segments")),
          testing::DiskBytes(dir.Join("rocksdb"))};
}

// The size of the n-th value a writer puts: raw files of a quarter MiB that the compactor moves
// into segments, and now and then a small value kept inline.
int64_t ValueSize(uint64_t n) {
  return n % 8 == 0 ? int64_t{4096} + static_cast<int64_t>(n % 7) * 8192 : int64_t{256} << 10;
}

struct SoakResult {
  int64_t stored_bytes = 0;  // of the puts that succeeded
  int64_t failed = 0;
  std::string first_failure;
  DirectoryBytes peak;       // the data directory at its largest size on disk
};

SoakResult Soak(int64_t budget, const testing::TempDir& dir) {
  StorageConfig config;
  config.disk_path = dir.Path();
  config.max_disk_usage = budget;
  config.segment_size = 4 << 20;
  config.metadata_cache_size = 8 << 20;
  auto opened = Storage::NewStorageWithConfig(config);
  EXPECT_TRUE(opened) << opened.error().What();
  if (!opened) return {};
  Storage& store = **opened;
  // A key space of twice the budget in values of the mean size.
  const int keys_per_writer = static_cast<int>(std::max<int64_t>(2 * budget / (256 << 10) / kWriters, 4));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> stored{0};
  std::atomic<int64_t> failed{0};
  std::mutex first_failure_mu;
  std::string first_failure;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 rng(static_cast<uint64_t>(w));
      for (uint64_t n = 0; !stop.load(); ++n) {
        const std::string key = "w" + std::to_string(w) + "/" + std::to_string(rng() % keys_per_writer);
        const int64_t size = ValueSize(n);
        PatternReader value(rng(), size);
        if (auto put = store.Put(key, value, 0); put) {
          stored.fetch_add(size);
        } else if (failed.fetch_add(1) == 0) {
          std::lock_guard lock(first_failure_mu);
          first_failure = put.error().What();
        }
      }
    });
  }
  DirectoryBytes peak;
  const auto begun = std::chrono::steady_clock::now();
  auto running = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < begun + kRunFor || (stored.load() <= 2 * budget && now < begun + kRunAtMost);
  };
  while (running()) {
    const DirectoryBytes now = DataDirectoryBytes(dir);
    if (now.Total() > peak.Total()) peak = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  writers.clear();
  store.Close();
  std::lock_guard lock(first_failure_mu);
  return {stored.load(), failed.load(), first_failure, peak};
}

// 64 MiB, and 32 MiB, the smallest budget the README states the bound for.
TEST(BudgetSoak, TheDataDirectoryStaysNearTheBudgetUnderSustainedOverwrites) {
  for (int64_t budget : {int64_t{64} << 20, int64_t{32} << 20}) {
    SCOPED_TRACE(budget);
    testing::TempDir dir;
    ErrorRecords errors;
    const SoakResult r = Soak(budget, dir);
    EXPECT_GT(r.stored_bytes, 2 * budget) << "the writers overwrote too little";
    EXPECT_EQ(r.failed, 0) << r.first_failure;
    EXPECT_LE(r.peak.Total(), budget + budget / 4)
        << "the data directory took " << r.peak.Total() << " bytes for a budget of " << budget << " (raw files "
        << r.peak.files << ", segments " << r.peak.segments << ", database " << r.peak.database << ")";
    EXPECT_EQ(errors.All(), "");
  }
}

// Objects of up to 20 MiB filled under fresh body keys, replaced, copied, deleted and read at
// once, with the store's default segment and compaction sizes, as the gateway opens it: values
// being written, dead segment entries and bodies held by readers all take room beside the live
// values, and every sample of the directory must stay within the bound.
TEST(BudgetSoak, TheDataDirectoryStaysWithinTheBoundUnderTheGatewaysMix) {
  constexpr int64_t kBudget = int64_t{64} << 20;
  testing::TempDir dir;
  ErrorRecords errors;
  StorageConfig config;
  config.disk_path = dir.Path();
  config.max_disk_usage = kBudget;
  config.metadata_cache_size = 8 << 20;
  auto opened = Storage::NewStorageWithConfig(config);
  ASSERT_TRUE(opened) << opened.error().What();
  testing::GatewayMixOptions options;
  options.budget = kBudget;
  options.run_for = std::chrono::seconds(5);
  const testing::GatewayMixResult r = testing::RunGatewayMix(**opened, options);
  (*opened)->Close();

  EXPECT_GT(r.filled_bytes, kBudget) << "the mix stored too little to meet the budget";
  for (size_t i = 0; i < r.samples.size(); ++i) {
    const testing::DirectorySample& s = r.samples[i];
    EXPECT_LE(s.Total(), kBudget + kBudget / 4)
        << "sample " << i << ": raw files " << s.files << ", segments " << s.segments
        << ", database " << s.database;
  }
  EXPECT_LE(r.MeanTotal(), static_cast<double>(kBudget)) << "over " << r.samples.size() << " samples";
  EXPECT_EQ(errors.All(), "");
}

}  // namespace
}  // namespace quarn::storage
