/*
 * Tests Segment directly on files in a temporary directory, each created as the manager creates
 * segments: exclusively, extended to the segment size, reserved for "writer" and given an open
 * file. Entries go in through WriteEntry from in-memory readers and come back through ReadEntry
 * via the fixture's descriptor cache. The tests check the byte layout and counters, the footer
 * Finalize writes, SegmentIterator's walk, cutting back to a mark, reservations, and reads running
 * alongside appends.
 */
#include "quarn/storage/segment/segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/common/metrics.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/segment/segment_iterator.h"

namespace quarn::storage {
namespace {

using testing::RandomBytes;
using testing::ReadAll;
using testing::TempDir;

// Defaults to checksum 0 and RAW_FILE; the checksum is stored as given, as the iterator test shows
// by reading arbitrary values back.
proto::ValueMessage Record(int64_t length, uint32_t checksum = 0,
                           proto::ValueType type = proto::RAW_FILE) {
  proto::ValueMessage record;
  record.set_value_type(type);
  record.set_value_length(length);
  record.set_checksum(checksum);
  return record;
}

class SegmentTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSegmentSize = 8 << 20;

  void SetUp() override { segment_ = OpenSegment("segment_1.seg"); }

  // An open segment as the manager creates it: a fresh file extended to the segment size.
  std::shared_ptr<Segment> OpenSegment(const std::string& name) {
    const std::string path = dir_.Join(name);
    kav::Result<UniqueFd> fd = SystemFileSystem().Open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    EXPECT_TRUE(fd);
    // Extends the empty file with zero bytes; the zeros after the data are what the iterator reads
    // as the end of data.
    EXPECT_EQ(::ftruncate(fd->Get(), kSegmentSize), 0);
    // Reserved for "writer" from the start, as the reservations test checks.
    auto segment = Segment::NewSegmentWithReservation(path, 0, 0, 0, kSegmentSize, "writer");
    segment->SetOpenFile(std::move(*fd), SystemFileSystem());
    return segment;
  }

  // Returns the offset at which the entry starts.
  kav::Result<int64_t> Write(std::string_view key, std::string_view value, uint32_t checksum = 0) {
    MemoryReader reader(value);
    return segment_->WriteEntry(key, reader, Record(static_cast<int64_t>(value.size()), checksum));
  }

  // Returns ReadEntry's error before any byte is read, or else the whole value.
  kav::Result<std::string> Read(std::string_view key, int64_t offset, int64_t length) {
    KAV_ASSIGN_OR_RETURN(std::unique_ptr<FileSection> stream,
                         segment_->ReadEntry(key, offset, length, *cache_));
    return ReadAll(*stream);
  }

