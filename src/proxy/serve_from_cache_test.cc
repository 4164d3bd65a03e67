// GET and HEAD answered from the cache, and the fill that stores an upstream answer: exact bytes
// and headers over cached objects of 0 bytes, 100 bytes and 10 MiB, bodies that vanish or fall
// short behind their metadata, and fills that must store nothing.
#include "proxy/serve_from_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "base/no_wait_read.h"
#include "base/readers.h"
#include "base/sync.h"
#include "cache/keys.h"
#include "proxy/cache_fill.h"
#include "proxy/service.h"
#include "proxy/testing/fake_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/observability_testing.h"
#include "quarn/embedded/testing/fake_cache_client.h"
#include "quarn/embedded/testing/hooked_cache_client.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using quarn::embedded::testing::FakeCacheClient;
using quarn::embedded::testing::HookedCacheClient;
using testing::FakeForwarder;
using testing::RecordingWriter;
using testing::StringBody;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

constexpr int64_t kBig = 10 << 20;

class ServeFromCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto forwarder = std::make_unique<FakeForwarder>();
    forwarder_ = forwarder.get();
    forwarder_->answer = {200, {{"X-Upstream", "yes"}}, "from upstream"};
    config::Config config;
    service_ = std::make_unique<Service>(std::move(forwarder), cache_, config);
    Store("empty", "");
    Store("small", Pattern(100));
    Store("big", Pattern(kBig));
  }

  static http::Headers UpstreamHeaders(int64_t length) {
    return {{"ETag", "\"e1\""},
            {"Content-Type", "text/plain"},
            {"Content-Length", std::to_string(length)},
            {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
            {"Cache-Control", "max-age=60"},
            {"X-Amz-Meta-Color", "blue"}};
  }

  void Store(const std::string& key, const std::string& body) {
    BytesReader reader(body);
    cache::CachedObjectMeta meta =
        cache::MetaFromHTTPHeaders("b", key, 200, UpstreamHeaders(static_cast<int64_t>(body.size())));
    ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*Background(), "b", key, meta, reader, 0, cache_.NowUnixNanos()));
  }

  Result<void> Run(std::string method, std::string key, http::Headers headers, http::ResponseWriter& w,
                   std::string raw_query = "") {
    StringBody body("");
    http::Request r;
    r.method = method;
    r.raw_query = std::move(raw_query);
    r.path = r.raw_path = "/b/" + key;
    r.headers = std::move(headers);
    r.ctx = Background();
    r.body = &body;
    return method == "HEAD" ? service_->HandleHeadObject(w, r) : service_->HandleGetObject(w, r);
  }

  std::shared_ptr<FakeCacheClient> client_ = std::make_shared<FakeCacheClient>();
  std::shared_ptr<HookedCacheClient> counted_ = std::make_shared<HookedCacheClient>(client_);
  cache::Cache cache_ = cache::Cache::NewCacheWithClient(counted_, nullptr);
  FakeForwarder* forwarder_ = nullptr;
  std::unique_ptr<Service> service_;
};

TEST_F(ServeFromCacheTest, WholeBodiesAreServedExactlyWithoutTheUpstream) {
  for (const auto& [key, length] : {std::pair<std::string, int64_t>{"empty", 0}, {"small", 100}, {"big", kBig}}) {
    SCOPED_TRACE(key);
    RecordingWriter w;
    ASSERT_TRUE(Run("GET", key, {}, w));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body(), Pattern(static_cast<size_t>(length)));
    EXPECT_EQ(w.headers().Get("X-Cache"), "HIT");
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(length));
    EXPECT_EQ(w.headers().Get("ETag"), "\"e1\"");
    EXPECT_FALSE(w.aborted());
  }
  EXPECT_TRUE(forwarder_->Requests().empty());
}

