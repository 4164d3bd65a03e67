// The request metrics: every request the Service handles is counted exactly once, under the
// outcome its answer had, whichever way it was answered (the cache, a revalidation, a shared
// fetch, the upstream).
#include "proxy/request_recorder.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>

#include "base/readers.h"
#include "proxy/service.h"
#include "proxy/service_delete_objects.h"
#include "proxy/testing/fake_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/observability_testing.h"
#include "quarn/embedded/testing/fake_cache_client.h"

namespace kav::proxy {
namespace {

using quarn::embedded::testing::FakeCacheClient;
using testing::FakeForwarder;
using testing::MetricValue;
using testing::RecordingWriter;
using testing::StringBody;

// The status labels Counts reads; a request recorded under any other label would go unseen by the
// comparisons below.
constexpr std::array<std::string_view, 4> kOutcomes = {"success", "error", "auth_error", "range_not_satisfiable"};

// The request counts of `operation` by outcome, and its duration observations.
std::map<std::string, double> Counts(std::string_view operation) {
  std::map<std::string, double> counts;
  const std::string op(operation);
  for (std::string_view outcome : kOutcomes) {
    counts[std::string(outcome)] =
        MetricValue("kav_requests_total{operation=\"" + op + "\",status=\"" + std::string(outcome) + "\"}");
  }
  // The histogram's _count series rises by one per observation, so it shows how many durations
  // were recorded.
  counts["duration"] = MetricValue("kav_request_duration_seconds_count{operation=\"" + op + "\"}");
  return counts;
}

// The counts that changed from `before`, by how much.
std::map<std::string, double> Changes(const std::map<std::string, double>& before,
                                      const std::map<std::string, double>& after) {
  std::map<std::string, double> changed;
  for (const auto& [name, value] : after) {
    // Both maps come from Counts and hold the same keys, so at() finds each name; error at 3
    // before and 4 after gives {error: 1}.
    if (value != before.at(name)) changed[name] = value - before.at(name);
  }
  return changed;
}

// Each case uses a fresh recorder of one operation, which must add nothing while it lives and then
// exactly one count under the wanted status plus one duration.
TEST(RequestRecorder, RecordsOnceAtTheEndOfItsScope) {
  struct Case {
    std::string_view name;
    std::function<void(RequestRecorder&)> use;
    std::string_view want;
  };
  // Set wins over the result whichever way the result went, and a recorder told nothing falls back
  // to "error".
  const Case cases[] = {
      {"a result of success", [](RequestRecorder& r) { (void)r.Finish({}); }, "success"},
      {"a failed result", [](RequestRecorder& r) { (void)r.Finish(Fail("upstream gone")); }, "error"},
      {"an outcome set over success",
       [](RequestRecorder& r) {
         r.Set("error");
         (void)r.Finish({});
       },
       "error"},
      {"an outcome set over a failure",
       [](RequestRecorder& r) {
         r.Set("auth_error");
         (void)r.Finish(Fail("denied"));
       },
       "auth_error"},
      {"an outcome set without a result", [](RequestRecorder& r) { r.Set("range_not_satisfiable"); },
       "range_not_satisfiable"},
      {"nothing told", [](RequestRecorder&) {}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The metrics are process-wide and cumulative, so each case compares against a snapshot taken
    // just before it rather than against zero.
    const auto before = Counts("RecorderTest");
    {
      RequestRecorder recorder("RecorderTest");
      c.use(recorder);
      // Finish and Set only store the outcome; nothing may reach the metrics while the recorder is
      // alive.
      EXPECT_TRUE(Changes(before, Counts("RecorderTest")).empty()) << "recorded before its scope ended";
    }
    // For "nothing told" this is error up by 1 and duration up by 1, with every other status
    // unchanged.
    EXPECT_EQ(Changes(before, Counts("RecorderTest")),
              (std::map<std::string, double>{{std::string(c.want), 1}, {"duration", 1}}));
  }
}

// Finish passes the result through unchanged, success and failure alike, and a second call on the
// same recorder still hands its own result back.
TEST(RequestRecorder, FinishHandsTheResultBack) {
  RequestRecorder recorder("RecorderTest");
  EXPECT_TRUE(recorder.Finish({}).has_value());
  Result<void> failed = recorder.Finish(Fail("broken"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().What(), "broken");
}

// Each case gets a fresh Service and FakeForwarder over one cache, so an upstream script set for
// one case never carries into the next.
class ServiceRequestMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A new service and upstream script over the same cache, which holds b/cached.
  void Reset() {
    // The raw pointer stays valid only while service_ owns the forwarder; Reset replaces both
    // together.
    auto forwarder = std::make_unique<FakeForwarder>();
    forwarder_ = forwarder.get();
    // The default upstream answer is a 200 whose Content-Length of 8 matches the body "upstream".
    forwarder_->answer = {200, {{"Content-Length", "8"}}, "upstream"};
    service_ = std::make_unique<Service>(std::move(forwarder), cache_, config::Config{});
    // b/cached holds ETag "e" and 10 bytes; the cases below are built against these numbers:
    // bytes=2-4 fits, bytes=20- starts past the end, If-None-Match "e" matches.
    cache::CachedObjectMeta meta =
        cache::MetaFromHTTPHeaders("b", "cached", 200, {{"ETag", "\"e\""}, {"Content-Length", "10"}});
    StringReader body("0123456789");
    // An ASSERT inside this helper returns only from Reset, not from the test that called it.
    ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*Background(), "b", "cached", meta, body, 0,
                                                       cache_.NowUnixNanos()));
  }

