// The kept windows that large file bodies are sent from: which ranges get one and when, that a
// window serves the bytes of the range asked for (and of what is left of it later), and that the
// limits and idleness let windows go without pulling them from under a sender that still holds one.
#include "http/file_mappings.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "http/testing/mapped_files.h"

namespace kav::http {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kKiB = 1024;

// A temporary file of `size` patterned bytes, removed with the object (the cache maps no file
// that was deleted already).
class PatternFile {
 public:
  explicit PatternFile(int64_t size) : path_(::testing::TempDir() + "kav-mappings-XXXXXX") {
    fd_ = UniqueFd(::mkstemp(path_.data()));
    if (fd_.Get() < 0) throw std::runtime_error("mkstemp");
    content_.resize(static_cast<size_t>(size));
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    if (::write(fd_.Get(), content_.data(), content_.size()) != static_cast<ssize_t>(content_.size())) {
      throw std::runtime_error("write");
    }
  }
  ~PatternFile() { Delete(); }
  PatternFile(const PatternFile&) = delete;
  PatternFile& operator=(const PatternFile&) = delete;

  // Removes the file's name; it stays open here until Close.
  void Delete() {
    if (!deleted_) ::unlink(path_.c_str());
    deleted_ = true;
  }
  void Close() { (void)fd_.Close(); }
  const std::string& Path() const { return path_; }

