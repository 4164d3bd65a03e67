/*
 * Checks what the cache metrics render in the text exposition of the process-wide registry: each
 * unlabelled metric's help and type lines, zero-valued histogram buckets, when a labelled family
 * first appears, label order, how durations are cut to whole milliseconds, and the three fixed
 * bucket lists. Each test renders the whole text and looks for exact lines in it with Contains.
 * The tests share one process-wide set of metrics, so each uses label values no other test uses
 * and checks only series it alone touches.
 */
#include "quarn/common/metrics.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/metrics/registry.h"

namespace quarn::common {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A plain substring search; callers end each expected line with a newline so that a longer line
// with the same start does not match.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every metric without labels must be served from start-up on, with its exact help and kind.
TEST(CacheMetrics, PlainMetricsAreServedWithExactHelpAndType) {
  // Called only for its effect, so the metrics exist in the registry before the text is rendered;
  // the returned reference is unused.
  Metrics();
  struct Case {
    const char* name;
    const char* type;
    const char* help;
  };
  const Case cases[] = {
      {"quarn_segments_total", "gauge", "Total number of segments"},
      {"quarn_segment_size_bytes", "gauge", "Total size of all segments in bytes"},
      {"quarn_segment_fragmentation_ratio", "gauge", "Segment fragmentation ratio (0-1)"},
      {"quarn_compaction_runs_total", "counter", "Total number of compaction runs"},
      {"quarn_compaction_duration_ms", "histogram", "Compaction duration in milliseconds"},
      {"quarn_compaction_bytes_compacted_total", "counter", "Total bytes compacted"},
      {"quarn_compaction_files_compacted_total", "counter", "Total number of files compacted"},
      {"quarn_disk_usage_ratio", "gauge", "Disk usage ratio (0-1)"},
      {"quarn_lru_evictions_total", "counter", "Total number of LRU evictions"},
      {"quarn_lru_access_updates_total", "counter", "Total number of LRU access updates"},
      {"quarn_fd_cache_hits_total", "counter", "Total number of file descriptor cache hits"},
      {"quarn_fd_cache_misses_total", "counter", "Total number of file descriptor cache misses"},
      {"quarn_fd_cache_evictions_total", "counter",
       "Total number of file descriptor cache evictions"},
      {"quarn_fd_cache_not_cached_total", "counter",
       "Total number of file descriptor cache not cached"},
      {"quarn_fd_cache_size", "gauge", "Current file descriptor cache size"},
      {"quarn_streams_active", "gauge", "Number of active streaming operations"},
      {"quarn_keys_total", "gauge", "Total number of keys in cache"},
      {"quarn_bytes_total", "gauge", "Total bytes stored in cache"},
      {"quarn_buffer_pool_allocations_total", "counter", "Total number of buffer pool allocations"},
      {"quarn_buffer_pool_releases_total", "counter", "Total number of buffer pool releases"},
      {"quarn_buffer_pool_size", "gauge", "Current buffer pool size"},
      {"quarn_recovery_runs_total", "counter", "Total number of recovery runs"},
      {"quarn_recovery_duration_ms", "histogram", "Recovery duration in milliseconds"},
      {"quarn_recovery_keys_recovered_total", "counter", "Total number of keys recovered"},
      {"quarn_cache_hits_total", "counter", "Total number of cache hits"},
      {"quarn_cache_misses_total", "counter", "Total number of cache misses"},
      {"quarn_deletion_queue_added_total", "counter",
       "Total number of files added to deletion queue"},
      {"quarn_deletion_queue_processed_total", "counter",
       "Total number of files successfully deleted from queue"},
      {"quarn_deletion_queue_failed_total", "counter", "Total number of failed deletion attempts"},
      {"quarn_deletion_queue_pruned_total", "counter",
       "Total number of old entries pruned from queue"},
      {"quarn_deletion_queue_depth", "gauge", "Current number of files pending deletion"},
      {"quarn_deletion_queue_batch_duration_ms", "histogram",
       "Deletion queue batch processing duration in milliseconds"},
      {"quarn_recompaction_runs_total", "counter", "Total number of recompaction runs"},
      {"quarn_recompaction_segments_total", "counter", "Total number of segments recompacted"},
      {"quarn_recompaction_duration_ms", "histogram", "Recompaction duration in milliseconds"},
      {"quarn_recompaction_entries_copied_total", "counter",
       "Total number of entries copied during recompaction"},
      {"quarn_recompaction_bytes_copied_total", "counter", "Total bytes copied during recompaction"},
      {"quarn_recompaction_bytes_freed_total", "counter", "Total bytes freed by recompaction"},
      {"quarn_cluster_epoch", "gauge", "Current cluster membership epoch"},
      {"quarn_cluster_partition_count", "gauge", "Total number of partitions in the hash ring"},
      {"quarn_cluster_nodes_added_total", "counter", "Total number of nodes added to the cluster"},
      {"quarn_cluster_nodes_removed_total", "counter",
       "Total number of nodes removed from the cluster"},
      {"quarn_cluster_tokens_owned", "gauge", "Number of tokens owned by this instance"},
      {"quarn_cluster_nodes_marked_down_total", "counter",
       "Total number of times nodes were marked as down"},
      {"quarn_cluster_broadcasts_duplicate_total", "counter",
       "Total number of duplicate broadcasts prevented"},
      {"quarn_cluster_discovery_duration_ms", "histogram",
       "Time to resolve nodes via discovery in milliseconds"},
      {"quarn_cluster_key_lookups_total", "counter", "Total number of key-to-node lookups performed"},
  };
  // Rendered once; every case below searches the same text.
  const std::string text = kav::metrics::RenderText();
  for (const Case& c : cases) {
    // Names the metric in any failure, since one loop checks many metrics.
    SCOPED_TRACE(c.name);
    // The help is matched up to the line's end, so a help text with extra words after the expected
    // ones fails.
    EXPECT_TRUE(Contains(text, std::string("# HELP ") + c.name + " " + c.help + "\n"));
    EXPECT_TRUE(Contains(text, std::string("# TYPE ") + c.name + " " + c.type + "\n"));
  }
}

TEST(CacheMetrics, UntouchedPlainHistogramShowsEveryBucketAtZero) {
  Metrics();
  const std::string text = kav::metrics::RenderText();
  // The discovery histogram is never updated anywhere, so its buckets stay at zero.
  for (const char* le : {"0.5", "1", "2.5", "5", "10", "25", "50", "100", "250", "500", "1000",
                         "2500", "5000", "10000", "+Inf"}) {
    // The bounds are the same as FastOpsBuckets checks below, plus +Inf; each cumulative bucket
    // must read 0.
    SCOPED_TRACE(le);
    EXPECT_TRUE(Contains(
        text, std::string("quarn_cluster_discovery_duration_ms_bucket{le=\"") + le + "\"} 0\n"));
  }
  // With nothing observed the count is 0 as well, matching the +Inf bucket.
  EXPECT_TRUE(Contains(text, "quarn_cluster_discovery_duration_ms_count 0\n"));
}

TEST(CacheMetrics, LabelledFamilyAppearsOnlyAfterFirstSelection) {
  CacheMetrics& m = Metrics();
  // Nothing in the system updates these, so no other test has selected a child yet.
  EXPECT_FALSE(Contains(kav::metrics::RenderText(), "quarn_connections_active"));
  EXPECT_FALSE(Contains(kav::metrics::RenderText(), "quarn_cluster_sync_duration_ms"));

  // Selecting the "grpc" child and setting it to 3 is what makes the family and that series
  // appear.
  m.connections_active.WithLabelValues("grpc").Set(3);
  // Only selects the child and records nothing: selection alone must make the histogram's series
  // appear, with its buckets at 0.
  m.cluster_sync_duration.WithLabelValues("node-1");
  const std::string text = kav::metrics::RenderText();
  EXPECT_TRUE(Contains(text, "# HELP quarn_connections_active Number of active connections\n"));
  EXPECT_TRUE(Contains(text, "# TYPE quarn_connections_active gauge\n"));
  // The label name type comes from the family; the value is the one passed above.
  EXPECT_TRUE(Contains(text, "quarn_connections_active{type=\"grpc\"} 3\n"));
  EXPECT_TRUE(Contains(
      text, "quarn_cluster_sync_duration_ms_bucket{target_node=\"node-1\",le=\"10000\"} 0\n"));
}

TEST(CacheMetrics, LabelValuesFollowTheOrderOfLabelNames) {
  // Two selections with the same values must reach one series, so its value is 2, not two series
  // of 1.
  Metrics().cluster_connection_failures.WithLabelValues("node-7", "connection_failed").Increment();
  Metrics().cluster_connection_failures.WithLabelValues("node-7", "connection_failed").Increment();
  // Labels render in the order of the family's label names, node_id before reason, matching the
  // argument order.
  EXPECT_TRUE(Contains(kav::metrics::RenderText(),
                       "quarn_cluster_connection_failures_total{node_id=\"node-7\",reason=\"connection_"
                       "failed\"} 2\n"));
}

TEST(CacheMetrics, DurationsAreWholeMilliseconds) {
  // A one-label histogram family; each WithLabelValues("ms-test") below picks the same series.
  HistogramVec<1>& h = Metrics().cluster_heartbeat_duration;
  ObserveMs(h.WithLabelValues("ms-test"), microseconds(700));       // counts as 0 ms
  ObserveMs(h.WithLabelValues("ms-test"), microseconds(2'999));     // 2 ms, not 3
  ObserveMs(h.WithLabelValues("ms-test"), milliseconds(20'000));    // past the last bound
  const std::string text = kav::metrics::RenderText();
  const std::string series = "quarn_cluster_heartbeat_duration_ms_bucket{target_node=\"ms-test\",le=";
  // Buckets are cumulative: 0 ms is the only value at or below 0.5, so the count is 1.
  EXPECT_TRUE(Contains(text, series + "\"0.5\"} 1\n"));
  // 0 and 2 ms both fall at or below 2.5, giving 2; rounding 2,999 µs up to 3 ms would leave this
  // bound at 1.
  EXPECT_TRUE(Contains(text, series + "\"2.5\"} 2\n"));
  // 20,000 ms lies past the last finite bound, so even the 10000 bucket counts only the first two.
  EXPECT_TRUE(Contains(text, series + "\"10000\"} 2\n"));
  // Only +Inf holds all three observations.
  EXPECT_TRUE(Contains(text, series + "\"+Inf\"} 3\n"));
  // The sum adds the truncated values, 0 + 2 + 20000 = 20002, so any fractional or rounded-up
  // value would change it.
  EXPECT_TRUE(Contains(text, "quarn_cluster_heartbeat_duration_ms_sum{target_node=\"ms-test\"} 20002\n"));
}

TEST(CacheMetrics, BucketListsAreTheFixedOnes) {
  // Compared as whole lists, so both the order and the number of bounds matter: 14 bounds from 0.5
  // to 10000.
  EXPECT_EQ(FastOpsBuckets(), (prometheus::Histogram::BucketBoundaries{
                                  0.5, 1, 2.5, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000}));
  // 12 bounds from 100 to 600000.
  EXPECT_EQ(LongOpsBuckets(),
            (prometheus::Histogram::BucketBoundaries{100, 250, 500, 1000, 2500, 5000, 10000, 30000,
                                                     60000, 120000, 300000, 600000}));
  // 11 bounds, each four times the one before, from 1024 (2^10) to 1073741824 (2^30).
  EXPECT_EQ(ObjectSizeBuckets(),
            (prometheus::Histogram::BucketBoundaries{1024, 4096, 16384, 65536, 262144, 1048576,
                                                     4194304, 16777216, 67108864, 268435456,
                                                     1073741824}));
}

TEST(CacheMetrics, KindsOfLabelledFamilies) {
  CacheMetrics& m = Metrics();
  // Increment(5) adds 5 to the series for these two label values; the type line must then say
  // counter.
  m.storage_bytes.WithLabelValues("kind-test", "inline").Increment(5);
  m.cleaner_duration.WithLabelValues("kind-test");
  m.object_size.WithLabelValues("kind-test");
  const std::string text = kav::metrics::RenderText();
  EXPECT_TRUE(Contains(text, "# TYPE quarn_storage_bytes_total counter\n"));
  EXPECT_TRUE(Contains(text, "# TYPE quarn_cleaner_duration_ms histogram\n"));
  // Among the three fixed lists only LongOpsBuckets holds 600000, and the cleaner's zero bucket
  // must show at that bound.
  EXPECT_TRUE(Contains(text, "quarn_cleaner_duration_ms_bucket{type=\"kind-test\",le=\"600000\"} 0\n"));
  // Likewise, among the three lists only ObjectSizeBuckets holds 1073741824.
  EXPECT_TRUE(
      Contains(text, "quarn_object_size_bytes_bucket{operation=\"kind-test\",le=\"1073741824\"} 0\n"));
}

}  // namespace
}  // namespace quarn::common
