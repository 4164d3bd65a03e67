// Checks shared by the engine's crash and soak tests: what the metadata database says about the
// files of a data directory, the sum its records give for the running total, and the model of
// acknowledged values a crash test checks every key against.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/storage.h"
#include "quarn/storage/testing/storage_testing.h"
#include "records.pb.h"

namespace quarn::storage::testing {

// Sums `size(user key, record)` over every record that decodes; -1 when the scan cannot start.
template <typename Size>
int64_t SumOverRecords(MetaDB& meta, Size size) {
  int64_t total = 0;
  auto it = meta.NewIterator(rocksdb::ReadOptions());
  EXPECT_TRUE(it);
  if (!it) return -1;
  const std::string prefix(kMetadataKeyPrefix);
  for ((*it)->Seek(prefix); (*it)->Valid() && (*it)->key().starts_with(prefix); (*it)->Next()) {
    proto::ValueMessage record;
    if (!record.ParseFromString((*it)->value().ToString())) continue;
    total += size((*it)->key().ToStringView().substr(prefix.size()), record);
  }
  return total;
}

// The sum of the value lengths of all records that decode (what the running total should be).
inline int64_t RecordedTotal(MetaDB& meta) {
  return SumOverRecords(meta, [](std::string_view, const proto::ValueMessage& record) {
    return record.value_length();
  });
}

// Bytes that the records pointing into segments keep there: entry headers, keys and values.
inline int64_t LiveSegmentBytes(MetaDB& meta) {
  return SumOverRecords(meta, [](std::string_view key, const proto::ValueMessage& record) {
    return record.value_type() != proto::SEGMENT
               ? 0
               : record.value_length() + static_cast<int64_t>(key.size()) + kValueHeaderSize;
  });
}

// What the files directly in `dir` take on disk, as du(1) counts it (allocated blocks).
inline int64_t DiskBytes(const std::string& dir) {
  int64_t total = 0;
  for (const std::string& path : FilesIn(dir)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

// The raw files of a closed store's data directory that no record, deletion row or compaction row
// names.
inline std::vector<std::string> UnnamedRawFiles(const std::string& data_dir) {
  auto meta = NewMetaDB(data_dir, 0, NewMultiplexOperator());
  EXPECT_TRUE(meta) << meta.error().What();
  if (!meta) return {};
  std::unordered_set<std::string> named;
  {
    auto it = (*meta)->NewIterator(rocksdb::ReadOptions());
    EXPECT_TRUE(it);
    if (!it) return {};
    for ((*it)->SeekToFirst(); (*it)->Valid(); (*it)->Next()) {
      const std::string key = (*it)->key().ToString();
      if (key.starts_with(kMetadataKeyPrefix)) {
        proto::ValueMessage record;
        if (record.ParseFromString((*it)->value().ToString())) named.insert(record.raw_file_path());
      } else if (key.starts_with(kDeletionQueuePrefix)) {
        if (auto row = ParseDeletionQueueKey(key)) named.insert(row->file_path);
      } else if (key.starts_with(kCompactionIndexPrefix)) {
        named.insert((*it)->value().ToString());
      }
    }
  }  // the iterator goes before the database closes
  (*meta)->Close();
  std::vector<std::string> unnamed;
  for (const std::string& file : FilesIn(data_dir + "/files")) {
    if (!named.contains(file)) unnamed.push_back(file);
  }
  return unnamed;
}

// Mostly small inline values, many just above the inline threshold (raw files that compaction
// moves), a few of 200 to 400 KB.
inline int64_t PickSize(std::mt19937_64& rng) {
  const uint64_t dice = rng() % 100;
  if (dice < 45) return 1 + static_cast<int64_t>(rng() % 4096);
  if (dice < 55) return 60000 + static_cast<int64_t>(rng() % 5537);
  if (dice < 95) return 65537 + static_cast<int64_t>(rng() % 100000);
  return 200000 + static_cast<int64_t>(rng() % 200000);
}

// A value the tests write: `size` pattern bytes of `seed`.
struct Value {
  uint64_t seed = 0;
  int64_t size = 0;
  bool operator==(const Value&) const = default;
};

// What a test knows of a key: its last acknowledged value (nothing: absent) and the operation
// that had begun but was not acknowledged when the writer was stopped (killed, or its disk lost).
struct KeyState {
  std::optional<Value> acked;
  bool in_flight = false;
  std::optional<Value> pending;  // the value of an unacknowledged put; nothing for a delete
};

// Reads the key's value whole: nothing when absent; an error text when it cannot be read.
inline std::optional<std::string> ReadValue(Storage& store, const std::string& key,
                                            std::string& error) {
  // A read that meets a value being moved is retried, as the cache operations do.
  for (int attempt = 0;; ++attempt) {
    auto stream = store.Get(key);
    if (stream && !*stream) return std::nullopt;
    kav::Result<std::string> bytes = stream ? ReadAll(**stream) : kav::Fail(stream.error());
    if (bytes) return *bytes;
    if (attempt == 5) {
      error = bytes.error().What();
      return std::nullopt;
    }
  }
}

// Every key must hold its acknowledged value or the outcome of its interrupted operation; the
// state of each key becomes what it holds, with nothing in flight.
inline void CheckKeys(Storage& store, std::map<std::string, KeyState>& keys) {
  int wrong = 0;
  for (auto& [key, state] : keys) {
    std::string error;
    const std::optional<std::string> got = ReadValue(store, key, error);
    auto holds = [&](const std::optional<Value>& v) {
      return v ? got && got->size() == static_cast<size_t>(v->size) &&
                     *got == PatternBytes(v->seed, 0, static_cast<size_t>(v->size))
               : !got && error.empty();
    };
    if (holds(state.acked)) {
      // As acknowledged (or the interrupted operation left the same state).
    } else if (state.in_flight && holds(state.pending)) {
      state.acked = state.pending;  // the interrupted operation had taken effect
    } else if (++wrong <= 5) {
      ADD_FAILURE() << key << ": "
                    << (!error.empty() ? error
                        : got          ? "holds bytes no acknowledged operation wrote"
                                       : "lost its acknowledged value");
    }
    state.in_flight = false;
  }
  EXPECT_EQ(wrong, 0) << "of " << keys.size() << " keys";
}

// The wall clock, ten minutes on: raw files left by a killed writer or a lost disk count as old
// enough for the start-up scan to judge them.
class LaterClock final : public kav::Clock {
 public:
  TimePoint Now() const override { return kav::SystemClock().Now() + std::chrono::minutes(10); }
  void SleepFor(std::chrono::nanoseconds d) const override { kav::SystemClock().SleepFor(d); }
};

}  // namespace quarn::storage::testing
