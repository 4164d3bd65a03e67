// Power-cut safety of the whole engine. Writers put (inline, raw-file and large values),
// overwrite and delete from several threads while compaction and recompaction run, on a test
// file system that cuts the power inside a random call: from then on every call fails, and what
// was not made durable (file data after its last fsync, names after their directory's last
// fsync) is dropped, or in every other round torn (some of its pages kept), before the store
// opens again. Unlike a killed process, which keeps the page cache, this shows a missing fsync.
//
// The metadata database keeps its own files and is not cut: its writes all survive, as after a
// process crash. So the check is that no surviving record names bytes that did not survive:
// every acknowledged put not deleted later reads back exactly, an operation under way at the cut
// left its old or its new state (never other bytes, never an error), no raw or segment file is
// left that nothing names once start-up recovery and the cleanup ran, and the store takes new
// puts. Rounds run over one directory, so each start also repairs what the previous cut left.
//
// KAV_RANDOM_SEED replays a run (the seed is printed on failure); KAV_POWER_CUT_ROUNDS sets the
// number of rounds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn/storage/engine_testing.h"
#include "quarn/storage/io/fault_file_system_testing.h"
#include "quarn/storage/segment/segment_manager.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/storage_internals.h"
#include "quarn/storage/storage_testing.h"

namespace quarn::storage {
namespace {

using testing::FaultFileSystem;
using testing::KeyState;
using testing::PatternBytes;
using testing::PatternReader;
using testing::Value;

constexpr int kWriters = 3;
constexpr int kKeysPerWriter = 24;
// A writer stops after this many operations when the power was not cut by then.
constexpr int kMaxOpsPerRound = 400;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Small segments, values above 192 KiB kept as raw files for good, eager compaction and
// recompaction, so that a short life sees raw files compacted and segments filled, finalised and
// rewritten.
StorageConfig PowerCutConfig(const std::string& dir, std::shared_ptr<FileSystem> fs) {
  StorageConfig config;
  config.disk_path = dir;
  config.segment_size = 1 << 20;
  config.compact_threshold = 192 << 10;
  config.metadata_cache_size = 8 << 20;
  config.compaction_threads = 2;
  config.frag_threshold = 0.3;
  config.min_segment_age = std::chrono::milliseconds(1);
  config.min_segments = 1;
  config.recompaction_interval = std::chrono::milliseconds(10);
  config.cleanup_interval = std::chrono::milliseconds(50);
  config.file_system = std::move(fs);
  return config;
}

// One writer's keys and what it knows of them. Each key has one writer, so one operation at most
// is under way per key.
class Writer {
 public:
  // `known`: what the earlier rounds left of every key.
  Writer(int id, uint64_t seed, const std::map<std::string, KeyState>& known)
      : id_(id), rng_(seed) {
    const std::string mine = fmt::format("w{}-", id);
    for (const auto& [key, state] : known) {
      if (key.starts_with(mine)) keys_[key] = state;
    }
  }

  // Works until the power is cut (finishing the operation under way) or kMaxOpsPerRound.
  void Run(Storage& store, const FaultFileSystem& fs) {
    for (int op = 0; op < kMaxOpsPerRound && !fs.PowerIsCut(); ++op) {
      const std::string key = fmt::format("w{}-k{}", id_, rng_() % kKeysPerWriter);
      KeyState& state = keys_[key];
      const uint64_t dice = rng_() % 100;
      if (dice < 85) {
        state.in_flight = true;
        state.pending.reset();
        kav::Result<void> done;
        if (dice < 70) {
          const Value v{rng_(), testing::PickSize(rng_)};
          state.pending = v;
          PatternReader reader(v.seed, v.size);
          done = store.Put(key, reader, 0);
        } else {
          done = store.DeleteKey(key);
        }
        if (!done) {
          // After the cut a failure is the expected outcome; it leaves the operation under way.
          if (!fs.PowerIsCut()) failures_.push_back(key + ": " + done.error().What());
          return;
        }
        state.acked = state.pending;
        state.in_flight = false;
      } else if (!state.in_flight) {
        std::string error;
        const std::optional<std::string> got = testing::ReadValue(store, key, error);
        const bool right =
            state.acked ? got && *got == PatternBytes(state.acked->seed, 0,
                                                      static_cast<size_t>(state.acked->size))
                        : !got && error.empty();
        if (!right && !fs.PowerIsCut()) {
          failures_.push_back(key + ": read " + (error.empty() ? "wrong value" : error));
        }
      }
    }
  }

