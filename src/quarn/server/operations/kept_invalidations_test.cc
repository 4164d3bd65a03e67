// One node whose database stops taking writes (a flush met a volume another process filled) while
// invalidations come in: what its store refuses is kept, read as applied, kept across a stop or a
// crash, and never lost to the cap, so no acknowledged write is followed by its old value.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/read_into.h"
#include "base/readers.h"
#include "base/unique_fd.h"
#include "quarn/server/operations/testing/kept_node_testing.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace quarn::server {
namespace {

using namespace std::chrono_literals;
using storage::testing::OtherWriter;
using storage::testing::SmallVolume;
using testing::Deferred;
using testing::NodeOnSmallVolume;

constexpr int64_t kVolumeBytes = 64LL << 20;

using KeptInvalidationsTest = testing::KeptVolumeTest;

// A revalidation's tombstone is dated before its request left, so it can be refused and kept after
// a later write's: the later date is what a read finds, and what the store ends with.
TEST_F(KeptInvalidationsTest, OfTwoKeptMarkersTheLaterDatedIsReadAndStored) {
  NodeOnSmallVolume node(volume_);
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.Mark("tomb", "00000001").has_value());
  ASSERT_TRUE(node.RefuseWrites(other_)) << "the flush found room on a full volume";

  EXPECT_TRUE(Deferred(node.Mark("tomb", "00000009"))) << "the write's tombstone";
  EXPECT_TRUE(Deferred(node.Mark("tomb", "00000005"))) << "the refresh's, dated earlier, taken in later";
  EXPECT_EQ(node.Read("tomb"), "00000009");

  other_.Free();
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return node.Stored("tomb") == "00000009"; }, 60s,
                                      "the store takes the later tombstone once it has room"));
  EXPECT_EQ(node.Read("tomb"), "00000009");
}

// Keeps a removal as WhatIsKeptOutlivesAStopAndACrash needs it: the store holds "k" (and "other"),
// then refuses writes, and the removal of "k" is kept. "" when all went so, else what did not.
std::string KeepARemoval(NodeOnSmallVolume& node, OtherWriter& other) {
  if (!node.Start()) return "did not start";
  if (!node.Put("k", "old") || !node.Put("other", "kept")) return "no put";
  if (!node.RefuseWrites(other)) return "the flush found room on a full volume";
  if (!Deferred(node.Remove("k"))) return "the removal was not kept";
  return "";
}

constexpr char kChildDataDir[] = "KAV_TEST_KEPT_CHILD_DATA_DIR";
constexpr char kChildFiller[] = "KAV_TEST_KEPT_CHILD_FILLER";
constexpr char kChildFd[] = "KAV_TEST_KEPT_CHILD_FD";

// The node that WhatIsKeptOutlivesAStopAndACrash kills: run in a process of its own (a fork of a
// process that ran a store already would wait on the database's threads, which it does not have),
// it keeps a removal on the volume it is given, says so, and waits to be killed.
TEST(KeptInvalidationsChild, KeepsARemovalAndWaitsToBeKilled) {
  const char* data_dir = std::getenv(kChildDataDir);
  const char* filler = std::getenv(kChildFiller);
  const char* fd = std::getenv(kChildFd);
  if (data_dir == nullptr || filler == nullptr || fd == nullptr) {
    GTEST_SKIP() << "the killed node of WhatIsKeptOutlivesAStopAndACrash";
  }
  NodeOnSmallVolume node{std::string(data_dir)};
  OtherWriter other(filler);
  const char verdict = KeepARemoval(node, other).empty() ? 'y' : 'n';
  ASSERT_EQ(::write(std::atoi(fd), &verdict, 1), 1);
  ::pause();
}

