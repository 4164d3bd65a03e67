#include "metrics/gateway_metrics.h"

#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <string>
#include <vector>

#include "base/metrics/registry.h"

namespace kav::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The Prometheus client libraries' default buckets, 5 ms to 10 s.
const Histogram::BucketBoundaries& DefaultBuckets() {
  static const Histogram::BucketBoundaries kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10};
  return kBuckets;
}

Family<Counter>& CounterFamily(const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(Registry());
}
Family<Histogram>& HistogramFamily(const std::string& name, const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(Registry());
}

// An unlabelled collector is the one series of its family, created with the family so that it
// shows at 0 from the start. Labelled families stay empty until their first use.
Counter& OneCounter(const std::string& name, const std::string& help) {
  return CounterFamily(name, help).Add({});
}
Gauge& OneGauge(const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(Registry()).Add({});
}

// Every kav_ collector, registered in this order when the process first needs one.
struct GatewayMetrics {
  Family<Counter>& requests_total =
      CounterFamily("kav_requests_total", "Total number of requests processed");
  Family<Histogram>& request_duration =
      HistogramFamily("kav_request_duration_seconds", "Request duration in seconds");
  Counter& cache_hits = OneCounter("kav_cache_hits_total", "Total number of cache hits");
  Counter& cache_misses = OneCounter("kav_cache_misses_total", "Total number of cache misses");
  Family<Counter>& cache_operations =
      CounterFamily("kav_cache_operations_total", "Total number of cache operations");
  Family<Histogram>& upstream_request_duration = HistogramFamily(
      "kav_upstream_request_duration_seconds", "Upstream request duration in seconds");
  Family<Counter>& upstream_errors =
      CounterFamily("kav_upstream_errors_total", "Total number of upstream errors");
  Family<Counter>& auth_failures =
      CounterFamily("kav_auth_failures_total", "Total number of authentication failures");
  Gauge& active_connections = OneGauge("kav_active_connections", "Number of active connections");
  Family<Counter>& bytes_transferred =
      CounterFamily("kav_bytes_transferred_total", "Total bytes transferred");
  Counter& broadcast_shared = OneCounter(
      "kav_broadcast_shared_total", "Number of requests that joined an existing broadcast stream");
  Counter& broadcast_fetches =
      OneCounter("kav_broadcast_fetches_total", "Number of upstream fetches (broadcast initiators)");
  Counter& broadcast_slow_consumers = OneCounter(
      "kav_broadcast_slow_consumers_total", "Number of listeners disconnected for being too slow");
  Gauge& active_broadcasts = OneGauge("kav_active_broadcasts", "Number of active broadcasts");
  Counter& background_fetches_triggered =
      OneCounter("kav_background_fetches_triggered_total",
                 "Number of background full-object fetches triggered by range requests");
  Counter& background_fetches_succeeded = OneCounter(
      "kav_background_fetches_succeeded_total", "Number of background fetches that completed successfully");
  Counter& background_fetches_failed =
      OneCounter("kav_background_fetches_failed_total", "Number of background fetches that failed");
  Counter& range_from_cache_hits = OneCounter(
      "kav_range_from_cache_hits_total", "Number of range requests served from cached full objects");
  Gauge& active_background_fetches =
      OneGauge("kav_active_background_fetches", "Number of active background fetches");
  Family<Counter>& local_auth_validations = CounterFamily(
      "kav_local_auth_validations_total",
      "Local auth validation attempts (success, unknown_key, signature_mismatch, authz_expired)");
  Gauge& derived_key_store_size =
      OneGauge("kav_derived_key_store_size", "Number of stored derived signing keys");
  Gauge& authz_cache_size =
      OneGauge("kav_authz_cache_size", "Number of active authorization cache entries");
  Counter& proxy_signing_keys_received = OneCounter(
      "kav_proxy_signing_keys_received_total", "Number of signing key sets extracted from Ostrel responses");
  Counter& revalidations_triggered = OneCounter(
      "kav_revalidations_triggered_total", "Number of cache revalidation attempts (conditional GET to upstream)");
  Counter& revalidations_not_modified =
      OneCounter("kav_revalidations_not_modified_total",
                 "Number of revalidations where upstream returned 304 Not Modified");
  Counter& revalidations_updated = OneCounter(
      "kav_revalidations_updated_total", "Number of revalidations where upstream returned 200 with new data");
  Counter& revalidations_failed = OneCounter(
      "kav_revalidations_failed_total", "Number of revalidations that failed (error or unexpected status)");
  Counter& revalidations_stale_served =
      OneCounter("kav_revalidations_stale_served_total",
                 "Number of times stale cached data was served due to revalidation failure");
};

GatewayMetrics& Metrics() {
  static GatewayMetrics metrics;
  return metrics;
}