  TempDir dir_;
  FileLockManager locks_;
  std::shared_ptr<FdCache> cache_ = FdCache::Create(100, locks_);
  std::shared_ptr<Segment> segment_;
};

TEST_F(SegmentTest, GoldenEntryLayout) {
  kav::Result<int64_t> first = Write("k", "hello");
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(*first, 0);
  // 24 bytes: the header followed by the one-byte key and five-byte value.
  EXPECT_EQ(segment_->GetSize(), 24);
  EXPECT_EQ(*Write("k2", "x"), 24);
  const std::string file = testing::ReadFile(segment_->Path()).substr(0, 24);
  // These exact bytes pin the on-disk layout of the first entry; any change to the header format
  // shows up here.
  EXPECT_EQ(file, std::string("\0\0\0\0\0\0\0\x05\0\0\0\x01\0\0\0\0\0\x01khello", 24));
  EXPECT_EQ(Read("k", 0, 5).value(), "hello");
  EXPECT_EQ(segment_->GetNumEntries(), 2u);
  // Data bytes count only value bytes: 5 + 1 = 6, not the 45 bytes the two entries take.
  EXPECT_EQ(segment_->GetDataBytes(), 6);
}

TEST_F(SegmentTest, RandomEntriesRoundTripBeforeAndAfterFinalize) {
  struct Written {
    std::string key;
    std::string value;
    int64_t offset;
  };
  // A fixed seed, so every run writes the same keys, lengths and values.
  std::mt19937_64 rng(20240305);
  std::vector<Written> written;
  int64_t data_bytes = 0;
  for (int i = 0; i < 40; ++i) {
    // Lengths spread evenly over the powers of two between 1 byte and 1 MiB.
    const size_t length = std::max<size_t>(1, static_cast<size_t>(1) << (rng() % 21)) +
                          (i % 2 ? rng() % 1000 : 0);
    // Up to 39 'x' vary the key length, and with it each header's size.
    Written w{"key-" + std::to_string(i) + std::string(rng() % 40, 'x'),
              RandomBytes(std::min<size_t>(length, 1 << 20), rng()), 0};
    // The checksum i is arbitrary, stored without being checked against the value, and read back
    // by the iterator below.
    kav::Result<int64_t> offset = Write(w.key, w.value, static_cast<uint32_t>(i));
    ASSERT_TRUE(offset) << offset.error().What();
    w.offset = *offset;
    data_bytes += static_cast<int64_t>(w.value.size());
    written.push_back(std::move(w));
  }
  const int64_t data_end = segment_->GetSize();
  for (const Written& w : written) {
    EXPECT_TRUE(Read(w.key, w.offset, static_cast<int64_t>(w.value.size())).value() == w.value) << w.key;
  }

  ASSERT_TRUE(segment_->Finalize());
  EXPECT_FALSE(segment_->HasOpenFile());
  // Finalize appends exactly one footer right after the data.
  EXPECT_EQ(segment_->GetSize(), data_end + kSegmentFooterSize);
  const std::string file = testing::ReadFile(segment_->Path());
  ASSERT_EQ(static_cast<int64_t>(file.size()), data_end + kSegmentFooterSize);
  std::optional<SegmentFooter> footer =
      ParseSegmentFooter(std::span<const char>(file.data() + data_end, kSegmentFooterSize));
  ASSERT_TRUE(footer);
  // The footer counts entries and value bytes, not header bytes.
  EXPECT_EQ(footer->entry_count, written.size());
  EXPECT_EQ(footer->data_bytes, data_bytes);
  for (const Written& w : written) {
    EXPECT_TRUE(Read(w.key, w.offset, static_cast<int64_t>(w.value.size())).value() == w.value) << w.key;
  }

  // The iterator walks every entry of the finalised file, then stops exactly at the footer.
  kav::Result<UniqueFd> fd = SystemFileSystem().Open(segment_->Path(), O_RDONLY);
  kav::Result<SegmentIterator> it = SegmentIterator::NewIterator(SystemFileSystem(), fd->Get());
  ASSERT_TRUE(it);
  for (size_t i = 0; i < written.size(); ++i) {
    kav::Result<EntryInfo> entry = it->Next();
    ASSERT_TRUE(entry) << i << ": " << entry.error().What();
    EXPECT_EQ(entry->key, written[i].key);
    EXPECT_EQ(entry->offset, written[i].offset);
    EXPECT_EQ(entry->header_size, kValueHeaderSize + static_cast<int64_t>(written[i].key.size()));
    EXPECT_EQ(entry->value_length, static_cast<int64_t>(written[i].value.size()));
    EXPECT_EQ(entry->checksum, static_cast<uint32_t>(i));
    EXPECT_EQ(entry->version, 1);
  }
  kav::Result<EntryInfo> end = it->Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(kav::Is(end.error(), ErrEndOfData()));
  // The walk ends exactly at data_end with ErrEndOfData and no LastError: the footer is never
  // taken for an entry.
  EXPECT_EQ(it->CurrentPosition(), data_end);
  EXPECT_FALSE(it->LastError());
}

TEST_F(SegmentTest, IteratorOverAnOpenFileStopsAtTheFirstZeroHeader) {
  ASSERT_TRUE(Write("a", "1"));
  ASSERT_TRUE(Write("b", "22"));
  kav::Result<UniqueFd> fd = SystemFileSystem().Open(segment_->Path(), O_RDONLY);
  kav::Result<SegmentIterator> it = SegmentIterator::NewIterator(SystemFileSystem(), fd->Get());
  EXPECT_EQ(it->Next()->key, "a");
  EXPECT_EQ(it->Next()->key, "b");
  kav::Result<EntryInfo> end = it->Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(kav::Is(end.error(), ErrEndOfData()));
  // 41 = 20 for ("a", "1") plus 21 for ("b", "22"); the zero header right after them ends the
  // walk.
  EXPECT_EQ(it->CurrentPosition(), 41);
  // Reset starts the walk again from the first entry.
  it->Reset();
  EXPECT_EQ(it->Next()->key, "a");
}

TEST_F(SegmentTest, AFailedWriteChangesNothingAndTheNextEntryTakesItsPlace) {
  ASSERT_TRUE(Write("first", "abc"));
  const int64_t size = segment_->GetSize();
  struct Case {
    const char* name;
    std::string key;
    std::string value;  // what the reader yields
    proto::ValueMessage record;
    std::string want_error;
  };
  // Each case is refused and must leave size, entry count and data bytes as they were after
  // "first"; the INLINE type is reported by its enum value, 0.
  const Case cases[] = {
      {"short reader", "k", "abc", Record(5), "wrote 3 bytes, expected 5"},
      {"long reader", "k", "abcdef", Record(5), "wrote 6 bytes, expected 5"},
      {"inline record", "k", "abcde", Record(5, 0, proto::INLINE),
       "invalid record type for a segment entry: 0"},
      {"empty key", "", "abcde", Record(5), "invalid key length for a segment entry: 0"},
      {"zero length", "k", "", Record(0), "invalid value length for a segment entry: 0"},
      // A corrupt record's length must not overflow the offset arithmetic or the copy's bounds
      // (a reader longer than one pooled buffer would otherwise be read past it).
      {"length past the largest offset", "k", std::string(200000, 'v'),
       Record(std::numeric_limits<int64_t>::max()),
       "invalid value length for a segment entry: 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(c.value);
    kav::Result<int64_t> offset = segment_->WriteEntry(c.key, reader, c.record);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error().What(), c.want_error);
    EXPECT_EQ(segment_->GetSize(), size);
    EXPECT_EQ(segment_->GetNumEntries(), 1u);
    EXPECT_EQ(segment_->GetDataBytes(), 3);
  }
  kav::Result<int64_t> next = Write("second", "12345");
  ASSERT_TRUE(next);
  // The next good entry starts where the refused ones would have.
  EXPECT_EQ(*next, size);
  EXPECT_EQ(Read("second", size, 5).value(), "12345");
}

// A writer whose batch was never written gives its entries back: they must be gone from the
// counters, from the disk's blocks and from what the next start would validate, while the entries
// before the mark stay readable and the next entry lands at the mark.
TEST_F(SegmentTest, CuttingBackGivesBackTheEntriesAfterTheMark) {
  const std::string kept = RandomBytes(5000, 1);
  const int64_t kept_offset = Write("kept", kept).value();
  // The mark records size, entry count and value bytes as they stand after "kept".
  const SegmentMark mark = segment_->Mark();
  EXPECT_EQ(mark.size, segment_->GetSize());
  EXPECT_EQ(mark.num_entries, 1u);
  EXPECT_EQ(mark.data_bytes, 5000);
  // st_size is the file's nominal length; st_blocks counts the 512-byte units actually allocated.
  auto allocated = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(segment_->Path().c_str(), &st), 0);
    return std::pair<int64_t, int64_t>(st.st_size, static_cast<int64_t>(st.st_blocks) * 512);
  };
  // The second entry takes the file past its nominal size.
  ASSERT_TRUE(Write("given-back-1", RandomBytes(1 << 20, 2)));
  // kSegmentSize bytes on top of the earlier entries push the file past its nominal length.
  ASSERT_TRUE(Write("given-back-2", RandomBytes(kSegmentSize, 3)));
  ASSERT_GT(allocated().second, kSegmentSize);

  ASSERT_TRUE(segment_->CutBack(mark));
  EXPECT_EQ(segment_->GetSize(), mark.size);
  EXPECT_EQ(segment_->GetNumEntries(), 1u);
  EXPECT_EQ(segment_->GetDataBytes(), 5000);
  EXPECT_EQ(allocated().first, kSegmentSize) << "extended again as a fresh segment is";
  EXPECT_LT(allocated().second, 64 << 10) << "the blocks of the given-back entries are freed";
  kav::Result<UniqueFd> fd = SystemFileSystem().Open(segment_->Path(), O_RDONLY);
  kav::Result<SegmentIterator> it = SegmentIterator::NewIterator(SystemFileSystem(), fd->Get());
  EXPECT_EQ(it->Next()->key, "kept");
  EXPECT_TRUE(kav::Is(it->Next().error(), ErrEndOfData())) << "nothing behind the mark to validate";
  EXPECT_EQ(Read("kept", kept_offset, 5000).value(), kept);

  EXPECT_TRUE(segment_->CutBack(mark)) << "nothing appended since: nothing to do";
  // After the cut the next entry lands at the mark.
  EXPECT_EQ(*Write("next", "12345"), mark.size);
  EXPECT_EQ(Read("next", mark.size, 5).value(), "12345");
}

