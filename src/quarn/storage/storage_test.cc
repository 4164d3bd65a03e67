#include "quarn/storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/sync.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/testing/storage_testing.h"
#include "support/log_capture.h"

namespace quarn::storage {
namespace {

using testing::ExpectPattern;
using testing::FilesIn;
using testing::PatternBytes;
using testing::ReadAll;
using testing::StoreFixture;
using testing::WaitUntil;

class StorageTest : public StoreFixture {};

std::optional<ErrorType> KindOf(const kav::Error& err) { return GetType(err); }

TEST_F(StorageTest, ValuesSurviveReopenAndOnlyLargeOnesGetAFile) {
  struct Case {
    int64_t size;
    bool raw_file;
  };
  const Case cases[] = {
      {0, false},    {1, false},      {65536, false},
      {65537, true}, {1 << 20, true}, {(64 << 20) + 1, true},
  };
  for (const Case& c : cases) {
    PutPattern("key-" + std::to_string(c.size), static_cast<uint64_t>(c.size), c.size);
  }
  Reopen();
  // The compactor copies every raw file up to the compaction threshold into a segment; the larger
  // one stays a raw file of its own.
  ASSERT_TRUE(WaitUntil([&] { return KeysWithPrefix(kCompactionIndexPrefix).empty(); }));
  size_t raw_files = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = "key-" + std::to_string(c.size);
    std::unique_ptr<Reader> stream = GetStream(key);
    ASSERT_NE(stream, nullptr) << "not found";
    ExpectPattern(*stream, static_cast<uint64_t>(c.size), 0, c.size);
    const auto record = Record(key);
    ASSERT_TRUE(record);
    const bool compacted = c.raw_file && c.size <= (64 << 20);
    EXPECT_EQ(record->value_type(), compacted    ? proto::SEGMENT
                                    : c.raw_file ? proto::RAW_FILE
                                                 : proto::INLINE);
    EXPECT_EQ(record->value_length(), c.size);
    if (record->value_type() == proto::RAW_FILE) {
      ++raw_files;
      EXPECT_EQ(std::filesystem::path(record->raw_file_path()).parent_path(), FilesDir());
    }
  }
  EXPECT_EQ(raw_files, 1u);
  EXPECT_TRUE(WaitUntil([&] { return FilesIn(FilesDir()).size() == raw_files; }))
      << "compacted raw files are deleted";
}

TEST_F(StorageTest, TtlExpiresAtTheStartOfTheNextSecond) {
  PutPattern("short", 1, 100, /*ttl=*/1);
  PutPattern("forever", 2, 100, /*ttl=*/0);
  // A ttl past the end of time (a caller's "never") must not wrap around into the past.
  PutPattern("huge-ttl", 3, 100, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Record("short")->expiry(), kav::UnixSeconds(clock_.Now()) + 1);
  EXPECT_EQ(Record("forever")->expiry(), 0);
  EXPECT_EQ(Record("huge-ttl")->expiry(), std::numeric_limits<int64_t>::max());

  clock_.Advance(std::chrono::milliseconds(749));  // the last millisecond of the put's second
  EXPECT_NE(GetStream("short"), nullptr);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(GetStream("short"), nullptr);
  EXPECT_TRUE(Record("short")) << "an expired record stays until the cleaner removes it";
  clock_.Advance(std::chrono::hours(24 * 365));
  EXPECT_NE(GetStream("forever"), nullptr);
  EXPECT_NE(GetStream("huge-ttl"), nullptr);
}

TEST_F(StorageTest, RangesSelectTheSameBytesFromEveryKindOfValue) {
  constexpr int64_t kSize = 100;
  PutPattern("inline", 7, kSize);
  PutSegmentValue("segment", 7, kSize);
  StorageConfig config = Config();
  config.inline_threshold = 50;   // so that a 100-byte value goes to a raw file...
  config.compact_threshold = 60;  // ...and stays one
  Open(config);
  PutPattern("raw", 7, kSize);
  ASSERT_EQ(Record("raw")->value_type(), proto::RAW_FILE);

  struct Case {
    int64_t start;
    std::optional<int64_t> end;  // none: to the end
    int64_t first, length;
  };
  const Case cases[] = {
      {10, 19, 10, 10}, {90, std::nullopt, 90, 10}, {200, std::nullopt, 0, 0}, {0, std::nullopt, 0, 100},
      {0, 5, 0, 6},     {95, 500, 95, 5},           {99, 99, 99, 1},           {50, 40, 0, 0},
      {0, 0, 0, 1},     {5, -1, 0, 0},
  };
  for (const std::string key : {"inline", "raw", "segment"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(key + " " + std::to_string(c.start) + "-" + (c.end ? std::to_string(*c.end) : ""));
      std::unique_ptr<Reader> stream = GetStream(key, c.start, c.end);
      ASSERT_NE(stream, nullptr);
      ExpectPattern(*stream, 7, c.first, c.length);
    }
  }
}

// Bytes this process has read from files so far.
int64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string name;
  int64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST_F(StorageTest, RangeNearTheEndOfALargeValueReadsOnlyTheRange) {
  // A sparse 256 MiB raw file whose last 64 KiB hold the pattern, named by a record as Put names
  // its files.
  constexpr int64_t kSize = 256LL << 20;
  constexpr int64_t kTail = 64 << 10;
  const std::string path = FilesDir() + "/sparse";
  {
    std::ofstream file(path, std::ios::binary);
    file.seekp(kSize - kTail);
    const std::string tail = PatternBytes(3, kSize - kTail, kTail);
    file.write(tail.data(), kTail);
    ASSERT_TRUE(file.good());
  }
  proto::ValueMessage record;
  record.set_value_type(proto::RAW_FILE);
  record.set_raw_file_path(path);
  record.set_value_length(kSize);
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("big"), record.SerializeAsString()));

  const int64_t before = BytesReadByProcess();
  std::unique_ptr<Reader> stream = GetStream("big", kSize - 1000);
  ASSERT_NE(stream, nullptr);
  ExpectPattern(*stream, 3, kSize - 1000, 1000);
  EXPECT_LT(BytesReadByProcess() - before, 1 << 20) << "bytes before the range were read";
}

