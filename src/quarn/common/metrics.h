// The cache library's metrics: every quarn_ metric, defined once on the process-wide registry
// (kav::metrics::Registry()), so /metrics shows them beside the gateway's kav_ metrics.
//
//   quarn::common::Metrics().fd_cache_hits.Increment();
//   quarn::common::Metrics().storage_operations.WithLabelValues("get", "inline", "success").Increment();
//   quarn::common::ObserveMs(quarn::common::Metrics().compaction_duration, elapsed);
//
// Thread-safe: every update is atomic (the metrics library guarantees it); the hot paths record
// through per-thread stand-ins of these series instead (series_slots.h), which a scrape folds in. Metrics() registers all
// metrics on its first call, in the fixed order below; start-up calls it before building the cache so
// the plain metrics are served (at 0) from the start. The collectors live for the whole process;
// references to them stay valid. A labelled family shows in the exposition from the first selection
// of a child series on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "base/metrics/per_thread.h"

namespace quarn::common {

// A family whose label names are fixed at definition; WithLabelValues takes one value per name,
// in the order of the names (the count is checked when the call is compiled).
template <typename T, size_t N>
class MetricVec {
 public:
  MetricVec(prometheus::Family<T>& family, std::array<std::string, N> label_names,
            prometheus::Histogram::BucketBoundaries buckets = {})
      : family_(family), label_names_(std::move(label_names)), buckets_(std::move(buckets)) {}

  // The child series of these label values, created on first selection. Never fails.
  template <typename... V>
    requires(sizeof...(V) == N && (std::is_convertible_v<const V&, std::string_view> && ...))
  T& WithLabelValues(const V&... values) const {
    prometheus::Labels labels;
    size_t i = 0;
    ((labels.emplace(label_names_[i++], std::string(std::string_view(values)))), ...);
    if constexpr (std::is_same_v<T, prometheus::Histogram>) {
      return family_.Add(labels, buckets_);
    } else {
      return family_.Add(labels);
    }
  }

  // The bucket boundaries of a histogram family's series.
  const prometheus::Histogram::BucketBoundaries& Buckets() const { return buckets_; }

 private:
  prometheus::Family<T>& family_;
  const std::array<std::string, N> label_names_;
  const prometheus::Histogram::BucketBoundaries buckets_;
};

template <size_t N>
using CounterVec = MetricVec<prometheus::Counter, N>;
template <size_t N>
using GaugeVec = MetricVec<prometheus::Gauge, N>;
template <size_t N>
using HistogramVec = MetricVec<prometheus::Histogram, N>;

// Bucket lists (upper bounds; +Inf comes on top).
const prometheus::Histogram::BucketBoundaries& FastOpsBuckets();  // milliseconds, 0.5 .. 10000
const prometheus::Histogram::BucketBoundaries& LongOpsBuckets();  // milliseconds, 100 .. 600000
const prometheus::Histogram::BucketBoundaries& ObjectSizeBuckets();  // bytes, 1 KiB x4 .. 1 GiB

// Durations are recorded as whole milliseconds, truncated (0.7 ms counts as 0).
inline int64_t WholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
inline void ObserveMs(prometheus::Histogram& h, std::chrono::nanoseconds elapsed) {
  h.Observe(static_cast<double>(WholeMilliseconds(elapsed)));
}
inline void ObserveMs(kav::metrics::PerThreadHistogram& h, std::chrono::nanoseconds elapsed) {
  h.Observe(static_cast<double>(WholeMilliseconds(elapsed)));
}

// Every quarn_ metric, in registration order. Members are references to collectors owned by the
// process-wide registry. Metric names are given beside each member.
struct CacheMetrics {
  CacheMetrics();
  CacheMetrics(const CacheMetrics&) = delete;
  CacheMetrics& operator=(const CacheMetrics&) = delete;

