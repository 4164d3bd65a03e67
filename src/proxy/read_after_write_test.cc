// Read-after-write at the worst moments, each forced with an upstream that holds a GET's answer: a
// fill of an answer read before a write, a request that comes after the write while a fetch read
// before it is still under way, and the write's acknowledgement racing its invalidation. Whatever a
// read that begins after a write's acknowledgement gets, it is never what the write replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/readers.h"
#include "base/sync.h"
#include "proxy/service.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/observability_testing.h"
#include "proxy/testing/temp_cache.h"
#include "quarn/embedded/testing/client_test_peer.h"
#include "quarn/embedded/testing/fake_cache_client.h"
#include "quarn/embedded/testing/hooked_cache_client.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "quarn/storage/testing/storage_internals.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using quarn::embedded::testing::FakeCacheClient;
using quarn::embedded::testing::HookedCacheClient;
using testing::RecordingWriter;
using testing::StringBody;
using namespace std::chrono_literals;

// An S3 upstream of one bucket in memory. A GET reads the object the moment it arrives; when the
// test holds GETs, the answer then waits until it is released, as a slow upstream's would.
class HeldUpstream final : public RequestForwarder {
 public:
  // Holds the answer of the next GET that arrives (not of later ones) until Release.
  void HoldNextGet() {
    std::lock_guard lock(mu_);
    hold_next_ = true;
  }
  // Set once the held GET read its object.
  const Event& HeldGetArrived() const { return held_arrived_; }
  void Release() { released_.Set(); }
  // Every GET's answer leaves this long after it read its object, as over a network.
  void SetGetLatency(std::chrono::microseconds latency) { get_latency_us_.store(latency.count()); }
  // Runs as each later GET arrives, before it reads its object.
  void OnGet(std::function<void()> arrived) {
    std::lock_guard lock(mu_);
    on_get_ = std::move(arrived);
  }

  Result<UpstreamResponse> DoRequestWithCreds(const ContextPtr& ctx, const http::Request& request,
                                              const SigningCredentials&) const override {
    std::function<void()> arrived;
    {
      std::lock_guard lock(mu_);
      arrived = on_get_;
    }
    if (arrived) arrived();
    std::optional<std::string> object;
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = objects_.find(request.path); it != objects_.end()) object = it->second;
      hold = std::exchange(hold_next_, false);
    }
    if (hold) {
      held_arrived_.Set();
      if (!released_.WaitFor(60s) || ctx->Done()) return Fail("the held answer was never released");
    }
    if (const int64_t latency = get_latency_us_.load(); latency > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(latency));
    }
    UpstreamResponse response;
    response.status_code = object ? 200 : 404;
    if (object) {
      response.headers = {{"ETag", "\"" + *object + "\""}, {"Content-Length", std::to_string(object->size())}};
      response.content_length = static_cast<int64_t>(object->size());
    }
    response.body = std::make_unique<StringReader>(object.value_or("<Error><Code>NoSuchKey</Code></Error>"));
    return response;
  }

  Result<void> Forward(const ContextPtr&, http::ResponseWriter& writer, const http::Request& request) const override {
    std::string body;
    std::array<char, 4096> buf;
    for (;;) {
      KAV_ASSIGN_OR_RETURN(const size_t n, request.body->Read(buf));
      if (n == 0) break;
      body.append(buf.data(), n);
    }
    {
      std::lock_guard lock(mu_);
      if (request.method == "PUT") objects_[request.path] = body;
      if (request.method == "DELETE") objects_.erase(request.path);
    }
    writer.WriteHeader(request.method == "DELETE" ? 204 : 200);
    return writer.Flush();
  }
  Result<ResponseCapture> ForwardWithCapture(const ContextPtr& ctx, http::ResponseWriter& writer,
                                             const http::Request& request) const override {
    KAV_RETURN_IF_ERROR(Forward(ctx, writer, request));
    return ResponseCapture{writer.Status(), {}, "", true};
  }
  Result<ValidatedCredentials> ValidateAndGetCredentials(const http::Request&) const override {
    return ValidatedCredentials{AuthResult::kAuthValidated, "AK", "SK"};
  }
  Result<UpstreamResponse> DoConditionalGetRequest(const ContextPtr&, const ObjectRef&, const SigningCredentials&,
                                                   const Preconditions&, std::string_view) const override {
    return Fail("not used by these tests");
  }
  Result<UpstreamResponse> DoConditionalHeadRequest(const ContextPtr&, const ObjectRef&, const SigningCredentials&,
                                                    const Preconditions&) const override {
    return Fail("not used by these tests");
  }
  Result<UpstreamResponse> DoFullObjectRequest(const ContextPtr&, const ObjectRef&,
                                               const SigningCredentials&) const override {
    return Fail("not used by these tests");
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> objects_;  // REQUIRES: mu_ held
  mutable bool hold_next_ = false;                       // REQUIRES: mu_ held
  std::function<void()> on_get_;                         // REQUIRES: mu_ held
  mutable Event held_arrived_;
  Event released_;
  std::atomic<int64_t> get_latency_us_{0};
};

class ReadAfterWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<FakeCacheClient>();
    cache_ = cache::Cache::NewCacheWithClient(client_, nullptr);
    auto upstream = std::make_unique<HeldUpstream>();
    upstream_ = upstream.get();
    config::Config config;
    config.upstream.region = "eu-west-3";
    service_ = std::make_unique<Service>(std::move(upstream), cache_, std::move(config));
  }

  Result<void> Send(std::string method, std::string body, RecordingWriter& w) {
    StringBody reader(body);
    http::Request r;
    r.method = std::move(method);
    r.path = r.raw_path = "/b/k";
    r.content_length = static_cast<int64_t>(body.size());
    r.ctx = Background();
    r.body = &reader;
    if (r.method == "GET") return service_->HandleGetObject(w, r);
    if (r.method == "PUT") return service_->HandlePutObject(w, r);
    return service_->HandleDeleteObject(w, r);
  }
  // A write through the service, acknowledged.
  void Write(std::string method, std::string body = "") {
    RecordingWriter w;
    ASSERT_TRUE(Send(std::move(method), std::move(body), w));
    ASSERT_TRUE(w.Status() == 200 || w.Status() == 204) << w.Status();
  }
  // A GET through the service: the status and body it answered.
  std::pair<int, std::string> Get() {
    RecordingWriter w;
    EXPECT_TRUE(Send("GET", "", w));
    return {w.Status(), w.body()};
  }
  // Waits until the fill of the last fetch decided (published or gave up).
  void WaitForTheFillsDecision(const kav::testing::LogCapture& logs) {
    ASSERT_TRUE(kav::testing::WaitUntil(
        [&] { return logs.Contains("Cached object with metadata") || logs.Contains("Skipping meta write"); }, 10s,
        "the fill published or gave up"));
  }

  // Serves through `client` (which may wrap the fake one) instead of the fake client itself.
  void UseClient(std::shared_ptr<quarn::embedded::CacheClient> client) {
    cache_ = cache::Cache::NewCacheWithClient(std::move(client), nullptr);
    auto upstream = std::make_unique<HeldUpstream>();
    upstream_ = upstream.get();
    config::Config config;
    config.upstream.region = "eu-west-3";
    service_ = std::make_unique<Service>(std::move(upstream), cache_, std::move(config));
  }

  // Serves from a real node with its data directory at `disk_path` instead of the fake client.
  void UseNodeAt(std::string disk_path) {
    Result<std::unique_ptr<testing::TempCache>> node = testing::TempCache::Open(std::move(disk_path));
    ASSERT_TRUE(node) << node.error().What();
    node_ = std::move(*node);
    cache_ = node_->cache();
    auto upstream = std::make_unique<HeldUpstream>();
    upstream_ = upstream.get();
    config::Config config;
    config.upstream.region = "eu-west-3";
    service_ = std::make_unique<Service>(std::move(upstream), cache_, std::move(config));
  }

  std::shared_ptr<FakeCacheClient> client_ = std::make_shared<FakeCacheClient>();
  cache::Cache cache_ = cache::Cache::NewCacheWithClient(client_, nullptr);
  std::unique_ptr<testing::TempCache> node_;  // outlives the service, which holds its cache
  HeldUpstream* upstream_ = nullptr;
  std::unique_ptr<Service> service_;
};

