#include "quarn/storage/maintenance/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "quarn/storage/testing/engine_testing.h"
#include "quarn/storage/io/testing/fault_file_system_testing.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"
#include "records.pb.h"

namespace quarn::storage {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A data directory with a metadata database, seeded row by row the way Put and a crash leave them.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FilesDir());
    auto meta = NewMetaDB(dir_.Path(), 0, NewMultiplexOperator());
    ASSERT_TRUE(meta) << meta.error().What();
    meta_ = std::move(*meta);
  }

  std::string FilesDir() const { return dir_.Join("files"); }
  std::string FilePath(const std::string& name) const { return FilesDir() + "/" + name; }

  // A compaction row of `key` naming `file`, written at `row_time`.
  std::string AddRow(const std::string& key, const std::string& file) {
    const std::string row = MakeCompactionKey(++row_time_, key);
    EXPECT_TRUE(meta_->Put(row, file));
    return row;
  }
  void PutRawRecord(const std::string& key, const std::string& file, int64_t length) {
    proto::ValueMessage record;
    record.set_value_type(proto::RAW_FILE);
    record.set_raw_file_path(file);
    record.set_value_length(length);
    EXPECT_TRUE(meta_->Put(MakeMetadataKey(key), record.SerializeAsString()));
  }
  bool Has(const std::string& key) {
    auto got = meta_->Get(key);
    EXPECT_TRUE(got);
    return got && got->has_value();
  }
  // A raw value as Put leaves it: the file, its record and its row. Returns the row key.
  std::string SeedRaw(const std::string& key, int64_t length, int64_t file_length) {
    const std::string file = FilePath(key);
    WriteFile(file, std::string(static_cast<size_t>(file_length), 'v'));
    PutRawRecord(key, file, length);
    return AddRow(key, file);
  }

  int RowCount() {
    auto it = meta_->NewIterator(rocksdb::ReadOptions());
    EXPECT_TRUE(it);
    int rows = 0;
    for ((*it)->Seek(std::string(kCompactionIndexPrefix));
         (*it)->Valid() && (*it)->key().starts_with(kCompactionIndexPrefix); (*it)->Next()) {
      ++rows;
    }
    return rows;
  }

  kav::Result<RecoveryStats> Recover(RecoveryManager::BatchWriter writer = nullptr) {
    return RecoveryManager(*meta_, dir_.Path(), 16, std::move(writer)).RecoverOnStartup();
  }

  TempDir dir_;
  std::unique_ptr<MetaDB> meta_;
  int64_t row_time_ = 1'700'000'000'000'000'000;
};

