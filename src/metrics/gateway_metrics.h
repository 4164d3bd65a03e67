// The gateway's own kav_ metrics and the recording operations the front end and the proxy call.
//
// Every metric is registered once on the process-wide registry (kav::metrics::Registry()) the first
// time any function here runs; call RegisterGatewayMetrics() at start so that /metrics shows the
// unlabelled ones at 0 before the first request. A labelled series appears on its first use.
// What every request moves (the request counts and durations, cache hits and misses, bytes, the
// connections in flight) is recorded per thread and summed when /metrics is rendered
// (base/metrics/per_thread.h): no lock and no atomic shared between the threads that serve.
// Everything here is thread-safe and never blocks beyond a short internal lock taken the first
// time a thread meets a label set; the references returned stay valid for the life of the process.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <cstdint>
#include <string_view>

#include "base/metrics/per_thread.h"

namespace kav::metrics {

void RegisterGatewayMetrics();

// kav_requests_total{operation,status} +1 and kav_request_duration_seconds{operation} observes.
// operation: "GetObject", "HeadObject", "PutObject", "DeleteObject", "DeleteObjects";
// status: "success", "error", "auth_error", "range_not_satisfiable".
void RecordRequest(std::string_view operation, std::string_view status, double duration_seconds);

// kav_cache_hits_total / kav_cache_misses_total, with kav_cache_operations_total{"get","hit"|"miss"}.
void RecordCacheHit();
void RecordCacheMiss();
// kav_cache_operations_total{operation,result}, e.g. ("delete", "success") for an invalidation.
void RecordCacheOperation(std::string_view operation, std::string_view result);

// kav_upstream_request_duration_seconds{method} observes; kav_upstream_errors_total{method} +1
// when the request failed.
void RecordUpstreamRequest(std::string_view method, double duration_seconds, bool failed);

// kav_auth_failures_total{reason}: "signature_mismatch", "unknown_access_key", "expired_request",
// "malformed_auth", "internal_error".
void RecordAuthFailure(std::string_view reason);

// kav_local_auth_validations_total{result}: "success", "missing_auth", "parse_error",
// "unknown_key", "signature_mismatch", "authz_expired".
void RecordLocalAuthValidation(std::string_view result);

void RecordBroadcastFetch();              // kav_broadcast_fetches_total
void RecordBroadcastShared();             // kav_broadcast_shared_total
void RecordBroadcastSlowConsumer();       // kav_broadcast_slow_consumers_total
void SetActiveBroadcasts(int64_t count);  // kav_active_broadcasts

void RecordBackgroundFetchTriggered();  // kav_background_fetches_triggered_total
void RecordBackgroundFetchSucceeded();  // kav_background_fetches_succeeded_total
void RecordBackgroundFetchFailed();     // kav_background_fetches_failed_total
void RecordRangeFromCacheHit();         // kav_range_from_cache_hits_total

void RecordRevalidationTriggered();    // kav_revalidations_triggered_total
void RecordRevalidationNotModified();  // kav_revalidations_not_modified_total
void RecordRevalidationUpdated();      // kav_revalidations_updated_total
void RecordRevalidationFailed();       // kav_revalidations_failed_total
void RecordRevalidationStaleServed();  // kav_revalidations_stale_served_total

// Collectors their users move directly.
PerThreadGauge& ActiveConnections();  // kav_active_connections: +1/-1 around a route
PerThreadCounter& BytesTransferred(
    std::string_view direction);                  // kav_bytes_transferred_total: "in", "out"
prometheus::Gauge& ActiveBackgroundFetches();     // kav_active_background_fetches
prometheus::Gauge& DerivedKeyStoreSize();         // kav_derived_key_store_size
prometheus::Gauge& AuthzCacheSize();              // kav_authz_cache_size
prometheus::Counter& ProxySigningKeysReceived();  // kav_proxy_signing_keys_received_total

}  // namespace kav::metrics