  std::shared_ptr<FakeCacheClient> client_ = std::make_shared<FakeCacheClient>();
  cache::Cache cache_ = cache::Cache::NewCacheWithClient(client_, nullptr);
  FakeForwarder* forwarder_ = nullptr;
  std::unique_ptr<Service> service_;
};

// Handlers are called through member pointers so one table covers GET, HEAD, PUT, DELETE and
// multi-delete; each case must add exactly one count to a single status of its operation, plus one
// duration.
TEST_F(ServiceRequestMetricsTest, EachRequestIsCountedOnceUnderItsOutcome) {
  using Handler = Result<void> (Service::*)(http::ResponseWriter&, http::Request&);
  struct Case {
    std::string_view name;
    Handler handler;
    std::string method;
    std::string path;
    std::string raw_query;
    http::Headers headers;
    std::string body;
    std::function<void(FakeForwarder&)> script;  // the upstream's part, when not the default
    std::string_view operation;
    std::string_view outcome;
  };
  // A forwarder whose credential validation fails; the cases that use it expect auth_error.
  const auto deny = [](FakeForwarder& f) { f.validation = Fail("signature does not match"); };
  // An upstream that cannot be reached, used only on paths the cache does not hold, so no cached
  // copy can answer and the expected outcome is error.
  const auto unreachable = [](FakeForwarder& f) { f.upstream_error = Error("connection refused"); };
  // /b/absent, /b/gone, /b/ranged, /b/put and /b/deleted are not in the cache; a request for
  // b/cached with a versionId is still expected to count as success.
  const Case cases[] = {
      {"hit", &Service::HandleGetObject, "GET", "/b/cached", "", {}, "", nullptr, "GetObject", "success"},
      {"range hit", &Service::HandleGetObject, "GET", "/b/cached", "", {{"Range", "bytes=2-4"}}, "", nullptr,
       "GetObject", "success"},
      {"unsatisfiable range", &Service::HandleGetObject, "GET", "/b/cached", "", {{"Range", "bytes=20-"}}, "",
       nullptr, "GetObject", "range_not_satisfiable"},
      {"not modified", &Service::HandleGetObject, "GET", "/b/cached", "", {{"If-None-Match", "\"e\""}}, "", nullptr,
       "GetObject", "success"},
      {"credentials refused", &Service::HandleGetObject, "GET", "/b/cached", "", {}, "", deny, "GetObject",
       "auth_error"},
      {"shared fetch", &Service::HandleGetObject, "GET", "/b/absent", "", {}, "", nullptr, "GetObject", "success"},
      {"shared fetch, upstream unreachable", &Service::HandleGetObject, "GET", "/b/gone", "", {}, "", unreachable,
       "GetObject", "error"},
      {"range miss", &Service::HandleGetObject, "GET", "/b/ranged", "", {{"Range", "bytes=0-1"}}, "", nullptr,
       "GetObject", "success"},
      {"range miss, upstream unreachable", &Service::HandleGetObject, "GET", "/b/ranged", "",
       {{"Range", "bytes=0-1"}}, "", unreachable, "GetObject", "error"},
      {"another version", &Service::HandleGetObject, "GET", "/b/cached", "versionId=1", {}, "", nullptr,
       "GetObject", "success"},
      {"head hit", &Service::HandleHeadObject, "HEAD", "/b/cached", "", {}, "", nullptr, "HeadObject", "success"},
      {"head miss", &Service::HandleHeadObject, "HEAD", "/b/absent", "", {}, "", nullptr, "HeadObject", "success"},
      {"head refused", &Service::HandleHeadObject, "HEAD", "/b/cached", "", {}, "", deny, "HeadObject",
       "auth_error"},
      {"put", &Service::HandlePutObject, "PUT", "/b/put", "", {}, "data", nullptr, "PutObject", "success"},
      {"delete", &Service::HandleDeleteObject, "DELETE", "/b/deleted", "", {}, "", nullptr, "DeleteObject",
       "success"},
      {"multi-delete", &Service::HandleDeleteObjects, "POST", "/b", "delete", {},
       "<Delete><Object><Key>a</Key></Object></Delete>", nullptr, "DeleteObjects", "success"},
      // Answered MalformedXML by the gateway itself: counted as an error although the call succeeds.
      {"multi-delete body too large", &Service::HandleDeleteObjects, "POST", "/b", "delete", {},
       std::string(kMaxDeleteObjectsBody + 1, ' '), nullptr, "DeleteObjects", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is not recreated, so Reset puts b/cached back before each case.
    Reset();
    // A case with no script keeps the default 200 answer.
    if (c.script) c.script(*forwarder_);
    // Only the case's own operation is snapshotted, so a count under another operation would not
    // be noticed.
    const auto before = Counts(c.operation);
    StringBody body(c.body);
    http::Request r;
    r.method = c.method;
    r.path = r.raw_path = c.path;
    r.raw_query = c.raw_query;
    r.headers = c.headers;
    r.ctx = Background();
    r.body = &body;
    // The declared length matches the body, so the oversized multi-delete body declares its full
    // size too.
    r.content_length = static_cast<int64_t>(c.body.size());
    RecordingWriter w;
    (void)(service_.get()->*c.handler)(w, r);
    // The handler's result is ignored: the oversized multi-delete counts as error even though its
    // call succeeds.
    EXPECT_EQ(Changes(before, Counts(c.operation)),
              (std::map<std::string, double>{{std::string(c.outcome), 1}, {"duration", 1}}));
  }
}

}  // namespace
}  // namespace kav::proxy
