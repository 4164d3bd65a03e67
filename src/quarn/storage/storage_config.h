// Settings of the node-local store and their defaults.
//
// A value of 0 (or less) in a field with a default means "use the default"; FillDefaults applies
// them. The store's tuning is fixed here: only the embedded client's settings reach these fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quarn::storage {

class FileSystem;

inline constexpr int64_t kDefaultInlineThreshold = 65536;
inline constexpr int64_t kDefaultCompactThreshold = 64LL << 20;
inline constexpr int64_t kDefaultSegmentSize = 256LL << 20;
// With a disk budget the default segment is at most this share of it: rewriting a segment copies
// its live entries before the old file goes, and dead entries of the open one cannot go at all,
// so one segment must stay a small part of the budget.
inline constexpr int64_t kBudgetPerSegment = 16;
inline constexpr int64_t kMinBudgetedSegmentSize = 1LL << 20;
inline constexpr int kDefaultFdCacheSize = 10000;
inline constexpr int kDefaultCompactionThreads = 1;
inline constexpr double kDefaultFragThreshold = 0.5;
inline constexpr std::chrono::nanoseconds kDefaultMinSegmentAge = std::chrono::hours(2);
inline constexpr int kDefaultMinSegmentsBeforeRecompaction = 2;
inline constexpr std::chrono::nanoseconds kDefaultTTLCleanupInterval = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kDefaultAccessUpdateDelay = std::chrono::minutes(5);
inline constexpr int64_t kDefaultMetadataCacheSize = 1LL << 30;

// Fixed settings of the store's components.
inline constexpr int kDeleteBatchSize = 1000;
inline constexpr std::chrono::nanoseconds kDeleteProcessInterval = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kDeletePruneAge = std::chrono::hours(24);
inline constexpr int kRecoveryWorkers = 16;
inline constexpr size_t kDefaultAccessUpdateBufferSize = 100000;
inline constexpr std::chrono::nanoseconds kDefaultAccessUpdateInterval = std::chrono::seconds(1);

struct StorageConfig {
  std::string disk_path;          // data directory of the node; required
  int64_t ttl_seconds = 0;        // metadata database time-to-live; <= 0: none
  int64_t inline_threshold = 0;   // largest value kept inline (65536)
  int64_t compact_threshold = 0;  // largest raw file that gets compacted (64 MiB)
  int64_t segment_size = 0;       // size of a segment file (256 MiB; with a disk budget at most
                                  // a sixteenth of it, 1 MiB at least)
  int fd_cache_size = 0;          // descriptor cache capacity, when this store makes it
  int64_t max_disk_usage = 0;     // disk budget; > 0 turns on LRU tracking and eviction
  int compaction_threads = 0;     // compaction workers (1)
  double frag_threshold = 0;      // recompaction threshold (0.5, also when > 1)
  std::chrono::nanoseconds min_segment_age{0};  // youngest segment recompaction may rewrite (2 h)
  int min_segments = 0;                         // fewest segments before recompaction runs (2)
  bool disable_recompaction = false;
  std::chrono::nanoseconds recompaction_interval{0};  // between recompaction scans (60 s)
  std::chrono::nanoseconds cleanup_interval{0};       // between cleaner sweeps (60 s)
  std::chrono::nanoseconds access_update_delay{0};  // least time between recorded accesses (5 min)
  int64_t metadata_cache_size = 0;                  // metadata block cache (1 GiB)
  // What the raw files and segments go through; null: plain system calls. Tests put a
  // fault-injecting one here (io/testing/fault_file_system_testing.h). The metadata database is
  // not routed through it.
  std::shared_ptr<FileSystem> file_system;
};

// Replaces every unset field that has a default by that default.
void FillDefaults(StorageConfig& config);

}  // namespace quarn::storage
