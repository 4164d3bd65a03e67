// Many tasks writing, reading and deleting the same few keys at once: every read sees nothing or a
// whole value that some put wrote, and once they stop, the running total and the raw files agree
// with the records left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "quarn/storage/meta/merge.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternByte;
using testing::ReadAll;
using testing::StoreFixture;

#if defined(__SANITIZE_THREAD__)
constexpr int kOpsPerThread = 60;
#else
constexpr int kOpsPerThread = 200;
#endif
constexpr int kThreads = 32;
constexpr int kKeys = 64;
// Inline, at the inline threshold, and raw file sizes.
constexpr int64_t kSizes[] = {24, 1000, 65536, 65537, 90000};

// A value that proves its own integrity: "SOAK", the key's number, the length and a seed, then
// pattern bytes of that seed.
constexpr size_t kHeaderSize = 24;

std::string MakeValue(uint32_t key, int64_t length, uint64_t seed) {
  std::string value(static_cast<size_t>(length), '\0');
  std::memcpy(value.data(), "SOAK", 4);
  std::memcpy(value.data() + 4, &key, 4);
  std::memcpy(value.data() + 8, &length, 8);
  std::memcpy(value.data() + 16, &seed, 8);
  for (size_t i = kHeaderSize; i < value.size(); ++i) value[i] = PatternByte(seed, i);
  return value;
}

// Empty when `value` is a whole value of key `key`, else what is wrong with it.
std::string CheckValue(uint32_t key, const std::string& value) {
  if (value.size() < kHeaderSize || std::memcmp(value.data(), "SOAK", 4) != 0) return "no header";
  uint32_t stored_key = 0;
  int64_t length = 0;
  uint64_t seed = 0;
  std::memcpy(&stored_key, value.data() + 4, 4);
  std::memcpy(&length, value.data() + 8, 8);
  std::memcpy(&seed, value.data() + 16, 8);
  if (stored_key != key) return "the value of another key";
  if (length != static_cast<int64_t>(value.size())) return "a partial value";
  for (size_t i = kHeaderSize; i < value.size(); ++i) {
    if (value[i] != PatternByte(seed, i)) return "a corrupt byte at " + std::to_string(i);
  }
  return "";
}

class StorageSoakTest : public StoreFixture {};

TEST_F(StorageSoakTest, ConcurrentPutsGetsAndDeletesOfFewKeys) {
  std::atomic<int> gets_found{0}, gets_missed{0}, failures{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
        for (int op = 0; op < kOpsPerThread; ++op) {
          const uint32_t key = static_cast<uint32_t>(rng() % kKeys);
          const std::string name = "key/" + std::to_string(key);
          const uint64_t dice = rng() % 100;
          if (dice < 45) {
            const std::string value = MakeValue(key, kSizes[rng() % std::size(kSizes)], rng());
            MemoryReader reader(value);
            if (auto put = store_->Put(name, reader, 0); !put) {
              ADD_FAILURE() << "put: " << put.error().What();
              ++failures;
            }
          } else if (dice < 85) {
            auto got = store_->Get(name);
            if (!got) {
              ADD_FAILURE() << "get: " << got.error().What();
              ++failures;
              continue;
            }
            if (*got == nullptr) {
              ++gets_missed;
              continue;
            }
            auto bytes = ReadAll(**got);
            if (!bytes) {
              ADD_FAILURE() << "read: " << bytes.error().What();
              ++failures;
              continue;
            }
            if (std::string problem = CheckValue(key, *bytes); !problem.empty()) {
              ADD_FAILURE() << name << ": " << problem;
              ++failures;
            }
            ++gets_found;
          } else if (auto deleted = store_->DeleteKey(name); !deleted) {
            ADD_FAILURE() << "delete: " << deleted.error().What();
            ++failures;
          }
        }
      });
    }
  }
  ASSERT_EQ(failures.load(), 0);
  EXPECT_GT(gets_found.load(), 0);

  // The writers have stopped: the running total is the sum of what the records say (moving a
  // value into a segment, which the compactor may still be doing, keeps its length)...
  int64_t live_bytes = 0;
  auto page = store_->ListKeysWithPagination("", "", 0);
  ASSERT_TRUE(page) << page.error().What();
  for (const std::string& key : page->entries) {
    const auto record = Record(key);
    ASSERT_TRUE(record);
    live_bytes += record->value_length();
  }
  EXPECT_EQ(StorageInternals(*store_).GetCleaner().TotalSize(), live_bytes);

  // ...and once the background tasks have stopped too, every raw file on disk is named by a
  // record or waits in the deletion queue.
  store_->Close();
  auto meta = NewMetaDB(dir_.Path(), 0, NewMultiplexOperator());
  ASSERT_TRUE(meta) << meta.error().What();
  std::set<std::string> named_files, queued_files;
  auto it = (*meta)->NewIterator(rocksdb::ReadOptions());
  ASSERT_TRUE(it);
  for ((*it)->SeekToFirst(); (*it)->Valid(); (*it)->Next()) {
    const std::string_view key = (*it)->key().ToStringView();
    if (key.starts_with(kDeletionQueuePrefix)) {
      auto parsed = ParseDeletionQueueKey(key);
      ASSERT_TRUE(parsed);
      queued_files.insert(parsed->file_path);
    } else if (proto::ValueMessage record; key.starts_with(kMetadataKeyPrefix) &&
                                           record.ParseFromString((*it)->value().ToString()) &&
                                           record.value_type() == proto::RAW_FILE) {
      named_files.insert(record.raw_file_path());
    }
  }
  ASSERT_TRUE((*it)->status().ok());
  for (const std::string& file : testing::FilesIn(FilesDir())) {
    EXPECT_TRUE(named_files.contains(file) || queued_files.contains(file)) << "leaked " << file;
  }
}

}  // namespace
}  // namespace quarn::storage