TEST_F(StorageTest, ReplacingARawValueQueuesItsFileAndKeepsOneAccessEntry) {
  StorageConfig config = Config();
  config.max_disk_usage = 1LL << 40;
  config.compact_threshold = 90000;  // the first value stays a raw file
  Open(config);
  PutPattern("k", 1, 100000);
  const std::string first_file = Record("k")->raw_file_path();
  clock_.Advance(std::chrono::seconds(1));
  PutPattern("k", 2, 50);

  // The replaced file is queued; the queue runs soon after rows are added, so it may be gone
  // already, row and file both.
  const std::vector<std::string> queued = KeysWithPrefix(kDeletionQueuePrefix);
  ASSERT_LE(queued.size(), 1u);
  if (queued.empty()) {
    EXPECT_FALSE(std::filesystem::exists(first_file)) << "neither queued nor removed";
  } else {
    EXPECT_TRUE(queued[0].ends_with("/" + first_file));
  }
  EXPECT_EQ(KeysWithPrefix(kAccessBucketPrefix).size(), 1u);
  EXPECT_EQ(KeysWithPrefix(kAccessBucketIndexPrefix).size(), 1u);
  EXPECT_EQ(StorageInternals(*store_).GetCleaner().TotalSize(), 50);
  std::unique_ptr<Reader> stream = GetStream("k");
  ASSERT_NE(stream, nullptr);
  ExpectPattern(*stream, 2, 0, 50);

  ASSERT_TRUE(store_->DeleteKey("k"));
  EXPECT_TRUE(KeysWithPrefix(kAccessBucketPrefix).empty());
  EXPECT_TRUE(KeysWithPrefix(kAccessBucketIndexPrefix).empty());
  EXPECT_EQ(StorageInternals(*store_).GetCleaner().TotalSize(), 0);
}