// A GET reads the old object upstream; its answer arrives only after a PUT was acknowledged. The
// client of that GET may get the old object (it asked first), but the cache must not keep it.
TEST_F(ReadAfterWriteTest, AnAnswerReadBeforeAWriteIsNotCachedAfterIt) {
  Write("PUT", "old");
  kav::testing::LogCapture logs;
  upstream_->HoldNextGet();
  std::pair<int, std::string> early;
  std::thread reader([&] { early = Get(); });
  ASSERT_TRUE(upstream_->HeldGetArrived().WaitFor(30s));
  Write("PUT", "new");
  upstream_->Release();
  reader.join();
  EXPECT_EQ(early, std::make_pair(200, std::string("old")));
  WaitForTheFillsDecision(logs);
  EXPECT_EQ(Get(), std::make_pair(200, std::string("new")));
}

// A fetch read the old object (or its absence) and is still waiting for its answer when a write
// is acknowledged; a GET that comes after the acknowledgement must not join it. The write goes
// through this gateway, or through another node of the cluster, which this one only learns of
// from the object's tombstone.
TEST_F(ReadAfterWriteTest, ARequestAfterAWriteNeverJoinsAFetchThatBeganBeforeIt) {
  struct Case {
    std::string_view name;
    std::string_view first;  // what the upstream holds when the fetch reads: "" for nothing
    std::string_view write;  // "PUT" or "DELETE"
    bool through_another_node;
    std::pair<int, std::string> want;
  };
  const Case cases[] = {
      {"put here", "old", "PUT", false, {200, "new"}},
      {"put elsewhere", "old", "PUT", true, {200, "new"}},
      {"delete here", "old", "DELETE", false, {404, ""}},
      {"put over nothing elsewhere", "", "PUT", true, {200, "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.first.empty()) Write("PUT", std::string(c.first));
    upstream_->HoldNextGet();
    std::thread early([&] { (void)Get(); });
    ASSERT_TRUE(upstream_->HeldGetArrived().WaitFor(30s));
    if (c.through_another_node) {
      // Another node forwards the write and invalidates the object in the shared cache.
      RecordingWriter w;
      StringBody body("new");
      http::Request r;
      r.method = "PUT";
      r.path = r.raw_path = "/b/k";
      r.ctx = Background();
      r.body = &body;
      ASSERT_TRUE(upstream_->Forward(Background(), w, r));
      ASSERT_TRUE(cache_.DeleteWithMeta(*Background(), "b", "k"));
    } else {
      Write(std::string(c.write), c.write == "PUT" ? "new" : "");
    }
    // Joining the held fetch would wait for it: a bounded wait tells, and the release ends it.
    std::pair<int, std::string> late;
    Event answered;
    std::thread later([&] {
      late = Get();
      answered.Set();
    });
    const bool on_its_own = answered.WaitFor(5s);
    upstream_->Release();
    later.join();
    early.join();
    EXPECT_TRUE(on_its_own) << "the request waited for the fetch that began before the write";
    EXPECT_EQ(late.first, c.want.first);
    if (c.want.first == 200) {
      EXPECT_EQ(late.second, c.want.second);
    }
    service_.reset();  // its fills end before the next case's service starts
  }
}

// A cache that cannot be read (its owner does not answer, say) costs a miss one wait, not two: the
// miss takes a fetch of its own rather than asking that cache again whether it may join the fetch
// already under way.
TEST_F(ReadAfterWriteTest, AMissWhoseCacheReadFailedAsksTheCacheNothingMoreBeforeItsFetch) {
  auto hooked = std::make_shared<HookedCacheClient>(client_);
  UseClient(hooked);
  Write("PUT", "old");
  upstream_->HoldNextGet();
  std::thread starter([&] { (void)Get(); });
  ASSERT_TRUE(upstream_->HeldGetArrived().WaitFor(30s));  // a fetch of the object is under way

  std::atomic<int> failed_reads{0};
  hooked->SetHook([&](HookedCacheClient::Op op, std::string_view) -> std::optional<Error> {
    using Op = HookedCacheClient::Op;
    if (op != Op::kGet && op != Op::kGetLinked && op != Op::kGetStream && op != Op::kGetRangeStream) {
      return std::nullopt;
    }
    ++failed_reads;
    return Error("the owner did not answer within the call bound");
  });
  std::atomic<int> reads_before_its_fetch{-1};
  upstream_->OnGet([&] { reads_before_its_fetch = failed_reads.load(); });
  EXPECT_EQ(Get(), std::make_pair(200, std::string("old")));
  upstream_->Release();
  starter.join();
  EXPECT_EQ(reads_before_its_fetch.load(), 1);
  service_.reset();  // its fills end before the hook's counters go
  hooked->SetHook(nullptr);
}

// A fill published the old object while the write was at the upstream; by the time the client has
// the write's acknowledgement, that entry must be gone.
// The node's database stops taking writes (a flush met a volume another process filled) while an
// object is cached; reads go on. A PUT is acknowledged all the same, and the old object is never
// read from the cache again: what the store refused is kept and read as done until the store takes
// it, once the volume has room again.
TEST_F(ReadAfterWriteTest, AWriteOnANodeWhoseStoreStoppedIsNeverFollowedByTheOldObject) {
  quarn::storage::testing::SmallVolume volume(64LL << 20);
  if (!volume.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.Refused();
  UseNodeAt(volume.Path());
  kav::testing::LogCapture logs;
  Write("PUT", "old");
  EXPECT_EQ(Get(), std::make_pair(200, std::string("old")));  // a miss that fills the cache
  WaitForTheFillsDecision(logs);
  ASSERT_TRUE(cache_.GetMeta(*Background(), "b", "k").value().has_value());

  quarn::storage::testing::OtherWriter other(volume.Outside("filler"));
  ASSERT_TRUE(other.FillVolume());
  quarn::storage::MetaDB& meta =
      quarn::storage::StorageInternals(quarn::embedded::ClientTestPeer::Store(node_->client())).Meta();
  ASSERT_FALSE(meta.Flush()) << "the flush found room on a full volume";

  Write("PUT", "new");
  EXPECT_EQ(Get(), std::make_pair(200, std::string("new")));
  EXPECT_EQ(Get(), std::make_pair(200, std::string("new")));

  other.Free();
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return logs.Contains("The store took kept invalidations"); }, 60s,
                                      "the store takes what it refused once it has room"));
  EXPECT_EQ(Get(), std::make_pair(200, std::string("new")));
  service_.reset();
  node_.reset();
}

