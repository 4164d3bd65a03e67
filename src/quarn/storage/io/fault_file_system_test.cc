// The test file system's power cut keeps exactly what fsync and directory fsync made durable, and
// its rules fail the calls they name; the engine's crash tests rest on both.
#include "quarn/storage/io/testing/fault_file_system_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "quarn/storage/io/testing/files_testing.h"

namespace quarn::storage::testing {
namespace {

// Steps on one file "f" of a directory whose earlier content ("old", when `pre_existing`) was
// durable before the file system first saw it.
struct Case {
  // Printed by SCOPED_TRACE so a failing case names itself.
  const char* name;
  // When true, the file is written with plain file calls before the FaultFileSystem exists, so the
  // cut treats its content as already durable.
  bool pre_existing;
  std::function<void(FaultFileSystem&, const std::string& dir, const std::string& file)> steps;
  std::optional<std::string> after_cut;  // the file's content after the cut; nothing: gone
};

// O_EXCL makes the open fail if the file already exists, so every use really creates a new file.
kav::Result<UniqueFd> Create(FaultFileSystem& fs, const std::string& file) {
  return fs.Open(file, O_RDWR | O_CREAT | O_EXCL, 0644);
}

void Write(FaultFileSystem& fs, int fd, std::string_view bytes, int64_t at = 0) {
  ASSERT_TRUE(fs.WriteAt(fd, std::span<const char>(bytes.data(), bytes.size()), at));
}

TEST(FaultFileSystem, PowerCutKeepsOnlyWhatWasMadeDurable) {
  const Case cases[] = {
      {"new file, nothing synced", false,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
         // Neither the data nor the new name is ever synced, so the cut leaves no file.
         auto fd = Create(fs, file);
         ASSERT_TRUE(fd);
         Write(fs, fd->Get(), "new");
       },
       std::nullopt},
      {"new file synced, its directory not", false,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
         auto fd = Create(fs, file);
         ASSERT_TRUE(fd);
         Write(fs, fd->Get(), "new");
         // An fsync of the file alone does not make its new directory entry durable, so the file
         // is still gone after the cut.
         ASSERT_TRUE(fs.Sync(fd->Get()));
       },
       std::nullopt},
      {"new name durable, data never synced", false,
       [](FaultFileSystem& fs, const std::string& dir, const std::string& file) {
         auto fd = Create(fs, file);
         ASSERT_TRUE(fd);
         Write(fs, fd->Get(), "new");
         // The directory sync keeps the name, but the data was never synced, so the file survives
         // empty.
         ASSERT_TRUE(fs.SyncDirectory(dir));
       },
       ""},
      {"file and directory synced", false,
       [](FaultFileSystem& fs, const std::string& dir, const std::string& file) {
         auto fd = Create(fs, file);
         ASSERT_TRUE(fd);
         Write(fs, fd->Get(), "new");
         ASSERT_TRUE(fs.Sync(fd->Get()));
         ASSERT_TRUE(fs.SyncDirectory(dir));
       },
       "new"},
      {"writes after the last sync roll back", false,
       [](FaultFileSystem& fs, const std::string& dir, const std::string& file) {
         auto fd = Create(fs, file);
         ASSERT_TRUE(fd);
         Write(fs, fd->Get(), "synced");
         ASSERT_TRUE(fs.Sync(fd->Get()));
         ASSERT_TRUE(fs.SyncDirectory(dir));
         // Both the overwrite at byte 2 and the append at byte 6 come after the last sync, so only
         // "synced" survives.
         Write(fs, fd->Get(), "XY", 2);
         Write(fs, fd->Get(), "tail", 6);
       },
       "synced"},
      {"an existing file written in place", true,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
         auto fd = fs.Open(file, O_RDWR);
         ASSERT_TRUE(fd);
         // The in-place write is never synced, so the durable "old" is back after the cut.
         Write(fs, fd->Get(), "NEW");
       },
       "old"},
      {"an unsynced truncation", true,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
         auto fd = fs.Open(file, O_RDWR);
         ASSERT_TRUE(fd);
         // The cut to 1 byte is not synced, so the full three-byte content returns.
         ASSERT_TRUE(fs.Truncate(fd->Get(), 1));
       },
       "old"},
      {"a removal without a directory sync", true,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
         // Removing a name without syncing its directory is not durable, so the file reappears.
         ASSERT_TRUE(fs.Remove(file));
       },
       "old"},
      {"a removal made durable", true,
       [](FaultFileSystem& fs, const std::string& dir, const std::string& file) {
         ASSERT_TRUE(fs.Remove(file));
         ASSERT_TRUE(fs.SyncDirectory(dir));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and, below, a fresh file system per case, so no case sees another's
    // durable state.
    TempDir dir;
    const std::string file = dir.Join("f");
    if (c.pre_existing) WriteFile(file, "old");
    FaultFileSystem fs;
    c.steps(fs, dir.Path(), file);
    // CutPower fails the calls from here on; RestoreDurable then rewrites the directory to what
    // was durable and brings power back.
    fs.CutPower();
    ASSERT_TRUE(fs.RestoreDurable());
    const std::optional<std::string> content =
        std::filesystem::exists(file) ? std::optional(ReadFile(file)) : std::nullopt;
    EXPECT_EQ(content, c.after_cut);
  }
}

