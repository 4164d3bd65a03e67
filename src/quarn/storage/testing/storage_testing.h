// Helpers shared by the store's tests: deterministic values of any size that are never held whole
// in memory, a store in a temporary directory on a fake clock, segment values placed the way the
// compactor places them, and a bounded wait.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/wait_until.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/meta/keys.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_internals.h"

namespace quarn::storage::testing {

// Byte `position` of the value numbered `seed`: a hash of both, so a shifted or foreign byte shows.
inline char PatternByte(uint64_t seed, uint64_t position) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ULL + (position >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<char>(z >> (8 * (position & 7)));
}

inline std::string PatternBytes(uint64_t seed, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = PatternByte(seed, offset + i);
  return out;
}

// Yields `size` pattern bytes of `seed`, in pieces of at most `piece` bytes.
class PatternReader final : public Reader {
 public:
  PatternReader(uint64_t seed, int64_t size, size_t piece = 1 << 20)
      : seed_(seed), size_(size), piece_(piece) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = static_cast<size_t>(std::min<int64_t>(
        {static_cast<int64_t>(buf.size()), static_cast<int64_t>(piece_), size_ - position_}));
    for (size_t i = 0; i < n; ++i)
      buf[i] = PatternByte(seed_, static_cast<uint64_t>(position_) + i);
    position_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  const uint64_t seed_;
  const int64_t size_;
  const size_t piece_;
  int64_t position_ = 0;
};

// Fails the test unless `reader` yields exactly bytes [offset, offset + length) of the pattern.
inline void ExpectPattern(Reader& reader, uint64_t seed, int64_t offset, int64_t length) {
  std::string buf(1 << 20, '\0');
  int64_t position = offset;
  for (;;) {
    auto n = reader.Read(buf);
    ASSERT_TRUE(n) << n.error().What();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != PatternByte(seed, static_cast<uint64_t>(position) + i)) {
        FAIL() << "wrong byte at offset " << position + static_cast<int64_t>(i);
      }
    }
    position += static_cast<int64_t>(*n);
    ASSERT_LE(position, offset + length) << "the stream runs past its end";
  }
  EXPECT_EQ(position - offset, length) << "the stream ended early";
}

// The bounded wait of the tests, with room for the store's background work, which sanitizer
// builds run several times slower.
inline ::testing::AssertionResult WaitUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return kav::testing::WaitUntil(done, limit);
}

// Paths of the regular files directly in `dir`.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().string());
  }
  return names;
}

// A store in a temporary directory on a fake clock, with small tuning so tests stay light.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { store_.reset(); }

  StorageConfig Config() const {
    StorageConfig config;
    config.disk_path = dir_.Path();
    config.segment_size = 8 << 20;
    config.metadata_cache_size = 8 << 20;
    return config;
  }
  void Open() { Open(Config()); }
  void Open(StorageConfig config) {
    store_.reset();
    auto store = Storage::NewStorageWithConfig(config, clock_);
    ASSERT_TRUE(store) << store.error().What();
    store_ = std::move(*store);
  }
  void Reopen() {
    store_->Close();
    Open();
  }

  void PutPattern(const std::string& key, uint64_t seed, int64_t size, int64_t ttl = 0) {
    PatternReader value(seed, size);
    auto put = store_->Put(key, value, ttl);
    ASSERT_TRUE(put) << put.error().What();
  }

  std::unique_ptr<Reader> GetStream(const std::string& key, int64_t start = 0,
                                    std::optional<int64_t> end = std::nullopt) {
    auto got = store_->Get(key, start, end);
    EXPECT_TRUE(got) << got.error().What();
    return got ? std::move(*got) : nullptr;
  }

  // Writes `size` pattern bytes of `seed` into a segment entry and points the key's record at it,
  // as compaction does.
  void PutSegmentValue(const std::string& key, uint64_t seed, int64_t size) {
    const std::string bytes = PatternBytes(seed, 0, static_cast<size_t>(size));
    proto::ValueMessage record;
    record.set_value_type(proto::SEGMENT);
    record.set_value_length(size);
    record.set_checksum(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()))));
    auto segment = StorageInternals(*store_).Segments().AcquireOpenSegmentWithReservation("test", size);
    ASSERT_TRUE(segment) << segment.error().What();
    MemoryReader value(bytes);
    auto offset = (*segment)->WriteEntry(key, value, record);
    ASSERT_TRUE(offset) << offset.error().What();
    ASSERT_TRUE((*segment)->Sync());
    ASSERT_TRUE((*segment)->Release("test"));
    record.set_segment_path((*segment)->Path());
    record.set_segment_offset(*offset);
    ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey(key), record.SerializeAsString()));
    StorageInternals(*store_).Records().UpdateSize(size);
  }

  // Reopens the store with one value of each kind a record can point at: "inline" (1,000 pattern
  // bytes of seed 1), "raw" (a raw file, `large` bytes of seed 2) and "segment" (a segment entry,
  // `large` bytes of seed 3). `large` must be above the inline threshold.
  void OpenWithEveryValueKind(int64_t large) {
    StorageConfig config = Config();
    config.compact_threshold = large - 1;  // so that the raw value stays one
    Open(config);
    PutPattern("inline", 1, 1000);
    PutPattern("raw", 2, large);
    PutSegmentValue("segment", 3, large);
  }

  // The record stored for `key`, or nothing.
  std::optional<proto::ValueMessage> Record(const std::string& key) {
    auto stored = StorageInternals(*store_).Meta().Get(MakeMetadataKey(key));
    EXPECT_TRUE(stored);
    if (!stored || !*stored) return std::nullopt;
    proto::ValueMessage record;
    EXPECT_TRUE(record.ParseFromString(**stored));
    return record;
  }

  // Every key of the database under `prefix`.
  std::vector<std::string> KeysWithPrefix(std::string_view prefix) {
    std::vector<std::string> keys;
    auto it = StorageInternals(*store_).Meta().NewIterator(rocksdb::ReadOptions());
    EXPECT_TRUE(it);
    if (!it) return keys;
    for ((*it)->Seek(std::string(prefix)); (*it)->Valid() && (*it)->key().starts_with(prefix);
         (*it)->Next()) {
      keys.push_back((*it)->key().ToString());
    }
    return keys;
  }

  std::string FilesDir() const { return dir_.Join("files"); }

  TempDir dir_;
  kav::FakeClock clock_{kav::Clock::TimePoint(std::chrono::milliseconds(1'700'000'000'250))};
  std::unique_ptr<Storage> store_;
};

}  // namespace quarn::storage::testing