TEST_F(StorageTest, DeletingAKeyKeepsAnOpenStreamWhole) {
  constexpr int64_t kSize = 3 << 20;
  StorageConfig config = Config();
  config.compact_threshold = 1 << 20;  // the value stays a raw file
  Open(config);
  PutPattern("k", 5, kSize);
  const std::string file = Record("k")->raw_file_path();
  std::unique_ptr<Reader> stream = GetStream("k");
  ASSERT_NE(stream, nullptr);
  std::string head(1000, '\0');
  ASSERT_EQ(*stream->Read(head), head.size());
  EXPECT_EQ(head, PatternBytes(5, 0, head.size()));

  const int64_t failed_before = StorageInternals(*store_).Deletions().Failed();
  ASSERT_TRUE(store_->DeleteKey("k"));
  EXPECT_EQ(GetStream("k"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return StorageInternals(*store_).Deletions().Failed() > failed_before; }))
      << "the deletion queue never tried the file";
  EXPECT_TRUE(std::filesystem::exists(file)) << "removed under an open stream";

  ExpectPattern(*stream, 5, 1000, kSize - 1000);
  stream.reset();
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(file); }))
      << "the file outlived its last reader";
}

TEST_F(StorageTest, DeletingAbsentAndSegmentKeys) {
  EXPECT_TRUE(store_->DeleteKey("never-stored"));
  PutSegmentValue("s", 9, 1000);
  const std::string segment = Record("s")->segment_path();
  ASSERT_TRUE(store_->DeleteKey("s"));
  EXPECT_EQ(GetStream("s"), nullptr);
  auto counted = StorageInternals(*store_).Meta().Get(MakeDeleteIndexKey(segment));
  ASSERT_TRUE(counted && *counted);
  proto::DeleteIndexEntry entry;
  ASSERT_TRUE(entry.ParseFromString(**counted));
  EXPECT_EQ(entry.deleted_entries(), 1);
  EXPECT_EQ(entry.deleted_bytes(), 1000);
}

TEST_F(StorageTest, MissingRawFiles) {
  StorageConfig config = Config();
  // Written while the threshold is lower, "small" has no compaction row: the compactor leaves it
  // alone after the threshold is raised, as if it had not come to it yet.
  config.compact_threshold = 50000;
  Open(config);
  PutPattern("small", 1, 100000);
  PutPattern("large", 2, 300000);
  ASSERT_EQ(::unlink(Record("small")->raw_file_path().c_str()), 0);
  ASSERT_EQ(::unlink(Record("large")->raw_file_path().c_str()), 0);
  config.compact_threshold = 200000;
  Open(config);

  // A file the compactor may still move reads as a retryable failure and the record stays.
  auto small = store_->Get("small");
  ASSERT_FALSE(small);
  EXPECT_EQ(KindOf(small.error()), ErrorType::kTypeIO);
  EXPECT_TRUE(IsRetryable(small.error()));
  EXPECT_EQ(Record("small")->value_type(), proto::RAW_FILE);

  // A file above the compaction threshold is gone for good: the record is expired, and the retry
  // finds the key absent.
  auto large = store_->Get("large");
  ASSERT_FALSE(large);
  EXPECT_TRUE(IsRetryable(large.error()));
  EXPECT_EQ(GetStream("large"), nullptr);
}

// A purge takes the value's length off the running total at once: phantom bytes would make a
// budget evict live keys.
TEST_F(StorageTest, APurgedRecordLeavesTheRunningTotal) {
  StorageConfig config = Config();
  config.compact_threshold = 50000;
  Open(config);
  PutPattern("kept", 1, 1000);
  PutPattern("large", 2, 300000);
  ASSERT_EQ(StorageInternals(*store_).GetCleaner().TotalSize(), 301000);
  ASSERT_EQ(::unlink(Record("large")->raw_file_path().c_str()), 0);
  ASSERT_FALSE(store_->Get("large"));  // purges the record
  EXPECT_EQ(StorageInternals(*store_).GetCleaner().TotalSize(), 1000);
  // The sweep that removes the expired record takes nothing off again.
  StorageInternals(*store_).GetCleaner().CleanupExpiredKeys();
  EXPECT_EQ(StorageInternals(*store_).GetCleaner().TotalSize(), 1000);
  EXPECT_FALSE(Record("large"));
}

