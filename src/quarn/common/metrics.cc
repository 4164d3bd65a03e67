/*
 * Defines every quarn_ metric on the process-wide registry and hands out one CacheMetrics that
 * holds references to them. Small helpers in the anonymous namespace each register one family. The
 * unlabelled helpers also add the family's single series, with no labels, and return that series.
 * The labelled helpers return a MetricVec that keeps the family and its label names, so series
 * appear only when a caller selects label values. Three bucket lists, built once and kept for the
 * process, give the histograms their upper bounds, and Metrics() constructs the set on its first
 * call, with the member initialisers fixing the order in which families are registered.
 */
#include "quarn/common/metrics.h"

#include <prometheus/registry.h>

#include "base/metrics/registry.h"

namespace quarn::common {
namespace {

namespace pm = prometheus;

// Registers a counter family with no label names and returns its one series, the child for the
// empty label set. Callers then increment that series directly, and because it exists from
// registration on, it is exposed at 0 before anything counts.
pm::Counter& Counter(const std::string& name, const std::string& help) {
  // Register returns the family, which the registry owns; Add({}) with an empty label set selects
  // the family's only series, and that reference stays valid as long as the registry does.
  return pm::BuildCounter().Name(name).Help(help).Register(kav::metrics::Registry()).Add({});
}

// Same as Counter, for a gauge: the single unlabelled series starts at 0 and holds whatever the
// last Set, Increment or Decrement left.
pm::Gauge& Gauge(const std::string& name, const std::string& help) {
  return pm::BuildGauge().Name(name).Help(help).Register(kav::metrics::Registry()).Add({});
}

// Same pattern for a histogram without labels; the boundaries must come from one of the static
// lists below, so they outlive every histogram built from them.
pm::Histogram& Histogram(const std::string& name, const std::string& help,
                         const pm::Histogram::BucketBoundaries& buckets) {
  // A histogram child takes its bucket boundaries when it is added, so the unlabelled series is
  // created here with them rather than later.
  return pm::BuildHistogram().Name(name).Help(help).Register(kav::metrics::Registry()).Add({}, buckets);
}

// Registers a labelled counter family and adds no series yet. The returned CounterVec holds the
// family reference and the N label names, and WithLabelValues adds each series on its first
// selection. For example, Counters<2> with {"method", "status"} yields a family whose
// WithLabelValues takes exactly two values.
template <size_t N>
CounterVec<N> Counters(const std::string& name, const std::string& help,
                       std::array<std::string, N> labels) {
  // The braced list builds the MetricVec through its constructor and leaves the bucket list empty,
  // since only histogram families read it.
  return {pm::BuildCounter().Name(name).Help(help).Register(kav::metrics::Registry()),
          std::move(labels)};
}

// Gauge counterpart of Counters: the family is registered now, and its series come later through
// WithLabelValues, each starting at 0.
template <size_t N>
GaugeVec<N> Gauges(const std::string& name, const std::string& help,
                   std::array<std::string, N> labels) {
  return {pm::BuildGauge().Name(name).Help(help).Register(kav::metrics::Registry()),
          std::move(labels)};
}

// Histogram counterpart: the bucket list is copied into the HistogramVec, so every child series
// later added by WithLabelValues gets these same boundaries.
template <size_t N>
HistogramVec<N> Histograms(const std::string& name, const std::string& help,
                           std::array<std::string, N> labels,
                           const pm::Histogram::BucketBoundaries& buckets) {
  return {pm::BuildHistogram().Name(name).Help(help).Register(kav::metrics::Registry()),
          std::move(labels), buckets};
}

}  // namespace

// Millisecond bounds for operations expected to be short, 14 upper bounds from 0.5 to 10000 ms.
// Because ObserveMs records whole milliseconds, a 3.9 ms call records 3 and falls in the bucket
// bounded by 5.
const pm::Histogram::BucketBoundaries& FastOpsBuckets() {
  // The static is initialised once, on the first call, and lives for the process, so the reference
  // returned stays valid for every family that copies or uses it.
  static const pm::Histogram::BucketBoundaries kBuckets = {0.5, 1,   2.5,  5,    10,   25,   50,
                                                           100, 250, 500,  1000, 2500, 5000, 10000};
  return kBuckets;
}

// Millisecond bounds for long background work (compaction, cleaner, recovery, recompaction and
// deletion-queue batches), 12 upper bounds from 100 ms to 600000 ms, which is ten minutes. A 45 s
// run records 45000 and falls in the bucket bounded by 60000.
const pm::Histogram::BucketBoundaries& LongOpsBuckets() {
  static const pm::Histogram::BucketBoundaries kBuckets = {
      100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000, 120000, 300000, 600000};
  return kBuckets;
}

// Byte bounds for object sizes, growing by a factor of four: 1024 times 4 to the power i, for i
// from 0 to 10.
const pm::Histogram::BucketBoundaries& ObjectSizeBuckets() {
  // The immediately invoked lambda lets a loop compute the list while the static is still
  // initialised only once, under the language's thread-safe initialisation of function-local
  // statics.
  static const pm::Histogram::BucketBoundaries kBuckets = [] {
    pm::Histogram::BucketBoundaries b;
    double bound = 1024;
    // The bound grows only after each push, so the first bound is 1024 itself. Eleven passes give
    // 1 KiB, 4 KiB, 16 KiB, 64 KiB, 256 KiB, 1 MiB, 4 MiB, 16 MiB, 64 MiB, 256 MiB and 1 GiB. A 3
    // MB object falls in the 4 MiB bucket, and anything above 1 GiB lands only in +Inf.
    for (int i = 0; i < 11; ++i, bound *= 4) b.push_back(bound);
    return b;
  }();
  return kBuckets;
}

// Members are initialised in declaration order, which is the registration order of the families.
CacheMetrics::CacheMetrics()
    : rpc_requests(Counters<2>("quarn_rpc_requests_total", "Total number of RPC requests",
                               {"method", "status"})),
      rpc_duration(Histograms<1>("quarn_rpc_duration_ms", "RPC request duration in milliseconds",
                                 {"method"}, FastOpsBuckets())),
      grpc_panics_recovered(Counters<1>(
          "quarn_grpc_panics_recovered_total",
          "Total number of panics recovered by the gRPC recovery interceptors", {"method"})),
      storage_operations(Counters<3>("quarn_storage_operations_total",
                                     "Total number of storage operations",
                                     {"operation", "storage_type", "status"})),
      storage_operation_duration(Histograms<2>("quarn_storage_operation_duration_ms",
                                               "Storage operation duration in milliseconds",
                                               {"operation", "storage_type"}, FastOpsBuckets())),
      storage_bytes(Counters<2>("quarn_storage_bytes_total", "Total bytes stored or retrieved",
                                {"operation", "storage_type"})),
      object_size(Histograms<1>("quarn_object_size_bytes", "Distribution of object sizes in bytes",
                                {"operation"}, ObjectSizeBuckets())),
      segment_count(Gauge("quarn_segments_total", "Total number of segments")),
      segment_size(Gauge("quarn_segment_size_bytes", "Total size of all segments in bytes")),
      segment_fragmentation(
          Gauge("quarn_segment_fragmentation_ratio", "Segment fragmentation ratio (0-1)")),
      compaction_runs(Counter("quarn_compaction_runs_total", "Total number of compaction runs")),
      compaction_duration(Histogram("quarn_compaction_duration_ms",
                                    "Compaction duration in milliseconds", LongOpsBuckets())),
      compaction_bytes_compacted(
          Counter("quarn_compaction_bytes_compacted_total", "Total bytes compacted")),
      compaction_files_compacted(
          Counter("quarn_compaction_files_compacted_total", "Total number of files compacted")),
      cleaner_runs(Counters<1>("quarn_cleaner_runs_total", "Total number of cleaner runs", {"type"})),
      cleaner_duration(Histograms<1>("quarn_cleaner_duration_ms",
                                     "Cleaner run duration in milliseconds", {"type"},
                                     LongOpsBuckets())),
      cleaner_keys_deleted(Counters<2>("quarn_cleaner_keys_deleted_total",
                                       "Total number of keys deleted by cleaner",
                                       {"type", "reason"})),
      cleaner_bytes_freed(Counters<1>("quarn_cleaner_bytes_freed_total",
                                      "Total bytes freed by cleaner", {"type"})),
      disk_usage_bytes(
          Gauges<1>("quarn_disk_usage_bytes", "Current disk usage in bytes", {"type"})),
      disk_usage_ratio(Gauge("quarn_disk_usage_ratio", "Disk usage ratio (0-1)")),
      lru_evictions(Counter("quarn_lru_evictions_total", "Total number of LRU evictions")),
      lru_access_updates(
          Counter("quarn_lru_access_updates_total", "Total number of LRU access updates")),
      fd_cache_hits(
          Counter("quarn_fd_cache_hits_total", "Total number of file descriptor cache hits")),
      fd_cache_misses(
          Counter("quarn_fd_cache_misses_total", "Total number of file descriptor cache misses")),
      fd_cache_evictions(Counter("quarn_fd_cache_evictions_total",
                                 "Total number of file descriptor cache evictions")),
      fd_cache_not_cached(Counter("quarn_fd_cache_not_cached_total",
                                  "Total number of file descriptor cache not cached")),
      fd_cache_size(Gauge("quarn_fd_cache_size", "Current file descriptor cache size")),
      streams_active(Gauge("quarn_streams_active", "Number of active streaming operations")),
      stream_bytes_transferred(Counters<1>("quarn_stream_bytes_transferred_total",
                                           "Total bytes transferred via streaming", {"direction"})),
      errors(Counters<2>("quarn_errors_total", "Total number of errors", {"type", "operation"})),
      keys_total(Gauge("quarn_keys_total", "Total number of keys in cache")),
      bytes_total(Gauge("quarn_bytes_total", "Total bytes stored in cache")),
      connections_active(
          Gauges<1>("quarn_connections_active", "Number of active connections", {"type"})),
      buffer_pool_allocations(Counter("quarn_buffer_pool_allocations_total",
                                      "Total number of buffer pool allocations")),
      buffer_pool_releases(
          Counter("quarn_buffer_pool_releases_total", "Total number of buffer pool releases")),
      buffer_pool_size(Gauge("quarn_buffer_pool_size", "Current buffer pool size")),
      recovery_runs(Counter("quarn_recovery_runs_total", "Total number of recovery runs")),
      recovery_duration(Histogram("quarn_recovery_duration_ms", "Recovery duration in milliseconds",
                                  LongOpsBuckets())),
      recovery_keys_recovered(
          Counter("quarn_recovery_keys_recovered_total", "Total number of keys recovered")),
      cache_hits(Counter("quarn_cache_hits_total", "Total number of cache hits")),
      cache_misses(Counter("quarn_cache_misses_total", "Total number of cache misses")),
      deletion_queue_added(Counter("quarn_deletion_queue_added_total",
                                   "Total number of files added to deletion queue")),
      deletion_queue_processed(Counter("quarn_deletion_queue_processed_total",
                                       "Total number of files successfully deleted from queue")),
      deletion_queue_failed(
          Counter("quarn_deletion_queue_failed_total", "Total number of failed deletion attempts")),
      deletion_queue_pruned(Counter("quarn_deletion_queue_pruned_total",
                                    "Total number of old entries pruned from queue")),
      deletion_queue_depth(
          Gauge("quarn_deletion_queue_depth", "Current number of files pending deletion")),
      deletion_queue_batch_duration(
          Histogram("quarn_deletion_queue_batch_duration_ms",
                    "Deletion queue batch processing duration in milliseconds", LongOpsBuckets())),
      recompaction_runs(
          Counter("quarn_recompaction_runs_total", "Total number of recompaction runs")),
      recompaction_segments(
          Counter("quarn_recompaction_segments_total", "Total number of segments recompacted")),
      recompaction_duration(Histogram("quarn_recompaction_duration_ms",
                                      "Recompaction duration in milliseconds", LongOpsBuckets())),
      recompaction_entries_copied(Counter("quarn_recompaction_entries_copied_total",
                                          "Total number of entries copied during recompaction")),
      recompaction_bytes_copied(Counter("quarn_recompaction_bytes_copied_total",
                                        "Total bytes copied during recompaction")),
      recompaction_bytes_freed(
          Counter("quarn_recompaction_bytes_freed_total", "Total bytes freed by recompaction")),
      cluster_nodes(Gauges<1>("quarn_cluster_nodes", "Number of nodes in the cluster by status",
                              {"status"})),
      cluster_epoch(Gauge("quarn_cluster_epoch", "Current cluster membership epoch")),
      cluster_partition_count(Gauge("quarn_cluster_partition_count",
                                    "Total number of partitions in the hash ring")),
      cluster_nodes_added(Counter("quarn_cluster_nodes_added_total",
                                  "Total number of nodes added to the cluster")),
      cluster_nodes_removed(Counter("quarn_cluster_nodes_removed_total",
                                    "Total number of nodes removed from the cluster")),
      cluster_tokens_owned(
          Gauge("quarn_cluster_tokens_owned", "Number of tokens owned by this instance")),
      cluster_heartbeats_sent(Counters<1>("quarn_cluster_heartbeats_sent_total",
                                          "Total number of heartbeats sent to each node",
                                          {"target_node"})),
      cluster_heartbeats_received(Counters<1>("quarn_cluster_heartbeats_received_total",
                                              "Total number of heartbeats received from each node",
                                              {"source_node"})),
      cluster_heartbeat_failures(Counters<1>("quarn_cluster_heartbeat_failures_total",
                                             "Total number of failed heartbeat attempts per node",
                                             {"target_node"})),
      cluster_heartbeat_duration(Histograms<1>("quarn_cluster_heartbeat_duration_ms",
                                               "Heartbeat round-trip time in milliseconds",
                                               {"target_node"}, FastOpsBuckets())),
      cluster_node_failure_count(Gauges<1>("quarn_cluster_node_failure_count",
                                           "Current consecutive failure count for each node",
                                           {"node_id"})),
      cluster_nodes_marked_down(Counter("quarn_cluster_nodes_marked_down_total",
                                        "Total number of times nodes were marked as down")),
      cluster_route_requests(Counters<1>("quarn_cluster_route_requests_total",
                                         "Total number of routing requests by result type",
                                         {"result"})),
      cluster_connections_active(Gauges<1>("quarn_cluster_connections_active",
                                           "Number of active gRPC connections to each node",
                                           {"node_id"})),
      cluster_connection_failures(Counters<2>("quarn_cluster_connection_failures_total",
                                              "Total number of connection failures per node",
                                              {"node_id", "reason"})),
      cluster_circuit_breaker_state(Gauges<1>("quarn_cluster_circuit_breaker_state",
                                              "Circuit breaker state per node (0=closed, 1=open)",
                                              {"node_id"})),
      cluster_circuit_breaker_opened(Counters<1>(
          "quarn_cluster_circuit_breaker_opened_total",
          "Total number of times circuit breaker opened per node", {"node_id"})),
      cluster_retry_attempts(Counters<1>("quarn_cluster_retry_attempts_total",
                                         "Total number of retry attempts for failed routes",
                                         {"node_id"})),
      cluster_routing_errors(Counters<1>("quarn_cluster_routing_errors_total",
                                         "Total number of routing errors by type", {"error_type"})),
      cluster_join_requests(Counters<1>("quarn_cluster_join_requests_total",
                                        "Total number of join requests handled", {"status"})),
      cluster_sync_operations(Counters<1>("quarn_cluster_sync_operations_total",
                                          "Total number of cluster state synchronizations",
                                          {"status"})),
      cluster_sync_duration(Histograms<1>(
          "quarn_cluster_sync_duration_ms",
          "Time to synchronize cluster state with a node in milliseconds", {"target_node"},
          FastOpsBuckets())),
      cluster_broadcasts_sent(Counters<1>("quarn_cluster_broadcasts_sent_total",
                                          "Total number of broadcast operations sent", {"type"})),
      cluster_broadcasts_duplicate(Counter("quarn_cluster_broadcasts_duplicate_total",
                                           "Total number of duplicate broadcasts prevented")),
      cluster_discovery_refreshes(Counters<1>("quarn_cluster_discovery_refreshes_total",
                                              "Total number of node discovery refresh attempts",
                                              {"status"})),
      cluster_discovery_nodes_changed(Counters<1>(
          "quarn_cluster_discovery_nodes_changed_total",
          "Total number of node changes detected during discovery", {"type"})),
      cluster_discovery_duration(Histogram("quarn_cluster_discovery_duration_ms",
                                           "Time to resolve nodes via discovery in milliseconds",
                                           FastOpsBuckets())),
      cluster_key_lookups(
          Counter("quarn_cluster_key_lookups_total", "Total number of key-to-node lookups performed")),
      cluster_local_key_checks(Counters<1>("quarn_cluster_local_key_checks_total",
                                           "Total number of IsLocal checks performed", {"result"})) {}

// The first call runs the CacheMetrics constructor, which registers every family in member order.
// Concurrent first calls wait for that single construction, and every later call returns the same
// object without registering anything again.
CacheMetrics& Metrics() {
  // The registry is built inside this constructor, so it outlives the references held here.
  static CacheMetrics metrics;
  // CacheMetrics cannot be copied, so callers work through this reference to the single set, and
  // the references it holds stay shared by all of them.
  return metrics;
}

}  // namespace quarn::common
