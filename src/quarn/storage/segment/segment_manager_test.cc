/*
 * Tests SegmentManager against real files in a temporary data directory. Each test seeds raw
 * segment bytes under <dir>/segments, either with the segment format's own header and footer
 * builders or by hand for malformed headers. It then opens a manager over them and checks what the
 * manager loads, cuts, finalises, reserves and reads back. The fixture hands one descriptor cache
 * to every manager it opens, so reads through ReadEntry go through that cache. Some checks read
 * process-wide metrics from common::Metrics().
 */
#include "quarn/storage/segment/segment_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sync.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/segment/segment_format.h"
#include "support/log_capture.h"
#include "support/blocking_call.h"

namespace quarn::storage {
namespace {

using testing::RandomBytes;
using testing::ReadAll;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// One MiB: the length every newly created segment file is extended to, and the room an acquisition
// is measured against.
constexpr int64_t kSegmentSize = 1 << 20;

// zlib's CRC-32 of the value, started from 0; Append and Entry both use it, so their entries carry
// checksums that validation accepts.
uint32_t Crc(std::string_view v) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(v.data()), static_cast<uInt>(v.size())));
}

// One entry's bytes as a writer lays them out, with the value's real CRC unless told otherwise.
std::string Entry(std::string_view key, std::string_view value, std::optional<uint32_t> crc = {}) {
  // The bytes BuildValueHeader returns (key included, version 1) followed directly by the value; a
  // given crc, as in the bad-CRC and checksum-0 cases, writes a header whose checksum does not
  // match the value.
  return BuildValueHeader(key, static_cast<int64_t>(value.size()), crc.value_or(Crc(value)), 1) +
         std::string(value);
}

std::string Footer(uint32_t entries, int64_t data_bytes) {
  // A version-1 footer carrying exactly the counts given, so tests can write footers that disagree
  // with the data before them.
  SegmentFooterBytes f = BuildSegmentFooterWithVersion(1, entries, data_bytes);
  return std::string(f.data(), f.size());
}

// A header for lengths BuildValueHeader would not produce: value length big-endian in bytes 0–7,
// key length big-endian in bytes 8–11, byte 17 set to 1 (the byte the bad-version case replaces
// with 2), every other byte zero; no key follows, callers append their own bytes.
std::string RawHeader(uint64_t value_length, uint32_t key_length) {
  std::string h(kValueHeaderSize, '\0');
  // Shifts by 56, 48, … 0 put the most significant byte first; a value length of 10 gives seven
  // zero bytes, then 0x0A.
  for (int i = 0; i < 8; ++i) h[i] = static_cast<char>(value_length >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(key_length >> (24 - 8 * i));
  h[17] = 1;
  return h;
}

// Sets access and modification time to `seconds` past the epoch, with no nanoseconds; an ASSERT
// failing here returns only from this helper, not from the calling test.
void SetModifiedTime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SegmentManagerTest : public ::testing::Test {
 protected:
  std::string SegmentsDir() const { return dir_.Join("segments"); }
  std::string SegmentFile(std::string_view name) const {
    return (std::filesystem::path(SegmentsDir()) / name).string();
  }
  // Creates the segments directory itself, since seeding happens before any manager has created
  // it.
  void Seed(std::string_view name, std::string_view bytes) {
    std::filesystem::create_directories(SegmentsDir());
    WriteFile(SegmentFile(name), bytes);
  }
  // On failure it records a non-fatal failure and returns nullptr, so every caller must
  // ASSERT_TRUE the result before using it.
  std::unique_ptr<SegmentManager> Open() {
    kav::Result<std::unique_ptr<SegmentManager>> m =
        SegmentManager::NewManager(dir_.Path(), kSegmentSize, cache_);
    EXPECT_TRUE(m) << m.error().What();
    return m ? std::move(*m) : nullptr;
  }
  // Writes one RAW_FILE entry whose record carries the value's real length and CRC; returns the
  // entry's offset, or -1 after recording the failure.
  static int64_t Append(Segment& segment, std::string_view key, std::string_view value) {
    MemoryReader reader(value);
    proto::ValueMessage record;
    record.set_value_type(proto::RAW_FILE);
    record.set_value_length(static_cast<int64_t>(value.size()));
    record.set_checksum(Crc(value));
    kav::Result<int64_t> offset = segment.WriteEntry(key, reader, record);
    EXPECT_TRUE(offset) << offset.error().What();
    return offset.value_or(-1);
  }
  // Folds any error into the returned string as "error: …", so a failed read shows its message in
  // the EXPECT_EQ output instead of aborting.
  static std::string ReadValue(SegmentManager& m, std::string_view key, const std::string& path,
                               int64_t offset, int64_t length) {
    auto stream = m.ReadEntry(key, path, offset, length);
    if (!stream) return "error: " + stream.error().What();
    kav::Result<std::string> value = ReadAll(**stream);
    return value ? *value : "error: " + value.error().What();
  }

  TempDir dir_;
  // Declared before cache_, which is created with it and so must not outlive it.
  FileLockManager locks_;
  std::shared_ptr<FdCache> cache_ = FdCache::Create(100, locks_);
};

TEST_F(SegmentManagerTest, AnEmptyDataDirectoryStartsWithNoSegments) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::filesystem::is_directory(SegmentsDir()));
  EXPECT_EQ(m->GetSegmentCount(), 0u);
  EXPECT_EQ(common::Metrics().segment_count.Value(), 0);
  EXPECT_EQ(common::Metrics().segment_size.Value(), 0);

  // With no segment on disk, the first acquisition has to create a file.
  kav::Result<std::shared_ptr<Segment>> segment = m->AcquireOpenSegmentWithReservation("c", 100);
  ASSERT_TRUE(segment);
  const std::string name = std::filesystem::path((*segment)->Path()).filename().string();
  ASSERT_EQ(name.size(), 8u + 19u + 4u) << name;  // "segment_", the nanoseconds, ".seg"
  EXPECT_TRUE(name.starts_with("segment_") && name.ends_with(".seg")) << name;
  EXPECT_TRUE(std::all_of(name.begin() + 8, name.end() - 4, [](char c) { return c >= '0' && c <= '9'; }))
      << name;
  // The new file already has the full segment size though nothing was written to it.
  EXPECT_EQ(std::filesystem::file_size((*segment)->Path()), static_cast<uintmax_t>(kSegmentSize));
  EXPECT_TRUE((*segment)->IsReservedBy("c"));
  EXPECT_EQ(m->GetOpenSegments().size(), 1u);
}

