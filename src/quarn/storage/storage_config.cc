/*
 * Replaces every unset StorageConfig field with its default, treating zero or negative as unset.
 * The segment size default follows the disk budget when there is one: a sixteenth of it, kept
 * between 1 MiB and 256 MiB. For example, a 64 MiB budget gives 4 MiB segments, and an 8 MiB
 * budget gives 512 KiB, which is raised to 1 MiB.
 */
#include "quarn/storage/storage_config.h"

#include <algorithm>

#include "quarn/storage/maintenance/compactor.h"

namespace quarn::storage {

namespace {

template <typename T>
void DefaultIfUnset(T& field, T fallback) {
  // Comparing with a value-initialised T serves integers, doubles and std::chrono durations alike.
  if (field <= T{}) field = fallback;
}

}  // namespace

void FillDefaults(StorageConfig& config) {
  DefaultIfUnset(config.inline_threshold, kDefaultInlineThreshold);
  DefaultIfUnset(config.compact_threshold, kDefaultCompactThreshold);
  DefaultIfUnset(config.segment_size,
                 config.max_disk_usage > 0
                     ? std::clamp(config.max_disk_usage / kBudgetPerSegment,
                                  kMinBudgetedSegmentSize, kDefaultSegmentSize)
                     : kDefaultSegmentSize);
  DefaultIfUnset(config.fd_cache_size, kDefaultFdCacheSize);
  DefaultIfUnset(config.compaction_threads, kDefaultCompactionThreads);
  // Out of range means not in (0, 1], so a threshold of 1.5 falls back to the default too.
  if (config.frag_threshold <= 0 || config.frag_threshold > 1) {
    config.frag_threshold = kDefaultFragThreshold;
  }
  DefaultIfUnset(config.min_segment_age, kDefaultMinSegmentAge);
  DefaultIfUnset(config.min_segments, kDefaultMinSegmentsBeforeRecompaction);
  DefaultIfUnset(config.recompaction_interval, kDefaultRecompactionInterval);
  DefaultIfUnset(config.cleanup_interval, kDefaultTTLCleanupInterval);
  DefaultIfUnset(config.access_update_delay, kDefaultAccessUpdateDelay);
  DefaultIfUnset(config.metadata_cache_size, kDefaultMetadataCacheSize);
}

}  // namespace quarn::storage
