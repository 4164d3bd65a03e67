// Forced revalidation and background fetches against a scripted upstream: each answer of a
// conditional request handled as it must be, the signing-keys header never passed on, and
// background fetches coalesced, capped and stored as the upstream said.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "base/sync.h"
#include "cache/keys.h"
#include "proxy/copy_headers.h"
#include "proxy/service.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/temp_cache.h"
#include "quarn/embedded/testing/fake_cache_client.h"
#include "quarn/embedded/testing/hooked_cache_client.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using quarn::embedded::testing::FakeCacheClient;
using quarn::embedded::testing::HookedCacheClient;
using testing::RecordingWriter;
using testing::StringBody;

// An upstream whose answers to the gateway's own requests are scripted. Forward answers 200 "fwd".
class ScriptedUpstream final : public RequestForwarder {
 public:
  struct Answer {
    int status = 200;
    http::Headers headers;
    std::string body;
  };
  Answer conditional;                  // DoConditionalGetRequest and DoConditionalHeadRequest
  // Runs when the upstream has read the object for DoConditionalGetRequest, before its answer
  // leaves (what happens upstream while the answer is on its way).
  std::function<void()> after_conditional_read;
  Answer full{200, {}, "whole object"};  // DoFullObjectRequest
  std::optional<Answer> plain;         // DoRequestWithCreds (a miss's own GET); none: fails
  Event release_full;                  // DoFullObjectRequest waits for it when `hold_full`
  bool hold_full = false;
  mutable std::atomic<int> full_requests{0};
  mutable std::atomic<int> conditional_requests{0};
  mutable std::atomic<int> forwards{0};

  Result<UpstreamResponse> DoConditionalGetRequest(const ContextPtr&, const ObjectRef&, const SigningCredentials&,
                                                   const Preconditions& p, std::string_view) const override {
    EXPECT_FALSE(p.etag.empty());
    ++conditional_requests;
    if (after_conditional_read) after_conditional_read();
    return Make(conditional);
  }
  Result<UpstreamResponse> DoConditionalHeadRequest(const ContextPtr&, const ObjectRef&, const SigningCredentials&,
                                                    const Preconditions&) const override {
    ++conditional_requests;
    return Make({conditional.status, conditional.headers, ""});
  }
  Result<UpstreamResponse> DoFullObjectRequest(const ContextPtr&, const ObjectRef&,
                                               const SigningCredentials&) const override {
    ++full_requests;
    if (hold_full) release_full.Wait();
    return Make(full);
  }
  Result<UpstreamResponse> DoRequestWithCreds(const ContextPtr&, const http::Request&,
                                              const SigningCredentials&) const override {
    if (!plain) return Fail("not used");
    return Make(*plain);
  }
  Result<void> Forward(const ContextPtr&, http::ResponseWriter& w, const http::Request&) const override {
    ++forwards;
    w.WriteHeader(200);
    return w.WriteString("fwd");
  }
  Result<ResponseCapture> ForwardWithCapture(const ContextPtr& ctx, http::ResponseWriter& w,
                                             const http::Request& r) const override {
    KAV_RETURN_IF_ERROR(Forward(ctx, w, r));
    return ResponseCapture{200, {}, "fwd", true};
  }
  Result<ValidatedCredentials> ValidateAndGetCredentials(const http::Request&) const override {
    return ValidatedCredentials{AuthResult::kAuthValidated, "AK", "SK"};
  }

 private:
  static UpstreamResponse Make(const Answer& a) {
    UpstreamResponse r;
    r.status_code = a.status;
    r.headers = a.headers;
    r.content_length = static_cast<int64_t>(a.body.size());
    r.body = std::make_unique<StringBody>(a.body);
    return r;
  }
};

