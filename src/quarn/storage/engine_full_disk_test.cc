// The store on a volume that fills up: puts are refused with the capacity error before RocksDB
// ever meets ENOSPC (markers, an invalidation's tombstones, excepted), reads and deletes keep
// working, and the store reopens on the full volume.
// Runs on a small tmpfs of its own (tests run as root; skipped where mounting is refused).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/readers.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::PatternReader;
using testing::TempDir;

constexpr int64_t kVolumeBytes = 64LL << 20;

// A tmpfs of kVolumeBytes mounted on a temporary directory for the life of the object.
class SmallVolume {
 public:
  SmallVolume() {
    const std::string options = "size=" + std::to_string(kVolumeBytes);
    if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Refused() const { return refused_; }
  std::string Path() const { return dir_.Join("data"); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string refused_;
};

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

  SmallVolume volume_;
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
  // above the reserve; a marker (an invalidation's tombstone) is stored all the same.
  std::vector<std::string> tiny = FillWith("tiny/", 65, 100000);
  ASSERT_LT(tiny.size(), 100000u) << "small inline puts were never refused";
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

// RocksDB writes no info log of its own into the data directory.
TEST_F(FullDisk, TheMetadataDatabaseWritesNoLogFile) {
  Open();
  store_->Close();
  EXPECT_FALSE(std::filesystem::exists(volume_.Path() + "/rocksdb/LOG"));
}

}  // namespace
}  // namespace quarn::storage