TEST_F(RecoveryTest, EachVerdictRepairsWhatItShould) {
  const std::string valid_row = SeedRaw("valid", 100, 100);
  const std::string wrong_size_row = SeedRaw("wrong-size", 100, 101);

  WriteFile(FilePath("orphan"), "left behind");
  const std::string orphan_row = AddRow("orphan", FilePath("orphan"));

  PutRawRecord("missing", FilePath("missing"), 100);
  const std::string missing_row = AddRow("missing", FilePath("missing"));

  // The key was written again: the record names the newer file.
  WriteFile(FilePath("old"), "old value");
  const std::string stale_row = AddRow("rewritten", FilePath("old"));
  SeedRaw("rewritten", 5, 5);

  // The key's value moved into a segment.
  proto::ValueMessage segment;
  segment.set_value_type(proto::SEGMENT);
  segment.set_segment_path("/data/segments/segment_1.seg");
  segment.set_value_length(100);
  ASSERT_TRUE(meta_->Put(MakeMetadataKey("compacted"), segment.SerializeAsString()));
  WriteFile(FilePath("compacted"), std::string(100, 'c'));
  const std::string compacted_row = AddRow("compacted", FilePath("compacted"));

  // The record cannot be read: only the row goes, never the file.
  ASSERT_TRUE(meta_->Put(MakeMetadataKey("unreadable"), "\xff\xff\xff"));
  WriteFile(FilePath("unreadable"), "keep me");
  const std::string unreadable_row = AddRow("unreadable", FilePath("unreadable"));

  // The file's status cannot be read (a path through a regular file): nothing is touched.
  WriteFile(FilePath("plain"), "x");
  PutRawRecord("unchecked", FilePath("plain") + "/inner", 100);
  const std::string unchecked_row = AddRow("unchecked", FilePath("plain") + "/inner");

  const std::string unparsable_row = std::string(kCompactionIndexPrefix) + "no-separator";
  ASSERT_TRUE(meta_->Put(unparsable_row, FilePath("valid")));

  auto stats = Recover();
  ASSERT_TRUE(stats) << stats.error().What();
  EXPECT_EQ(stats->total, 9);
  EXPECT_EQ(stats->valid, 2);  // "valid" and the newer row of "rewritten"
  EXPECT_EQ(stats->corrupted, 2);
  EXPECT_EQ(stats->stale, 2);
  EXPECT_EQ(stats->orphaned, 1);
  EXPECT_EQ(stats->missing, 1);
  EXPECT_EQ(stats->unchecked, 1);

  EXPECT_TRUE(Has(valid_row));
  EXPECT_TRUE(Has(MakeMetadataKey("valid")));
  EXPECT_TRUE(std::filesystem::exists(FilePath("valid")));

  EXPECT_FALSE(Has(wrong_size_row));
  EXPECT_FALSE(Has(MakeMetadataKey("wrong-size")));
  EXPECT_FALSE(std::filesystem::exists(FilePath("wrong-size")));

  EXPECT_FALSE(Has(orphan_row));
  EXPECT_FALSE(std::filesystem::exists(FilePath("orphan")));

  EXPECT_FALSE(Has(missing_row));
  EXPECT_FALSE(Has(MakeMetadataKey("missing")));

  EXPECT_FALSE(Has(stale_row));
  EXPECT_TRUE(std::filesystem::exists(FilePath("old")));
  EXPECT_TRUE(Has(MakeMetadataKey("rewritten")));

  EXPECT_FALSE(Has(compacted_row));
  EXPECT_TRUE(Has(MakeMetadataKey("compacted")));

  EXPECT_FALSE(Has(unreadable_row));
  EXPECT_TRUE(Has(MakeMetadataKey("unreadable")));
  EXPECT_TRUE(std::filesystem::exists(FilePath("unreadable")));

  EXPECT_TRUE(Has(unchecked_row));
  EXPECT_TRUE(Has(MakeMetadataKey("unchecked")));

  EXPECT_TRUE(Has(unparsable_row));
}

TEST_F(RecoveryTest, NeverRemovesAFileOutsideTheFilesFolder) {
  const std::string outside = dir_.Join("precious");
  WriteFile(outside, "not a raw file");
  const std::string row = AddRow("orphan", outside);
  auto stats = Recover();
  ASSERT_TRUE(stats) << stats.error().What();
  EXPECT_EQ(stats->orphaned, 1);
  EXPECT_FALSE(Has(row));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(RecoveryTest, EmptyIndex) {
  auto stats = Recover();
  ASSERT_TRUE(stats) << stats.error().What();
  EXPECT_EQ(stats->total, 0);
}

TEST_F(RecoveryTest, DeletionsAreWrittenInBatchesOfAHundred) {
  for (int i = 0; i < 250; ++i) AddRow("key" + std::to_string(i), FilePath("gone"));
  std::vector<int> sizes;
  auto stats = Recover([&](rocksdb::WriteBatch& batch) {
    sizes.push_back(batch.Count());
    return meta_->Write(batch);
  });
  ASSERT_TRUE(stats) << stats.error().What();
  EXPECT_EQ(stats->orphaned, 250);
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));
}

TEST_F(RecoveryTest, AFailedBatchFailsRecoveryAfterTheOthersAreWritten) {
  std::vector<std::string> files;
  for (int i = 0; i < 250; ++i) {
    files.push_back(FilePath("f" + std::to_string(i)));
    WriteFile(files.back(), "x");
    AddRow("key" + std::to_string(i), files.back());
  }
  int calls = 0;
  auto stats = Recover([&](rocksdb::WriteBatch& batch) -> kav::Result<void> {
    if (++calls == 2) return kav::Fail("disk on fire");
    return meta_->Write(batch);
  });
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().What(),
            "streaming recovery failed: failed to write deletion batch: disk on fire");
  EXPECT_EQ(calls, 3);
  // The rows of the failed batch stay, and so do their files: no row is lost without its file
  // being judged again at the next start.
  int files_left = 0;
  for (const std::string& file : files) files_left += std::filesystem::exists(file) ? 1 : 0;
  EXPECT_EQ(files_left, 100);
  EXPECT_EQ(RowCount(), 100);
}