// Only regular files ending in ".seg" are loaded: both the text file and the directory named
// sub.seg are skipped.
TEST_F(SegmentManagerTest, OnlyDotSegFilesAreSegments) {
  Seed("notes.txt", "not a segment");
  Seed("x.seg", Entry("k", "v") + Footer(1, 1));
  std::filesystem::create_directories(SegmentFile("sub.seg"));
  auto m = Open();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->GetSegmentCount(), 1u);
  EXPECT_EQ(m->GetSegments()[0]->Path(), SegmentFile("x.seg"));
}

TEST_F(SegmentManagerTest, AFinalisedFileLoadsFromItsFooter) {
  // The footer's counts are taken as they stand; the file is not read beyond them.
  Seed("segment_1.seg", std::string(200000, 'v') + Footer(3, 200000));
  auto m = Open();
  ASSERT_TRUE(m);
  std::shared_ptr<Segment> s = m->GetSegmentByPath(SegmentFile("segment_1.seg"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetNumEntries(), 3u);
  EXPECT_EQ(s->GetDataBytes(), 200000);
  EXPECT_EQ(s->GetSize(), 200000);
  EXPECT_EQ(s->GetVersion(), 1);
  // A segment loaded from its footer holds no open file and never joins the open list.
  EXPECT_FALSE(s->HasOpenFile());
  EXPECT_TRUE(m->GetOpenSegments().empty());
  // 100000 deleted of 200000 gives 0.5; the threshold comparison is strict, so the segment counts
  // as fragmented at 0.4 but not at 0.5.
  EXPECT_DOUBLE_EQ(m->GetFragmentationRatio(s->Path(), 100000), 0.5);
  EXPECT_TRUE(m->IsSegmentFragmented(s->Path(), 100000, 0.4));
  EXPECT_FALSE(m->IsSegmentFragmented(s->Path(), 100000, 0.5));
  EXPECT_EQ(common::Metrics().segment_count.Value(), 1);
  EXPECT_EQ(common::Metrics().segment_size.Value(), 200000);
}

// Open segments found at start are cut at their first bad entry, and the manager still loads.
TEST_F(SegmentManagerTest, CorruptOpenSegmentsAreCutAtTheRightOffset) {
  const std::string e1 = Entry("key-1", RandomBytes(3000, 1));
  const std::string e2 = Entry("key-22", RandomBytes(5000, 2));
  const std::string e3 = Entry("key-333", RandomBytes(70000, 3));
  const std::string tiny = Entry("t", "1");  // 20 bytes: as small as an entry gets
  struct Case {
    const char* name;
    std::string bytes;
    int64_t want_size;
    uint32_t want_entries;
  };
  // want_size is where validation cuts: the start of the first bad entry, or the end of the last
  // good one; want_entries counts the entries before it. Since the 20-byte tiny entry has a
  // one-byte key and value, a header is 18 bytes; the unverified case thus keeps 18 + 1 + 7 = 26
  // bytes before e1, so a checksum of 0 is accepted, not rejected.
  const Case cases[] = {
      {"two entries then zeros", e1 + e2 + std::string(10000, '\0'), int64_t(e1.size() + e2.size()), 2},
      {"all zeros", std::string(kSegmentSize, '\0'), 0, 0},
      {"bad CRC in the second entry", e1 + Entry("key-22", RandomBytes(5000, 2), 12345) + e3,
       int64_t(e1.size()), 1},
      {"torn last value", e1 + e2 + e3.substr(0, e3.size() - 3), int64_t(e1.size() + e2.size()), 2},
      {"torn header", e1 + e2.substr(0, 10), int64_t(e1.size()), 1},
      {"huge value length", e1 + RawHeader(uint64_t{1} << 62, 3) + "abc" + std::string(100, 'x'),
       int64_t(e1.size()), 1},
      {"negative value length", e1 + RawHeader(~uint64_t{0}, 3) + "abcdef", int64_t(e1.size()), 1},
      {"huge key length", e1 + RawHeader(10, 0xFFFFFFFF) + std::string(100, 'k'), int64_t(e1.size()), 1},
      {"zero key length", e1 + RawHeader(10, 0) + std::string(100, 'k'), int64_t(e1.size()), 1},
      {"bad header version", e1 + e2.substr(0, 17) + '\x02' + e2.substr(18), int64_t(e1.size()), 1},
      {"under 20 bytes", "garbage", 0, 0},
      {"empty", "", 0, 0},
      {"a 20-byte entry that ends the file", tiny, 20, 1},
      {"two 20-byte entries", tiny + tiny, 40, 2},
      {"damaged footer", e1 + e2 + "SEGEOX01" + std::string(12, '\0'), int64_t(e1.size() + e2.size()), 2},
      // Footers whose counts cannot describe the file are damaged too; the entries stay.
      {"footer claiming more data than the file", e1 + e2 + Footer(2, int64_t{1} << 40),
       int64_t(e1.size() + e2.size()), 2},
      {"footer with a negative data size", e1 + e2 + Footer(2, -1), int64_t(e1.size() + e2.size()), 2},
      {"footer with more entries than value bytes", e1 + Footer(4000, 3000), int64_t(e1.size()), 1},
      {"unverified entry (checksum 0)", Entry("k", "garbage", 0) + e1, int64_t(26 + e1.size()), 2},
  };
  // Each case starts from an empty segments directory holding only segment_5.seg; as the only open
  // file it survives the load still open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(SegmentsDir());
    Seed("segment_5.seg", c.bytes);
    auto m = Open();
    ASSERT_TRUE(m);
    std::shared_ptr<Segment> s = m->GetSegmentByPath(SegmentFile("segment_5.seg"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->HasOpenFile());
    // Cutting the tail leaves the segment unreserved, so any caller can acquire it.
    EXPECT_FALSE(s->IsReserved());
    EXPECT_EQ(s->GetSize(), c.want_size);
    EXPECT_EQ(s->GetNumEntries(), c.want_entries);
    // The cut shortens the file itself to the cut point; it is not extended back to the segment
    // size.
    EXPECT_EQ(std::filesystem::file_size(s->Path()), static_cast<uintmax_t>(c.want_size));
    EXPECT_EQ(ReadFile(s->Path()), c.bytes.substr(0, static_cast<size_t>(c.want_size)));

    // The open segment takes the next entry right at the cut.
    kav::Result<std::shared_ptr<Segment>> acquired = m->AcquireOpenSegmentWithReservation("w", 10);
    ASSERT_TRUE(acquired);
    ASSERT_EQ(acquired->get(), s.get());
    // The append lands at want_size, so entries written after a restart overwrite nothing the cut
    // kept.
    EXPECT_EQ(Append(*s, "next", "after the cut"), c.want_size);
    EXPECT_EQ(ReadValue(*m, "next", s->Path(), c.want_size, 13), "after the cut");
    // Closes the open file before the next case removes the directory.
    m->Close();
  }
}

TEST_F(SegmentManagerTest, AChecksumMismatchIsLoggedWithItsOffset) {
  const std::string e1 = Entry("a", "first");
  Seed("segment_1.seg", e1 + Entry("b", "second", 99));
  std::vector<std::string> records;
  {
    kav::testing::LogCapture log;
    auto opened = Open();
    ASSERT_TRUE(opened);
    // Records are taken inside the block, while the capture still exists.
    records = log.Records();
  }
  bool found = false;
  for (const std::string& r : records) {
    if (r.find("checksum mismatch \u2013 truncating segment") != std::string::npos) {
      found = true;
      EXPECT_NE(r.find("\"offset\":" + std::to_string(e1.size())), std::string::npos) << r;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(SegmentManagerTest, OfTwoOpenSegmentsTheOlderIsFinalisedAndTheNewerStaysOpen) {
  const std::string older = Entry("old", "old value");
  const std::string newer = Entry("new", "new value");
  // Names say the opposite of the times: the modification time decides.
  Seed("segment_9.seg", older + std::string(1000, '\0'));
  Seed("segment_1.seg", newer + std::string(1000, '\0'));
  // segment_9 gets the older time (1,000,000 s) and segment_1 the newer (2,000,000 s), against
  // their names.
  SetModifiedTime(SegmentFile("segment_9.seg"), 1'000'000);
  SetModifiedTime(SegmentFile("segment_1.seg"), 2'000'000);
  auto m = Open();
  ASSERT_TRUE(m);

  std::shared_ptr<Segment> finalised = m->GetSegmentByPath(SegmentFile("segment_9.seg"));
  EXPECT_FALSE(finalised->HasOpenFile());
  const std::string file = ReadFile(finalised->Path());
  // The finalised file holds the entry followed by a footer of 1 entry and 9 value bytes ("old
  // value"): its zero padding was cut before the footer was written.
  EXPECT_EQ(file, older + Footer(1, 9));
  EXPECT_EQ(ReadValue(*m, "old", finalised->Path(), 0, 9), "old value");

  ASSERT_EQ(m->GetOpenSegments().size(), 1u);
  std::shared_ptr<Segment> open = m->GetOpenSegments()[0];
  EXPECT_EQ(open->Path(), SegmentFile("segment_1.seg"));
  EXPECT_FALSE(open->IsReserved());
  // The surviving open segment is unreserved, so the first caller to ask receives it.
  EXPECT_EQ(m->AcquireOpenSegmentWithReservation("w", 10)->get(), open.get());
}

TEST_F(SegmentManagerTest, ReservationsDecideWhoGetsWhichSegment) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->AcquireOpenSegmentWithReservation("", 1).error().What(), "callerID cannot be empty");
  std::shared_ptr<Segment> b = *m->AcquireOpenSegmentWithReservation("B", 100);
  // B holds the first segment, so A, asking for the same room, gets a newly created one.
  std::shared_ptr<Segment> a = *m->AcquireOpenSegmentWithReservation("A", 100);
  EXPECT_NE(a, b) << "a segment held by B is not handed to A";
  // The holder asking again gets its own segment back.
  EXPECT_EQ(*m->AcquireOpenSegmentWithReservation("B", 100), b);
  EXPECT_GT(a->Path(), b->Path()) << "new names increase";

  // A need larger than what is left gets a new segment, even beyond the segment size.
  std::shared_ptr<Segment> big = *m->AcquireOpenSegmentWithReservation("B", kSegmentSize + 1);
  EXPECT_NE(big, b);
  // b, a and big are all open: a need beyond the segment size made a third segment rather than
  // failing.
  EXPECT_EQ(m->GetOpenSegments().size(), 3u);

  // Releasing B frees both b and big but leaves A's reservation on a untouched.
  ASSERT_TRUE(m->ReleaseAllSegments("B"));
  EXPECT_FALSE(b->IsReserved());
  EXPECT_TRUE(a->IsReservedBy("A"));
  EXPECT_EQ(m->ReleaseAllSegments("").error().What(), "callerID cannot be empty");
}

// A value reader that hands out nothing until it is opened, as a slow source would.
class GatedReader final : public Reader {
 public:
  // inner_ is built over data_, which its earlier declaration constructs first; reordering the two
  // members would hand inner_ a string not yet constructed.
  explicit GatedReader(std::string data) : data_(std::move(data)), inner_(data_) {}
  void Open() { gate_.Set(); }
  // Every read, not just the first, waits on the gate; once Open has been called all reads pass
  // straight through.
  kav::Result<size_t> Read(std::span<char> buf) override {
    gate_.Wait();
    return inner_.Read(buf);
  }

 private:
  kav::Event gate_;
  std::string data_;
  MemoryReader inner_;
};

// While one writer copies a value into its segment, another writer's acquisition and every read
// through the manager go on: acquiring never waits on a segment's lock under the manager's lock.
TEST_F(SegmentManagerTest, AcquisitionDoesNotWaitForAnotherWritersCopy) {
  auto m = Open();
  ASSERT_TRUE(m);
  std::shared_ptr<Segment> a = *m->AcquireOpenSegmentWithReservation("A", 100);
  const int64_t committed = Append(*a, "committed", "readable");
  ASSERT_TRUE(a->Release("A"));  // unreserved: only its busy lock keeps it from B

  GatedReader slow("slow value");
  // The length 10 matches "slow value"; no checksum is set, so the record carries 0.
  proto::ValueMessage record;
  record.set_value_type(proto::RAW_FILE);
  record.set_value_length(10);
  // The copy runs on another thread and stays inside a's WriteEntry, blocked in the reader, while
  // the test goes on.
  kav::testing::BlockingCall<kav::Result<int64_t>> copy(
      [&] { return a->WriteEntry("slow", slow, record); });
  ASSERT_TRUE(copy.WaitUntilBlocked()) << "the copy never reached its reader";

  kav::testing::BlockingCall<kav::Result<std::shared_ptr<Segment>>> acquire(
      [&] { return m->AcquireOpenSegmentWithReservation("B", 100); });
  // b stays empty if the acquisition has not returned, which the assertion below reports as
  // waiting for the copy.
  std::optional<kav::Result<std::shared_ptr<Segment>>> b = acquire.Result();
  // Read while the copy is still blocked: an entry committed earlier in the busy segment must stay
  // readable.
  const std::string read_meanwhile = b ? ReadValue(*m, "committed", a->Path(), committed, 8) : "";
  slow.Open();  // let the copy end whatever happened, so both calls can be joined
  ASSERT_TRUE(b.has_value()) << "acquisition waited for another writer's copy";
  ASSERT_TRUE(*b) << b->error().What();
  // a is busy with the copy, so B gets another segment.
  EXPECT_NE(b->value(), a);
  EXPECT_EQ(read_meanwhile, "readable");

  std::optional<kav::Result<int64_t>> copied = copy.Result();
  ASSERT_TRUE(copied.has_value());
  ASSERT_TRUE(*copied) << copied->error().What();
  // The copied entry reads back whole at the offset WriteEntry returned.
  EXPECT_EQ(ReadValue(*m, "slow", a->Path(), **copied, 10), "slow value");
  // Once the copy is over, the segment is there for the taking again.
  EXPECT_EQ(*m->AcquireOpenSegmentWithReservation("C", 100), a);
}

TEST_F(SegmentManagerTest, NoNameIsTakenBelowTheGreatestLoadedOne) {
  // A name at the very end of the range leaves nothing greater: creation fails instead of counting
  // past the largest number or reusing an older, smaller name.
  Seed("segment_9223372036854775807.seg", Entry("k", "v") + Footer(1, 1));
  auto m = Open();
  ASSERT_TRUE(m);
  kav::Result<std::shared_ptr<Segment>> created = m->AcquireOpenSegmentWithReservation("w", 1);
  ASSERT_FALSE(created);
  // The message names the directory and the greatest loaded file.
  EXPECT_EQ(created.error().What(), "failed to create segment file " + SegmentsDir() +
                                        ": no segment name after segment_9223372036854775807.seg");
  // The failed creation adds nothing to the manager.
  EXPECT_EQ(m->GetSegmentCount(), 1u);
}

TEST_F(SegmentManagerTest, FinalizeRemoveAndReadThroughTheManager) {
  auto m = Open();
  ASSERT_TRUE(m);
  std::shared_ptr<Segment> s = *m->AcquireOpenSegmentWithReservation("w", 100);
  const int64_t offset = Append(*s, "key", "stored value");
  // The counter is process-wide, so the check compares with its value just before the call rather
  // than with a fixed number.
  const double finalized_ok =
      common::Metrics().storage_operations.WithLabelValues("finalize", "segment", "success").Value();
  ASSERT_TRUE(m->FinalizeSegment(s));
  EXPECT_EQ(common::Metrics().storage_operations.WithLabelValues("finalize", "segment", "success").Value(),
            finalized_ok + 1);
  EXPECT_TRUE(m->GetOpenSegments().empty());
  EXPECT_EQ(ReadValue(*m, "key", s->Path(), offset, 12), "stored value");

  // An unknown path with a valid length is reported as not found.
  EXPECT_EQ(m->ReadEntry("key", "/no/such.seg", 0, 12).error().What(), "segment not found: /no/such.seg");
  // With a length of 0 the arguments are refused before the path is looked up.
  EXPECT_EQ(m->ReadEntry("key", "/no/such.seg", 0, 0).error().What(),
            "invalid segment path, offset or length: path=/no/such.seg, offset=0, length=0");
  EXPECT_EQ(m->RemoveSegment("/no/such.seg"), nullptr);
  EXPECT_EQ(m->GetFragmentationRatio("/no/such.seg", 10), 0);

  // A reader that holds the segment keeps reading after it was removed from the manager.
  auto stream = m->ReadEntry("key", s->Path(), offset, 12);
  ASSERT_TRUE(stream);
  // Removal hands back the very segment that was registered.
  EXPECT_EQ(m->RemoveSegment(s->Path()), s);
  EXPECT_EQ(m->GetSegmentCount(), 0u);
  EXPECT_TRUE(std::filesystem::exists(s->Path())) << "the file is the deletion queue's to remove";
  EXPECT_EQ(ReadAll(**stream).value(), "stored value");
  // Once removed, new reads through the manager fail although the file still exists.
  EXPECT_FALSE(m->ReadEntry("key", s->Path(), offset, 12));
}

TEST_F(SegmentManagerTest, EntriesSurviveCloseAndReopen) {
  std::string path;
  int64_t offset_a = 0, offset_b = 0;
  {
    auto m = Open();
    ASSERT_TRUE(m);
    std::shared_ptr<Segment> s = *m->AcquireOpenSegmentWithReservation("w", 100);
    path = s->Path();
    offset_a = Append(*s, "a", "value a");
    offset_b = Append(*s, "b", "value b");
    m->Close();
    m->Close();  // idempotent
    // Close dropped the segment's file.
    EXPECT_FALSE(s->HasOpenFile());
    EXPECT_EQ(m->AcquireOpenSegmentWithReservation("w", 1).error().What(), "segment manager closed");
    // A segment closed without a footer is neither flushed nor finalised: a writer that comes
    // late must not be told its entries are durable or that the footer is written.
    kav::Result<void> synced = s->Sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().What(), "segment closed without a footer: " + path);
    // Finalising after Close fails, and the segment stays on the open list, as a failed finalise
    // leaves it.
    EXPECT_FALSE(m->FinalizeSegment(s));
    EXPECT_EQ(m->GetOpenSegments().size(), 1u);
    // Close leaves the file at its full extended length; nothing cuts it then.
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(kSegmentSize));
  }
  auto m = Open();
  ASSERT_TRUE(m);
  // The reopened manager validates the file afresh: both entries survive and the zeros after them
  // are cut.
  std::shared_ptr<Segment> s = m->GetSegmentByPath(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetNumEntries(), 2u);
  EXPECT_EQ(ReadValue(*m, "a", path, offset_a, 7), "value a");
  EXPECT_EQ(ReadValue(*m, "b", path, offset_b, 7), "value b");
  // The only open segment after the restart goes to the first caller.
  std::shared_ptr<Segment> again = *m->AcquireOpenSegmentWithReservation("w", 100);
  EXPECT_EQ(again, s);
  const int64_t end = s->GetSize();
  // The next append lands exactly at the validated end.
  EXPECT_EQ(Append(*s, "c", "value c"), end);
  // A new segment made after the restart is named after every loaded one.
  std::shared_ptr<Segment> next = *m->AcquireOpenSegmentWithReservation("other", 100);
  EXPECT_GT(next->Path(), path);
}

}  // namespace
}  // namespace quarn::storage
