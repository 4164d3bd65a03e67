/*
 * Tests the raw-file manager on a temporary directory: written files are checked for name,
 * location, size and checksum, then read back through FileSection streams. Further cases cover
 * failed writes, argument checks, short files, seeking, removal while a read lock is held, many
 * readers sharing one cached descriptor, and, through a fault-injecting file system, which writes
 * survive a power cut and how failed syncs are reported.
 */
#include "quarn/storage/io/files.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/storage/io/testing/fault_file_system_testing.h"
#include "quarn/storage/io/testing/files_testing.h"

namespace quarn::storage {
namespace {

using testing::OpenDescriptorsOf;
using testing::RandomBytes;
using testing::ReadAll;
using testing::TempDir;

// The 36-character text form of a random (version 4, variant 1) UUID in lower case.
bool IsUuidV4Text(std::string_view s) {
  // UUID text is five hex groups of 8-4-4-4-12 characters, so dashes sit exactly at 8, 13, 18 and
  // 23.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Index 14 holds the version digit and index 19 the variant digit, which for variant 1 is one of
  // 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

uint32_t Crc32(std::string_view bytes) {
  // zlib's crc32 seeded with 0 is the IEEE CRC-32, the checksum Write is expected to report.
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Yields `data`, then fails.
class FailingReader final : public Reader {
 public:
  // data_ is declared before inner_, so it is built first and outlives the reader that borrows its
  // bytes.
  explicit FailingReader(std::string data) : data_(std::move(data)), inner_(data_) {}
  kav::Result<size_t> Read(std::span<char> buf) override {
    KAV_ASSIGN_OR_RETURN(size_t n, inner_.Read(buf));
    // Where a plain reader would report its end with zero bytes, this one fails, so Write meets
    // the error only after copying all of data_.
    if (n == 0) return kav::Fail("connection reset");
    return n;
  }

 private:
  std::string data_;
  MemoryReader inner_;
};

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1 MiB threshold makes the exactly-1 MiB case below unsynced and the larger ones synced.
    auto manager = FileManager::Create(dir_.Path(), /*compact_threshold=*/1 << 20, cache_);
    ASSERT_TRUE(manager) << manager.error().What();
    files_ = std::move(*manager);
  }

  std::vector<std::string> FilesOnDisk() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(files_->FilesPath())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  RawFileWrite MustWrite(std::string_view value) {
    MemoryReader reader(value);
    kav::Result<RawFileWrite> written = files_->Write("k", reader);
    EXPECT_TRUE(written) << written.error().What();
    // An empty result on failure lets the calling test go on and report its remaining
    // expectations.
    return written.value_or(RawFileWrite{});
  }

  TempDir dir_;
  FileLockManager locks_;
  // Declared after locks_, which it is built from; files_ comes last so it is destroyed first,
  // before the cache and the locks.
  std::shared_ptr<FdCache> cache_ = FdCache::Create(100, locks_);
  std::unique_ptr<FileManager> files_;
};

TEST_F(FileManagerTest, WriteThenReadRoundTripsWithTheRightChecksum) {
  // Sizes cover empty, one byte, exactly the threshold and one copy buffer, just over both, and
  // three buffers' worth.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 3, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string value = RandomBytes(size, size);
    RawFileWrite written = MustWrite(value);
    EXPECT_EQ(written.bytes, static_cast<int64_t>(size));
    EXPECT_EQ(written.crc32, Crc32(value));
    const std::string name = std::filesystem::path(written.path).filename().string();
    EXPECT_TRUE(IsUuidV4Text(name)) << name;
    EXPECT_EQ(std::filesystem::path(written.path).parent_path(), dir_.Join("files"));
    struct stat st {};
    ASSERT_EQ(::stat(written.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    // Read refuses a length of 0, as the argument test below shows, so the empty case stops after
    // the stat.
    if (size == 0) continue;  // an empty value has nothing to read
    kav::Result<std::unique_ptr<FileSection>> stream = files_->Read(written.path, written.bytes);
    ASSERT_TRUE(stream) << stream.error().What();
    kav::Result<std::string> back = ReadAll(**stream);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_TRUE(*back == value);
  }
}

TEST_F(FileManagerTest, AFailedWriteLeavesNoFile) {
  FailingReader reader(RandomBytes(3 << 20, 1));
  kav::Result<RawFileWrite> written = files_->Write("key-1", reader);
  ASSERT_FALSE(written);
  // The key passed to Write appears in the error next to the reader's own message.
  EXPECT_NE(written.error().What().find("copy payload key-1: connection reset"), std::string::npos);
  EXPECT_TRUE(FilesOnDisk().empty());
}

TEST_F(FileManagerTest, ReadRefusesBadArgumentsAndReportsMissingFiles) {
  // Both arguments are checked before any file is opened; a missing file then surfaces its errno.
  EXPECT_EQ(files_->Read("/x", 0).error().What(), "invalid file path or length: path=/x, length=0");
  EXPECT_EQ(files_->Read("", 5).error().What(), "invalid file path or length: path=, length=5");
  kav::Result<std::unique_ptr<FileSection>> missing = files_->Read(dir_.Join("files/nope"), 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(kav::ErrnoOf(missing.error()), ENOENT);
}

TEST_F(FileManagerTest, AValueShorterThanItsRecordedLengthIsAnErrorNotAShortSuccess) {
  RawFileWrite written = MustWrite("0123456789");
  // Asks for 15 bytes of a 10-byte file: the stream reads 10, then fails with ErrShortValue
  // instead of ending normally.
  kav::Result<std::unique_ptr<FileSection>> stream = files_->Read(written.path, 15);
  ASSERT_TRUE(stream);
  kav::Result<std::string> back = ReadAll(**stream);
  ASSERT_FALSE(back);
  EXPECT_TRUE(kav::Is(back.error(), ErrShortValue()));
}

TEST_F(FileManagerTest, SeekServesARangeWithoutReadingWhatItSkips) {
  const std::string value = RandomBytes(100, 9);
  RawFileWrite written = MustWrite(value);
  auto stream = files_->Read(written.path, written.bytes);
  ASSERT_TRUE(stream);
  // Seeking to 90 in 100 bytes leaves a range at offset 90 of length 10, and only those bytes to
  // read.
  ASSERT_TRUE((*stream)->Seek(90));
  ASSERT_TRUE((*stream)->RemainingFile());
  EXPECT_EQ((*stream)->RemainingFile()->offset, 90);
  EXPECT_EQ((*stream)->RemainingFile()->length, 10);
  EXPECT_EQ(ReadAll(**stream).value(), value.substr(90));
  // Valid positions run from 0 to 100 inclusive, so 101 and -1 are refused.
  EXPECT_FALSE((*stream)->Seek(101));
  EXPECT_FALSE((*stream)->Seek(-1));
}

TEST_F(FileManagerTest, RemoveRefusesWhileAReaderHoldsTheFileAndSucceedsAfter) {
  RawFileWrite written = MustWrite("held value");
  auto stream = files_->Read(written.path, written.bytes);
  ASSERT_TRUE(stream);

  // The open stream holds the path's shared lock, so Remove's non-waiting exclusive try fails and
  // the file stays.
  kav::Result<void> refused = files_->Remove(written.path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(kav::Is(refused.error(), ErrFileLocked()));
  EXPECT_EQ(refused.error().What(), "file is locked for reading");
  EXPECT_TRUE(std::filesystem::exists(written.path));
  EXPECT_EQ(ReadAll(**stream).value(), "held value");

  // Closed on another thread, as streams often are.
  std::thread([s = std::move(*stream)]() mutable { s.reset(); }).join();
  // The stream was destroyed on another thread, releasing lock and descriptor there, which
  // FileLock allows.
  EXPECT_TRUE(files_->Remove(written.path));
  EXPECT_FALSE(std::filesystem::exists(written.path));
  EXPECT_TRUE(files_->Remove(written.path)) << "a file already gone is success";
  // No descriptor to the path stays open once its only stream is gone and the file removed.
  EXPECT_EQ(OpenDescriptorsOf(written.path), 0);
}

TEST_F(FileManagerTest, AStreamKeepsReadingAfterItsFileWasRemovedBehindTheLock) {
  RawFileWrite written = MustWrite("still here");
  auto stream = files_->Read(written.path, written.bytes);
  ASSERT_TRUE(stream);
  ::unlink(written.path.c_str());  // e.g. by hand: the descriptor still reads the bytes
  // The descriptor opened by Read still reaches the unlinked file's bytes, since POSIX keeps an
  // open file's data until its last descriptor closes.
  EXPECT_EQ(ReadAll(**stream).value(), "still here");
}

// 64 readers of one raw file at once: exact bytes, one descriptor open between them, none after.
TEST_F(FileManagerTest, SixtyFourConcurrentReadersShareOneDescriptor) {
  constexpr int kReaders = 64;
  const std::string value = RandomBytes((1 << 20) + 17, 64);
  RawFileWrite written = MustWrite(value);

  // Each barrier counts the 64 readers plus the main thread.
  std::barrier all_open(kReaders + 1);
  std::barrier all_checked(kReaders + 1);
  std::atomic<int> mismatches{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      auto stream = files_->Read(written.path, written.bytes);
      // A reader whose Read fails still arrives at both barriers, so the others and the main
      // thread do not wait forever.
      if (!stream) {
        mismatches.fetch_add(1);
        all_open.arrive_and_wait();
        all_checked.arrive_and_wait();
        return;
      }
      all_open.arrive_and_wait();
      kav::Result<std::string> back = ReadAll(**stream);
      if (!back || *back != value) mismatches.fetch_add(1);
      all_checked.arrive_and_wait();  // the stream stays open until every reader has finished
    });
  }
  all_open.arrive_and_wait();
  // With all 64 streams open at once, a single descriptor shows they share the cached one.
  EXPECT_EQ(OpenDescriptorsOf(written.path), 1);
  all_checked.arrive_and_wait();
  // Clearing the jthreads joins them, destroying every stream; afterwards no descriptor and no
  // cache entry may remain.
  readers.clear();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(OpenDescriptorsOf(written.path), 0);
  EXPECT_EQ(cache_->Size(), 0);
}

// Write returns only once the file's bytes and its name are durable: the record naming the file
// is written next. Also a failed sync leaves no file behind.
// Only a file above the compaction threshold is synced (it stays a raw file for good), with its
// directory, before Write returns; a smaller one is left to the page cache, so a power cut
// removes it or cuts it short (start-up recovery then drops its record), never leaves it at its
// full length with other bytes.
TEST(FileManagerDurability, OnlyAFileAboveTheThresholdIsSyncedBeforeWriteReturns) {
  // Sizes sit around a 64 KiB threshold: a file of exactly the threshold is not above it, so it
  // stays unsynced.
  constexpr int64_t kThreshold = 64 << 10;
  struct Case {
    size_t size;
    bool synced;
  };
  const Case cases[] = {
      {1, false},
      {kThreshold, false},
      {kThreshold + 1, true},
      {kRawWriteBufferSize + 1, true},  // more than one buffer's worth
  };
  for (const Case& c : cases) {
    // Each size meets both ways the fault file system treats unsynced data after a power cut,
    // dropped or torn, under four seeds.
    for (testing::Unsynced unsynced : {testing::Unsynced::kDropped, testing::Unsynced::kTorn}) {
      for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, torn " << (unsynced == testing::Unsynced::kTorn) << ", seed " << seed);
        TempDir dir;
        FileLockManager locks;
        testing::FaultFileSystem fs(seed);
        auto files =
            FileManager::Create(dir.Path(), kThreshold, FdCache::Create(0, locks), nullptr, fs);
        ASSERT_TRUE(files) << files.error().What();
        const std::string value = RandomBytes(c.size, c.size);
        MemoryReader reader(value);
        kav::Result<RawFileWrite> written = (*files)->Write("k", reader);
        ASSERT_TRUE(written) << written.error().What();
        // Simulates losing power right after Write returns, then restores only what the fault file
        // system treats as durable.
        fs.CutPower();
        ASSERT_TRUE(fs.RestoreDurable(unsynced));
        // A synced file must come back whole; an unsynced one may be gone or, only when torn, a
        // prefix of the value, never full length with other bytes.
        if (c.synced) {
          ASSERT_TRUE(std::filesystem::exists(written->path));
          EXPECT_EQ(testing::ReadFile(written->path), value);
        } else if (std::filesystem::exists(written->path)) {
          ASSERT_EQ(unsynced, testing::Unsynced::kTorn) << "a dropped name came back";
          const std::string left = testing::ReadFile(written->path);
          EXPECT_EQ(left, value.substr(0, left.size())) << "only a prefix of the value";
        }
      }
    }
  }
}

// A failed sync of a large file fails the write and leaves no file; a small file never meets it.
TEST(FileManagerDurability, AFailedSyncFailsOnlyALargeWrite) {
  // Injects a failure into either the file sync or the directory sync, each tried against a 5-byte
  // and a just-over-threshold write.
  for (testing::FsOp op : {testing::FsOp::kSync, testing::FsOp::kSyncDirectory}) {
    for (size_t size : {size_t{5}, size_t{(64 << 10) + 1}}) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << ", " << size << " bytes");
      TempDir dir;
      FileLockManager locks;
      testing::FaultFileSystem fs;
      auto files =
          FileManager::Create(dir.Path(), 64 << 10, FdCache::Create(0, locks), nullptr, fs);
      ASSERT_TRUE(files) << files.error().What();
      fs.Inject(testing::FaultRule(op));
      const std::string value = RandomBytes(size, 7);
      MemoryReader reader(value);
      kav::Result<RawFileWrite> written = (*files)->Write("k", reader);
      // Only the large write reaches a sync, so only it fails, and it must leave the directory
      // empty and count no disk bytes.
      if (size > (64 << 10)) {
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().What().find("failed to sync large file k"), std::string::npos)
            << written.error().What();
        EXPECT_TRUE(std::filesystem::is_empty(dir.Join("files")));
        EXPECT_EQ((*files)->DiskBytes(), 0);
      } else {
        ASSERT_TRUE(written) << written.error().What();
        EXPECT_EQ(testing::ReadFile(written->path), value);
      }
    }
  }
}

}  // namespace
}  // namespace quarn::storage