// A plain hit on a small object reads the cache once: its metadata, the tombstone of the young
// entry and its body come in one call. Larger bodies and ranges are streamed in a call of their own.
TEST_F(ServeFromCacheTest, ASmallHitIsOneCallOfTheCache) {
  using Op = HookedCacheClient::Op;
  struct Case {
    std::string method, key;
    http::Headers headers;
    int calls;
  };
  const Case cases[] = {
      {"GET", "small", {}, 1},
      {"GET", "empty", {}, 1},
      {"HEAD", "small", {}, 1},
      {"GET", "small", {{"If-None-Match", "\"e1\""}}, 1},  // 304
      {"GET", "small", {{"Range", "bytes=0-9"}}, 2},
      {"GET", "big", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.key + (c.headers.begin() == c.headers.end() ? "" : " with a header"));
    const int before = counted_->TotalCalls();
    const int linked_before = counted_->Calls(Op::kGetLinked);
    RecordingWriter w;
    ASSERT_TRUE(Run(c.method, c.key, c.headers, w));
    EXPECT_EQ(w.headers().Get("X-Cache"), "HIT");
    EXPECT_EQ(counted_->TotalCalls() - before, c.calls);
    EXPECT_EQ(counted_->Calls(Op::kGetLinked) - linked_before, 1);
  }
  EXPECT_TRUE(forwarder_->Requests().empty());
}

TEST_F(ServeFromCacheTest, RangeTable) {
  struct Case {
    std::string key;
    std::string range;
    int status;
    std::string content_range;
    int64_t start = 0, length = 0;  // the bytes of a 206
  };
  const std::string big_total = "/" + std::to_string(kBig);
  const Case cases[] = {
      {"small", "bytes=0-0", 206, "bytes 0-0/100", 0, 1},
      {"small", "bytes=-1", 206, "bytes 99-99/100", 99, 1},
      {"small", "bytes=5-", 206, "bytes 5-99/100", 5, 95},
      {"small", "bytes=0-999999", 206, "bytes 0-99/100", 0, 100},
      {"small", "bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"small", "bytes=10-19, ", 206, "bytes 10-19/100", 10, 10},
      {"small", "bytes=9-5", 416, "bytes */100"},
      {"small", "bytes=x-5", 416, "bytes */100"},
      {"small", "bytes=100-", 416, "bytes */100"},
      {"small", "bytes=-0", 416, "bytes */100"},
      {"small", "Bytes=0-1", 416, "bytes */100"},
      {"small", "items=0-1", 416, "bytes */100"},
      {"small", "bytes=5", 416, "bytes */100"},
      {"small", "bytes=0-9,20-29", 416, "bytes */100"},
      {"small", "bytes=", 416, "bytes */100"},
      {"empty", "bytes=0-0", 416, "bytes */0"},
      {"empty", "bytes=-1", 416, "bytes */0"},
      {"big", "bytes=1048576-2097151", 206, "bytes 1048576-2097151" + big_total, 1048576, 1048576},
      {"big", "bytes=-10", 206, "bytes 10485750-10485759" + big_total, kBig - 10, 10},
      {"big", "bytes=65536-", 206, "bytes 65536-10485759" + big_total, 65536, kBig - 65536},
      {"big", "bytes=20000000-", 416, "bytes */" + std::to_string(kBig)},
      {"big", "bytes=0-1,5-6", 416, "bytes */" + std::to_string(kBig)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.range);
    RecordingWriter w;
    ASSERT_TRUE(Run("GET", c.key, {{"Range", c.range}}, w));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range);
    EXPECT_EQ(w.headers().Get("X-Cache"), "HIT");
    if (c.status == 206) {
      const std::string all = Pattern(c.key == "big" ? kBig : 100);
      EXPECT_EQ(w.body(), all.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length)));
      EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(c.length));
      EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
    } else {
      EXPECT_NE(w.body().find("<Code>InvalidRange</Code>"), std::string::npos) << w.body();
    }
  }
  EXPECT_TRUE(forwarder_->Requests().empty()) << "a range of a cached object is never forwarded";
}

