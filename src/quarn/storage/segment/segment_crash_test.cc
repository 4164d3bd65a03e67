// Crash safety of segment writes: a child process appends entries to segments (rotating,
// finalising and syncing now and then, with two writers so that several segments are open at once)
// and reports every entry whose WriteEntry returned; the parent kills it with SIGKILL at a random
// moment, reopens the segment directory and reads every reported entry back. Several rounds run
// over the same directory, so each start also validates what the previous kill left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/storage/io/testing/files_testing.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/segment/segment_manager.h"
#include "support/self_child.h"

namespace quarn::storage {
namespace {

using testing::RandomBytes;
using testing::ReadAll;

constexpr const char* kDirVariable = "KAV_SEGMENT_CRASH_DIR";
constexpr const char* kRoundVariable = "KAV_SEGMENT_CRASH_ROUND";
constexpr int64_t kSegmentSize = 512 << 10;

struct Reported {
  std::string path;
  int64_t offset = 0;
  std::string key;
  int64_t length = 0;
  uint64_t seed = 0;
};

// The child: writes until it is killed. Skipped unless started by the parent below.
TEST(SegmentCrashChild, WritesUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of SegmentCrash";
  const std::string round = std::getenv(kRoundVariable);
  auto manager = SegmentManager::NewManager(dir, kSegmentSize, FdCache::Create(0));
  ASSERT_TRUE(manager) << manager.error().What();
  std::mt19937_64 rng(std::hash<std::string>{}(round));
  for (uint64_t i = 0;; ++i) {
    const std::string caller = (i % 2) ? "writer-a" : "writer-b";
    const std::string key = "r" + round + "-" + std::to_string(i);
    const int64_t length = (rng() % 4 == 0) ? 1 + static_cast<int64_t>(rng() % (200 << 10))
                                            : 1 + static_cast<int64_t>(rng() % 4096);
    const uint64_t seed = rng();
    const std::string value = RandomBytes(static_cast<size_t>(length), seed);
    auto segment = (*manager)->AcquireOpenSegmentWithReservation(
        caller, kValueHeaderSize + static_cast<int64_t>(key.size()) + length);
    ASSERT_TRUE(segment) << segment.error().What();
    proto::ValueMessage record;
    record.set_value_type(proto::RAW_FILE);
    record.set_value_length(length);
    record.set_checksum(static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size()))));
    MemoryReader reader(value);
    kav::Result<int64_t> offset = (*segment)->WriteEntry(key, reader, record);
    ASSERT_TRUE(offset) << offset.error().What();
    const std::string line = "ENTRY " + (*segment)->Path() + " " + std::to_string(*offset) + " " +
                             key + " " + std::to_string(length) + " " + std::to_string(seed) + "\n";
    ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (rng() % 8 == 0) {
      ASSERT_TRUE((*segment)->Sync());
    }
    if ((*segment)->Remaining() < (64 << 10)) {
      ASSERT_TRUE((*manager)->FinalizeSegment(*segment));
    }
  }
}

class SegmentCrash : public ::testing::Test {
 protected:
  // Starts the child with its stdout on a pipe; returns its pid and the pipe's read end.
  std::pair<pid_t, int> SpawnChild(int round) {
    kav::testing::SelfChild child = kav::testing::SpawnSelfTest(
        "SegmentCrashChild.WritesUntilKilled",
        {{kDirVariable, dir_.Path()}, {kRoundVariable, std::to_string(round)}}, "/dev/null");
    EXPECT_NE(child.pid, -1);
    return {child.pid, child.stdout_fd};
  }

  // Reads the child's report until `wanted` entries arrived (then kills it) or it ends.
  void CollectThenKill(pid_t pid, int fd, size_t wanted, std::vector<Reported>& entries) {
    std::string pending;
    size_t seen = 0;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (!killed && seen >= wanted) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "the child reported only " << seen << " entries within 60 s";
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;  // the child is gone and the pipe drained
      pending.append(buf, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        std::istringstream line(pending.substr(0, eol));
        pending.erase(0, eol + 1);
        std::string tag;
        Reported r;
        line >> tag;
        if (tag != "ENTRY") continue;  // the test framework's own output
        line >> r.path >> r.offset >> r.key >> r.length >> r.seed;
        entries.push_back(std::move(r));
        ++seen;
      }
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself: status " << status;
  }

  testing::TempDir dir_;
};

TEST_F(SegmentCrash, EveryEntryCompletedBeforeAKillReadsBackExactly) {
  const int rounds = std::getenv("KAV_SEGMENT_CRASH_ROUNDS") ? std::atoi(std::getenv("KAV_SEGMENT_CRASH_ROUNDS")) : 6;
  std::mt19937 rng(7);
  std::vector<Reported> entries;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto [pid, fd] = SpawnChild(round);
    ASSERT_GT(pid, 0);
    CollectThenKill(pid, fd, 20 + rng() % 300, entries);

    auto manager = SegmentManager::NewManager(dir_.Path(), kSegmentSize, FdCache::Create(0));
    ASSERT_TRUE(manager) << manager.error().What();
    EXPECT_LE((*manager)->GetOpenSegments().size(), 1u);
    size_t bad = 0;
    for (const Reported& r : entries) {
      auto stream = (*manager)->ReadEntry(r.key, r.path, r.offset, r.length);
      kav::Result<std::string> value = stream ? ReadAll(**stream) : kav::Fail(stream.error());
      if (!value || *value != RandomBytes(static_cast<size_t>(r.length), r.seed)) {
        if (++bad <= 5) ADD_FAILURE() << r.key << " at " << r.path << ":" << r.offset << " did not read back"
                                      << (value ? "" : ": " + value.error().What());
      }
    }
    EXPECT_EQ(bad, 0u) << "of " << entries.size() << " entries";
    (*manager)->Close();
  }
  EXPECT_GT(entries.size(), static_cast<size_t>(rounds) * 20);
}

}  // namespace
}  // namespace quarn::storage