class RevalidationTest : public ::testing::Test {
 protected:
  // A fresh cache holding "old" under b/k, and a fresh service over it.
  void SetUp() override {
    client_ = std::make_shared<FakeCacheClient>();
    cache_ = cache::Cache::NewCacheWithClient(client_, nullptr);
    auto upstream = std::make_unique<ScriptedUpstream>();
    upstream_ = upstream.get();
    config::Config config;
    config.cache.size_threshold = 1 << 20;
    service_ = std::make_unique<Service>(std::move(upstream), cache_, config);
    StringReader body("old");
    ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*Background(), "b", "k", OldMeta(), body, 0,
                                                       cache_.NowUnixNanos()));
  }

  // The metadata of the 3-byte object "old" under b/k.
  static cache::CachedObjectMeta OldMeta() {
    cache::CachedObjectMeta meta;
    meta.bucket = "b";
    meta.key = "k";
    meta.etag = "\"old\"";
    meta.content_length = 3;
    meta.status_code = 200;
    return meta;
  }

  Result<void> Run(const std::string& method, http::Headers headers, RecordingWriter& w) {
    StringBody body("");
    http::Request r;
    r.method = method;
    r.path = r.raw_path = "/b/k";
    r.headers = std::move(headers);
    r.ctx = Background();
    r.body = &body;
    if (method == "PUT") return service_->HandlePutObject(w, r);
    return method == "HEAD" ? service_->HandleHeadObject(w, r) : service_->HandleGetObject(w, r);
  }
  bool Cached() const { return cache_.GetMeta(*Background(), "b", "k")->has_value(); }
  // A refresh's client does not wait for its fill: the fill stores the object soon after.
  bool CachedSoon() const {
    return kav::testing::WaitUntil([this] { return Cached(); }, std::chrono::seconds(10), "the fill stores the object");
  }

  std::shared_ptr<FakeCacheClient> client_ = std::make_shared<FakeCacheClient>();
  cache::Cache cache_ = cache::Cache::NewCacheWithClient(client_, nullptr);
  std::unique_ptr<testing::TempCache> node_;  // outlives the service, which may hold its cache
  ScriptedUpstream* upstream_ = nullptr;
  std::unique_ptr<Service> service_;
};

TEST_F(RevalidationTest, EachUpstreamAnswerOfAGetRevalidation) {
  struct Case {
    std::string name;
    ScriptedUpstream::Answer answer;
    int status;
    std::string body;
    std::string x_cache;
    bool cached_after;
  };
  const std::string keys_header(kSigningKeysHeader);
  const Case cases[] = {
      {"unchanged", {304, {}, ""}, 200, "old", "HIT", true},
      {"changed", {200, {{"ETag", "\"new\""}, {"Content-Length", "3"}, {keys_header, "secret"}}, "new"},
       200, "new", "REVALIDATED", true},
      {"changed, not to be stored", {200, {{"ETag", "\"new\""}, {"Cache-Control", "no-store"}}, "new"},
       200, "new", "REVALIDATED", false},
      {"deleted", {404, {{"Content-Type", "application/xml"}, {keys_header, "secret"}}, "<Error/>"},
       404, "<Error/>", "REVALIDATED", false},
      {"gone", {410, {}, ""}, 410, "", "REVALIDATED", false},
      {"refused", {403, {}, "<Error/>"}, 200, "old", "HIT", true},
      {"server error", {503, {}, ""}, 200, "old", "HIT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    upstream_->conditional = c.answer;
    RecordingWriter w;
    ASSERT_TRUE(Run("GET", {{"Cache-Control", "no-cache"}}, w));
    EXPECT_EQ(upstream_->conditional_requests.load(), 1);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("X-Cache"), c.x_cache);
    EXPECT_FALSE(w.headers().Has(kSigningKeysHeader));
    EXPECT_EQ(c.cached_after ? CachedSoon() : Cached(), c.cached_after);
    if (c.cached_after) {  // and it is what the upstream last said
      RecordingWriter again;
      ASSERT_TRUE(Run("GET", {}, again));
      EXPECT_EQ(again.body(), c.body);
      EXPECT_EQ(again.headers().Get("X-Cache"), "HIT");
    }
  }
}

// The refresh of a changed object goes to the cache writer and the client together: a cache writer
// slower than the client holds the client back instead of being cut off, and stores the object.
TEST_F(RevalidationTest, ASlowCacheWriteDuringARefreshStillStoresTheObject) {
  auto slow = std::make_shared<HookedCacheClient>(client_);
  slow->SetHook([](HookedCacheClient::Op op, std::string_view) -> std::optional<Error> {
    if (op == HookedCacheClient::Op::kPutStream) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::nullopt;
  });
  auto upstream = std::make_unique<ScriptedUpstream>();
  upstream_ = upstream.get();
  config::Config config;
  config.cache.size_threshold = 1 << 20;
  config.broadcast.channel_buffer = 4;  // a window of 4 KiB: the new body is 64 times that
  config.broadcast.chunk_size = 1024;
  service_ = std::make_unique<Service>(std::move(upstream), cache::Cache::NewCacheWithClient(slow, nullptr), config);
  const std::string fresh(256 << 10, 'n');
  upstream_->conditional = {200, {{"ETag", "\"new\""}, {"Content-Length", std::to_string(fresh.size())}}, fresh};
  RecordingWriter w;
  ASSERT_TRUE(Run("GET", {{"Cache-Control", "no-cache"}}, w));
  EXPECT_EQ(w.body(), fresh);
  ASSERT_TRUE(CachedSoon());
  EXPECT_EQ(cache_.GetMeta(*Background(), "b", "k").value()->etag, "\"new\"");
}

