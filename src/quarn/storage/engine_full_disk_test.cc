// The store on a volume that fills up: puts are refused with the capacity error before RocksDB
// ever meets ENOSPC (markers, an invalidation's tombstones, excepted), reads and deletes keep
// working, and the store reopens on the full volume.
// Runs on a small tmpfs of its own (tests run as root; skipped where mounting is refused).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/readers.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "quarn/storage/testing/storage_internals.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::OtherWriter;
using testing::PatternReader;
using testing::SmallVolume;

constexpr int64_t kVolumeBytes = 64LL << 20;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume_.Refused();
  }
  void TearDown() override { store_.reset(); }

  void Open() {
    store_.reset();
    StorageConfig config;
    config.disk_path = volume_.Path();
    config.segment_size = 4 << 20;
    config.metadata_cache_size = 8 << 20;
    auto store = Storage::NewStorageWithConfig(config);
    ASSERT_TRUE(store) << store.error().What();
    store_ = std::move(*store);
  }

  // The raw value files in the data directory.
  int RawFiles() const {
    int n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(volume_.Path()) / "files")) {
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  }

  // Puts values of `size` under "<prefix><n>" until one is refused; returns the keys stored.
  std::vector<std::string> FillWith(const std::string& prefix, int64_t size, int limit) {
    std::vector<std::string> stored;
    for (int n = 0; n < limit; ++n) {
      const std::string key = prefix + std::to_string(n);
      PatternReader value(static_cast<uint64_t>(n), size);
      auto put = store_->Put(key, value, 0);
      if (!put) {
        EXPECT_EQ(GetType(put.error()), ErrorType::kTypeStorageFull) << put.error().What();
        break;
      }
      stored.push_back(key);
    }
    return stored;
  }

  SmallVolume volume_{kVolumeBytes};
  std::unique_ptr<Storage> store_;
};

TEST_F(FullDisk, PutsAreRefusedBeforeTheVolumeFillsAndTheStoreReopens) {
  Open();
  // Raw files first, until the store refuses one: the volume is then nearly full.
  std::vector<std::string> raw = FillWith("raw/", 1 << 20, 200);
  ASSERT_FALSE(raw.empty());
  ASSERT_LT(raw.size(), 200u) << "the volume never filled";
  // Values that go to the metadata database alone: refused too, never a crash.
  std::vector<std::string> small = FillWith("small/", 30000, 2000);
  ASSERT_LT(small.size(), 2000u) << "inline puts were never refused";
  // Down to values just larger than a marker, so that not even a few markers' bytes are left
  // above the reserve; a marker (an invalidation's tombstone) is stored all the same. Compaction
  // may give back a little room meanwhile (raw files moved into segments), so the fill goes on in
  // rounds until a put is refused.
  int round = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return FillWith("tiny/" + std::to_string(round++) + "/", 65, 20000).size() < 20000u; },
      std::chrono::seconds(60)))
      << "small inline puts were never refused";
  for (int n = 0; n < 20; ++n) {
    kav::BytesReader tombstone("12345678");
    auto marked = store_->Put("tomb/" + std::to_string(n), tombstone, 900);
    ASSERT_TRUE(marked) << "a tombstone was refused for space: " << marked.error().What();
  }

  // Reads and deletes keep working on the full volume.
  auto got = store_->Get(raw.front());
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().What());
  testing::ExpectPattern(**got, 0, 0, 1 << 20);
  got->reset();
  ASSERT_TRUE(store_->DeleteKey(raw.back()));

  // The store reopens on the nearly full volume, and deleting frees room for new puts, also the
  // room of values that compaction had moved into segments.
  store_->Close();
  Open();
  for (size_t i = 1; i < raw.size(); ++i) ASSERT_TRUE(store_->DeleteKey(raw[i]));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        PatternReader value(7, 1 << 20);
        return static_cast<bool>(store_->Put("after", value, 0));
      },
      std::chrono::seconds(10)))
      << "puts were still refused after deletes freed the volume";
  got = store_->Get("after");
  ASSERT_TRUE(got && *got);
  testing::ExpectPattern(**got, 7, 0, 1 << 20);
}

// Another process fills the volume while the metadata database flushes or compacts: RocksDB meets
// ENOSPC in the background and stops taking writes. Reads go on meanwhile, and once that process
// frees its space, puts work again within seconds (RocksDB looks for room every few seconds), with
// no restart.
TEST_F(FullDisk, TheStoreTakesPutsAgainOnceAnotherWriterFreedTheVolume) {
  struct Case {
    std::string name;
    int flushed_tables;  // table files written before the volume fills
    bool compact;        // the failing job: a compaction of those, or else a flush
  };
  const Case cases[] = {
      {"flush", 0, false},
      {"compaction", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    PatternReader raw(1, 1 << 20);
    ASSERT_TRUE(store_->Put("before", raw, 0));
    for (int table = 0; table <= c.flushed_tables; ++table) {
      for (int n = 0; n < 100; ++n) {
        PatternReader value(static_cast<uint64_t>(n), 2000);  // inline: in the memtable until a flush
        ASSERT_TRUE(store_->Put("small/" + std::to_string(n), value, 0));
      }
      if (table < c.flushed_tables) {
        ASSERT_TRUE(StorageInternals(*store_).Meta().Flush());
      }
    }
    // The store's background work settles first (the raw value compacted and its file removed), so
    // that nothing it frees later gives the job back the room the other writer takes.
    ASSERT_TRUE(testing::WaitUntil([&] { return RawFiles() == 0; }, std::chrono::seconds(30)))
        << "the raw value was not compacted";
    OtherWriter other(volume_.Outside("filler"));
    ASSERT_TRUE(other.FillVolume());
    MetaDB& meta = StorageInternals(*store_).Meta();
    ASSERT_FALSE(c.compact ? meta.CompactAll() : meta.Flush()) << "the job found room on a full volume";
    PatternReader refused(2, 1000);
    ASSERT_FALSE(store_->Put("while-full", refused, 0));
    for (const std::string key : {"before", "small/7"}) {
      auto got = store_->Get(key);
      ASSERT_TRUE(got && *got) << key << ": " << (got ? "absent" : got.error().What());
    }

    other.Free();
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          PatternReader value(3, 1000);
          return static_cast<bool>(store_->Put("after", value, 0));
        },
        std::chrono::seconds(30)))
        << "puts were still refused after the volume had room again";
    for (const std::string key : {"before", "small/7", "after"}) {
      auto got = store_->Get(key);
      ASSERT_TRUE(got && *got) << key << ": " << (got ? "absent" : got.error().What());
    }
    ASSERT_TRUE(meta.Flush());
    store_.reset();
    std::filesystem::remove_all(volume_.Path());  // the next case starts on an empty volume
  }
}

// RocksDB writes no info log of its own into the data directory.
TEST_F(FullDisk, TheMetadataDatabaseWritesNoLogFile) {
  Open();
  store_->Close();
  EXPECT_FALSE(std::filesystem::exists(volume_.Path() + "/rocksdb/LOG"));
}

}  // namespace
}  // namespace quarn::storage