  FileRange Range(int64_t offset, int64_t length) const { return FileRange{fd_.Get(), offset, length, nullptr}; }
  std::string_view Bytes(int64_t offset, int64_t length) const {
    return std::string_view(content_).substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

 private:
  std::string path_;
  bool deleted_ = false;
  UniqueFd fd_;
  std::string content_;
};

FileMappings::Limits SmallLimits() {
  FileMappings::Limits limits;
  limits.min_range = 64 * kKiB;
  limits.max_window = 1024 * kKiB;
  limits.max_bytes = 2048 * kKiB;
  limits.idle = 30s;
  return limits;
}

// (The tests read a window to check its bytes; the files stay whole meanwhile.)
std::string_view View(const MappedRange& mapped) { return std::string_view(mapped.bytes.data(), mapped.bytes.size()); }

TEST(FileMappings, ARangeSeenAgainIsMappedOnceAndItsWindowServesWhatIsLeftOfIt) {
  struct Case {
    std::string name;
    int64_t offset;  // a segment entry starts anywhere in its file
    int64_t length;
  };
  const Case cases[] = {
      {"whole file", 0, 512 * kKiB},
      {"entry at an unaligned offset", 5000, 300 * kKiB},
      {"entry at the end of its file", 212 * kKiB, 300 * kKiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMappings mappings(SmallLimits());
    PatternFile file(512 * kKiB);
    EXPECT_FALSE(mappings.Find(file.Range(c.offset, c.length)).has_value()) << "seen once: sent by sendfile";
    std::optional<MappedRange> first = mappings.Find(file.Range(c.offset, c.length));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(View(*first), file.Bytes(c.offset, c.length));
    // What a parked send has left: found in the same window, however small.
    const int64_t sent = c.length - 1000;
    std::optional<MappedRange> rest = mappings.Find(file.Range(c.offset + sent, c.length - sent));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(View(*rest), file.Bytes(c.offset + sent, c.length - sent));
    EXPECT_EQ(rest->hold, first->hold);
    EXPECT_EQ(mappings.Windows(), 1u);
  }
}

TEST(FileMappings, RangesOutsideTheLimitsOrTheFileAreNeverMapped) {
  FileMappings mappings(SmallLimits());
  PatternFile file(2048 * kKiB);
  struct Case {
    std::string name;
    FileRange range;
  };
  const Case cases[] = {
      {"smaller than worth mapping", file.Range(0, 64 * kKiB - 1)},
      {"larger than a window may be", file.Range(0, 1024 * kKiB + 1)},
      {"past the end of the file", file.Range(2000 * kKiB, 100 * kKiB)},
      {"not a file", FileRange{.fd = 0, .offset = 0, .length = 100 * kKiB, .keep_alive = nullptr}},
      {"a closed descriptor", FileRange{.fd = 1 << 20, .offset = 0, .length = 100 * kKiB, .keep_alive = nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int sighting = 0; sighting < 3; ++sighting) EXPECT_FALSE(mappings.Find(c.range).has_value());
  }
  EXPECT_EQ(mappings.Windows(), 0u);
}

TEST(FileMappings, TheLeastRecentlyUsedWindowGoesOverTheByteLimitWhileItsHolderKeepsIt) {
  FileMappings mappings(SmallLimits());  // room for two windows of 1 MiB
  PatternFile a(1024 * kKiB), b(1024 * kKiB), c(1024 * kKiB);
  auto map_twice = [&](const PatternFile& f) {
    (void)mappings.Find(f.Range(0, 1024 * kKiB));
    return mappings.Find(f.Range(0, 1024 * kKiB));
  };
  std::optional<MappedRange> held_a = map_twice(a);
  ASSERT_TRUE(held_a.has_value());
  ASSERT_TRUE(map_twice(b).has_value());
  ASSERT_TRUE(mappings.Find(a.Range(0, 1024 * kKiB)).has_value());  // a is used last now
  ASSERT_TRUE(map_twice(c).has_value());
  EXPECT_EQ(mappings.Windows(), 2u);
  EXPECT_EQ(mappings.Bytes(), 2048 * kKiB);
  EXPECT_TRUE(mappings.Find(a.Range(0, 1024 * kKiB)).has_value()) << "a stayed";
  EXPECT_FALSE(mappings.Find(b.Range(0, 1024 * kKiB)).has_value()) << "b went";

  // A window the cache drops stays mapped for whoever still sends from it.
  mappings.Forget(*held_a);
  EXPECT_EQ(mappings.Windows(), 1u);
  EXPECT_EQ(View(*held_a), a.Bytes(0, 1024 * kKiB));
}

TEST(FileMappings, IdleWindowsAreDroppedByLaterCalls) {
  FakeClock clock;
  FileMappings mappings(SmallLimits(), clock);
  PatternFile used(256 * kKiB), idle(256 * kKiB);
  for (const PatternFile* f : {&used, &idle}) {
    (void)mappings.Find(f->Range(0, 256 * kKiB));
    ASSERT_TRUE(mappings.Find(f->Range(0, 256 * kKiB)).has_value());
  }
  clock.Advance(20s);
  ASSERT_TRUE(mappings.Find(used.Range(0, 256 * kKiB)).has_value());
  clock.Advance(20s);
  ASSERT_TRUE(mappings.Find(used.Range(0, 256 * kKiB)).has_value());
  EXPECT_EQ(mappings.Windows(), 1u) << "the window unused for 40 s went";
  EXPECT_FALSE(mappings.Find(idle.Range(0, 256 * kKiB)).has_value()) << "and counts as never seen";
}

// A window keeps its whole file allocated after the file is deleted: the sweep lets it go with no
// further sends, and a send from a deleted file's descriptor is never mapped.
TEST(FileMappings, NoWindowKeepsADeletedFileLongerThanASweep) {
  struct Case {
    std::string name;
    bool closed;  // the sender let its descriptor go as well
  };
  for (const Case& c : {Case{"file closed by its sender", true}, Case{"file still open", false}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FileMappings::Limits limits = SmallLimits();
    limits.sweep_every = 1s;
    FileMappings mappings(limits, clock);
    PatternFile deleted(512 * kKiB), kept(512 * kKiB);
    for (const PatternFile* f : {&deleted, &kept}) {
      (void)mappings.Find(f->Range(0, 256 * kKiB));
      ASSERT_TRUE(mappings.Find(f->Range(0, 256 * kKiB)).has_value());
      ASSERT_TRUE(mappings.Find(f->Range(0, 256 * kKiB)).has_value());
    }
    mappings.Tick();  // looks now, with both files in place
    ASSERT_EQ(mappings.Windows(), 2u);
    ASSERT_TRUE(testing::ProcessMaps(deleted.Path()));

    deleted.Delete();
    if (c.closed) deleted.Close();
    mappings.Tick();
    EXPECT_EQ(mappings.Windows(), 2u) << "looked again before a sweep's interval passed";
    clock.Advance(1s);
    mappings.Tick();
    EXPECT_EQ(mappings.Windows(), 1u);
    EXPECT_FALSE(testing::ProcessMaps(deleted.Path())) << "the deleted file is still mapped";
    EXPECT_TRUE(mappings.Find(kept.Range(0, 256 * kKiB)).has_value()) << "the file in place keeps its window";
    if (!c.closed) {
      for (int sighting = 0; sighting < 3; ++sighting) {
        EXPECT_FALSE(mappings.Find(deleted.Range(0, 256 * kKiB)).has_value()) << "a deleted file was mapped";
      }
    }
  }
}

// A send from a deleted file that still has a window drops that window at once.
TEST(FileMappings, ALookupThatMeetsADeletedFileDropsItsWindows) {
  FileMappings mappings(SmallLimits());
  PatternFile file(1024 * kKiB);
  for (int64_t offset : {0 * kKiB, 512 * kKiB}) {
    (void)mappings.Find(file.Range(offset, 256 * kKiB));
    ASSERT_TRUE(mappings.Find(file.Range(offset, 256 * kKiB)).has_value());
  }
  ASSERT_EQ(mappings.Windows(), 2u);
  file.Delete();
  EXPECT_FALSE(mappings.Find(file.Range(0, 256 * kKiB)).has_value());
  EXPECT_EQ(mappings.Windows(), 0u);
  EXPECT_EQ(mappings.Bytes(), 0);
  EXPECT_FALSE(testing::ProcessMaps(file.Path()));
}

TEST(FileMappings, IdleWindowsAreDroppedByTheSweepWithoutLaterSends) {
  FakeClock clock;
  FileMappings mappings(SmallLimits(), clock);
  PatternFile file(256 * kKiB);
  (void)mappings.Find(file.Range(0, 256 * kKiB));
  ASSERT_TRUE(mappings.Find(file.Range(0, 256 * kKiB)).has_value());
  clock.Advance(29s);
  mappings.Tick();
  EXPECT_EQ(mappings.Windows(), 1u);
  clock.Advance(1s);
  mappings.Tick();
  EXPECT_EQ(mappings.Windows(), 0u);
  EXPECT_FALSE(testing::ProcessMaps(file.Path()));
}

}  // namespace
}  // namespace kav::http
