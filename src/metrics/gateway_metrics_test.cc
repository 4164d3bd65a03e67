/*
 * Tests the gateway metrics only through the text that RenderText exposes: what exists after
 * registration, the HELP and TYPE lines, how much each recording function moves its series,
 * updates from many threads, and scrapes taken while threads record. The registry is process-wide
 * and shared by every test in this binary, so most checks compare values before and after an
 * action. Absolute values are used only for label values that one test alone records, for gauges
 * that the tests return to their starting point, or inside a fresh child process.
 */
#include "metrics/gateway_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/registry.h"

namespace kav::metrics {
namespace {

// The value of one series in the exposition, or nothing when the series is absent.
std::optional<double> SeriesValue(const std::string& exposition, const std::string& series) {
  // Reads the exposition one line at a time and returns the first line whose name and labels
  // match.
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The name must be followed directly by a space, so "kav_cache_hits_total" does not match a
    // longer name or a labelled line starting with "{".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      // Parses the sample value that follows the space.
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// An absent series counts as 0, so a before-and-after delta also works for a series that the
// recorded call creates.
double Value(const std::string& series) { return SeriesValue(RenderText(), series).value_or(0); }

bool HasFamily(const std::string& exposition, const std::string& name) {
  // The trailing space stops a name from matching the TYPE line of a longer name that begins with
  // it.
  return exposition.find("# TYPE " + name + " ") != std::string::npos;
}

// Together with kLabelled, this names the 28 collectors that GatewayMetrics registers. The 20
// listed here are the ones made by OneCounter or OneGauge, which exist from registration on.
const char* const kUnlabelled[] = {
    "kav_cache_hits_total",
    "kav_cache_misses_total",
    "kav_active_connections",
    "kav_broadcast_shared_total",
    "kav_broadcast_fetches_total",
    "kav_broadcast_slow_consumers_total",
    "kav_active_broadcasts",
    "kav_background_fetches_triggered_total",
    "kav_background_fetches_succeeded_total",
    "kav_background_fetches_failed_total",
    "kav_range_from_cache_hits_total",
    "kav_active_background_fetches",
    "kav_derived_key_store_size",
    "kav_authz_cache_size",
    "kav_proxy_signing_keys_received_total",
    "kav_revalidations_triggered_total",
    "kav_revalidations_not_modified_total",
    "kav_revalidations_updated_total",
    "kav_revalidations_failed_total",
    "kav_revalidations_stale_served_total",
};

const char* const kLabelled[] = {
    "kav_requests_total",          "kav_request_duration_seconds",
    "kav_cache_operations_total",  "kav_upstream_request_duration_seconds",
    "kav_upstream_errors_total",   "kav_auth_failures_total",
    "kav_bytes_transferred_total", "kav_local_auth_validations_total",
};

// What /metrics shows right after start. Checked in a fresh process (a re-run of this test alone),
// because the other tests of this binary fill the process-wide registry.
TEST(GatewayMetrics, AtStartUnlabelledAtZeroAndNoLabelledFamily) {
  // The default style forks the current process, whose registry earlier tests have filled. The
  // threadsafe style runs the binary again for this test alone, so the child starts with an empty
  // registry.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only when every check passed; its stderr messages name the failing
  // metrics, and the empty pattern accepts any output.
  EXPECT_EXIT(
      {
        RegisterGatewayMetrics();
        const std::string text = RenderText();
        bool ok = true;
        for (const char* name : kUnlabelled) {
          // A missing series gives nullopt, which also compares unequal to 0.0, so absence fails
          // as well.
          if (SeriesValue(text, name) != 0.0) {
            std::fprintf(stderr, "missing or not zero: %s\n", name);
            ok = false;
          }
        }
        for (const char* name : kLabelled) {
          // A labelled family that has no series yet must not appear at all.
          if (HasFamily(text, name)) {
            std::fprintf(stderr, "labelled family shown before use: %s\n", name);
            ok = false;
          }
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GatewayMetrics, EveryFamilyHasItsKindAndHelp) {
  // One use of each of the 8 labelled families comes first, since a family with no series is not
  // shown. RecordUpstreamRequest passes failed=true so that the errors family gets a series too.
  RecordRequest("GetObject", "success", 0.001);
  RecordCacheOperation("delete", "success");
  RecordUpstreamRequest("GET", 0.001, true);
  RecordAuthFailure("malformed_auth");
  BytesTransferred("in").Increment(1);
  RecordLocalAuthValidation("success");
  struct Family {
    const char* name;
    const char* kind;
    const char* help;
  };
  const Family families[] = {
      {"kav_requests_total", "counter", "Total number of requests processed"},
      {"kav_request_duration_seconds", "histogram", "Request duration in seconds"},
      {"kav_cache_hits_total", "counter", "Total number of cache hits"},
      {"kav_cache_misses_total", "counter", "Total number of cache misses"},
      {"kav_cache_operations_total", "counter", "Total number of cache operations"},
      {"kav_upstream_request_duration_seconds", "histogram", "Upstream request duration in seconds"},
      {"kav_upstream_errors_total", "counter", "Total number of upstream errors"},
      {"kav_auth_failures_total", "counter", "Total number of authentication failures"},
      {"kav_active_connections", "gauge", "Number of active connections"},
      {"kav_bytes_transferred_total", "counter", "Total bytes transferred"},
      {"kav_broadcast_shared_total", "counter",
       "Number of requests that joined an existing broadcast stream"},
      {"kav_broadcast_fetches_total", "counter", "Number of upstream fetches (broadcast initiators)"},
      {"kav_broadcast_slow_consumers_total", "counter",
       "Number of listeners disconnected for being too slow"},
      {"kav_active_broadcasts", "gauge", "Number of active broadcasts"},
      {"kav_background_fetches_triggered_total", "counter",
       "Number of background full-object fetches triggered by range requests"},
      {"kav_background_fetches_succeeded_total", "counter",
       "Number of background fetches that completed successfully"},
      {"kav_background_fetches_failed_total", "counter", "Number of background fetches that failed"},
      {"kav_range_from_cache_hits_total", "counter",
       "Number of range requests served from cached full objects"},
      {"kav_active_background_fetches", "gauge", "Number of active background fetches"},
      {"kav_local_auth_validations_total", "counter",
       "Local auth validation attempts (success, unknown_key, signature_mismatch, authz_expired)"},
      {"kav_derived_key_store_size", "gauge", "Number of stored derived signing keys"},
      {"kav_authz_cache_size", "gauge", "Number of active authorization cache entries"},
      {"kav_proxy_signing_keys_received_total", "counter",
       "Number of signing key sets extracted from Ostrel responses"},
      {"kav_revalidations_triggered_total", "counter",
       "Number of cache revalidation attempts (conditional GET to upstream)"},
      {"kav_revalidations_not_modified_total", "counter",
       "Number of revalidations where upstream returned 304 Not Modified"},
      {"kav_revalidations_updated_total", "counter",
       "Number of revalidations where upstream returned 200 with new data"},
      {"kav_revalidations_failed_total", "counter",
       "Number of revalidations that failed (error or unexpected status)"},
      {"kav_revalidations_stale_served_total", "counter",
       "Number of times stale cached data was served due to revalidation failure"},
  };
  const std::string text = RenderText();
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    // The trailing newline makes the HELP text match whole, not as a prefix.
    EXPECT_NE(text.find(std::string("# HELP ") + f.name + " " + f.help + "\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("# TYPE ") + f.name + " " + f.kind + "\n"), std::string::npos);
  }
}

TEST(GatewayMetrics, RecordingOperationsMoveTheirSeries) {
  struct Case {
    const char* name;
    std::function<void()> record;
    std::vector<std::pair<std::string, double>> moves;  // series and how much it grows
  };
  // Each case names the series it should move and by how much; a delta of 0 checks that a nearby
  // series was left alone.
  const Case cases[] = {
      {"RecordRequest",
       [] { RecordRequest("PutObject", "auth_error", 0.2); },
       {{R"(kav_requests_total{operation="PutObject",status="auth_error"})", 1},
        {R"(kav_request_duration_seconds_count{operation="PutObject"})", 1},
        {R"(kav_request_duration_seconds_sum{operation="PutObject"})", 0.2},
        {R"(kav_request_duration_seconds_bucket{operation="PutObject",le="0.1"})", 0},
        {R"(kav_request_duration_seconds_bucket{operation="PutObject",le="0.25"})", 1},
        {R"(kav_request_duration_seconds_bucket{operation="PutObject",le="10"})", 1},
        {R"(kav_request_duration_seconds_bucket{operation="PutObject",le="+Inf"})", 1}}},
      // The series found for the case above are kept per thread: a new status gets its own.
      {"RecordRequest, same operation, another status",
       [] { RecordRequest("PutObject", "success", 0.001); },
       {{R"(kav_requests_total{operation="PutObject",status="success"})", 1},
        {R"(kav_requests_total{operation="PutObject",status="auth_error"})", 0},
        {R"(kav_request_duration_seconds_count{operation="PutObject"})", 1}}},
      {"RecordRequest, another operation, same status",
       [] { RecordRequest("GetObject", "auth_error", 0.001); },
       {{R"(kav_requests_total{operation="GetObject",status="auth_error"})", 1},
        {R"(kav_requests_total{operation="PutObject",status="auth_error"})", 0},
        {R"(kav_request_duration_seconds_count{operation="PutObject"})", 0}}},
      {"RecordRequest, a pair seen before",
       [] { RecordRequest("PutObject", "auth_error", 0.2); },
       {{R"(kav_requests_total{operation="PutObject",status="auth_error"})", 1},
        {R"(kav_request_duration_seconds_count{operation="PutObject"})", 1}}},
      {"RecordCacheHit",
       RecordCacheHit,
       {{"kav_cache_hits_total", 1},
        {R"(kav_cache_operations_total{operation="get",result="hit"})", 1},
        {"kav_cache_misses_total", 0}}},
      {"RecordCacheMiss",
       RecordCacheMiss,
       {{"kav_cache_misses_total", 1},
        {R"(kav_cache_operations_total{operation="get",result="miss"})", 1},
        {"kav_cache_hits_total", 0}}},
      {"RecordCacheOperation",
       [] { RecordCacheOperation("delete", "success"); },
       {{R"(kav_cache_operations_total{operation="delete",result="success"})", 1}}},
      {"RecordUpstreamRequest ok",
       [] { RecordUpstreamRequest("HEAD", 0.004, false); },
       {{R"(kav_upstream_request_duration_seconds_count{method="HEAD"})", 1},
        {R"(kav_upstream_request_duration_seconds_bucket{method="HEAD",le="0.005"})", 1},
        {R"(kav_upstream_errors_total{method="HEAD"})", 0}}},
      {"RecordUpstreamRequest failed",
       [] { RecordUpstreamRequest("PUT", 12, true); },
       {{R"(kav_upstream_request_duration_seconds_count{method="PUT"})", 1},
        {R"(kav_upstream_request_duration_seconds_bucket{method="PUT",le="10"})", 0},
        {R"(kav_upstream_errors_total{method="PUT"})", 1}}},
      {"RecordAuthFailure",
       [] { RecordAuthFailure("expired_request"); },
       {{R"(kav_auth_failures_total{reason="expired_request"})", 1}}},
      {"RecordLocalAuthValidation",
       [] { RecordLocalAuthValidation("authz_expired"); },
       {{R"(kav_local_auth_validations_total{result="authz_expired"})", 1}}},
      {"RecordBroadcastFetch", RecordBroadcastFetch, {{"kav_broadcast_fetches_total", 1}}},
      {"RecordBroadcastShared", RecordBroadcastShared, {{"kav_broadcast_shared_total", 1}}},
      {"RecordBroadcastSlowConsumer",
       RecordBroadcastSlowConsumer,
       {{"kav_broadcast_slow_consumers_total", 1}}},
      {"RecordBackgroundFetchTriggered",
       RecordBackgroundFetchTriggered,
       {{"kav_background_fetches_triggered_total", 1}}},
      {"RecordBackgroundFetchSucceeded",
       RecordBackgroundFetchSucceeded,
       {{"kav_background_fetches_succeeded_total", 1}}},
      {"RecordBackgroundFetchFailed",
       RecordBackgroundFetchFailed,
       {{"kav_background_fetches_failed_total", 1}}},
      {"RecordRangeFromCacheHit", RecordRangeFromCacheHit, {{"kav_range_from_cache_hits_total", 1}}},
      {"RecordRevalidationTriggered",
       RecordRevalidationTriggered,
       {{"kav_revalidations_triggered_total", 1}}},
      {"RecordRevalidationNotModified",
       RecordRevalidationNotModified,
       {{"kav_revalidations_not_modified_total", 1}}},
      {"RecordRevalidationUpdated", RecordRevalidationUpdated, {{"kav_revalidations_updated_total", 1}}},
      {"RecordRevalidationFailed", RecordRevalidationFailed, {{"kav_revalidations_failed_total", 1}}},
      {"RecordRevalidationStaleServed",
       RecordRevalidationStaleServed,
       {{"kav_revalidations_stale_served_total", 1}}},
      {"BytesTransferred",
       [] { BytesTransferred("out").Increment(4096); },
       {{R"(kav_bytes_transferred_total{direction="out"})", 4096},
        {R"(kav_bytes_transferred_total{direction="in"})", 0}}},
      {"ProxySigningKeysReceived",
       [] { ProxySigningKeysReceived().Increment(); },
       {{"kav_proxy_signing_keys_received_total", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> before;
    // Every `before` value is read before the call, and each Value renders the whole exposition
    // anew.
    for (const auto& [series, delta] : c.moves) before.push_back(Value(series));
    c.record();
    for (size_t i = 0; i < c.moves.size(); ++i) {
      SCOPED_TRACE(c.moves[i].first);
      EXPECT_DOUBLE_EQ(Value(c.moves[i].first) - before[i], c.moves[i].second);
    }
  }
}

// Request tasks record at the same time, first uses of label sets included: no update is lost.
TEST(GatewayMetrics, ConcurrentRecordingLosesNothing) {
  // 8 threads of 2000 rounds give 16000 of each update.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const double hits_before = Value("kav_cache_hits_total");
  const double out_before = Value(R"(kav_bytes_transferred_total{direction="out"})");
  const std::string validations = R"(kav_local_auth_validations_total{result="success"})";
  const std::string gets_hit = R"(kav_cache_operations_total{operation="get",result="hit"})";
  const double validations_before = Value(validations);
  const double gets_hit_before = Value(gets_hit);
  {
    // The jthreads join at the end of this block, so the checks below read the values only after
    // every thread has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Threads split by parity between M0 and M1, so four threads meet each method's error
        // series for the first time at once.
        const std::string method = "M" + std::to_string(t % 2);
        for (int i = 0; i < kRounds; ++i) {
          RecordCacheHit();
          BytesTransferred("out").Increment(2);
          RecordRequest("DeleteObjects", "success", 0.001);
          RecordUpstreamRequest(method, 0.001, true);
          RecordLocalAuthValidation("success");
          // This moves the same series as the RecordCacheHit above, so gets_hit grows by 2 in each
          // round.
          RecordCacheOperation("get", "hit");  // the series a hit moves as well
        }
      });
    }
  }
  EXPECT_EQ(Value(validations) - validations_before, kThreads * kRounds);
  EXPECT_EQ(Value(gets_hit) - gets_hit_before, 2.0 * kThreads * kRounds);
  EXPECT_EQ(Value("kav_cache_hits_total") - hits_before, kThreads * kRounds);
  EXPECT_EQ(Value(R"(kav_bytes_transferred_total{direction="out"})") - out_before, 2.0 * kThreads * kRounds);
  // An absolute value, because only this test records DeleteObjects.
  EXPECT_EQ(Value(R"(kav_requests_total{operation="DeleteObjects",status="success"})"), kThreads * kRounds);
  // Each method gets 8000 errors, and their sum is 16000.
  EXPECT_EQ(Value(R"(kav_upstream_errors_total{method="M0"})") + Value(R"(kav_upstream_errors_total{method="M1"})"),
            kThreads * kRounds);
}

// Scrapes while request threads record: every scrape sees counts that only grow and a duration
// histogram that agrees with itself, and the scrape after the threads end sees exact sums.
TEST(GatewayMetrics, ScrapesWhileThreadsRecordSeeTheirSums) {
  constexpr int kThreads = 8;
  // 8 × 20000 = 160000 requests, of which 40000 (i % 4 == 0) take 0.125 s.
  constexpr int kRounds = 20000;
  const std::string total = R"(kav_requests_total{operation="ScrapeTest",status="success"})";
  const std::string count = R"(kav_request_duration_seconds_count{operation="ScrapeTest"})";
  const std::string sum = R"(kav_request_duration_seconds_sum{operation="ScrapeTest"})";
  const std::string fast = R"(kav_request_duration_seconds_bucket{operation="ScrapeTest",le="0.25"})";
  const std::string in_flight = "kav_active_connections";
  const double in_flight_before = Value(in_flight);
  // Each thread counts itself down when it is done, and the main thread scrapes until the count
  // reaches 0.
  std::atomic<int> running{kThreads};
  int scrapes = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          ActiveConnections().Increment();
          // Binary fractions, so that the sums are exact: one fast request in four.
          RecordRequest("ScrapeTest", "success", i % 4 == 0 ? 0.125 : 0.5);
          ActiveConnections().Decrement();
        }
        running.fetch_sub(1);
      });
    }
    double last_total = 0;
    double last_count = 0;
    while (running.load() > 0) {
      const std::string text = RenderText();
      ++scrapes;
      const double seen_total = SeriesValue(text, total).value_or(0);
      const double seen_count = SeriesValue(text, count).value_or(0);
      const double seen_sum = SeriesValue(text, sum).value_or(0);
      const double seen_fast = SeriesValue(text, fast).value_or(0);
      // Counts taken from successive scrapes must never go down.
      ASSERT_GE(seen_total, last_total);
      ASSERT_GE(seen_count, last_count);
      // The sum holds at least the durations of the requests counted, each at least 0.125 s.
      ASSERT_LE(seen_fast, seen_count);
      ASSERT_GE(seen_sum, 0.125 * seen_fast + 0.5 * (seen_count - seen_fast));
      // Each thread adds 1 only around one request, so above the baseline the gauge stays between
      // 0 and 8.
      const double seen_in_flight = SeriesValue(text, in_flight).value_or(0) - in_flight_before;
      ASSERT_GE(seen_in_flight, 0);
      ASSERT_LE(seen_in_flight, kThreads);
      last_total = seen_total;
      last_count = seen_count;
    }
  }
  // Checks that the scrape loop ran at least once.
  EXPECT_GT(scrapes, 0);
  const std::string text = RenderText();
  constexpr double kRequests = static_cast<double>(kThreads) * kRounds;
  EXPECT_EQ(SeriesValue(text, total), kRequests);
  EXPECT_EQ(SeriesValue(text, count), kRequests);
  EXPECT_EQ(SeriesValue(text, fast), kRequests / 4);
  // 40000 × 0.125 + 120000 × 0.5 = 5000 + 60000 = 65000, which is exact in binary.
  EXPECT_EQ(SeriesValue(text, sum), kRequests / 4 * 0.125 + kRequests * 3 / 4 * 0.5);
  // Every Increment was matched by a Decrement, so the gauge is back at its baseline.
  EXPECT_EQ(SeriesValue(text, in_flight), in_flight_before);
}

TEST(GatewayMetrics, GaugesAreSetAndMoved) {
  // Set replaces the value, and setting it back to 0 leaves the gauge where other tests expect it.
  SetActiveBroadcasts(7);
  EXPECT_EQ(Value("kav_active_broadcasts"), 7);
  SetActiveBroadcasts(0);
  EXPECT_EQ(Value("kav_active_broadcasts"), 0);

  ActiveConnections().Increment();
  ActiveConnections().Increment();
  ActiveConnections().Decrement();
  // This expects the absolute value 1, which holds because every test that moves this gauge
  // returns it to its start; the Decrement below restores it again.
  EXPECT_EQ(Value("kav_active_connections"), 1);
  ActiveConnections().Decrement();

  DerivedKeyStoreSize().Set(3);
  AuthzCacheSize().Set(5);
  ActiveBackgroundFetches().Increment();
  EXPECT_EQ(Value("kav_derived_key_store_size"), 3);
  EXPECT_EQ(Value("kav_authz_cache_size"), 5);
  // An absolute value, which relies on this gauge being at 0 before the test; the Decrement below
  // returns it there.
  EXPECT_EQ(Value("kav_active_background_fetches"), 1);
  ActiveBackgroundFetches().Decrement();
}

}  // namespace
}  // namespace kav::metrics