// A torn file is what a file system that writes data before it grows a file's size leaves: a
// page-aligned prefix of the changes since the last fsync reached the disk and the size ends
// there, never the full length over stale pages. A name that was never made durable may vanish.
TEST(FaultFileSystem, ATornFileKeepsAPagePrefixOfItsChanges) {
  constexpr size_t kPage = 4096;
  struct TornCase {
    const char* name;
    std::string durable;  // "": a new file, its name not durable
    std::string written;  // at `offset`, after the durable content
    size_t offset;
  };
  const TornCase cases[] = {
      {"a new file, appended", "", std::string(5 * kPage + 100, 'n'), 0},
      {"a durable file overwritten and grown", std::string(3 * kPage, 'o'),
       std::string(5 * kPage, 'n'), 0},
      {"a durable file written in place past its first pages", std::string(6 * kPage, 'o'),
       std::string(2 * kPage, 'n'), 2 * kPage + 10},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    // `now` is the file's full content after the write. Example, third case: six pages of 'o' with
    // two pages of 'n' starting at byte 8202.
    std::string now = c.durable;
    now.resize(std::max(now.size(), c.offset + c.written.size()), '\0');
    now.replace(c.offset, c.written.size(), c.written);
    // Every state the cut may leave: nothing of the changes, each page-aligned prefix, all.
    std::set<std::optional<std::string>> allowed;
    // A new file's name was never made durable, so its vanishing is one allowed outcome.
    if (c.durable.empty()) allowed.insert(std::nullopt);
    // Cuts start at the page holding the first changed byte. Third case: offset 8202 starts them
    // at 8192, so the first allowed survivor is the untouched durable content.
    for (size_t cut = c.offset / kPage * kPage; cut < now.size(); cut += kPage) {
      std::string survivor = now.substr(0, cut);
      // Past the cut the old durable bytes remain. Second case: a cut at one page gives one page
      // of 'n' followed by two pages of 'o'.
      if (c.durable.size() > cut) survivor += c.durable.substr(cut);
      allowed.insert(survivor);
    }
    // Every change reaching the disk is allowed too.
    allowed.insert(now);
    std::set<std::optional<std::string>> seen;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
      TempDir dir;
      const std::string file = dir.Join("f");
      if (!c.durable.empty()) WriteFile(file, c.durable);
      // The seed decides which allowed state each cut leaves; 40 seeds must give at least three
      // different ones below.
      FaultFileSystem fs(seed);
      auto fd = c.durable.empty() ? Create(fs, file) : fs.Open(file, O_RDWR);
      ASSERT_TRUE(fd);
      Write(fs, fd->Get(), c.written, static_cast<int64_t>(c.offset));
      fs.CutPower();
      // kTorn keeps a page-aligned prefix of the unsynced changes instead of rolling all of them
      // back.
      ASSERT_TRUE(fs.RestoreDurable(Unsynced::kTorn));
      const std::optional<std::string> left =
          std::filesystem::exists(file) ? std::optional(ReadFile(file)) : std::nullopt;
      ASSERT_TRUE(allowed.contains(left))
          << "seed " << seed << ": " << (left ? std::to_string(left->size()) + " bytes" : "gone")
          << ", not a page-aligned prefix of the changes";
      seen.insert(left);
    }
    EXPECT_GT(seen.size(), 2u) << "cuts differ by seed";
  }
}