TEST_F(ReadAfterWriteTest, TheAcknowledgementNeverOvertakesTheInvalidation) {
  for (std::string_view method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Write("PUT", "old");
    {
      kav::testing::LogCapture logs;
      EXPECT_EQ(Get(), std::make_pair(200, std::string("old")));  // a miss that fills the cache
      WaitForTheFillsDecision(logs);
    }
    bool cached_at_acknowledgement = true;
    RecordingWriter w;
    w.on_status = [&](int) { cached_at_acknowledgement = cache_.GetMeta(*Background(), "b", "k").value().has_value(); };
    // The fill that raced the write: it published while the write was on its way.
    class RacingFill final : public Reader {
     public:
      explicit RacingFill(const cache::Cache& cache) : cache_(cache) {}
      Result<size_t> Read(std::span<char> buf) override {
        if (!done_) {
          done_ = true;
          BytesReader old("old");
          cache::CachedObjectMeta meta;
          meta.content_length = 3;
          meta.status_code = 200;
          EXPECT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*Background(), "b", "k", meta, old, 0,
                                                              cache_.NowUnixNanos()));
        }
        return body_.Read(buf);
      }

     private:
      const cache::Cache& cache_;
      bool done_ = false;
      StringReader body_{"new"};
    };
    RacingFill body(cache_);
    http::Request r;
    r.method = std::string(method);
    r.path = r.raw_path = "/b/k";
    r.ctx = Background();
    r.body = &body;
    ASSERT_TRUE(method == "PUT" ? service_->HandlePutObject(w, r) : service_->HandleDeleteObject(w, r));
    EXPECT_FALSE(cached_at_acknowledgement) << "the client had its acknowledgement while the old entry was cached";
  }
}