  std::map<std::string, KeyState>& Keys() { return keys_; }
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  const int id_;
  std::mt19937_64 rng_;
  std::map<std::string, KeyState> keys_;
  std::vector<std::string> failures_;
};

// Segment files that no record names, other than the segments still open for writing.
std::vector<std::string> UnnamedSegments(Storage& store, const std::string& dir) {
  std::set<std::string> named;
  for (const std::shared_ptr<Segment>& open : StorageInternals(store).Segments().GetOpenSegments()) {
    named.insert(open->Path());
  }
  testing::SumOverRecords(StorageInternals(store).Meta(),
                          [&](std::string_view, const proto::ValueMessage& record) {
                            if (record.value_type() == proto::SEGMENT) {
                              named.insert(record.segment_path());
                            }
                            return 0;
                          });
  std::vector<std::string> unnamed;
  for (const std::string& file : testing::FilesIn(dir + "/segments")) {
    if (!named.contains(file)) unnamed.push_back(file);
  }
  return unnamed;
}

TEST(EnginePowerCut, AcknowledgedValuesSurviveAndNothingIsOrphaned) {
  const uint64_t seed = EnvNumber("KAV_RANDOM_SEED", 20261214);
  const uint64_t rounds = EnvNumber("KAV_POWER_CUT_ROUNDS", 20);
  SCOPED_TRACE(fmt::format("KAV_RANDOM_SEED={}", seed));
  std::mt19937_64 rng(seed);
  testing::TempDir dir;
  testing::LaterClock later;
  std::map<std::string, KeyState> keys;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto fs = std::make_shared<FaultFileSystem>(rng());
    {
      StorageConfig config = PowerCutConfig(dir.Path(), fs);
      auto store = Storage::NewStorageWithConfig(config, later);
      ASSERT_TRUE(store) << store.error().What();
      // A cut inside the first calls hits the start's own work (finalising segments, recovery's
      // removals); a later one the writers and compaction.
      fs->CutPowerAfter(1 + static_cast<int64_t>(rng() % 1500));
      std::vector<std::unique_ptr<Writer>> writers;
      for (int w = 0; w < kWriters; ++w) writers.push_back(std::make_unique<Writer>(w, rng(), keys));
      {
        std::vector<std::jthread> threads;
        for (auto& writer : writers) {
          threads.emplace_back([&, w = writer.get()] { w->Run(**store, *fs); });
        }
      }
      fs->CutPower();  // also when the writers stopped first
      (*store)->Close();
      for (auto& writer : writers) {
        for (const std::string& failure : writer->Failures()) {
          ADD_FAILURE() << "before the cut: " << failure;
        }
        for (auto& [key, state] : writer->Keys()) keys[key] = state;
      }
    }
    SCOPED_TRACE("the power was cut in: " + fs->CutCall());
    // Every other round the disk wrote back some pages of what was not synced before it died.
    ASSERT_TRUE(fs->RestoreDurable(round % 2 == 0 ? testing::Unsynced::kDropped
                                                  : testing::Unsynced::kTorn));

    StorageConfig config = PowerCutConfig(dir.Path(), fs);
    auto store = Storage::NewStorageWithConfig(config, later);
    ASSERT_TRUE(store) << store.error().What();
    testing::CheckKeys(**store, keys);
    std::vector<std::string> unnamed;
    EXPECT_TRUE(testing::WaitUntil([&] {
      unnamed = UnnamedSegments(**store, dir.Path());
      return unnamed.empty();
    })) << "segments that nothing names: " << fmt::format("{}", fmt::join(unnamed, ", "));

    const Value fresh{rng(), 100000};
    PatternReader value(fresh.seed, fresh.size);
    ASSERT_TRUE((*store)->Put("after-the-cut", value, 0)) << "the store takes new puts";
    std::string error;
    EXPECT_EQ(testing::ReadValue(**store, "after-the-cut", error),
              PatternBytes(fresh.seed, 0, static_cast<size_t>(fresh.size)))
        << error;
    (*store)->Close();
    EXPECT_EQ(testing::UnnamedRawFiles(dir.Path()), std::vector<std::string>{})
        << "raw files that nothing names";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace quarn::storage
