// Power-cut safety of the whole engine. Writers put (inline, raw-file and large values),
// overwrite and delete from several threads while compaction and recompaction run, on a test
// file system that cuts the power inside a random call: from then on every call fails, and what
// was not made durable (file data after its last fsync, names after their directory's last
// fsync) is dropped, or in every other round torn (a page-aligned prefix of it kept, a new name
// kept or not), before the store opens again. Unlike a killed process, which keeps the page
// cache, this shows a missing fsync.
//
// The metadata database keeps its own files and is not cut: its writes all survive, as after a
// process crash. What the engine promises after a cut: a value it synced by design (inline in its
// record, in a segment entry whose compaction committed, in a raw file above the compaction
// threshold) reads back exactly as last acknowledged; a value whose record still named a raw file
// of at most the threshold (never synced: a power cut may cost it, as it may cost the unsynced
// tail of the metadata log) and a put under way at the cut may also read as an earlier
// acknowledged value or as not found; a delete under way left its old or its new state. Never
// other bytes, never an error; no raw or segment file is left that nothing names once start-up
// recovery and the cleanup ran; the store takes new puts. Rounds run over one directory, so each
// start also repairs what the previous cut left.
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

#include "quarn/storage/testing/engine_testing.h"
#include "quarn/storage/io/testing/fault_file_system_testing.h"
#include "quarn/storage/segment/segment_manager.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_internals.h"
#include "quarn/storage/testing/storage_testing.h"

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

// Every value each key was acknowledged with, oldest first.
using History = std::map<std::string, std::vector<Value>>;

// One writer's keys and what it knows of them. Each key has one writer, so one operation at most
// is under way per key.
class Writer {
 public:
  // `known`: what the earlier rounds left of every key.
  Writer(int id, uint64_t seed, const std::map<std::string, KeyState>& known,
         const History& history)
      : id_(id), rng_(seed) {
    const std::string mine = fmt::format("w{}-", id);
    for (const auto& [key, state] : known) {
      if (key.starts_with(mine)) keys_[key] = state;
    }
    for (const auto& [key, values] : history) {
      if (key.starts_with(mine)) history_[key] = values;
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
        if (state.acked) history_[key].push_back(*state.acked);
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
  const History& Acknowledged() const { return history_; }
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  const int id_;
  std::mt19937_64 rng_;
  std::map<std::string, KeyState> keys_;
  History history_;
  std::vector<std::string> failures_;
};

// The keys of a closed store whose record names a raw file of at most `threshold` bytes: values
// not synced by design, which a power cut may cost.
std::set<std::string> UnsyncedRawKeys(const std::string& dir, int64_t threshold) {
  std::set<std::string> keys;
  auto meta = NewMetaDB(dir, 0, NewMultiplexOperator());
  EXPECT_TRUE(meta) << meta.error().What();
  if (!meta) return keys;
  testing::SumOverRecords(**meta, [&](std::string_view key, const proto::ValueMessage& record) {
    if (record.value_type() == proto::RAW_FILE && record.value_length() <= threshold) {
      keys.emplace(key);
    }
    return 0;
  });
  (*meta)->Close();
  return keys;
}

// Every key holds what the engine promises after a cut (see the top of this file); the state of
// each key becomes what it holds. `unsynced`: the keys whose record named an unsynced raw file.
void CheckKeysAfterCut(Storage& store, std::map<std::string, KeyState>& keys,
                       const History& history, const std::set<std::string>& unsynced) {
  int wrong = 0;
  for (auto& [key, state] : keys) {
    std::string error;
    const std::optional<std::string> got = testing::ReadValue(store, key, error);
    auto holds = [&](const std::optional<Value>& v) {
      return v ? got && got->size() == static_cast<size_t>(v->size) &&
                     *got == PatternBytes(v->seed, 0, static_cast<size_t>(v->size))
               : !got && error.empty();
    };
    const bool may_lose = unsynced.contains(key) || (state.in_flight && state.pending);
    std::optional<Value> earlier;
    if (may_lose && got) {
      auto it = history.find(key);
      if (it != history.end()) {
        for (const Value& v : it->second) {
          if (holds(v)) earlier = v;
        }
      }
    }
    if (!error.empty()) {
      if (++wrong <= 5) ADD_FAILURE() << key << ": " << error;
    } else if (holds(state.acked)) {
      // As acknowledged (or the interrupted operation left the same state).
    } else if (state.in_flight && holds(state.pending)) {
      state.acked = state.pending;  // the interrupted operation had taken effect
    } else if (may_lose && (!got || earlier)) {
      state.acked = earlier;  // lost with its unsynced file: a miss, or an older value
    } else if (++wrong <= 5) {
      ADD_FAILURE() << key << ": "
                    << (got ? "holds bytes no acknowledged operation wrote"
                            : "lost a value that was synced")
                    << (unsynced.contains(key) ? " (a small raw file)" : "");
    }
    state.in_flight = false;
  }
  EXPECT_EQ(wrong, 0) << "of " << keys.size() << " keys";
}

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

TEST(EnginePowerCut, SyncedValuesSurviveUnsyncedOnesAreMissesAndNothingIsOrphaned) {
  const uint64_t seed = EnvNumber("KAV_RANDOM_SEED", 20261214);
  const uint64_t rounds = EnvNumber("KAV_POWER_CUT_ROUNDS", 20);
  SCOPED_TRACE(fmt::format("KAV_RANDOM_SEED={}", seed));
  std::mt19937_64 rng(seed);
  testing::TempDir dir;
  testing::LaterClock later;
  std::map<std::string, KeyState> keys;
  History history;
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
      for (int w = 0; w < kWriters; ++w) writers.push_back(std::make_unique<Writer>(w, rng(), keys, history));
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
        for (const auto& [key, values] : writer->Acknowledged()) history[key] = values;
      }
    }
    SCOPED_TRACE("the power was cut in: " + fs->CutCall());
    // Every other round the disk wrote back some pages of what was not synced before it died.
    ASSERT_TRUE(fs->RestoreDurable(round % 2 == 0 ? testing::Unsynced::kDropped
                                                  : testing::Unsynced::kTorn));

    StorageConfig config = PowerCutConfig(dir.Path(), fs);
    const std::set<std::string> unsynced = UnsyncedRawKeys(dir.Path(), config.compact_threshold);
    auto store = Storage::NewStorageWithConfig(config, later);
    ASSERT_TRUE(store) << store.error().What();
    CheckKeysAfterCut(**store, keys, history, unsynced);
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