TEST_F(StorageTest, AValueCutShortIsAnErrorNeverAShortSuccess) {
  StorageConfig config = Config();
  config.compact_threshold = 100000;  // so that the value stays a raw file
  Open(config);
  PutPattern("k", 6, 150000);
  ASSERT_EQ(::truncate(Record("k")->raw_file_path().c_str(), 120000), 0);
  for (const int64_t start : {int64_t{0}, int64_t{110000}}) {
    SCOPED_TRACE(start);
    std::unique_ptr<Reader> stream = GetStream("k", start);
    ASSERT_NE(stream, nullptr);
    auto bytes = ReadAll(*stream);
    ASSERT_FALSE(bytes) << "read " << bytes->size() << " bytes of a value cut short";
    EXPECT_TRUE(kav::Is(bytes.error(), ErrShortValue())) << bytes.error().What();
  }
}

TEST_F(StorageTest, UndecodableRecords) {
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("bad"), "\xff\xff\xff"));
  auto got = store_->Get("bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(KindOf(got.error()), ErrorType::kTypeCorruption);

  proto::ValueMessage unknown;
  unknown.set_value_type(static_cast<proto::ValueType>(7));
  ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("unknown"), unknown.SerializeAsString()));
  got = store_->Get("unknown");
  ASSERT_FALSE(got);
  EXPECT_EQ(KindOf(got.error()), ErrorType::kTypeCorruption);

  // A length below zero is no value's, of any kind: not an empty value found.
  for (proto::ValueType type : {proto::INLINE, proto::RAW_FILE, proto::SEGMENT}) {
    SCOPED_TRACE(proto::ValueType_Name(type));
    proto::ValueMessage negative;
    negative.set_value_type(type);
    negative.set_value_length(-2);
    negative.set_data("abc");
    negative.set_raw_file_path(dir_.Join("files/none"));
    negative.set_segment_path(dir_.Join("segments/none"));
    ASSERT_TRUE(StorageInternals(*store_).Meta().Put(MakeMetadataKey("negative"), negative.SerializeAsString()));
    got = store_->Get("negative");
    ASSERT_FALSE(got);
    EXPECT_EQ(KindOf(got.error()), ErrorType::kTypeCorruption);
  }

  EXPECT_TRUE(store_->DeleteKey("bad"));
  EXPECT_FALSE(Record("bad"));
}

// A value the disk budget cannot hold beside the rest is refused before it is written whole
// (rather than stored and everything else evicted for it), inline or raw; one that fits is kept.
TEST_F(StorageTest, AValueLongerThanTheBudgetTakesIsRefused) {
  StorageConfig config = Config();
  config.max_disk_usage = 1 << 20;       // values of up to 128 KiB
  config.compact_threshold = 64 << 10;  // a raw value stays a raw file
  Open(config);
  struct Case {
    int64_t size;
    bool stored;
  };
  const Case cases[] = {{128 << 10, true}, {(128 << 10) + 1, false}, {4 << 20, false}, {100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = "v" + std::to_string(c.size);
    testing::PatternReader value(7, c.size);
    auto put = store_->Put(key, value, 0);
    EXPECT_EQ(put.has_value(), c.stored);
    if (!put) {
      EXPECT_EQ(KindOf(put.error()), ErrorType::kTypeStorageFull);
      EXPECT_FALSE(Record(key)) << "nothing stored";
    }
  }
  EXPECT_EQ(FilesIn(FilesDir()).size(), 1u) << "only the raw file of the value that fits";
}

template <typename T>
bool FailsClosed(const kav::Result<T>& result) {
  return !result && kav::Is(result.error(), ErrStorageClosed());
}

// A reader that fails after yielding some bytes.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(size_t good) : good_(good) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    if (good_ == 0) return kav::Fail("connection reset");
    const size_t n = std::min(buf.size(), good_);
    std::fill_n(buf.begin(), n, 'x');
    good_ -= n;
    return n;
  }

 private:
  size_t good_;
};

// The caller's stream failing (a fill cut off, a client gone) is no fault of the store's: nothing is
// stored, and no error record says otherwise.
TEST_F(StorageTest, AFailingBodyStoresNothing) {
  kav::testing::LogCapture logs;
  for (size_t good : {size_t{10}, size_t{1} << 20}) {
    SCOPED_TRACE(good);
    FailingReader body(good);
    auto put = store_->Put("k", body, 0);
    ASSERT_FALSE(put);
    EXPECT_EQ(KindOf(put.error()), ErrorType::kTypeIO);
    EXPECT_FALSE(IsRetryable(put.error()));
  }
  EXPECT_FALSE(logs.Contains(R"("level":"error")")) << logs.All();
  EXPECT_EQ(logs.WithMessage("storage.Put: the value's stream failed").size(), 2u) << logs.All();
  EXPECT_FALSE(Record("k"));
  EXPECT_TRUE(FilesIn(FilesDir()).empty());
}