TEST_F(ServeFromCacheTest, ABodyThatVanishedFallsBackAndAShortOneAbortsTheConnection) {
  // Metadata of 10 MiB over a body that holds 1 MiB, and metadata over no body at all.
  auto body_key = [&](const std::string& key) {
    return cache::MakeBodyKey("b", key, cache_.GetMeta(*Background(), "b", key).value()->body_id);
  };
  ASSERT_TRUE(client_->Put(*Background(), body_key("big"), Pattern(1 << 20), 0));
  ASSERT_TRUE(client_->Delete(*Background(), body_key("small")));
  // And a small body shorter than its metadata says: not the object it describes.
  Store("short", Pattern(100));
  ASSERT_TRUE(client_->Put(*Background(), body_key("short"), Pattern(50), 0));
  {
    RecordingWriter w;
    ASSERT_TRUE(Run("GET", "short", {}, w));
    EXPECT_EQ(w.body(), "from upstream");
    EXPECT_FALSE(w.aborted());
  }
  {
    RecordingWriter w;
    (void)Run("GET", "big", {}, w);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_TRUE(w.aborted()) << "a short body must not look whole";
  }
  {
    RecordingWriter w;  // the range lies past what the body holds: nothing was committed
    ASSERT_TRUE(Run("GET", "big", {{"Range", "bytes=2000000-2000009"}}, w));
    EXPECT_EQ(w.body(), "from upstream");
    EXPECT_EQ(w.headers().Get("X-Cache"), "MISS");
  }
  // The range first: the whole answer that falls back refills the entry.
  for (const char* range : {"bytes=0-9", ""}) {
    SCOPED_TRACE(range);
    RecordingWriter w;
    ASSERT_TRUE(Run("GET", "small", range[0] ? http::Headers{{"Range", range}} : http::Headers{}, w));
    EXPECT_EQ(w.body(), "from upstream");
    EXPECT_FALSE(w.aborted());
  }
  EXPECT_EQ(forwarder_->Requests().size(), 4u);
}

// A stored length below zero describes no body: the record is damaged, and every read of it is a
// miss answered by the upstream (never an exception, a HEAD without a length, or a 416).
TEST_F(ServeFromCacheTest, AStoredNegativeLengthIsAMiss) {
  int cases = 0;
  for (int64_t length : {int64_t{-2}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    for (const char* method : {"GET", "HEAD"}) {
      for (const char* range : {"", "bytes=0-9"}) {
        SCOPED_TRACE(std::to_string(length) + " " + method + " " + range);
        // A key per case: the miss refills its entry.
        const std::string key = "damaged" + std::to_string(++cases);
        Store(key, Pattern(100));
        cache::CachedObjectMeta damaged = cache::MetaFromHTTPHeaders("b", key, 200, UpstreamHeaders(100));
        damaged.content_length = length;
        ASSERT_TRUE(client_->Put(*Background(), cache::MakeMetaKey("b", key), damaged.Encode().value(), 0));
        RecordingWriter w;
        ASSERT_TRUE(Run(method, key, range[0] ? http::Headers{{"Range", range}} : http::Headers{}, w));
        EXPECT_EQ(w.headers().Get("X-Cache"), "MISS");
        EXPECT_EQ(w.headers().Get("X-Upstream"), "yes");
        EXPECT_FALSE(w.aborted());
      }
    }
  }
}

// A client that takes `take` bytes of the body and then goes away: every later write fails.
class LeavingClient final : public http::ResponseWriter {
 public:
  explicit LeavingClient(size_t take) : left_(take) {}
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<void> Write(std::span<const char> data) override {
    if (status_ == 0) status_ = 200;
    if (data.size() > left_) {
      left_ = 0;
      return Fail(Error::FromErrno(EPIPE, "write"));
    }
    left_ -= data.size();
    return {};
  }
  Result<void> Flush() override { return {}; }
  bool Committed() const override { return status_ != 0; }
  int Status() const override { return status_; }

 private:
  http::Headers headers_;
  int status_ = 0;
  size_t left_;
};

double GetObjectRequests(std::string_view status) {
  return testing::MetricValue(R"(kav_requests_total{operation="GetObject",status=")" + std::string(status) +
                              "\"}");
}