// A fill of the object that began before a refresh (its upstream read the old object) and is slow
// to publish must not replace the refreshed entry: the refresh invalidates behind a tombstone.
TEST_F(RevalidationTest, AFillThatBeganBeforeARefreshDoesNotPublishOverIt) {
  const int64_t slow_fill_start = cache_.NowUnixNanos();
  upstream_->conditional = {200, {{"ETag", "\"new\""}, {"Content-Length", "3"}}, "new"};
  RecordingWriter refreshed;
  ASSERT_TRUE(Run("GET", {{"Cache-Control", "no-cache"}}, refreshed));
  ASSERT_EQ(refreshed.headers().Get("X-Cache"), "REVALIDATED");
  ASSERT_TRUE(CachedSoon());

  StringReader body("old");
  ASSERT_TRUE(cache_.PutWithMetaStreamTombstoneAware(*Background(), "b", "k", OldMeta(), body, 0,
                                                     slow_fill_start));

  RecordingWriter later;
  ASSERT_TRUE(Run("GET", {}, later));
  EXPECT_EQ(later.body(), "new");
  EXPECT_EQ(later.headers().Get("X-Cache"), "HIT");
  EXPECT_EQ(cache_.GetMeta(*Background(), "b", "k").value()->etag, "\"new\"");
}

// The upstream answers a refresh with v2; before that answer arrives, v3 is PUT through the
// gateway and acknowledged. The refresh's client may get v2 (it asked first), but the cache must
// not keep it past the write: the next GET reads v3. On a real node, whose store keeps the later
// of two tombstones.
TEST_F(RevalidationTest, AWriteAcknowledgedWhileARefreshWasAnsweredIsNotHiddenByIt) {
  Result<std::unique_ptr<testing::TempCache>> node = testing::TempCache::Open();
  ASSERT_TRUE(node) << node.error().What();
  node_ = std::move(*node);
  auto upstream = std::make_unique<ScriptedUpstream>();
  upstream_ = upstream.get();
  config::Config config;
  config.cache.size_threshold = 1 << 20;
  service_ = std::make_unique<Service>(std::move(upstream), node_->cache(), config);
  ASSERT_TRUE(node_->StoreObject("b", "k", "v1"));

  upstream_->conditional = {200, {{"ETag", "\"v2\""}, {"Content-Length", "2"}}, "v2"};
  upstream_->after_conditional_read = [&] {
    RecordingWriter put;
    ASSERT_TRUE(Run("PUT", {}, put));
    ASSERT_EQ(put.Status(), 200);
    upstream_->plain = ScriptedUpstream::Answer{200, {{"ETag", "\"v3\""}, {"Content-Length", "2"}}, "v3"};
  };
  RecordingWriter refreshed;
  ASSERT_TRUE(Run("GET", {{"Cache-Control", "no-cache"}}, refreshed));
  ASSERT_EQ(refreshed.headers().Get("X-Cache"), "REVALIDATED");
  EXPECT_EQ(refreshed.body(), "v2");

  RecordingWriter later;
  ASSERT_TRUE(Run("GET", {}, later));
  EXPECT_EQ(later.body(), "v3") << "X-Cache " << later.headers().Get("X-Cache");
}

TEST_F(RevalidationTest, EachUpstreamAnswerOfAHeadRevalidation) {
  struct Case {
    int upstream_status;
    int status;
    std::string etag;
    std::string x_cache;
    bool cached_after;
  };
  const Case cases[] = {
      {304, 200, "\"old\"", "HIT", true},
      {200, 200, "\"new\"", "REVALIDATED", false},
      {404, 404, "", "REVALIDATED", false},
      {403, 200, "\"old\"", "HIT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream_status);
    SetUp();
    upstream_->conditional = {c.upstream_status,
                              {{"ETag", c.etag}, {std::string(kSigningKeysHeader), "secret"}}, ""};
    RecordingWriter w;
    ASSERT_TRUE(Run("HEAD", {{"Cache-Control", "max-age=0"}}, w));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.headers().Get("ETag"), c.etag);
    EXPECT_EQ(w.headers().Get("X-Cache"), c.x_cache);
    EXPECT_FALSE(w.headers().Has(kSigningKeysHeader));
    EXPECT_EQ(Cached(), c.cached_after);
  }
}

TEST_F(RevalidationTest, AChangedRangeDropsTheEntryAndFetchesTheWholeObjectBehind) {
  upstream_->conditional = {206, {{"Content-Range", "bytes 0-1/12"}, {"ETag", "\"new\""}}, "wh"};
  upstream_->full = {200, {{"ETag", "\"new\""}, {"Content-Length", "12"}}, "whole object"};
  RecordingWriter w;
  ASSERT_TRUE(Run("GET", {{"Cache-Control", "no-cache"}, {"Range", "bytes=0-1"}}, w));
  EXPECT_EQ(w.Status(), 206);
  EXPECT_EQ(w.body(), "wh");
  EXPECT_EQ(w.headers().Get("X-Cache"), "REVALIDATED");
  ASSERT_TRUE(kav::testing::WaitUntil(
      [&] { return Cached() && service_->BackgroundFetches().Active() == 0; }, std::chrono::seconds(10),
      "the background fetch stores the whole object"));
  RecordingWriter again;
  ASSERT_TRUE(Run("GET", {}, again));
  EXPECT_EQ(again.body(), "whole object");
}