TEST_F(SegmentTest, CuttingBackRefusesAMarkPastTheDataAndAFinalisedSegment) {
  ASSERT_TRUE(Write("k", "value"));
  const SegmentMark end = segment_->Mark();
  // One past the data in every field.
  const SegmentMark past{end.size + 1, end.num_entries + 1, end.data_bytes + 1};
  EXPECT_FALSE(segment_->CutBack(past));
  EXPECT_EQ(segment_->GetSize(), end.size);
  EXPECT_EQ(segment_->GetNumEntries(), 1u);

  ASSERT_TRUE(segment_->Finalize());
  const std::string finalised = testing::ReadFile(segment_->Path());
  // Once finalised, even a default mark is refused, and the file is left as Finalize wrote it.
  kav::Result<void> cut = segment_->CutBack(SegmentMark{});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().What(), "segment is not open for writing: " + segment_->Path());
  EXPECT_EQ(testing::ReadFile(segment_->Path()), finalised);
}

TEST_F(SegmentTest, ReadEntryChecksTheHeaderAgainstTheRecord) {
  const int64_t a = Write("alpha", "value-a").value();
  const int64_t b = Write("beta", "value-bb").value();
  struct Case {
    const char* name;
    std::string key;
    int64_t offset;
    int64_t length;
    bool invalid_argument;  // refused before the file is touched
  };
  // The first four pass argument checks but do not match the header at the offset (wrong key,
  // wrong length, mid-entry, or the zeros past the data); the last three are refused outright.
  const Case cases[] = {
      {"another key at the offset", "beta", a, 7, false},
      {"another length", "alpha", a, 6, false},
      {"an offset inside an entry", "alpha", a + 3, 7, false},
      {"an offset past the data", "alpha", b + 1000, 7, false},
      {"empty key", "", a, 7, true},
      {"negative offset", "alpha", -1, 7, true},
      {"zero length", "alpha", a, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are process-wide, so they are read before each case to show the refused
    // arguments never reached the cache.
    const double misses = common::Metrics().fd_cache_misses.Value();
    const double hits = common::Metrics().fd_cache_hits.Value();
    kav::Result<std::unique_ptr<FileSection>> stream =
        segment_->ReadEntry(c.key, c.offset, c.length, *cache_);
    ASSERT_FALSE(stream);
    if (c.invalid_argument) {
      EXPECT_EQ(stream.error().What(),
                "invalid key, offset or length: key=" + c.key + ", offset=" + std::to_string(c.offset) +
                    ", length=" + std::to_string(c.length));
      EXPECT_EQ(common::Metrics().fd_cache_misses.Value(), misses);
      EXPECT_EQ(common::Metrics().fd_cache_hits.Value(), hits);
    } else {
      EXPECT_TRUE(kav::Is(stream.error(), ErrEntryMismatch())) << stream.error().What();
    }
  }
  EXPECT_EQ(Read("beta", b, 8).value(), "value-bb");
  EXPECT_EQ(cache_->Size(), 0) << "every failed read gave its descriptor back";
}

TEST_F(SegmentTest, ReservationsBelongToOneCallerAtATime) {
  EXPECT_TRUE(segment_->IsReservedBy("writer"));
  EXPECT_FALSE(segment_->Reserve("other"));
  EXPECT_TRUE(segment_->Reserve("writer"));  // again, by the holder
  // An empty id makes Reserve return false, whereas Release reports it as an error.
  EXPECT_FALSE(segment_->Reserve(""));
  EXPECT_EQ(segment_->Release("").error().What(), "callerID cannot be empty");
  EXPECT_TRUE(segment_->Release("other"));  // not the holder: no error, no change
  EXPECT_EQ(segment_->GetReservedBy(), "writer");
  EXPECT_TRUE(segment_->Release("writer"));
  EXPECT_FALSE(segment_->IsReserved());
  EXPECT_TRUE(segment_->Reserve("other"));

  ASSERT_TRUE(segment_->Finalize());
  EXPECT_FALSE(segment_->IsReserved()) << "finalising ends the reservation";
  EXPECT_FALSE(segment_->Reserve("other"));
}

TEST_F(SegmentTest, AFinalisedSegmentTakesNoEntryAndFinalisingTwiceDoesNothing) {
  ASSERT_TRUE(Write("k", "v"));
  ASSERT_TRUE(segment_->Finalize());
  const std::string before = testing::ReadFile(segment_->Path());
  // A second Finalize succeeds and writes nothing, as the file comparison below checks.
  EXPECT_TRUE(segment_->Finalize());
  // Sync on a finalised segment succeeds, unlike on one closed without a footer.
  EXPECT_TRUE(segment_->Sync());
  kav::Result<int64_t> late = Write("k2", "v2");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "segment is not open for writing: " + segment_->Path());
  EXPECT_EQ(testing::ReadFile(segment_->Path()), before);
  EXPECT_EQ(segment_->GetNumEntries(), 1u);
}