// A client that leaves mid-body is logged (debug) as gone, not as a fault of the cache, and counted
// as the answer it got: a whole body as a success, a range whose stream failed as an error. A body
// that really ends short is still a fault.
TEST_F(ServeFromCacheTest, AClientThatLeavesMidBodyIsNotAFaultOfTheCache) {
  const std::string big_body = cache::MakeBodyKey("b", "big", cache_.GetMeta(*Background(), "b", "big").value()->body_id);
  ASSERT_TRUE(client_->Put(*Background(), big_body, Pattern(1 << 20), 0));
  Store("whole", Pattern(kBig));
  struct Case {
    std::string name;
    std::string key;
    std::string range;
    std::optional<size_t> client_takes;  // nothing: the client reads everything
    std::string_view log_message;
    std::string_view status;
  };
  const Case cases[] = {
      {"small body, client gone", "small", "", 10, "Client went away before the cached body was sent", "success"},
      {"large body, client gone", "whole", "", 1 << 20, "Client went away before the cached body was sent",
       "success"},
      {"range, client gone", "whole", "bytes=0-5000000", 65536,
       "Client went away before the cached body was sent", "error"},
      {"large body ended short", "big", "", std::nullopt, "Cached body ended short, closing the connection",
       "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double error_before = GetObjectRequests("error");
    const double success_before = GetObjectRequests("success");
    kav::testing::LogCapture logs;
    std::unique_ptr<http::ResponseWriter> w;
    if (c.client_takes) {
      w = std::make_unique<LeavingClient>(*c.client_takes);
    } else {
      w = std::make_unique<RecordingWriter>();
    }
    (void)Run("GET", c.key, c.range.empty() ? http::Headers{} : http::Headers{{"Range", c.range}}, *w);
    EXPECT_EQ(logs.WithMessage(c.log_message).size(), 1u) << logs.All();
    EXPECT_EQ(logs.Contains(R"("level":"warn")"), !c.client_takes) << logs.All();
    EXPECT_EQ(GetObjectRequests("error") - error_before, c.status == "error" ? 1 : 0);
    EXPECT_EQ(GetObjectRequests("success") - success_before, c.status == "success" ? 1 : 0);
  }
  EXPECT_TRUE(forwarder_->Requests().empty());
}

// A HEAD hit answers the cached head itself: the client's Range, If-None-Match and
// If-Modified-Since play no part, even where a GET would answer 206 or 304.
TEST_F(ServeFromCacheTest, HeadFromTheCacheEqualsTheUpstreamsAnswer) {
  const http::Headers upstream = UpstreamHeaders(100);
  struct Case {
    const char* name;
    http::Headers headers;
  };
  const Case cases[] = {
      {"plain", {}},
      {"other ETag and a range", {{"If-None-Match", "\"e2\""}, {"Range", "bytes=0-1"}}},
      {"matching ETag", {{"If-None-Match", "\"e1\""}}},
      {"unmodified since", {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    ASSERT_TRUE(Run("HEAD", "small", c.headers, w));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.headers().Get("X-Cache"), "HIT");
    for (const char* name : {"ETag", "Content-Type", "Content-Length", "Last-Modified", "Cache-Control"}) {
      EXPECT_EQ(w.headers().Get(name), upstream.Get(name)) << name;
    }
    EXPECT_EQ(w.headers().Get("x-amz-meta-color"), "blue");
    EXPECT_FALSE(w.headers().Has("Content-Range"));
  }
  EXPECT_TRUE(forwarder_->Requests().empty());

  RecordingWriter bypass;
  ASSERT_TRUE(Run("HEAD", "small", {{"Cache-Control", "no-store"}}, bypass));
  EXPECT_EQ(bypass.headers().Get("X-Cache"), "BYPASS");
  RecordingWriter miss;
  ASSERT_TRUE(Run("HEAD", "nothing", {}, miss));
  EXPECT_EQ(miss.headers().Get("X-Cache"), "MISS");
  EXPECT_EQ(forwarder_->Requests().size(), 2u);
  EXPECT_FALSE(cache_.GetMeta(*Background(), "b", "nothing")->has_value()) << "a HEAD miss never fills";
}

// Versions, parts, response overrides, customer keys and preconditions ask for other bytes, another
// head or another answer than the entry holds; a presigned URL's parameters and an SDK's operation
// marker do not. GETs and HEADs alike.
TEST_F(ServeFromCacheTest, ReadsThatAskForSomethingElseThanTheEntryAreForwarded) {
  struct Case {
    std::string query;
    http::Headers headers;
    bool from_cache;
  };
  const Case cases[] = {
      {"versionId=v1", {}, false},
      {"partNumber=1", {}, false},
      {"response-content-type=text%2Fhtml", {}, false},
      {"", {{"X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256"}}, false},
      {"", {{"X-Amz-Server-Side-Encryption-Customer-Key", "a2V5"}}, false},
      {"x-id=GetObject", {}, true},
      {"X-Amz-Expires=60&X-Amz-Date=20260101T000000Z", {}, true},
      // Last: their whole-object answers may be stored.
      {"", {{"If-Match", "\"e1\""}}, false},
      {"", {{"If-Unmodified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}}, false},
  };
  for (const Case& c : cases) {  // HEADs first: a forwarded HEAD stores nothing over the entry
    SCOPED_TRACE("HEAD " + c.query + (c.headers.Has("If-Match") ? " If-Match" : ""));
    RecordingWriter w;
    ASSERT_TRUE(Run("HEAD", "small", c.headers, w, c.query));
    EXPECT_EQ(w.headers().Get("X-Cache"), c.from_cache ? "HIT" : "MISS");
    EXPECT_EQ(w.headers().Get("X-Upstream"), c.from_cache ? "" : "yes");
    if (c.from_cache) {
      EXPECT_EQ(w.headers().Get("Content-Length"), "100");
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + (c.headers.Has("If-Match") ? " If-Match" : ""));
    RecordingWriter w;
    ASSERT_TRUE(Run("GET", "small", c.headers, w, c.query));
    EXPECT_EQ(w.headers().Get("X-Cache"), c.from_cache ? "HIT" : "MISS");
    EXPECT_EQ(w.body(), c.from_cache ? Pattern(100) : "from upstream");
    if (!c.headers.Has("If-Match") && !c.headers.Has("If-Unmodified-Since")) {
      EXPECT_EQ(cache_.GetMeta(*Background(), "b", "small").value()->content_length, 100) << "never stored";
    }
  }
}

// A conditional GET of a cached object is answered by the cache: 304 with only X-Cache and ETag
// when the entry matches, the entry itself when not, and a range before any condition.
TEST_F(ServeFromCacheTest, ConditionalHitsAnswerFromTheEntry) {
  struct Case {
    std::string name;
    http::Headers headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"matching ETag", {{"If-None-Match", "\"e1\""}}, 304, ""},
      {"matching ETag with a range", {{"If-None-Match", "\"e1\""}, {"Range", "bytes=0-9"}}, 206,
       Pattern(100).substr(0, 10)},
      {"other ETag", {{"If-None-Match", "\"e2\""}}, 200, Pattern(100)},
      {"other ETag, unmodified since",
       {{"If-None-Match", "\"e2\""}, {"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       304,
       ""},
      {"modified since", {{"If-Modified-Since", "Tue, 20 Oct 2015 07:28:00 GMT"}}, 200, Pattern(100)},
      {"an unreadable date", {{"If-Modified-Since", "yesterday"}}, 200, Pattern(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    ASSERT_TRUE(Run("GET", "small", c.headers, w));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("X-Cache"), "HIT");
    if (c.status == 304) {
      EXPECT_EQ(w.headers().Get("ETag"), "\"e1\"");
      EXPECT_FALSE(w.headers().Has("Content-Type")) << "a 304 from the cache carries X-Cache and ETag only";
    }
  }
  EXPECT_TRUE(forwarder_->Requests().empty());
}

// Requests waiting on one fetch learn at once that the upstream cannot be reached: each returns
// the error with nothing written, so each client gets an error reply.
TEST_F(ServeFromCacheTest, AnUnreachableUpstreamFailsEveryWaitingRequestAtOnce) {
  constexpr int kReaders = 3;
  forwarder_->upstream_error = Error("connection refused");
  const double shared = testing::MetricValue("kav_broadcast_shared_total");
  // The fetch stays at the "upstream" until the other readers wait on it.
  forwarder_->on_forward = [&](const http::Request&) {
    EXPECT_TRUE(kav::testing::WaitUntil(
        [&] { return testing::MetricValue("kav_broadcast_shared_total") - shared >= kReaders - 1; },
        std::chrono::seconds(30), "the other readers join the fetch"));
  };
  std::vector<RecordingWriter> writers(kReaders);
  std::vector<Result<void>> results(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { results[i] = Run("GET", "uncached", {}, writers[i]); });
  }
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_FALSE(results[i]);
    EXPECT_FALSE(writers[i].Committed());
  }
  EXPECT_EQ(forwarder_->Requests().size(), 1u);
}

// The fake upstream cannot be reached for conditional requests: the cached copy is served stale.
TEST_F(ServeFromCacheTest, ARevalidationThatCannotReachTheUpstreamServesStale) {
  for (const char* range : {"", "bytes=10-19"}) {
    SCOPED_TRACE(range);
    RecordingWriter w;
    http::Headers headers{{"Cache-Control", "max-age=0"}};
    if (range[0] != '\0') headers.Add("Range", range);
    ASSERT_TRUE(Run("GET", "small", headers, w));
    EXPECT_EQ(w.Status(), range[0] ? 206 : 200);
    EXPECT_EQ(w.body(), range[0] ? Pattern(100).substr(10, 10) : Pattern(100));
    EXPECT_EQ(w.headers().Get("X-Cache"), "HIT");
  }
  RecordingWriter head;
  ASSERT_TRUE(Run("HEAD", "small", {{"Cache-Control", "no-cache"}}, head));
  EXPECT_EQ(head.headers().Get("X-Cache"), "HIT");
  EXPECT_EQ(head.headers().Get("ETag"), "\"e1\"");
  EXPECT_TRUE(forwarder_->Requests().empty());
}

TEST_F(ServeFromCacheTest, AnonymousReadersSeeOnlyPublicEntries) {
  forwarder_->validation = ValidatedCredentials{AuthResult::kAuthNotValidated, "", ""};
  RecordingWriter w;
  ASSERT_TRUE(Run("GET", "small", {}, w));
  EXPECT_EQ(w.body(), "from upstream");
}

// The fill on its own: a broadcast fed by hand.
class CacheFillTest : public ::testing::Test {
 protected:
  FillResult StartFill(broadcast::Broadcaster& b, std::string_view key) {
    filler_.MarkFetchStart(b);  // as a fetch does before its request leaves
    std::optional<FillResult> fill = filler_.SetupCacheListener(Background(), "b", key, b);
    EXPECT_TRUE(fill.has_value());
    return *fill;
  }
  static std::optional<Error> Outcome(const FillResult& fill) {
    std::optional<Error> err = fill->ReceiveFor(std::chrono::seconds(30));
    EXPECT_TRUE(err || fill->Closed()) << "the fill did not end";
    return err;
  }

  std::shared_ptr<FakeCacheClient> client_ = std::make_shared<FakeCacheClient>();
  cache::Cache cache_ = cache::Cache::NewCacheWithClient(client_, nullptr);
  TaskGroup tasks_;
  CacheFiller filler_{cache_, FillSettings{.size_threshold = 1000}, tasks_};
};

TEST_F(CacheFillTest, AnUndeclaredLengthIsStoredAsReadUnlessItGrowsPastTheThreshold) {
  for (const int64_t size : {900, 1001, 5000}) {
    SCOPED_TRACE(size);
    const std::string key = "k" + std::to_string(size);
    auto b = broadcast::NewBroadcaster(64);
    FillResult fill = StartFill(*b, key);
    b->SetHeaders(200, {{"ETag", "\"x\""}});
    const std::string body = Pattern(static_cast<size_t>(size));
    for (size_t at = 0; at < body.size(); at += 300) b->Broadcast(std::string_view(body).substr(at, 300));
    b->Complete(std::nullopt);
    const std::optional<Error> err = Outcome(fill);
    auto meta = cache_.GetMeta(*Background(), "b", key);
    ASSERT_TRUE(meta);
    if (size <= 1000) {
      EXPECT_FALSE(err) << err->What();
      ASSERT_TRUE(meta->has_value());
      EXPECT_EQ((*meta)->content_length, size) << "the length actually stored is recorded";
    } else {
      EXPECT_TRUE(err);
      EXPECT_FALSE(meta->has_value());
      for (const std::string& stored : client_->Keys()) {
        EXPECT_FALSE(stored.starts_with("body") && stored.ends_with("|b|" + key)) << stored;
      }
    }
  }
}

TEST_F(CacheFillTest, NothingIsStoredFromFailedOrUncacheableAnswers) {
  struct Case {
    std::string name;
    int status;
    http::Headers headers;
    std::optional<Error> outcome;
  };
  const Case cases[] = {
      {"upstream broke off", 200, {}, Error("connection reset")},
      {"partial", 206, {{"Content-Range", "bytes 0-9/100"}}, std::nullopt},
      {"not found", 404, {}, std::nullopt},
      {"private", 200, {{"Cache-Control", "Private"}}, std::nullopt},
      {"declared length differs", 200, {{"Content-Length", "50"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = broadcast::NewBroadcaster(64);
    FillResult fill = StartFill(*b, c.name);
    b->SetHeaders(c.status, c.headers);
    b->Broadcast(Pattern(10));
    b->Complete(c.outcome);
    (void)Outcome(fill);
    EXPECT_FALSE(cache_.GetMeta(*Background(), "b", c.name)->has_value());
  }
}

// The broadcast never waits for the fill: a cache writer that falls behind by more than the window
// and the fill's own queue is cut off and stores nothing (within them it stores the object), and one
// that fails at once neither blocks the producer nor stores anything.
TEST_F(CacheFillTest, AFillThatFallsBehindOrFailsStoresNothing) {
  constexpr int kWindow = 4;
  const int survived = kWindow + static_cast<int>(CacheQueueSize(kWindow));
  auto hooked = std::make_shared<HookedCacheClient>(client_);
  CacheFiller filler(cache::Cache::NewCacheWithClient(hooked, nullptr), FillSettings{}, tasks_);
  const struct {
    std::string key;
    int pieces;
    bool fail;
    bool stored;
  } cases[] = {
      {"behind-within-its-queue", survived, false, true},
      {"behind-past-its-queue", survived + 1, false, false},
      {"failed", 20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Event body_sent;
    hooked->SetHook([&](HookedCacheClient::Op op, std::string_view) -> std::optional<Error> {
      if (op != HookedCacheClient::Op::kPutStream) return std::nullopt;
      if (c.fail) return Error("disk full");
      body_sent.Wait();  // the writer starts only after the producer has run far ahead
      return std::nullopt;
    });
    auto b = broadcast::NewBroadcaster(kWindow);
    filler.MarkFetchStart(*b);
    std::optional<FillResult> fill = filler.SetupCacheListener(Background(), "b", c.key, *b);
    ASSERT_TRUE(fill);
    b->SetHeaders(200, {{"Content-Length", std::to_string(100 * c.pieces)}});
    for (int i = 0; i < c.pieces; ++i) b->Broadcast(Pattern(100));
    b->Complete(std::nullopt);
    body_sent.Set();
    EXPECT_EQ(Outcome(*fill).has_value(), !c.stored);
    EXPECT_EQ(cache_.GetMeta(*Background(), "b", c.key)->has_value(), c.stored);
  }
}

// A write of the object invalidates it while a fill of the old object is on its way: whatever the
// moment, the old body is never readable afterwards.
TEST_F(CacheFillTest, AFillRacingAnInvalidationNeverLeavesTheOldBody) {
  std::mt19937 random(7);
  const std::string old_body = Pattern(800);
  for (int round = 0; round < 300; ++round) {
    auto b = broadcast::NewBroadcaster(64);
    FillResult fill = StartFill(*b, "raced");
    const int invalidate_at = static_cast<int>(random() % 5);
    std::thread writer;
    auto invalidate = [&] { writer = std::thread([&] { (void)cache_.DeleteWithMeta(*Background(), "b", "raced"); }); };
    if (invalidate_at == 0) invalidate();
    b->SetHeaders(200, {{"Content-Length", "800"}});
    for (int piece = 0; piece < 4; ++piece) {
      if (invalidate_at == piece + 1) invalidate();
      b->Broadcast(std::string_view(old_body).substr(static_cast<size_t>(piece) * 200, 200));
    }
    b->Complete(std::nullopt);
    if (!writer.joinable()) invalidate();
    writer.join();
    (void)Outcome(fill);
    ASSERT_FALSE(cache_.GetMeta(*Background(), "b", "raced")->has_value()) << "round " << round;
  }
}

TEST(CacheWriteTimeoutTest, GrowsWithTheBodyPastOneMinute) {
  EXPECT_EQ(CacheWriteTimeoutForSize(0), std::chrono::seconds(60));
  EXPECT_EQ(CacheWriteTimeoutForSize(-1), std::chrono::seconds(60));
  EXPECT_EQ(CacheWriteTimeoutForSize(10 << 20), std::chrono::seconds(60));
  EXPECT_EQ(CacheWriteTimeoutForSize(400LL << 20), std::chrono::seconds(80));
  EXPECT_EQ(CacheWriteTimeoutForSize(1LL << 30), std::chrono::seconds(204));
}

}  // namespace
}  // namespace kav::proxy

namespace kav::proxy {
namespace {

// The upstream hands out what arrived in short pieces; bytes that are already there besides must
// still go out in whole chunks, since a reader's window is counted in chunks: 64 MiB in 4 KiB pieces
// would overflow a 1024-chunk window that 64 KiB chunks fill exactly.
TEST(BroadcastBodyTest, ShortUpstreamPiecesGoOutAsWholeChunks) {
  constexpr size_t kChunk = 64 << 10;
  const std::string body(kChunk * 3 + 100, 'x');
  // Every byte has arrived; each read, waiting or not, hands out at most 4 KiB of it.
  class ShortPieces final : public Reader, public NoWaitRead {
   public:
    explicit ShortPieces(const std::string& body) : body_(body) {}
    Result<size_t> Read(std::span<char> buf) override { return ReadNoWait(buf); }
    size_t ReadNoWait(std::span<char> buf) override {
      const size_t n = std::min({buf.size(), body_.size() - at_, size_t{4096}});
      std::copy_n(body_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }

   private:
    const std::string& body_;
    size_t at_ = 0;
  } read(body);
  // A lead of more than the whole body: the listener reads only once the producer is done.
  auto broadcaster = broadcast::NewBroadcaster(64);
  std::optional<broadcast::Listener> listener = broadcaster->Subscribe();
  ASSERT_TRUE(listener.has_value());
  broadcaster->SetHeaders(200, http::Headers{});
  Result<int64_t> sent = BroadcastBody(*Background(), &read, *broadcaster, kChunk, nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().What();
  EXPECT_EQ(*sent, static_cast<int64_t>(body.size()));
  std::vector<size_t> sizes;
  while (std::optional<broadcast::Chunk> chunk = listener->Chunks().Receive(*Background())) {
    if (chunk->IsFinal()) break;
    sizes.push_back(chunk->Bytes().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{kChunk, kChunk, kChunk, 100}));
}

}  // namespace
}  // namespace kav::proxy