TEST(FaultFileSystem, EveryCallFailsWithEioOnceThePowerIsCut) {
  TempDir dir;
  FaultFileSystem fs;
  auto fd = Create(fs, dir.Join("f"));
  ASSERT_TRUE(fd);
  // The cut lands on the second changing call: the write below is the first and succeeds, the sync
  // after it is cut.
  fs.CutPowerAfter(2);
  EXPECT_TRUE(fs.WriteAt(fd->Get(), std::span<const char>("a", 1), 0));
  EXPECT_FALSE(fs.PowerIsCut());
  kav::Result<void> sync = fs.Sync(fd->Get());  // the second changing call: the cut
  ASSERT_FALSE(sync);
  EXPECT_EQ(kav::ErrnoOf(sync.error()), EIO);
  EXPECT_TRUE(fs.PowerIsCut());
  char byte;
  // Once the power is cut, reads and listings fail as well, not only changing calls.
  EXPECT_FALSE(fs.ReadAt(fd->Get(), std::span<char>(&byte, 1), 0));
  EXPECT_FALSE(fs.List(dir.Path()));
  ASSERT_TRUE(fs.RestoreDurable());
  EXPECT_TRUE(fs.List(dir.Path())) << "power is back after the restore";
}

TEST(FaultFileSystem, RulesFailTheCallsTheyName) {
  TempDir dir;
  FaultFileSystem fs;
  // The rule matches writes to "/b" only, lets the first such write through, fails the next two
  // with ENOSPC, then retires.
  fs.Inject(FaultRule(FsOp::kWrite, ENOSPC).On("/b").Skip(1).Times(2));
  auto a = Create(fs, dir.Join("a"));
  auto b = Create(fs, dir.Join("b"));
  ASSERT_TRUE(a && b);
  const std::span<const char> byte("x", 1);
  EXPECT_TRUE(fs.WriteAt(a->Get(), byte, 0)) << "another path";
  EXPECT_TRUE(fs.WriteAt(b->Get(), byte, 0)) << "skipped";
  for (int n = 0; n < 2; ++n) {
    kav::Result<void> failed = fs.WriteAt(b->Get(), byte, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(kav::ErrnoOf(failed.error()), ENOSPC);
  }
  EXPECT_TRUE(fs.WriteAt(b->Get(), byte, 0)) << "retired after two failures";
  EXPECT_TRUE(fs.Sync(b->Get())) << "another operation";
  // Injected counts the failures the rules served: the two failed writes to "b".
  EXPECT_EQ(fs.Injected(), 2);

  // About half of 200 syncs should fail; the bounds 50 and 150 leave wide room for chance.
  fs.Inject(FaultRule(FsOp::kSync).WithProbability(0.5));
  int failed = 0;
  for (int n = 0; n < 200; ++n) failed += fs.Sync(a->Get()) ? 0 : 1;
  EXPECT_GT(failed, 50);
  EXPECT_LT(failed, 150);
  // Clearing the faults removes the probabilistic rule, so the next sync succeeds.
  fs.ClearFaults();
  EXPECT_TRUE(fs.Sync(a->Get()));
}

}  // namespace
}  // namespace quarn::storage::testing