TEST_F(StorageTest, OperationsAfterCloseFail) {
  PutPattern("k", 1, 10);
  store_->Close();
  store_->Close();
  testing::PatternReader value(1, 10);
  EXPECT_TRUE(FailsClosed(store_->Put("k", value, 0)));
  EXPECT_TRUE(FailsClosed(store_->Get("k")));
  EXPECT_TRUE(FailsClosed(store_->DeleteKey("k")));
  EXPECT_TRUE(FailsClosed(store_->ListKeysWithPagination("", "", 0)));
  EXPECT_TRUE(FailsClosed(store_->ListKeyValuesWithPagination("", "", 0)));
}

// Yields `size` bytes of 'x' once `release` is set, announcing on `reading` that it was asked.
class HeldReader final : public Reader {
 public:
  HeldReader(size_t size, kav::Event& reading, kav::Event& release)
      : left_(size), reading_(reading), release_(release) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    reading_.Set();
    if (!release_.WaitFor(std::chrono::seconds(30))) return kav::Fail("never released");
    const size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, 'x');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  kav::Event& reading_;
  kav::Event& release_;
};

TEST_F(StorageTest, CloseLetsAPutInFlightFinish) {
  for (const size_t size : {size_t{100}, size_t{200000}}) {
    SCOPED_TRACE(size);
    Open();
    kav::Event reading, release;
    HeldReader body(size, reading, release);
    kav::Result<void> put;
    std::atomic<bool> closed{false};
    {
      std::jthread writer([&] { put = store_->Put("k", body, 0); });
      ASSERT_TRUE(reading.WaitFor(std::chrono::seconds(20)));
      std::jthread closer([&] {
        store_->Close();
        closed = true;
      });
      // New operations are refused from the moment Close begins...
      ASSERT_TRUE(WaitUntil([&] { return FailsClosed(store_->Get("k")); }));
      EXPECT_FALSE(closed) << "Close returned while a put was still reading its value";
      release.Set();
    }
    // ...while the one already running ends as if nothing happened, and its value is kept.
    ASSERT_TRUE(put) << put.error().What();
    Open();
    std::unique_ptr<Reader> stream = GetStream("k");
    ASSERT_NE(stream, nullptr);
    auto bytes = ReadAll(*stream);
    ASSERT_TRUE(bytes) << bytes.error().What();
    EXPECT_EQ(*bytes, std::string(size, 'x'));
  }
}

TEST_F(StorageTest, StreamsOutliveTheStore) {
  struct Case {
    std::string key;
    uint64_t seed;
    int64_t size;
  };
  const Case cases[] = {{"inline", 3, 1000}, {"raw", 4, 200000}, {"segment", 5, 300000}};
  PutPattern("inline", 3, 1000);
  PutPattern("raw", 4, 200000);
  // An entry of a segment that is still open: closing the store closes the segment's own file.
  PutSegmentValue("segment", 5, 300000);
  std::vector<std::unique_ptr<Reader>> streams;
  for (const Case& c : cases) {
    streams.push_back(GetStream(c.key, 100));
    ASSERT_NE(streams.back(), nullptr) << c.key;
  }
  store_.reset();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].key);
    ExpectPattern(*streams[i], cases[i].seed, 100, cases[i].size - 100);
  }
}