// Starters and joiners of one object's fetches, and readers of its cached copy, race a writer that
// replaces the object again and again; bodies small enough for a fill the fetch holds alternate
// with larger ones that a fill task stores. What each read returns must fit the model: a whole
// version, never one that a write acknowledged before the read began had replaced, and never one
// whose write had not begun before the read ended.
TEST_F(ReadAfterWriteTest, ConcurrentReadersOfAReplacedObjectGetOnlyWhatTheModelAllows) {
  // Version v: "v<v>:" and then its own letter, 1 KiB for even versions, 100 KiB for odd ones.
  const auto body_of = [](int v) {
    std::string body = "v" + std::to_string(v) + ":";
    body.append(v % 2 == 0 ? 1 << 10 : 100 << 10, static_cast<char>('a' + v % 26));
    return body;
  };
  const auto version_of = [&](const std::string& body) {
    const size_t colon = body.find(':');
    if (body.size() < 2 || body[0] != 'v' || colon == std::string::npos) return -1;
    const int v = std::stoi(body.substr(1, colon - 1));
    return body == body_of(v) ? v : -1;
  };
  constexpr int kVersions = 40;
  constexpr int kReaders = 6;
  upstream_->SetGetLatency(500us);
  Write("PUT", body_of(0));
  std::atomic<int> begun{0};  // the newest version whose write began
  std::atomic<int> acked{0};  // the newest version whose write was acknowledged
  std::atomic<bool> writing{true};
  const double shared_before = testing::MetricValue("kav_broadcast_shared_total");

  struct Read {
    int acked_at_start;
    int begun_at_end;
    int status;
    int version;  // -1: not a whole version
  };
  std::vector<std::vector<Read>> reads(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      while (writing.load()) {
        const int acked_at_start = acked.load();
        RecordingWriter w;
        http::Request r;
        r.method = "GET";
        r.path = r.raw_path = "/b/k";
        r.ctx = Background();
        const bool answered = static_cast<bool>(service_->HandleGetObject(w, r));
        const int begun_at_end = begun.load();
        reads[i].push_back({acked_at_start, begun_at_end, answered ? w.Status() : 0, version_of(w.body())});
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    begun.store(v);
    Write("PUT", body_of(v));
    acked.store(v);
    std::this_thread::sleep_for(2ms);  // lets reads and fills of this version happen
  }
  writing.store(false);
  for (std::thread& reader : readers) reader.join();

  size_t checked = 0;
  for (const std::vector<Read>& of_reader : reads) {
    for (const Read& read : of_reader) {
      ++checked;
      ASSERT_EQ(read.status, 200);
      ASSERT_NE(read.version, -1) << "a body that is no whole version";
      EXPECT_GE(read.version, read.acked_at_start) << "a version replaced before the read began";
      EXPECT_LE(read.version, read.begun_at_end) << "a version written after the read ended";
    }
  }
  EXPECT_GT(checked, size_t{kVersions});
  EXPECT_GT(testing::MetricValue("kav_broadcast_shared_total"), shared_before) << "no request joined a fetch";
}

}  // namespace
}  // namespace kav::proxy
