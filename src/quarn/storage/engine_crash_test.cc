// Crash safety of the whole engine: a child process puts, overwrites, reads and deletes values of
// mixed sizes from several threads while compaction and recompaction run, reporting each
// operation before it starts and once it returned; the parent kills it with SIGKILL at a random
// moment, reopens the store and checks every key: it must hold its last acknowledged value, or
// the outcome of the one operation that was under way, never other bytes and never nothing when a
// value was acknowledged. With the store closed again, no raw file may be left that no record, no
// deletion row and no compaction row names. Rounds run over the same directory, so each start also
// repairs what the previous kill left behind. At the end, the segments' bytes on disk converge to
// the live data they hold: dead entries, also those a kill left uncounted, are reclaimed.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/storage/testing/engine_testing.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"
#include "support/self_child.h"

namespace quarn::storage {
namespace {

using testing::PatternBytes;
using testing::PatternReader;
using testing::KeyState;
using testing::LaterClock;
using testing::PickSize;
using testing::ReadValue;
using testing::Value;

constexpr const char* kDirVariable = "KAV_ENGINE_CRASH_DIR";
constexpr const char* kRoundVariable = "KAV_ENGINE_CRASH_ROUND";
constexpr int kWriters = 4;
constexpr int kKeysPerWriter = 40;

// Small segments and eager recompaction, so that a short life sees segments filled, finalised and
// rewritten.
StorageConfig CrashConfig(const std::string& dir) {
  StorageConfig config;
  config.disk_path = dir;
  config.segment_size = 1 << 20;
  config.metadata_cache_size = 8 << 20;
  config.compaction_threads = 2;
  config.frag_threshold = 0.3;
  config.min_segment_age = std::chrono::milliseconds(1);
  config.min_segments = 1;
  config.recompaction_interval = std::chrono::milliseconds(20);
  config.cleanup_interval = std::chrono::milliseconds(50);
  return config;
}

// One line on stdout in one write, so that lines of different threads never interleave.
void Report(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(2);
}

void Work(Storage& store, int writer, const std::string& round) {
  std::mt19937_64 rng(std::hash<std::string>{}(round + "/" + std::to_string(writer)));
  std::map<std::string, std::optional<Value>> known;  // what this writer wrote during this life
  for (;;) {
    const std::string key = fmt::format("w{}-k{}", writer, rng() % kKeysPerWriter);
    const uint64_t dice = rng() % 100;
    if (dice < 55) {
      const Value v{rng(), PickSize(rng)};
      Report(fmt::format("B {} P {} {}", key, v.seed, v.size));
      PatternReader reader(v.seed, v.size);
      if (auto put = store.Put(key, reader, 0); !put) {
        Report("BAD put " + key + ": " + put.error().What());
        _exit(3);
      }
      Report("A " + key);
      known[key] = v;
    } else if (dice < 70) {
      Report(fmt::format("B {} D", key));
      if (auto deleted = store.DeleteKey(key); !deleted) {
        Report("BAD delete " + key + ": " + deleted.error().What());
        _exit(3);
      }
      Report("A " + key);
      known[key] = std::nullopt;
    } else if (auto it = known.find(key); it != known.end()) {
      std::string error;
      std::optional<std::string> got = ReadValue(store, key, error);
      const bool right = it->second
                             ? got && *got == PatternBytes(it->second->seed, 0,
                                                           static_cast<size_t>(it->second->size))
                             : !got && error.empty();
      if (!right) {
        Report("BAD get " + key + ": " + (error.empty() ? "wrong value" : error));
        _exit(4);
      }
    }
  }
}

// The child: works until it is killed. Skipped unless started by the parent below.
TEST(EngineCrashChild, WorksUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of EngineCrash";
  StorageConfig config = CrashConfig(dir);
  auto store = Storage::NewStorageWithConfig(config);
  ASSERT_TRUE(store) << store.error().What();
  Report("READY");
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] { Work(**store, w, std::getenv(kRoundVariable)); });
  }
}