// What was kept is on disk before the call returns: a node stopped, or killed, while its store
// refused a removal starts again without the removed value, and reads it as removed at once.
TEST_F(KeptInvalidationsTest, WhatIsKeptOutlivesAStopAndACrash) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    SmallVolume volume(kVolumeBytes);
    OtherWriter other(volume.Outside("filler"));
    if (!killed) {
      NodeOnSmallVolume node(volume);
      ASSERT_EQ(KeepARemoval(node, other), "");
      node.Stop();
    } else {
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      kav::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
      const std::string data_dir = volume.Path(), filler = volume.Outside("filler");
      const std::string fd = std::to_string(write_end.Get());
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::setenv(kChildDataDir, data_dir.c_str(), 1);
        ::setenv(kChildFiller, filler.c_str(), 1);
        ::setenv(kChildFd, fd.c_str(), 1);
        // Quiet: its report is the byte it writes.
        if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
          ::dup2(null, STDOUT_FILENO);
          ::dup2(null, STDERR_FILENO);
        }
        ::execl("/proc/self/exe", "kept_child", "--gtest_filter=KeptInvalidationsChild.*", nullptr);
        ::_exit(127);
      }
      write_end = kav::UniqueFd();
      pollfd ready{read_end.Get(), POLLIN, 0};
      char verdict = 0;
      const bool answered = ::poll(&ready, 1, 120000) == 1 && ::read(read_end.Get(), &verdict, 1) == 1;
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(answered) << "the child never kept the removal";
      ASSERT_EQ(verdict, 'y') << "the child could not keep the removal";
    }

    other.Free();
    NodeOnSmallVolume node(volume);
    std::string why;
    ASSERT_TRUE(node.Start(&why)) << why;
    EXPECT_EQ(node.Read("k"), std::nullopt) << "the removal was lost";
    EXPECT_EQ(node.Read("other"), "kept");
    EXPECT_TRUE(kav::testing::WaitUntil([&] { return node.Stored("k") == std::nullopt; }, 60s,
                                        "the store takes the removal after the restart"));
    EXPECT_TRUE(node.Put("k", "new"));
    EXPECT_EQ(node.Read("k"), "new");
  }
}

// Past the cap, no removal is lost: every key removed while the store refused reads as removed
// during the refusal and after it, the node says so, stores nothing meanwhile, and serves again
// once the store took everything and the guard passed.
TEST_F(KeptInvalidationsTest, PastTheCapNoRemovedValueIsServedAgain) {
  kav::testing::LogCapture logs;
  NodeOnSmallVolume node(volume_, KeptInvalidations::Options{.guard = 1s});
  ASSERT_TRUE(node.Start());
  constexpr int kKeys = static_cast<int>(KeptInvalidations::kCapacity) + 104;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(node.Put("k/" + std::to_string(i), "old")) << i;
  ASSERT_TRUE(node.Put("untouched", "v"));
  ASSERT_TRUE(node.RefuseWrites(other_)) << "the flush found room on a full volume";

  for (int i = 0; i < kKeys; ++i) {
    auto removed = node.Remove("k/" + std::to_string(i));
    ASSERT_FALSE(removed.has_value()) << i << ": the store took a removal while refusing writes";
  }
  auto read_all = [&](std::string_view when) {
    int served = 0;
    for (int i = 0; i < kKeys; ++i) served += node.Read("k/" + std::to_string(i)) == "old" ? 1 : 0;
    EXPECT_EQ(served, 0) << served << " removed values were served " << when;
  };
  read_all("during the refusal");
  EXPECT_TRUE(logs.Contains("Past the cap of kept invalidations")) << "nothing says the node overflowed";
  EXPECT_FALSE(node.Put("fill", "after the drop")) << "a value was stored while the node overflowed";

  other_.Free();
  EXPECT_TRUE(kav::testing::WaitUntil(
      [&] { return logs.Contains("This node serves cached entries again"); }, 120s,
      "the node serves again once the store took everything and the guard passed"));
  read_all("after the refusal");
  EXPECT_EQ(node.Stored("untouched"), std::nullopt) << "an entry of before the overflow was kept";
  EXPECT_TRUE(node.Put("k/0", "new"));
  EXPECT_EQ(node.Read("k/0"), "new");
}

}  // namespace
}  // namespace quarn::server
