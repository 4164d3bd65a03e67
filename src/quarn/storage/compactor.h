// The compactor: copies raw files of at most the compaction threshold into segment files and, when
// enabled, rewrites fragmented segments.
//
// TO BE COMPLETED: this is the interface the store builds, starts and closes the compactor through.
// No worker runs yet: compaction rows written by Put stay in the index (start-up recovery judges
// them) and raw values are read as raw files. The file-compaction workers and the recompaction loop
// come with the compactor's own change, behind this same interface.
//
// Thread-safe: Start and Close may be called from any task, Close any number of times (it waits
// for the workers). PrepareEntryForCompaction is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace quarn::storage {

class DeletionQueue;
class FileManager;
class MetaDB;
class SegmentManager;

// The compactor's settings; the store fills them from its own. The components are the store's
// and outlive the compactor.
struct CompactorConfig {
  MetaDB* meta_db = nullptr;
  FileManager* file_manager = nullptr;
  SegmentManager* segment_manager = nullptr;
  DeletionQueue* deletion_queue = nullptr;
  kav::Clock* clock = nullptr;
  int compaction_threads = 0;  // file-compaction workers; <= 0 means 1
  bool enable_recompaction = false;
  double frag_threshold = 0;  // a recompactor exists only when this is above 0
  std::chrono::nanoseconds min_segment_age{0};
  int min_segments = 0;
  std::chrono::nanoseconds recompaction_interval{0};
};

class Compactor {
 public:
  static std::unique_ptr<Compactor> NewCompactorWithConfig(const CompactorConfig& config);

  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;
  ~Compactor();

  void Start();
  // Cancels the workers and waits for them. Idempotent.
  void Close();

 private:
  explicit Compactor(const CompactorConfig& config);

  const CompactorConfig config_;
};

// The key and value of a compaction index row.
struct CompactionRowEntry {
  std::string key;
  std::string value;
};

// The index row that asks the compactor to copy `raw_file_path` of `user_key`, made at `now_ns`
// (Unix nanoseconds). The store writes it in the same batch as the record.
CompactionRowEntry PrepareEntryForCompaction(std::string_view user_key,
                                             std::string_view raw_file_path, int64_t now_ns);

}  // namespace quarn::storage