// A range that misses while the object's owner does not answer: the request's lookup failed, and
// it asks that owner nothing more, neither whether the object is cached by now nor through a
// background fetch whose fill would write there. Each read of the object's metadata waits for the
// silent owner's bound.
TEST_F(RevalidationTest, ARangeMissWhoseLookupFailedAsksTheCacheNoMore) {
  const std::string meta_key = cache::MakeMetaKey("b", "k");
  std::atomic<int> meta_reads{0};
  auto silent = std::make_shared<HookedCacheClient>(client_);
  silent->SetHook([&](HookedCacheClient::Op op, std::string_view key) -> std::optional<Error> {
    if (key != meta_key) return std::nullopt;
    if (op == HookedCacheClient::Op::kGet || op == HookedCacheClient::Op::kGetLinked) ++meta_reads;
    return Error("the owner did not answer within the call bound");
  });
  auto upstream = std::make_unique<ScriptedUpstream>();
  upstream_ = upstream.get();
  upstream_->plain = ScriptedUpstream::Answer{206, {{"Content-Range", "bytes 0-1/12"}, {"ETag", "\"new\""}}, "wh"};
  config::Config config;
  config.cache.size_threshold = 1 << 20;
  service_ = std::make_unique<Service>(std::move(upstream), cache::Cache::NewCacheWithClient(silent, nullptr), config);

  RecordingWriter w;
  ASSERT_TRUE(Run("GET", {{"Range", "bytes=0-1"}}, w));
  EXPECT_EQ(w.Status(), 206);
  EXPECT_EQ(w.body(), "wh");
  EXPECT_EQ(meta_reads.load(), 1) << "the silent owner was asked again";
  EXPECT_EQ(service_->BackgroundFetches().Active(), 0);
  EXPECT_EQ(upstream_->full_requests.load(), 0);
}

TEST_F(RevalidationTest, BackgroundFetchesAreCoalescedAndCapped) {
  upstream_->hold_full = true;
  BackgroundFetcher& fetches = service_->BackgroundFetches();
  for (int i = 0; i < 3; ++i) fetches.Trigger("b", "same", {"AK", "SK"}, false);
  for (int i = 0; i < 20; ++i) fetches.Trigger("b", "k" + std::to_string(i), {"AK", "SK"}, false);
  EXPECT_EQ(fetches.Active(), kMaxBackgroundFetches);
  EXPECT_EQ(fetches.Skipped(), 20 + 1 - kMaxBackgroundFetches);
  upstream_->release_full.Set();
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return fetches.Active() == 0; }, std::chrono::seconds(10),
                                      "the fetches end"));
  EXPECT_EQ(upstream_->full_requests.load(), kMaxBackgroundFetches);
}

TEST_F(RevalidationTest, BackgroundFetchesStoreOnlyWhatTheUpstreamAllows) {
  struct Case {
    std::string name;
    ScriptedUpstream::Answer full;
    bool public_acl;
    bool stored;
    std::string acl;
  };
  const Case cases[] = {
      {"public", {200, {{"Content-Length", "3"}}, "abc"}, true, true, "public-read"},
      {"named acl kept", {200, {{"Content-Length", "3"}, {"X-Amz-Acl", "private"}}, "abc"}, true, true, "private"},
      {"too large", {200, {{"Content-Length", std::to_string(2 << 20)}}, "abc"}, false, false, ""},
      {"no-store", {200, {{"Cache-Control", "no-store"}}, "abc"}, false, false, ""},
      {"no-store in another case", {200, {{"cache-control", "No-Store"}}, "abc"}, false, false, ""},
      {"private in capitals", {200, {{"CACHE-CONTROL", "PRIVATE"}}, "abc"}, false, false, ""},
      {"refused", {403, {}, ""}, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_->full = c.full;
    BackgroundFetcher& fetches = service_->BackgroundFetches();
    fetches.Trigger("b", c.name, {"AK", "SK"}, c.public_acl);
    ASSERT_TRUE(kav::testing::WaitUntil([&] { return fetches.Active() == 0; }, std::chrono::seconds(10),
                                        "the fetch ends"));
    auto meta = cache_.GetMeta(*Background(), "b", c.name);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ((*meta)->acl, c.acl);
    }
  }
}

}  // namespace
}  // namespace kav::proxy