class EngineCrash : public ::testing::Test {
 protected:
  // Starts the child with its stdout on a pipe; returns its pid and the pipe's read end.
  std::pair<pid_t, int> Spawn(int round) {
    // The children's logs, for the record of a failure.
    kav::testing::SelfChild child = kav::testing::SpawnSelfTest(
        "EngineCrashChild.WorksUntilKilled",
        {{kDirVariable, dir_.Path()}, {kRoundVariable, std::to_string(round)}}, ChildLog());
    EXPECT_NE(child.pid, -1);
    return {child.pid, child.stdout_fd};
  }

  std::string ChildLog() const { return dir_.Join("child.log"); }

  // The error records the children logged, at most `limit` of them.
  std::string ChildErrors(size_t limit = 10) const {
    std::ifstream in(ChildLog());
    std::string out, line;
    for (size_t n = 0; n < limit && std::getline(in, line);) {
      if (line.find("\"level\":\"error\"") == std::string::npos) continue;
      out += line + "\n";
      ++n;
    }
    return out;
  }

  void Apply(const std::string& line) {
    std::istringstream in(line);
    std::string tag, key, op;
    in >> tag >> key;
    if (tag == "BAD") {
      ADD_FAILURE() << "the child saw: " << line;
    } else if (tag == "READY") {
      ready_ = true;
    } else if (tag == "B") {
      in >> op;
      KeyState& state = keys_[key];
      state.in_flight = true;
      state.pending.reset();
      if (op == "P") {
        Value v;
        in >> v.seed >> v.size;
        state.pending = v;
      }
    } else if (tag == "A") {
      KeyState& state = keys_[key];
      state.acked = state.pending;
      state.in_flight = false;
    }
  }

  // Reads the child's reports, kills it `life` after it is ready, and drains the rest.
  void RunChild(int round, std::chrono::milliseconds life) {
    auto [pid, fd] = Spawn(round);
    ASSERT_GT(pid, 0);
    ready_ = false;
    std::string pending;
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (ready_ && !kill_at) kill_at = now + life;
      if (!killed && ((kill_at && now >= *kill_at) || now > deadline)) {
        ::kill(pid, SIGKILL);
        killed = true;
        EXPECT_LT(now, deadline) << "the child never became ready";
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;  // the child is gone and the pipe is drained
      pending.append(buf, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        Apply(pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself: status " << status;
  }

  testing::TempDir dir_;
  std::map<std::string, KeyState> keys_;
  bool ready_ = false;
};

TEST_F(EngineCrash, EveryKeyReadsItsAcknowledgedValueAfterAKill) {
  const char* rounds_variable = std::getenv("KAV_ENGINE_CRASH_ROUNDS");
  const int rounds = rounds_variable != nullptr ? std::atoi(rounds_variable) : 8;
  std::mt19937 rng(11);
  LaterClock later;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunChild(round, std::chrono::milliseconds(100 + rng() % 1400));

    StorageConfig config = CrashConfig(dir_.Path());
    auto store = Storage::NewStorageWithConfig(config, later);
    ASSERT_TRUE(store) << store.error().What();
    testing::CheckKeys(**store, keys_);
    (*store)->Close();
    EXPECT_EQ(testing::UnnamedRawFiles(dir_.Path()), std::vector<std::string>{})
        << "raw files that nothing names";
    if (HasFailure()) {
      ADD_FAILURE() << "errors the children logged:\n" << ChildErrors();
      break;
    }
  }
  EXPECT_GT(keys_.size(), static_cast<size_t>(kWriters * kKeysPerWriter / 2));
  if (HasFailure()) return;

  StorageConfig config = CrashConfig(dir_.Path());
  auto store = Storage::NewStorageWithConfig(config, later);
  ASSERT_TRUE(store) << store.error().What();
  int64_t live = 0;
  int64_t on_disk = 0;
  // Every finalised segment ends at most frag_threshold dead; the open ones (one per compaction
  // worker, and the recompactor's) may hold a segment's worth each.
  const bool converged = testing::WaitUntil(
      [&] {
        live = testing::LiveSegmentBytes(StorageInternals(**store).Meta());
        on_disk = testing::DiskBytes(dir_.Join("segments"));
        return on_disk <= static_cast<int64_t>(static_cast<double>(live) /
                                               (1 - config.frag_threshold)) +
                              4 * config.segment_size;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(converged) << "segments take " << on_disk << " bytes for " << live
                         << " bytes of live entries";
}

}  // namespace
}  // namespace quarn::storage