  CounterVec<2> rpc_requests;                     // quarn_rpc_requests_total {method, status}
  HistogramVec<1> rpc_duration;                   // quarn_rpc_duration_ms {method}
  CounterVec<1> grpc_panics_recovered;            // quarn_grpc_panics_recovered_total {method}
  CounterVec<3> storage_operations;               // quarn_storage_operations_total {operation, storage_type, status}
  HistogramVec<2> storage_operation_duration;     // quarn_storage_operation_duration_ms {operation, storage_type}
  CounterVec<2> storage_bytes;                    // quarn_storage_bytes_total {operation, storage_type}
  HistogramVec<1> object_size;                    // quarn_object_size_bytes {operation}
  prometheus::Gauge& segment_count;               // quarn_segments_total
  prometheus::Gauge& segment_size;                // quarn_segment_size_bytes
  prometheus::Gauge& segment_fragmentation;       // quarn_segment_fragmentation_ratio
  prometheus::Counter& compaction_runs;           // quarn_compaction_runs_total
  prometheus::Histogram& compaction_duration;     // quarn_compaction_duration_ms
  prometheus::Counter& compaction_bytes_compacted;  // quarn_compaction_bytes_compacted_total
  prometheus::Counter& compaction_files_compacted;  // quarn_compaction_files_compacted_total
  CounterVec<1> cleaner_runs;                     // quarn_cleaner_runs_total {type}
  HistogramVec<1> cleaner_duration;               // quarn_cleaner_duration_ms {type}
  CounterVec<2> cleaner_keys_deleted;             // quarn_cleaner_keys_deleted_total {type, reason}
  CounterVec<1> cleaner_bytes_freed;              // quarn_cleaner_bytes_freed_total {type}
  GaugeVec<1> disk_usage_bytes;                   // quarn_disk_usage_bytes {type}
  prometheus::Gauge& disk_usage_ratio;            // quarn_disk_usage_ratio
  prometheus::Counter& lru_evictions;             // quarn_lru_evictions_total
  prometheus::Counter& lru_access_updates;        // quarn_lru_access_updates_total
  prometheus::Counter& fd_cache_hits;             // quarn_fd_cache_hits_total
  prometheus::Counter& fd_cache_misses;           // quarn_fd_cache_misses_total
  prometheus::Counter& fd_cache_evictions;        // quarn_fd_cache_evictions_total
  prometheus::Counter& fd_cache_not_cached;       // quarn_fd_cache_not_cached_total
  prometheus::Gauge& fd_cache_size;               // quarn_fd_cache_size
  prometheus::Gauge& streams_active;              // quarn_streams_active
  CounterVec<1> stream_bytes_transferred;         // quarn_stream_bytes_transferred_total {direction}
  CounterVec<2> errors;                           // quarn_errors_total {type, operation}
  prometheus::Gauge& keys_total;                  // quarn_keys_total
  prometheus::Gauge& bytes_total;                 // quarn_bytes_total
  GaugeVec<1> connections_active;                 // quarn_connections_active {type}
  prometheus::Counter& buffer_pool_allocations;   // quarn_buffer_pool_allocations_total
  prometheus::Counter& buffer_pool_releases;      // quarn_buffer_pool_releases_total
  prometheus::Gauge& buffer_pool_size;            // quarn_buffer_pool_size
  prometheus::Counter& recovery_runs;             // quarn_recovery_runs_total
  prometheus::Histogram& recovery_duration;       // quarn_recovery_duration_ms
  prometheus::Counter& recovery_keys_recovered;   // quarn_recovery_keys_recovered_total
  prometheus::Counter& cache_hits;                // quarn_cache_hits_total
  prometheus::Counter& cache_misses;              // quarn_cache_misses_total
  prometheus::Counter& deletion_queue_added;      // quarn_deletion_queue_added_total
  prometheus::Counter& deletion_queue_processed;  // quarn_deletion_queue_processed_total
  prometheus::Counter& deletion_queue_failed;     // quarn_deletion_queue_failed_total
  prometheus::Counter& deletion_queue_pruned;     // quarn_deletion_queue_pruned_total
  prometheus::Gauge& deletion_queue_depth;        // quarn_deletion_queue_depth
  prometheus::Histogram& deletion_queue_batch_duration;  // quarn_deletion_queue_batch_duration_ms
  prometheus::Counter& recompaction_runs;         // quarn_recompaction_runs_total
  prometheus::Counter& recompaction_segments;     // quarn_recompaction_segments_total
  prometheus::Histogram& recompaction_duration;   // quarn_recompaction_duration_ms
  prometheus::Counter& recompaction_entries_copied;  // quarn_recompaction_entries_copied_total
  prometheus::Counter& recompaction_bytes_copied;    // quarn_recompaction_bytes_copied_total
  prometheus::Counter& recompaction_bytes_freed;     // quarn_recompaction_bytes_freed_total
  GaugeVec<1> cluster_nodes;                      // quarn_cluster_nodes {status}
  prometheus::Gauge& cluster_epoch;               // quarn_cluster_epoch
  prometheus::Gauge& cluster_partition_count;     // quarn_cluster_partition_count
  prometheus::Counter& cluster_nodes_added;       // quarn_cluster_nodes_added_total
  prometheus::Counter& cluster_nodes_removed;     // quarn_cluster_nodes_removed_total
  prometheus::Gauge& cluster_tokens_owned;        // quarn_cluster_tokens_owned
  CounterVec<1> cluster_heartbeats_sent;          // quarn_cluster_heartbeats_sent_total {target_node}
  CounterVec<1> cluster_heartbeats_received;      // quarn_cluster_heartbeats_received_total {source_node}
  CounterVec<1> cluster_heartbeat_failures;       // quarn_cluster_heartbeat_failures_total {target_node}
  HistogramVec<1> cluster_heartbeat_duration;     // quarn_cluster_heartbeat_duration_ms {target_node}
  GaugeVec<1> cluster_node_failure_count;         // quarn_cluster_node_failure_count {node_id}
  prometheus::Counter& cluster_nodes_marked_down;  // quarn_cluster_nodes_marked_down_total
  CounterVec<1> cluster_route_requests;           // quarn_cluster_route_requests_total {result}
  GaugeVec<1> cluster_connections_active;         // quarn_cluster_connections_active {node_id}
  CounterVec<2> cluster_connection_failures;      // quarn_cluster_connection_failures_total {node_id, reason}
  GaugeVec<1> cluster_circuit_breaker_state;      // quarn_cluster_circuit_breaker_state {node_id}
  CounterVec<1> cluster_circuit_breaker_opened;   // quarn_cluster_circuit_breaker_opened_total {node_id}
  CounterVec<1> cluster_retry_attempts;           // quarn_cluster_retry_attempts_total {node_id}
  CounterVec<1> cluster_routing_errors;           // quarn_cluster_routing_errors_total {error_type}
  CounterVec<1> cluster_join_requests;            // quarn_cluster_join_requests_total {status}
  CounterVec<1> cluster_sync_operations;          // quarn_cluster_sync_operations_total {status}
  HistogramVec<1> cluster_sync_duration;          // quarn_cluster_sync_duration_ms {target_node}
  CounterVec<1> cluster_broadcasts_sent;          // quarn_cluster_broadcasts_sent_total {type}
  prometheus::Counter& cluster_broadcasts_duplicate;  // quarn_cluster_broadcasts_duplicate_total
  CounterVec<1> cluster_discovery_refreshes;      // quarn_cluster_discovery_refreshes_total {status}
  CounterVec<1> cluster_discovery_nodes_changed;  // quarn_cluster_discovery_nodes_changed_total {type}
  prometheus::Histogram& cluster_discovery_duration;  // quarn_cluster_discovery_duration_ms
  prometheus::Counter& cluster_key_lookups;       // quarn_cluster_key_lookups_total
  CounterVec<1> cluster_local_key_checks;         // quarn_cluster_local_key_checks_total {result}
};

// The process-wide set, registered on the first call. Thread-safe.
CacheMetrics& Metrics();

}  // namespace quarn::common