TEST_F(SegmentTest, ReadersReadCommittedEntriesWhileTheWriterAppends) {
  // One writer thread appends 300 entries while four readers keep reading randomly chosen
  // committed ones.
  constexpr int kEntries = 300;
  constexpr int kReaders = 4;
  struct Committed {
    std::string key;
    int64_t offset;
    size_t length;
    uint64_t seed;
  };
  std::mutex mu;
  std::vector<Committed> committed;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  {
    // The jthreads join when the block ends, so the checks after it see the finished run.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kEntries; ++i) {
        // Each value is derived from its seed, so readers regenerate the expected bytes instead of
        // sharing them; lengths run from 1 to 20000.
        const uint64_t seed = static_cast<uint64_t>(i) * 7919;
        const size_t length = 1 + (seed % 20000);
        const std::string key = "key" + std::to_string(i);
        kav::Result<int64_t> offset = Write(key, RandomBytes(length, seed));
        if (!offset) {
          bad.fetch_add(1);
          continue;
        }
        // An entry is published only after WriteEntry returned its offset, so readers only ever
        // ask for committed entries.
        std::lock_guard lock(mu);
        committed.push_back({key, *offset, length, seed});
      }
      done = true;
    });
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        std::mt19937 rng(static_cast<unsigned>(r));
        while (!done.load()) {
          Committed c;
          {
            std::lock_guard lock(mu);
            // Until the first entry is published the readers spin; continue leaves the scope and
            // releases mu on each turn.
            if (committed.empty()) continue;
            c = committed[rng() % committed.size()];
          }
          // The read runs outside mu so that it overlaps the writer's appends.
          kav::Result<std::string> value = Read(c.key, c.offset, static_cast<int64_t>(c.length));
          if (!value || *value != RandomBytes(c.length, c.seed)) bad.fetch_add(1);
          reads.fetch_add(1);
        }
      });
    }
  }
  // Any failed write or any read that errs or returns other bytes counts here.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(segment_->GetNumEntries(), static_cast<uint32_t>(kEntries));
}

}  // namespace
}  // namespace quarn::storage