// The series of the fixed label sets that hot paths use, created on first use and then reused
// without the family's lookup.
Counter& CacheGets(bool hit) {
  if (hit) {
    static Counter& hits = Metrics().cache_operations.Add({{"operation", "get"}, {"result", "hit"}});
    return hits;
  }
  static Counter& misses = Metrics().cache_operations.Add({{"operation", "get"}, {"result", "miss"}});
  return misses;
}

// The two series every request moves, for one operation and status.
struct RequestSeries {
  Counter* total;
  Histogram* duration;
};

// Finds the request series of `operation` and `status` once per thread: building the label maps
// and taking the families' lock on every request cost more than the updates themselves. The
// operations and statuses are a few names fixed in the code; past kMaxKnown pairs (which they never
// reach) a thread looks them up each time.
RequestSeries RequestSeriesFor(std::string_view operation, std::string_view status) {
  constexpr size_t kMaxKnown = 128;
  struct Known {
    std::string operation, status;
    RequestSeries series;
  };
  thread_local std::vector<Known> known;
  for (const Known& k : known) {
    if (k.operation == operation && k.status == status) return k.series;
  }
  GatewayMetrics& m = Metrics();
  const RequestSeries series{
      &m.requests_total.Add({{"operation", std::string(operation)}, {"status", std::string(status)}}),
      &m.request_duration.Add({{"operation", std::string(operation)}}, DefaultBuckets())};
  if (known.size() < kMaxKnown) known.push_back({std::string(operation), std::string(status), series});
  return series;
}

}  // namespace

void RegisterGatewayMetrics() { Metrics(); }

void RecordRequest(std::string_view operation, std::string_view status, double duration_seconds) {
  const RequestSeries series = RequestSeriesFor(operation, status);
  series.total->Increment();
  series.duration->Observe(duration_seconds);
}

void RecordCacheHit() {
  Metrics().cache_hits.Increment();
  CacheGets(true).Increment();
}

void RecordCacheMiss() {
  Metrics().cache_misses.Increment();
  CacheGets(false).Increment();
}

void RecordCacheOperation(std::string_view operation, std::string_view result) {
  Metrics()
      .cache_operations.Add({{"operation", std::string(operation)}, {"result", std::string(result)}})
      .Increment();
}

void RecordUpstreamRequest(std::string_view method, double duration_seconds, bool failed) {
  GatewayMetrics& m = Metrics();
  m.upstream_request_duration.Add({{"method", std::string(method)}}, DefaultBuckets())
      .Observe(duration_seconds);
  if (failed) m.upstream_errors.Add({{"method", std::string(method)}}).Increment();
}

void RecordAuthFailure(std::string_view reason) {
  Metrics().auth_failures.Add({{"reason", std::string(reason)}}).Increment();
}

void RecordLocalAuthValidation(std::string_view result) {
  Metrics().local_auth_validations.Add({{"result", std::string(result)}}).Increment();
}

void RecordBroadcastFetch() { Metrics().broadcast_fetches.Increment(); }
void RecordBroadcastShared() { Metrics().broadcast_shared.Increment(); }
void RecordBroadcastSlowConsumer() { Metrics().broadcast_slow_consumers.Increment(); }
void SetActiveBroadcasts(int64_t count) { Metrics().active_broadcasts.Set(static_cast<double>(count)); }

void RecordBackgroundFetchTriggered() { Metrics().background_fetches_triggered.Increment(); }
void RecordBackgroundFetchSucceeded() { Metrics().background_fetches_succeeded.Increment(); }
void RecordBackgroundFetchFailed() { Metrics().background_fetches_failed.Increment(); }
void RecordRangeFromCacheHit() { Metrics().range_from_cache_hits.Increment(); }

void RecordRevalidationTriggered() { Metrics().revalidations_triggered.Increment(); }
void RecordRevalidationNotModified() { Metrics().revalidations_not_modified.Increment(); }
void RecordRevalidationUpdated() { Metrics().revalidations_updated.Increment(); }
void RecordRevalidationFailed() { Metrics().revalidations_failed.Increment(); }
void RecordRevalidationStaleServed() { Metrics().revalidations_stale_served.Increment(); }

prometheus::Gauge& ActiveConnections() { return Metrics().active_connections; }

prometheus::Counter& BytesTransferred(std::string_view direction) {
  Family<Counter>& family = Metrics().bytes_transferred;
  if (direction == "out") {
    static Counter& out = family.Add({{"direction", "out"}});
    return out;
  }
  if (direction == "in") {
    static Counter& in = family.Add({{"direction", "in"}});
    return in;
  }
  return family.Add({{"direction", std::string(direction)}});
}

prometheus::Gauge& ActiveBackgroundFetches() { return Metrics().active_background_fetches; }
prometheus::Gauge& DerivedKeyStoreSize() { return Metrics().derived_key_store_size; }
prometheus::Gauge& AuthzCacheSize() { return Metrics().authz_cache_size; }
prometheus::Counter& ProxySigningKeysReceived() { return Metrics().proxy_signing_keys_received; }

}  // namespace kav::metrics
