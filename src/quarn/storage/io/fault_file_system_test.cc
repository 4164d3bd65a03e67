// The test file system's power cut keeps exactly what fsync and directory fsync made durable, and
// its rules fail the calls they name; the engine's crash tests rest on both.
#include "quarn/storage/io/fault_file_system_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "quarn/storage/io/files_testing.h"

namespace quarn::storage::testing {
namespace {

// Steps on one file "f" of a directory whose earlier content ("old", when `pre_existing`) was
// durable before the file system first saw it.
struct Case {
  const char* name;
  bool pre_existing;
  std::function<void(FaultFileSystem&, const std::string& dir, const std::string& file)> steps;
  std::optional<std::string> after_cut;  // the file's content after the cut; nothing: gone
};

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
         ASSERT_TRUE(fs.Sync(fd->Get()));
       },
       std::nullopt},
      {"new name durable, data never synced", false,
       [](FaultFileSystem& fs, const std::string& dir, const std::string& file) {
         auto fd = Create(fs, file);
         ASSERT_TRUE(fd);
         Write(fs, fd->Get(), "new");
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
         Write(fs, fd->Get(), "XY", 2);
         Write(fs, fd->Get(), "tail", 6);
       },
       "synced"},
      {"an existing file written in place", true,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
         auto fd = fs.Open(file, O_RDWR);
         ASSERT_TRUE(fd);
         Write(fs, fd->Get(), "NEW");
       },
       "old"},
      {"an unsynced truncation", true,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
         auto fd = fs.Open(file, O_RDWR);
         ASSERT_TRUE(fd);
         ASSERT_TRUE(fs.Truncate(fd->Get(), 1));
       },
       "old"},
      {"a removal without a directory sync", true,
       [](FaultFileSystem& fs, const std::string&, const std::string& file) {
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
    TempDir dir;
    const std::string file = dir.Join("f");
    if (c.pre_existing) WriteFile(file, "old");
    FaultFileSystem fs;
    c.steps(fs, dir.Path(), file);
    fs.CutPower();
    ASSERT_TRUE(fs.RestoreDurable());
    const std::optional<std::string> content =
        std::filesystem::exists(file) ? std::optional(ReadFile(file)) : std::nullopt;
    EXPECT_EQ(content, c.after_cut);
  }
}

TEST(FaultFileSystem, ATornFileHoldsEachPageOldOrNew) {
  const std::string old_bytes(3 * 4096, 'o');
  const std::string new_bytes(5 * 4096, 'n');
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    TempDir dir;
    const std::string file = dir.Join("f");
    WriteFile(file, old_bytes);
    FaultFileSystem fs(seed);
    auto fd = fs.Open(file, O_RDWR);
    ASSERT_TRUE(fd);
    Write(fs, fd->Get(), new_bytes);
    fs.CutPower();
    ASSERT_TRUE(fs.RestoreDurable(Unsynced::kTorn));
    const std::string torn = ReadFile(file);
    ASSERT_GE(torn.size(), old_bytes.size());
    ASSERT_LE(torn.size(), new_bytes.size());
    std::string pages;
    for (size_t at = 0; at < torn.size(); at += 4096) {
      const std::string page = torn.substr(at, 4096);
      const bool whole_old = at < old_bytes.size() && page == old_bytes.substr(at, 4096);
      const bool whole_new = page == new_bytes.substr(at, page.size());
      const bool hole = page == std::string(page.size(), '\0');
      ASSERT_TRUE(whole_old || whole_new || hole) << "page at " << at;
      pages += whole_new ? 'n' : whole_old ? 'o' : '0';
    }
    seen.insert(pages);
  }
  EXPECT_GT(seen.size(), 5u) << "tears differ by seed";
}

TEST(FaultFileSystem, EveryCallFailsWithEioOnceThePowerIsCut) {
  TempDir dir;
  FaultFileSystem fs;
  auto fd = Create(fs, dir.Join("f"));
  ASSERT_TRUE(fd);
  fs.CutPowerAfter(2);
  EXPECT_TRUE(fs.WriteAt(fd->Get(), std::span<const char>("a", 1), 0));
  EXPECT_FALSE(fs.PowerIsCut());
  kav::Result<void> sync = fs.Sync(fd->Get());  // the second changing call: the cut
  ASSERT_FALSE(sync);
  EXPECT_EQ(kav::ErrnoOf(sync.error()), EIO);
  EXPECT_TRUE(fs.PowerIsCut());
  char byte;
  EXPECT_FALSE(fs.ReadAt(fd->Get(), std::span<char>(&byte, 1), 0));
  EXPECT_FALSE(fs.List(dir.Path()));
  ASSERT_TRUE(fs.RestoreDurable());
  EXPECT_TRUE(fs.List(dir.Path())) << "power is back after the restore";
}

TEST(FaultFileSystem, RulesFailTheCallsTheyName) {
  TempDir dir;
  FaultFileSystem fs;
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
  EXPECT_EQ(fs.Injected(), 2);

  fs.Inject(FaultRule(FsOp::kSync).WithProbability(0.5));
  int failed = 0;
  for (int n = 0; n < 200; ++n) failed += fs.Sync(a->Get()) ? 0 : 1;
  EXPECT_GT(failed, 50);
  EXPECT_LT(failed, 150);
  fs.ClearFaults();
  EXPECT_TRUE(fs.Sync(a->Get()));
}

}  // namespace
}  // namespace quarn::storage::testing
