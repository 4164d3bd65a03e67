// The journal of kept invalidations as a restart reads it: what was written comes back, a file, a
// header or a record that a crash or the disk left broken reads as damage (what it held is
// unknown) until an overflow written over it repairs it, a key written twice comes back as its
// newer record even when the older one was never cleared, and the file never needs room once made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "quarn/server/operations/kept_journal.h"
#include "quarn/storage/io/testing/files_testing.h"

namespace quarn::server {
namespace {

using router::Invalidation;

Invalidation Removal(std::string key) { return Invalidation{std::move(key), std::nullopt, 0, 1}; }
Invalidation Marker(std::string key, std::string date, uint64_t seq) {
  return Invalidation{std::move(key), std::move(date), 60, seq};
}

std::vector<Invalidation> Sorted(std::vector<Invalidation> kept) {
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return kept;
}

// Reads or overwrites bytes of the journal as a crash would have left them.
std::string ReadAt(const std::string& path, off_t at, size_t n) {
  kav::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out(n, '\0');
  EXPECT_EQ(::pread(fd.Get(), out.data(), n, at), static_cast<ssize_t>(n));
  return out;
}
void WriteAt(const std::string& path, off_t at, const std::string& bytes) {
  kav::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::pwrite(fd.Get(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}
off_t Slot(size_t i) { return static_cast<off_t>(KeptJournal::kHeaderSize + i * KeptJournal::kSlotSize); }

TEST(KeptJournal, WhatWasWrittenComesBackAfterARestart) {
  storage::testing::TempDir dir;
  const std::string path = dir.Join("kept");
  {
    auto journal = KeptJournal::Open(path, 4);
    ASSERT_TRUE(journal.has_value()) << journal.error().What();
    EXPECT_TRUE(journal->Load().kept.empty());
    ASSERT_TRUE(journal->Write(Removal("gone")).has_value());
    ASSERT_TRUE(journal->Write(Marker("tomb", "00000005", 2)).has_value());
    ASSERT_TRUE(journal->Write(Removal("applied")).has_value());
    journal->Clear("applied");
    ASSERT_TRUE(journal->WriteOverflow({7, 0}).has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(KeptJournal::kHeaderSize + 4 * KeptJournal::kSlotSize));
  EXPECT_GE(st.st_blocks * 512, st.st_size) << "the journal's room is not allocated";

  auto again = KeptJournal::Open(path, 99);  // the slot count it was made with stays
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(again->Slots(), 4u);
  KeptJournal::Contents left = again->Load();
  EXPECT_EQ(Sorted(left.kept), (std::vector<Invalidation>{Removal("gone"), Marker("tomb", "00000005", 2)}));
  EXPECT_EQ(left.overflow, (KeptJournal::Overflow{7, 0}));
  EXPECT_EQ(left.damage, "");
}

TEST(KeptJournal, WhatACrashLeftBrokenReadsAsDamage) {
  storage::testing::TempDir dir;
  const std::string path = dir.Join("kept");
  std::string older;
  {
    auto journal = KeptJournal::Open(path, 4);
    ASSERT_TRUE(journal.has_value()) << journal.error().What();
    (void)journal->Load();
    // Slots are taken lowest first.
    ASSERT_TRUE(journal->Write(Removal("torn")).has_value());                // slot 0
    ASSERT_TRUE(journal->Write(Marker("tomb", "00000005", 1)).has_value());  // slot 1
    older = ReadAt(path, Slot(1), KeptJournal::kSlotSize);
    ASSERT_TRUE(journal->Write(Marker("tomb", "00000009", 2)).has_value());  // slot 2; slot 1 cleared
  }
  WriteAt(path, Slot(1), older);  // the clear of the older record never reached the disk
  {
    auto journal = KeptJournal::Open(path, 4);
    ASSERT_TRUE(journal.has_value());
    KeptJournal::Contents left = journal->Load();
    EXPECT_EQ(Sorted(left.kept), (std::vector<Invalidation>{Marker("tomb", "00000009", 2), Removal("torn")}))
        << "of two records of one key, the newer counts";
    EXPECT_EQ(left.damage, "") << "an older record left beside a newer one is no damage";
  }
  // The removal's write was cut short (a byte of its key differs), and so was the header's.
  std::string torn = ReadAt(path, Slot(0), KeptJournal::kSlotSize);
  torn[KeptJournal::kRecordHeaderSize + 3] ^= 1;
  WriteAt(path, Slot(0), torn);
  WriteAt(path, 20, "x");
  auto journal = KeptJournal::Open(path, 4);
  ASSERT_TRUE(journal.has_value());
  KeptJournal::Contents left = journal->Load();
  EXPECT_EQ(Sorted(left.kept), (std::vector<Invalidation>{Marker("tomb", "00000009", 2)}))
      << "a record whose checksum does not match was read";
  EXPECT_NE(left.damage.find("header is broken"), std::string::npos) << left.damage;
  EXPECT_NE(left.damage.find("slots 0"), std::string::npos) << "the broken record is not named: " << left.damage;
}

TEST(KeptJournal, TakesNoMoreThanItsSlotsHold) {
  storage::testing::TempDir dir;
  auto journal = KeptJournal::Open(dir.Join("kept"), 2);
  ASSERT_TRUE(journal.has_value());
  (void)journal->Load();
  EXPECT_FALSE(journal->Fits(Removal(std::string(KeptJournal::kMaxPayload + 1, 'k')))) << "a key too long";
  ASSERT_TRUE(journal->Write(Removal("a")).has_value());
  ASSERT_TRUE(journal->Write(Removal("b")).has_value());
  EXPECT_FALSE(journal->Fits(Removal("c")));
  EXPECT_FALSE(journal->Fits(Removal("a"))) << "a newer record of a key needs a free slot beside the older";
  EXPECT_FALSE(journal->Write(Removal("c")).has_value());
  journal->Clear("a");
  EXPECT_TRUE(journal->Write(Removal("c")).has_value());
}

// Whatever the damage, once an overflow is written over it the journal is whole again: its slots
// are all there (a short file grown back), broken slots are free, and what was readable stays.
TEST(KeptJournal, ADamagedJournalIsWholeAgainOnceAnOverflowIsWritten) {
  struct Case {
    std::string name;
    off_t truncate_to;  // -1: as it is
    off_t flip_at;      // -1: nothing flipped
    std::vector<Invalidation> readable;
  };
  const std::vector<Invalidation> all = {Removal("a"), Removal("b"), Removal("c")};  // slots 0, 1, 2
  const Case cases[] = {
      {"truncated to nothing", 0, -1, {}},
      {"truncated within its header", 20, -1, {}},
      {"truncated to its header", Slot(0), -1, {}},
      {"truncated within the third slot", Slot(2) + 40, -1, {Removal("a"), Removal("b")}},
      {"a flipped byte in the third record's key", -1, Slot(2) + static_cast<off_t>(KeptJournal::kRecordHeaderSize), {Removal("a"), Removal("b")}},
      {"a flipped byte in the third record's magic", -1, Slot(2), {Removal("a"), Removal("b")}},
      {"a flipped byte in a free slot", -1, Slot(3) + 1, all},
      {"a flipped byte in the header's slot count", -1, 12, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::testing::TempDir dir;
    const std::string path = dir.Join("kept");
    {
      auto journal = KeptJournal::Open(path, 4);
      ASSERT_TRUE(journal.has_value()) << journal.error().What();
      (void)journal->Load();
      for (const Invalidation& inv : all) ASSERT_TRUE(journal->Write(inv).has_value());
    }
    if (c.truncate_to >= 0) {
      ASSERT_EQ(::truncate(path.c_str(), c.truncate_to), 0);
    }
    if (c.flip_at >= 0) {
      std::string byte = ReadAt(path, c.flip_at, 1);
      byte[0] ^= 0x10;
      WriteAt(path, c.flip_at, byte);
    }
    {
      auto journal = KeptJournal::Open(path, 4);
      ASSERT_TRUE(journal.has_value()) << journal.error().What();
      KeptJournal::Contents left = journal->Load();
      EXPECT_NE(left.damage, "") << "the damage was not seen";
      EXPECT_EQ(Sorted(left.kept), c.readable);
      ASSERT_TRUE(journal->WriteOverflow({7, 0}).has_value());
    }
    auto journal = KeptJournal::Open(path, 99);
    ASSERT_TRUE(journal.has_value()) << journal.error().What();
    EXPECT_EQ(journal->Slots(), 4u);
    KeptJournal::Contents left = journal->Load();
    EXPECT_EQ(left.damage, "");
    EXPECT_EQ(left.overflow, (KeptJournal::Overflow{7, 0}));
    EXPECT_EQ(Sorted(left.kept), c.readable);
    for (size_t i = c.readable.size(); i < 4; ++i) {
      EXPECT_TRUE(journal->Write(Removal("new/" + std::to_string(i))).has_value()) << "slot " << i << " is not free";
    }
  }
}

// A header that cannot be written is cut instead: the next start reads the journal as damaged,
// with every record it held still there.
TEST(KeptJournal, ACutJournalReadsAsDamage) {
  storage::testing::TempDir dir;
  const std::string path = dir.Join("kept");
  {
    auto journal = KeptJournal::Open(path, 4);
    ASSERT_TRUE(journal.has_value()) << journal.error().What();
    (void)journal->Load();
    ASSERT_TRUE(journal->Write(Removal("a")).has_value());
    ASSERT_TRUE(journal->Cut().has_value());
  }
  auto journal = KeptJournal::Open(path, 4);
  ASSERT_TRUE(journal.has_value()) << journal.error().What();
  EXPECT_EQ(journal->Slots(), 4u);
  KeptJournal::Contents left = journal->Load();
  EXPECT_NE(left.damage, "");
  EXPECT_EQ(left.kept, (std::vector<Invalidation>{Removal("a")}));
}

}  // namespace
}  // namespace quarn::server
