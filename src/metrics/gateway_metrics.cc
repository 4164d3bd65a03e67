/*
 * Builds all 28 kav_ collectors on the process-wide registry through one lazily built
 * GatewayMetrics, and offers recording functions over them. Unlabelled collectors are made
 * together with their families. Labelled series are made on first use: fixed label sets go into
 * function-local statics, and free ones go through SeriesByLabels, which shares one series per
 * label set and keeps a per-thread list of what each thread has already found. Hot paths update
 * PerThread* wrappers bound to a prometheus series, while rare events and the raw gauges move
 * prometheus collectors directly. The first call of any function here reaches Metrics(), which
 * registers every family in member order.
 */
#include "metrics/gateway_metrics.h"

#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/metrics/registry.h"
#include "base/no_destructor.h"

namespace kav::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The Prometheus client libraries' default buckets, 5 ms to 10 s.
const Histogram::BucketBoundaries& DefaultBuckets() {
  // Built on the first call and never destroyed, so every histogram here uses one boundary list;
  // for example, 0.2 s falls outside le="0.1" and first counts in le="0.25".
  static NoDestructor<const Histogram::BucketBoundaries> kBuckets(
      Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  return *kBuckets;
}

Family<Counter>& CounterFamily(const std::string& name, const std::string& help) {
  // Each call registers a new family, so each name is passed here once only, from a GatewayMetrics
  // member through this function or OneCounter.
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
  // There is no gauge family helper because every gauge here is unlabelled.
  return prometheus::BuildGauge().Name(name).Help(help).Register(Registry()).Add({});
}

// Every kav_ collector, registered in this order when the process first needs one. It and the
// per-thread series below are never destroyed: request threads may still record while the process
// exits.
struct GatewayMetrics {
  // Members initialise in declaration order, which is the registration order. Each PerThread*
  // member comes after the collector reference it wraps; moving it above that collector would bind
  // it before the collector is set.
  Family<Counter>& requests_total =
      CounterFamily("kav_requests_total", "Total number of requests processed");
  Family<Histogram>& request_duration =
      HistogramFamily("kav_request_duration_seconds", "Request duration in seconds");
  Counter& cache_hits = OneCounter("kav_cache_hits_total", "Total number of cache hits");
  PerThreadCounter cache_hits_per_thread{cache_hits};
  Counter& cache_misses = OneCounter("kav_cache_misses_total", "Total number of cache misses");
  PerThreadCounter cache_misses_per_thread{cache_misses};
  Family<Counter>& cache_operations =
      CounterFamily("kav_cache_operations_total", "Total number of cache operations");
  Family<Histogram>& upstream_request_duration = HistogramFamily(
      "kav_upstream_request_duration_seconds", "Upstream request duration in seconds");
  Family<Counter>& upstream_errors =
      CounterFamily("kav_upstream_errors_total", "Total number of upstream errors");
  Family<Counter>& auth_failures =
      CounterFamily("kav_auth_failures_total", "Total number of authentication failures");
  Gauge& active_connections = OneGauge("kav_active_connections", "Number of active connections");
  PerThreadGauge active_connections_per_thread{active_connections};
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

// The first caller constructs the object (C++ makes function-local static initialisation
// thread-safe), registering everything; later calls return the same object.
GatewayMetrics& Metrics() {
  static NoDestructor<GatewayMetrics> metrics;
  return *metrics;
}

// The per-thread stand-ins of a labelled family's series, made on the first use of each label set.
// A thread remembers what it found: building label maps and taking the families' lock on every
// request would cost more than the update itself, and would be a lock every request shares. The
// label sets are a few names fixed in the code; past kMaxKnown (never reached) a thread looks
// them up each time.
template <typename T, size_t N>
class SeriesByLabels {
 public:
  using Labels = std::array<std::string_view, N>;

  // `make` runs under mu_ only when no thread has yet made a series for these labels, and made_
  // owns the result. The owners here are NoDestructor statics, so the references returned never
  // dangle.
  template <typename Make>
  T& Get(const Labels& labels, const Make& make) {
    constexpr size_t kMaxKnown = 128;
    struct Known {
      const SeriesByLabels* owner;
      std::array<std::string, N> labels;
      T* series;
    };
    // There is one list per thread for each instantiation of Get, and several SeriesByLabels
    // objects can share one: IncrementOneLabel passes the same lambda type for three series. For
    // that reason each entry records its owner.
    thread_local std::vector<Known> known;
    // A linear scan that compares the caller's views with the stored strings by content, so equal
    // labels from different buffers match.
    for (const Known& k : known) {
      if (k.owner == this && std::equal(labels.begin(), labels.end(), k.labels.begin())) return *k.series;
    }
    // The views may point into buffers that die after the call, so the map key and the thread's
    // entry own copies.
    std::array<std::string, N> key;
    std::copy(labels.begin(), labels.end(), key.begin());
    T* series = nullptr;
    {
      std::lock_guard lock(mu_);
      // operator[] inserts an empty slot on first sight. If `make` throws, the slot stays empty
      // and the next call tries again.
      std::unique_ptr<T>& slot = made_[key];
      if (!slot) slot = make(labels);
      series = slot.get();
    }
    // Once a thread holds 128 entries, any further label set it meets takes the lock on every
    // call. It still gets the shared series from made_, so no count is split.
    if (known.size() < kMaxKnown) known.push_back({this, std::move(key), series});
    return *series;
  }

 private:
  std::mutex mu_;
  std::map<std::array<std::string, N>, std::unique_ptr<T>> made_;
};

// Prometheus label maps take std::string, not std::string_view.
std::string Str(std::string_view s) { return std::string(s); }

// The series of the fixed label sets that hot paths use, created on first use and then reused
// without the family's lookup.
PerThreadCounter& CacheGets(bool hit) {
  if (hit) {
    // RecordCacheOperation("get", "hit") builds its own wrapper over the same labels; the test
    // expects both wrappers to add into one exposed series.
    static NoDestructor<PerThreadCounter> hits(
        Metrics().cache_operations.Add({{"operation", "get"}, {"result", "hit"}}));
    return *hits;
  }
  static NoDestructor<PerThreadCounter> misses(
      Metrics().cache_operations.Add({{"operation", "get"}, {"result", "miss"}}));
  return *misses;
}

PerThreadHistogram& RequestDuration(std::string_view operation) {
  // Duration is labelled by operation only, so every status of one operation observes into the
  // same histogram.
  static NoDestructor<SeriesByLabels<PerThreadHistogram, 1>> series;
  return series->Get({operation}, [](const auto& labels) {
    return std::make_unique<PerThreadHistogram>(
        Metrics().request_duration.Add({{"operation", Str(labels[0])}}, DefaultBuckets()), DefaultBuckets());
  });
}

// The two series every request moves, for one operation and status.
struct RequestSeries {
  PerThreadCounter& total;
  PerThreadHistogram& duration;
};

// One lookup per (operation, status) yields both series. For example, ("PutObject", "auth_error")
// and ("PutObject", "success") get different totals but share the PutObject duration.
RequestSeries& RequestSeriesFor(std::string_view operation, std::string_view status) {
  static NoDestructor<SeriesByLabels<RequestSeries, 2>> series;
  return series->Get({operation, status}, [](const auto& labels) {
    // This lambda runs while the outer series holds its lock, so the totals lock and
    // RequestDuration's lock are taken inside it. RequestDuration is called only from here, so
    // those locks are never taken in the reverse order.
    static NoDestructor<SeriesByLabels<PerThreadCounter, 2>> totals;
    PerThreadCounter& total = totals->Get(labels, [](const auto& l) {
      return std::make_unique<PerThreadCounter>(
          Metrics().requests_total.Add({{"operation", Str(l[0])}, {"status", Str(l[1])}}));
    });
    return std::make_unique<RequestSeries>(RequestSeries{total, RequestDuration(labels[0])});
  });
}

}  // namespace

namespace {

// A counter of `family` with one label, per thread, through `series`.
void IncrementOneLabel(SeriesByLabels<PerThreadCounter, 1>& series, Family<Counter>& family, const char* label,
                       std::string_view value) {
  // The lambda holds `family` and `label` by reference. This is sound because Get calls it before
  // returning.
  series
      .Get({value},
           [&](const auto& labels) {
             return std::make_unique<PerThreadCounter>(family.Add({{label, Str(labels[0])}}));
           })
      .Increment();
}

}  // namespace

// Forces registration so that the unlabelled series show at 0 before any request; later calls only
// return the existing object.
void RegisterGatewayMetrics() { Metrics(); }

void RecordRequest(std::string_view operation, std::string_view status, double duration_seconds) {
  RequestSeries& series = RequestSeriesFor(operation, status);
  series.total.Increment();
  series.duration.Observe(duration_seconds);
}

void RecordCacheHit() {
  // Moves two series: the unlabelled hit total and cache_operations{get,hit}.
  Metrics().cache_hits_per_thread.Increment();
  CacheGets(true).Increment();
}

void RecordCacheMiss() {
  Metrics().cache_misses_per_thread.Increment();
  CacheGets(false).Increment();
}

void RecordCacheOperation(std::string_view operation, std::string_view result) {
  static NoDestructor<SeriesByLabels<PerThreadCounter, 2>> series;
  series
      ->Get({operation, result},
            [](const auto& labels) {
              return std::make_unique<PerThreadCounter>(
                  Metrics().cache_operations.Add({{"operation", Str(labels[0])}, {"result", Str(labels[1])}}));
            })
      .Increment();
}

void RecordUpstreamRequest(std::string_view method, double duration_seconds, bool failed) {
  static NoDestructor<SeriesByLabels<PerThreadHistogram, 1>> durations;
  // The duration is observed for every call, whether or not it failed.
  durations
      ->Get({method},
           [](const auto& labels) {
             return std::make_unique<PerThreadHistogram>(
                 Metrics().upstream_request_duration.Add({{"method", Str(labels[0])}}, DefaultBuckets()),
                 DefaultBuckets());
           })
      .Observe(duration_seconds);
  if (!failed) return;
  // Built only at the first failed call, so kav_upstream_errors_total has no series until an
  // upstream request fails.
  static NoDestructor<SeriesByLabels<PerThreadCounter, 1>> errors;
  IncrementOneLabel(*errors, Metrics().upstream_errors, "method", method);
}

void RecordAuthFailure(std::string_view reason) {
  static NoDestructor<SeriesByLabels<PerThreadCounter, 1>> series;
  IncrementOneLabel(*series, Metrics().auth_failures, "reason", reason);
}

// Every request that carries a signature moves it: per thread, like the request counts.
void RecordLocalAuthValidation(std::string_view result) {
  static NoDestructor<SeriesByLabels<PerThreadCounter, 1>> series;
  IncrementOneLabel(*series, Metrics().local_auth_validations, "result", result);
}

void RecordBroadcastFetch() { Metrics().broadcast_fetches.Increment(); }
void RecordBroadcastShared() { Metrics().broadcast_shared.Increment(); }
void RecordBroadcastSlowConsumer() { Metrics().broadcast_slow_consumers.Increment(); }
// Set replaces the previous value and does not add to it.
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

PerThreadGauge& ActiveConnections() { return Metrics().active_connections_per_thread; }

PerThreadCounter& BytesTransferred(std::string_view direction) {
  Family<Counter>& family = Metrics().bytes_transferred;
  // "out" and "in" are compared by content and get their own statics, skipping the per-thread
  // scan; any other direction goes through `others`.
  if (direction == "out") {
    static NoDestructor<PerThreadCounter> out(family.Add({{"direction", "out"}}));
    return *out;
  }
  if (direction == "in") {
    static NoDestructor<PerThreadCounter> in(family.Add({{"direction", "in"}}));
    return *in;
  }
  static NoDestructor<SeriesByLabels<PerThreadCounter, 1>> others;
  // `family` is a reference into the NoDestructor GatewayMetrics, so the capture stays valid
  // whenever the lambda runs.
  return others->Get({direction}, [&family](const auto& labels) {
    return std::make_unique<PerThreadCounter>(family.Add({{"direction", Str(labels[0])}}));
  });
}

// These return plain prometheus collectors that callers update directly, not per thread.
prometheus::Gauge& ActiveBackgroundFetches() { return Metrics().active_background_fetches; }
prometheus::Gauge& DerivedKeyStoreSize() { return Metrics().derived_key_store_size; }
prometheus::Gauge& AuthzCacheSize() { return Metrics().authz_cache_size; }
prometheus::Counter& ProxySigningKeysReceived() { return Metrics().proxy_signing_keys_received; }

}  // namespace kav::metrics