TEST_F(RecoveryTest, OpeningTheStoreRepairsItsDataDirectory) {
  SeedRaw("kept", 100, 100);
  SeedRaw("cut-short", 100, 60);
  PutRawRecord("missing", FilePath("missing"), 100);
  AddRow("missing", FilePath("missing"));
  meta_.reset();

  kav::FakeClock clock;
  StorageConfig config;
  config.disk_path = dir_.Path();
  config.metadata_cache_size = 8 << 20;
  auto store = Storage::NewStorageWithConfig(config, clock);
  ASSERT_TRUE(store) << store.error().What();
  for (const char* gone : {"missing", "cut-short"}) {
    auto got = (*store)->Get(gone);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, nullptr) << gone << ": the record of a vanished or cut file must go";
  }
  auto kept = (*store)->Get("kept");
  ASSERT_TRUE(kept && *kept);
  auto bytes = testing::ReadAll(**kept);
  ASSERT_TRUE(bytes) << bytes.error().What();
  EXPECT_EQ(*bytes, std::string(100, 'v'));
}

// A power cut right after the puts: a raw file of at most the compaction threshold was never
// synced, so start-up recovery finds it gone or cut short and drops its record (the key is a
// miss, no file is left behind), or finds it whole; an inline value (in its record) and a raw
// file above the threshold (synced with its directory before its record) read back whole.
TEST(PowerCutRecovery, OnlyUnsyncedRawValuesBecomeMisses) {
  constexpr int64_t kThreshold = 256 << 10;
  struct Case {
    const char* key;
    int64_t size;
    bool synced;
  };
  const Case cases[] = {
      {"inline", 1000, true},
      {"small-raw-file", 100 << 10, false},
      {"raw-file-at-the-threshold", kThreshold, false},
      {"large-raw-file", kThreshold + 1, true},
  };
  for (testing::Unsynced unsynced : {testing::Unsynced::kDropped, testing::Unsynced::kTorn}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << (unsynced == testing::Unsynced::kTorn ? "torn" : "dropped") << ", seed "
                   << seed);
      TempDir dir;
      auto fs = std::make_shared<testing::FaultFileSystem>(seed);
      kav::FakeClock clock;
      StorageConfig config;
      config.disk_path = dir.Path();
      config.metadata_cache_size = 8 << 20;
      config.compact_threshold = kThreshold;
      config.file_system = fs;
      {
        auto store = Storage::NewStorageWithConfig(config, clock);
        ASSERT_TRUE(store) << store.error().What();
        // No segment can be made, so no small file is compacted (and synced) before the cut.
        fs->Inject(testing::FaultRule(testing::FsOp::kCreate).On("/segments/"));
        for (const Case& c : cases) {
          testing::PatternReader value(seed, c.size);
          ASSERT_TRUE((*store)->Put(c.key, value, 0)) << c.key;
        }
        fs->CutPower();
        (*store)->Close();
      }
      fs->ClearFaults();
      ASSERT_TRUE(fs->RestoreDurable(unsynced));

      auto store = Storage::NewStorageWithConfig(config, clock);
      ASSERT_TRUE(store) << store.error().What();
      for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto got = (*store)->Get(c.key);
        ASSERT_TRUE(got) << got.error().What();
        if (*got == nullptr) {
          EXPECT_FALSE(c.synced) << "a synced value was lost";
          continue;
        }
        EXPECT_TRUE(c.synced || unsynced == testing::Unsynced::kTorn)
            << "an unsynced file outlived a cut that drops what was not synced";
        auto bytes = testing::ReadAll(**got);
        ASSERT_TRUE(bytes) << bytes.error().What();
        EXPECT_EQ(*bytes, testing::PatternBytes(seed, 0, static_cast<size_t>(c.size)));
      }
      (*store)->Close();
      EXPECT_EQ(testing::UnnamedRawFiles(dir.Path()), std::vector<std::string>{})
          << "raw files that nothing names";
    }
  }
}

}  // namespace
}  // namespace quarn::storage