TEST(StorageSetUp, FailuresReportTheirKindAndCloseWhatWasOpened) {
  testing::TempDir dir;
  kav::FakeClock clock;
  StorageConfig config;
  config.metadata_cache_size = 8 << 20;

  config.disk_path = dir.Join("plain-file");
  testing::WriteFile(config.disk_path, "x");
  auto not_a_dir = Storage::NewStorageWithConfig(config, clock);
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(GetType(not_a_dir.error()), ErrorType::kTypeIO);
  EXPECT_EQ(AsStorageError(not_a_dir.error())->op, "Init");

  // The segment manager cannot create its folder: the database opened before it must be closed
  // again, or the next open would find it locked.
  config.disk_path = dir.Join("data");
  std::filesystem::create_directories(config.disk_path);
  testing::WriteFile(config.disk_path + "/segments", "not a folder");
  auto no_segments = Storage::NewStorageWithConfig(config, clock);
  ASSERT_FALSE(no_segments);
  EXPECT_EQ(GetType(no_segments.error()), ErrorType::kTypeInternal);
  std::filesystem::remove(config.disk_path + "/segments");
  auto opened = Storage::NewStorageWithConfig(config, clock);
  ASSERT_TRUE(opened) << opened.error().What();

  // A second store on the same directory finds the database locked.
  auto locked = Storage::NewStorageWithConfig(config, clock);
  ASSERT_FALSE(locked);
  EXPECT_EQ(GetType(locked.error()), ErrorType::kTypeInternal);
}

TEST(StorageSetUp, LaterStoresShareTheFirstDescriptorCache) {
  kav::FakeClock clock;
  std::vector<std::unique_ptr<Storage>> stores;
  std::vector<testing::TempDir> dirs(2);
  for (int i = 0; i < 2; ++i) {
    StorageConfig config;
    config.disk_path = dirs[static_cast<size_t>(i)].Path();
    config.metadata_cache_size = 8 << 20;
    config.fd_cache_size = 100 + i;
    auto store = Storage::NewStorageWithConfig(config, clock);
    ASSERT_TRUE(store) << store.error().What();
    stores.push_back(std::move(*store));
  }
  // Whichever store made it (this or an earlier test), there is one cache, and its capacity is
  // the maker's.
  const std::shared_ptr<FdCache> cache = FdCache::Process();
  ASSERT_NE(cache, nullptr);
  const int capacity = cache->Capacity();
  stores.clear();
  StorageConfig config;
  config.disk_path = dirs[0].Path();
  config.metadata_cache_size = 8 << 20;
  config.fd_cache_size = capacity + 1;
  auto again = Storage::NewStorageWithConfig(config, clock);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(FdCache::Process(), cache);
  EXPECT_EQ(FdCache::Process()->Capacity(), capacity);
}

TEST(StorageSetUp, DefaultsAreWrittenBack) {
  testing::TempDir dir;
  StorageConfig config;
  config.disk_path = dir.Path();
  config.metadata_cache_size = 8 << 20;
  config.frag_threshold = 3;
  auto store = Storage::NewStorageWithConfig(config);
  ASSERT_TRUE(store) << store.error().What();
  EXPECT_EQ(config.inline_threshold, 65536);
  EXPECT_EQ(config.compact_threshold, 64 << 20);
  EXPECT_EQ(config.segment_size, 256 << 20);
  EXPECT_EQ(config.fd_cache_size, 10000);
  // The other defaults hold inside the store; the caller's record keeps what it gave.
  EXPECT_EQ(config.frag_threshold, 3);
  EXPECT_EQ(config.cleanup_interval, std::chrono::nanoseconds(0));
  EXPECT_EQ((*store)->Config().frag_threshold, 0.5);
  EXPECT_EQ((*store)->Config().cleanup_interval, std::chrono::seconds(60));
  EXPECT_EQ((*store)->Config().min_segment_age, std::chrono::hours(2));
}

// Rewriting a segment copies its live entries before the old file goes, and the open segment's
// dead entries cannot go at all: under a budget one segment must stay a small part of it.
TEST(StorageSetUp, UnderADiskBudgetTheDefaultSegmentIsASixteenthOfIt) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t budget;
    int64_t configured;
    int64_t segment_size;
  };
  const Case cases[] = {
      {"no budget", 0, 0, 256 * kMiB},
      {"a sixteenth", 64 * kMiB, 0, 4 * kMiB},
      {"never below 1 MiB", 8 * kMiB, 0, kMiB},
      {"never above the default", int64_t{64} << 30, 0, 256 * kMiB},
      {"a configured size stays", 64 * kMiB, 32 * kMiB, 32 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageConfig config;
    config.max_disk_usage = c.budget;
    config.segment_size = c.configured;
    FillDefaults(config);
    EXPECT_EQ(config.segment_size, c.segment_size);
  }
}

}  // namespace
}  // namespace quarn::storage
