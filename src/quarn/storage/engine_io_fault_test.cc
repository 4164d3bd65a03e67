// The store on a disk that fails: ENOSPC and EIO from writes, fsyncs, file and directory syncs,
// creations and removals, met by puts, compaction, recompaction and the deletion queue. The
// failing operation returns a storage error of the right kind (a background one retries later),
// nothing crashes, every value stored before reads back exactly, and once the faults stop the
// store takes puts again, finishes its background work and reopens with everything in place.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarn/storage/testing/engine_testing.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/testing/fault_file_system_testing.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_internals.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::FaultFileSystem;
using testing::FaultRule;
using testing::FsOp;
using testing::PatternBytes;
using testing::PatternReader;
using testing::Value;

// What runs while the fault is injected.
enum class Work {
  kPuts,          // puts of raw-file values, small and large
  kLargePuts,     // puts of raw files above the compaction threshold (only those are synced)
  kCompaction,    // puts whose raw files compaction then copies into segments
  kRecompaction,  // deletes that leave segments fragmented, so recompaction rewrites them
};

struct Case {
  const char* name;
  FaultRule rule;
  Work work;
  std::optional<ErrorType> put_error;  // what a failed put reports; nothing: puts succeed
};

// A store in a directory of its own on a fault file system, and the values it should hold.
class FaultyStore {
 public:
  ~FaultyStore() { store_.reset(); }

  StorageConfig Config() const {
    StorageConfig config;
    config.disk_path = dir_.Path();
    config.segment_size = 1 << 20;
    config.compact_threshold = 192 << 10;
    config.metadata_cache_size = 8 << 20;
    config.frag_threshold = 0.3;
    config.min_segment_age = std::chrono::milliseconds(1);
    config.min_segments = 1;
    config.recompaction_interval = std::chrono::milliseconds(10);
    config.file_system = fs_;
    return config;
  }

  void Open() {
    store_.reset();
    StorageConfig config = Config();
    auto store = Storage::NewStorageWithConfig(config);
    ASSERT_TRUE(store) << store.error().What();
    store_ = std::move(*store);
  }

  kav::Result<void> Put(const std::string& key, Value v) {
    PatternReader reader(v.seed, v.size);
    return store_->Put(key, reader, 0);
  }

  // Stores `count` values of each kind (inline, compacted raw file, large raw file) under
  // "<prefix><n>".
  void Fill(const std::string& prefix, int count) {
    const int64_t sizes[] = {3000, 100000, 300000};
    for (int n = 0; n < count; ++n) {
      for (int64_t size : sizes) {
        const std::string key = fmt::format("{}{}-{}", prefix, size, n);
        const Value v{next_seed_++, size};
        kav::Result<void> put = Put(key, v);
        ASSERT_TRUE(put) << key << ": " << put.error().What();
        values_[key] = v;
      }
    }
  }

  bool CompactionDone() {
    auto it = StorageInternals(*store_).Meta().NewIterator(rocksdb::ReadOptions());
    if (!it) return false;
    (*it)->Seek(std::string(kCompactionIndexPrefix));
    return !((*it)->Valid() && (*it)->key().starts_with(kCompactionIndexPrefix));
  }

  // Every value stored (and not deleted) reads back exactly.
  void ExpectValues() {
    for (const auto& [key, v] : values_) {
      std::string error;
      const std::optional<std::string> got = testing::ReadValue(*store_, key, error);
      ASSERT_TRUE(got) << key << ": " << (error.empty() ? "gone" : error);
      ASSERT_EQ(*got, PatternBytes(v.seed, 0, static_cast<size_t>(v.size))) << key;
    }
  }

