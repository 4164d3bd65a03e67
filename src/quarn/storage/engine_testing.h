// Checks shared by the engine's crash and soak tests: what the metadata database says about the
// files of a data directory, and the sum its records give for the running total.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarn/storage/meta/keys.h"
#include "quarn/storage/meta/merge.h"
#include "quarn/storage/meta/metadata.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/storage_testing.h"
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

}  // namespace quarn::storage::testing