  void Run(Work work, std::optional<ErrorType> put_error) {
    switch (work) {
      case Work::kPuts:
      case Work::kLargePuts:
        for (int n = 0; n < 4; ++n) {
          const std::string key = fmt::format("faulty-{}", n);
          const bool large = work == Work::kLargePuts || n % 2 == 1;
          const Value v{next_seed_++, large ? 300000 : 100000};
          kav::Result<void> put = Put(key, v);
          if (!put_error) {
            ASSERT_TRUE(put) << put.error().What();
            values_[key] = v;
            continue;
          }
          ASSERT_FALSE(put) << key << " was stored on a failing disk";
          EXPECT_EQ(GetType(put.error()), *put_error) << put.error().What();
          std::string error;
          EXPECT_FALSE(testing::ReadValue(*store_, key, error)) << "a failed put left a value";
          EXPECT_EQ(error, "");
        }
        break;
      case Work::kCompaction:
        ASSERT_NO_FATAL_FAILURE(Fill("during-", 12));  // more than the open segment takes
        break;
      case Work::kRecompaction:
        for (auto it = values_.begin(); it != values_.end();) {
          if (it->second.size != 100000 || it->first.ends_with("-0")) {
            ++it;
            continue;
          }
          ASSERT_TRUE(store_->DeleteKey(it->first));
          it = values_.erase(it);
        }
        break;
    }
  }

  // Checks the case: the fault met, values intact, and all well once it stops.
  void Check(const Case& c) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Enough to fill the first segment, which is then finalised: only such are rewritten.
    ASSERT_NO_FATAL_FAILURE(Fill("before-", 12));
    ASSERT_TRUE(testing::WaitUntil([&] { return CompactionDone(); }));

    fs_->Inject(c.rule);
    ASSERT_NO_FATAL_FAILURE(Run(c.work, c.put_error));
    EXPECT_TRUE(testing::WaitUntil([&] { return fs_->Injected() > 0; }))
        << "the fault was never met";
    ASSERT_NO_FATAL_FAILURE(ExpectValues());

    fs_->ClearFaults();
    ASSERT_NO_FATAL_FAILURE(Fill("after-", 2));
    EXPECT_TRUE(testing::WaitUntil([&] { return CompactionDone(); }))
        << "compaction never caught up";
    ASSERT_NO_FATAL_FAILURE(ExpectValues());
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(ExpectValues());
    store_.reset();
    EXPECT_EQ(testing::UnnamedRawFiles(dir_.Path()), std::vector<std::string>{})
        << "raw files that nothing names";
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::unique_ptr<Storage> store_;
  std::map<std::string, Value> values_;
  uint64_t next_seed_ = 1;
};

TEST(EngineIoFault, FailingCallsLeaveEarlierValuesAndTheStoreRecovers) {
  const Case cases[] = {
      {"raw-file write, disk full", FaultRule(FsOp::kWrite, ENOSPC).On("/files/"), Work::kPuts,
       ErrorType::kTypeStorageFull},
      {"raw-file write, I/O error", FaultRule(FsOp::kWrite).On("/files/"), Work::kPuts,
       ErrorType::kTypeIO},
      {"raw-file creation, disk full", FaultRule(FsOp::kCreate, ENOSPC).On("/files/"),
       Work::kPuts, ErrorType::kTypeStorageFull},
      {"large raw-file fsync, I/O error", FaultRule(FsOp::kSync).On("/files/"),
       Work::kLargePuts, ErrorType::kTypeIO},
      {"large raw-file directory sync, I/O error", FaultRule(FsOp::kSyncDirectory).On("/files"),
       Work::kLargePuts, ErrorType::kTypeIO},
      {"compaction write, disk full", FaultRule(FsOp::kWrite, ENOSPC).On("/segments/"),
       Work::kCompaction, std::nullopt},
      {"compaction fsync, I/O error", FaultRule(FsOp::kSync).On("/segments/"), Work::kCompaction,
       std::nullopt},
      {"segment creation, disk full", FaultRule(FsOp::kCreate, ENOSPC).On("/segments/"),
       Work::kCompaction, std::nullopt},
      {"segment extension, disk full", FaultRule(FsOp::kTruncate, ENOSPC).On("/segments/"),
       Work::kCompaction, std::nullopt},
      {"recompaction write, I/O error", FaultRule(FsOp::kWrite).On("/segments/"),
       Work::kRecompaction, std::nullopt},
      {"recompaction fsync, disk full", FaultRule(FsOp::kSync, ENOSPC).On("/segments/"),
       Work::kRecompaction, std::nullopt},
      {"file removal, I/O error", FaultRule(FsOp::kRemove), Work::kRecompaction, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyStore store;
    store.Check(c);
  }
}

}  // namespace
}  // namespace quarn::storage
