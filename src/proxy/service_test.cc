// The proxy service's writes and pass-through with the upstream faked: what reaches the upstream,
// and what the cache holds before, while and after each request is there.
#include "proxy/service.h"

#include <gtest/gtest.h>

#include "cache/keys.h"
#include "proxy/copy_headers.h"
#include "proxy/service_delete_objects.h"
#include "proxy/testing/fake_forwarder.h"
#include "proxy/testing/forwarder_testing.h"
#include "proxy/testing/observability_testing.h"
#include "quarn/embedded/testing/fake_cache_client.h"
#include "quarn/embedded/testing/hooked_cache_client.h"
#include "support/log_capture.h"

namespace kav::proxy {
namespace {

using quarn::embedded::testing::FakeCacheClient;
using quarn::embedded::testing::HookedCacheClient;
using testing::FakeForwarder;
using testing::RecordingWriter;
using testing::StringBody;

// One request as a test sends it: the fields that Run copies into an http::Request, with headers
// and body empty unless given.
struct Call {
  std::string method;
  std::string path;
  std::string raw_query;
  http::Headers headers{};
  std::string body{};
};

using Operation = Result<void> (Service::*)(http::ResponseWriter&, http::Request&);

// Process-level counter of successful cache deletes. Tests compare it before and after a request
// rather than to a fixed value.
double CacheDeletes() {
  return testing::MetricValue(R"(kav_cache_operations_total{operation="delete",result="success"})");
}

// A Service over a FakeForwarder and a cache whose client is counted_, which wraps client_. Tests
// seed and inspect entries through client_ directly, and count or fail the service's cache calls
// through counted_'s hook.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(cache::Cache::NewCacheWithClient(counted_, nullptr)); }

  // Replaces the whole service. forwarder_ is a raw pointer into the FakeForwarder that the new
  // Service owns, so it is valid only until the next Build; its request log also starts empty
  // again.
  void Build(cache::Cache cache) {
    auto forwarder = std::make_unique<FakeForwarder>();
    forwarder_ = forwarder.get();
    config::Config config;
    // Read back through GetRegion in OtherOperationsPassThroughUntouched.
    config.upstream.region = "eu-west-3";
    service_ = std::make_unique<Service>(std::move(forwarder), std::move(cache), std::move(config));
  }

  // An object as a fill would have left it.
  void Seed(std::string_view key) {
    // Writes both the meta and the body entry straight into client_, so seeding neither passes
    // through the hook nor adds to counted_'s call count.
    ASSERT_TRUE(client_->Put(*Background(), cache::MakeMetaKey("b", key), R"({"key":"x"})", 0).has_value());
    ASSERT_TRUE(client_->Put(*Background(), cache::MakeBodyKey("b", key), "old bytes", 0).has_value());
  }
  // True while either half of an entry remains, so an invalidation only counts once it has removed
  // both.
  bool Cached(std::string_view key) const {
    return client_->Has(cache::MakeMetaKey("b", key)) || client_->Has(cache::MakeBodyKey("b", key));
  }

  // Builds the request as the server would, with its body a local StringBody. Afterwards it checks
  // that r.body points at that reader again, so an operation that swaps in its own reader must put
  // the original back.
  Result<void> Run(Operation op, const Call& call, RecordingWriter& w) {
    StringBody body(call.body);
    http::Request r;
    r.method = call.method;
    r.path = call.path;
    r.raw_path = call.path;
    r.raw_query = call.raw_query;
    r.headers = call.headers;
    r.content_length = static_cast<int64_t>(call.body.size());
    r.ctx = Background();
    r.body = &body;
    // Calls the handler through the pointer to member, so one table can drive every operation.
    Result<void> result = ((*service_).*op)(w, r);
    EXPECT_EQ(r.body, &body) << "the request's body was not given back";
    return result;
  }

  // client_ is declared before counted_ because members are initialised in declaration order, and
  // counted_'s initialiser reads client_.
  std::shared_ptr<FakeCacheClient> client_ = std::make_shared<FakeCacheClient>();
  std::shared_ptr<HookedCacheClient> counted_ = std::make_shared<HookedCacheClient>(client_);
  FakeForwarder* forwarder_ = nullptr;
  std::unique_ptr<Service> service_;
};

// Two keys, the second XML-escaped and versioned, so the service must invalidate the unescaped key
// "dir/b&c". The Quiet element must not be taken for a key.
const std::string kDeleteAB = R"(<?xml version="1.0" encoding="UTF-8"?>
<Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Object><Key>a</Key></Object>
<Object><Key>dir/b&amp;c</Key><VersionId>v1</VersionId></Object><Quiet>true</Quiet></Delete>)";

struct WriteCase {
  std::string_view name;
  Operation op;
  Call call;
  // Entries that must be gone after a 2xx; any other seeded entry must stay.
  std::vector<std::string> keys;  // the cached objects the write changes
};

// Every write handler once. The object ACL passthrough changes "a", unlike the bucket-level
// passthroughs in OtherOperationsPassThroughUntouched.
std::vector<WriteCase> WriteCases() {
  return {
      {"put", &Service::HandlePutObject, {"PUT", "/b/a", "", {}, "new"}, {"a"}},
      {"delete", &Service::HandleDeleteObject, {"DELETE", "/b/a", ""}, {"a"}},
      {"copy", &Service::HandleCopyObject, {"PUT", "/b/a", "", {{"X-Amz-Copy-Source", "/b/src"}}}, {"a"}},
      {"multi-delete", &Service::HandleDeleteObjects, {"POST", "/b", "delete", {}, kDeleteAB}, {"a", "dir/b&c"}},
      {"complete upload", &Service::HandleCompleteMultipartUpload, {"POST", "/b/a", "uploadId=u1"}, {"a"}},
      {"object acl", &Service::HandlePassthrough, {"PUT", "/b/a", "acl", {{"X-Amz-Acl", "private"}}}, {"a"}},
  };
}

// A fill that read the old object while the write was at the upstream re-creates the entry; only
// the invalidation after the 2xx removes it. A refused write has still invalidated before it went.
TEST_F(ServiceTest, WritesInvalidateBeforeForwardingAndAgainAfterA2xx) {
  for (const WriteCase& c : WriteCases()) {
    for (int status : {200, 204, 403}) {
      SCOPED_TRACE(std::string(c.name) + " answered " + std::to_string(status));
      for (const std::string& key : c.keys) Seed(key);
      Seed("untouched");
      // Starts true, so the check fails if on_forward never runs.
      bool cached_at_upstream = true;
      forwarder_->answer = FakeForwarder::Answer{status, {}, "", true};
      // At forward time, none of the write's keys may still be cached. The keys are then
      // re-seeded, as a fill racing the write would do.
      forwarder_->on_forward = [&](const http::Request&) {
        cached_at_upstream = false;
        for (const std::string& key : c.keys) {
          cached_at_upstream |= Cached(key);
          Seed(key);  // the racing fill
        }
      };
      Call call = c.call;
      // A completion repeated with its upload id would be answered from the cache: each round
      // completes an upload of its own.
      if (call.raw_query.starts_with("uploadId=")) call.raw_query += std::to_string(status);
      RecordingWriter w;
      ASSERT_TRUE(Run(c.op, call, w).has_value());
      EXPECT_EQ(w.Status(), status);
      EXPECT_FALSE(cached_at_upstream) << "forwarded before the cache was invalidated";
      // After a 2xx, the second invalidation removes the racing fill. After the 403, the re-seeded
      // entries stay, because only the invalidation before forwarding happened.
      for (const std::string& key : c.keys) EXPECT_EQ(Cached(key), status == 403) << key;
      EXPECT_TRUE(Cached("untouched"));
      ASSERT_FALSE(forwarder_->Requests().empty());
      // The forwarded body must be the caller's body, even though multi-delete reads it first to
      // learn its keys.
      EXPECT_EQ(forwarder_->Requests().back().body, c.call.body);
    }
  }
}

// A write's invalidation that the cache cannot deliver does not hold the answer back: a warning
// when the cache kept it for later delivery, an error naming the key when it could not keep it.
TEST_F(ServiceTest, AnUndeliveredInvalidationIsLoggedByWhetherTheCacheKeptIt) {
  constexpr std::string_view kKept =
      "Cache invalidation after a write failed; a cached copy may be served until it is delivered";
  constexpr std::string_view kLost =
      "Cache invalidation after a write failed and was not kept; a cached copy may be served until "
      "it expires";
  struct Case {
    std::string name;
    Error failure;
    std::string_view logged;
    std::string_view level;
  };
  // The deferred error reaches the service wrapped with context and must still be recognised as
  // kept. Any other failure counts as lost.
  const Case cases[] = {
      {"kept", Wrap(quarn::common::ErrInvalidationDeferred(), "owner unreachable"), kKept, "warn"},
      {"refused for good", Error("the owner refused it"), kLost, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kav::testing::LogCapture logs;
    Seed("a");
    // Fails both the invalidation put and plain deletes, so whichever path the write takes, its
    // invalidation cannot be delivered.
    counted_->SetHook([&](HookedCacheClient::Op op, std::string_view) -> std::optional<Error> {
      if (op == HookedCacheClient::Op::kPutInvalidation || op == HookedCacheClient::Op::kDelete)
        return c.failure;
      return std::nullopt;
    });
    forwarder_->answer = FakeForwarder::Answer{200, {}, "", true};
    RecordingWriter w;
    ASSERT_TRUE(Run(&Service::HandlePutObject, {"PUT", "/b/a", "", {}, "new"}, w).has_value());
    // The failed invalidation must not turn the upstream's 200 into an error.
    EXPECT_EQ(w.Status(), 200);
    const std::vector<nlohmann::json> logged = logs.WithMessage(c.logged);
    ASSERT_EQ(logged.size(), 1u) << logs.All();
    EXPECT_EQ(logged.front()["level"], c.level);
    EXPECT_EQ(logged.front()["key"], "a");
    // Exactly one of the two messages is logged for each failure.
    EXPECT_TRUE(logs.WithMessage(c.logged == kKept ? kLost : kKept).empty()) << logs.All();
    // Cleared so that no hook referring to this iteration's case stays on the shared client.
    counted_->SetHook(nullptr);
  }
}

TEST_F(ServiceTest, InvalidationsAreCountedForPutDeleteAndEachMultiDeleteKeyOnly) {
  struct Case {
    size_t write;  // index into WriteCases()
    double counted;
  };
  // Cases by index into WriteCases. Copy, completion and the ACL passthrough invalidate, as the
  // first test shows, yet add nothing to this counter; multi-delete adds one per key.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 2}, {4, 0}, {5, 0}};
  const std::vector<WriteCase> writes = WriteCases();
  for (const Case& c : cases) {
    SCOPED_TRACE(writes[c.write].name);
    const double before = CacheDeletes();
    RecordingWriter w;
    ASSERT_TRUE(Run(writes[c.write].op, writes[c.write].call, w).has_value());
    EXPECT_EQ(CacheDeletes() - before, c.counted);
  }
}

// With the cache disabled by config, writes still reach the upstream and get the fake's default
// 200.
TEST_F(ServiceTest, ADisabledCacheIsNeverTouched) {
  config::CacheConfig off;
  off.SetEnabled(false);
  Build(cache::Cache::NewCacheWithClient(counted_, &off));
  const double before = CacheDeletes();
  for (const WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    ASSERT_TRUE(Run(c.op, c.call, w).has_value());
    EXPECT_EQ(w.Status(), 200);
  }
  EXPECT_EQ(forwarder_->Requests().size(), WriteCases().size());
  // Credentials are not even validated, and counted_ sees no call at all, neither invalidation nor
  // lookup.
  EXPECT_EQ(forwarder_->ValidationCalls(), 0);
  EXPECT_EQ(counted_->TotalCalls(), 0);
  EXPECT_EQ(CacheDeletes(), before);
}

// A copy invalidates only its destination; the source's bytes are unchanged, so its entry stays.
TEST_F(ServiceTest, CopyLeavesTheSourceCached) {
  Seed("src");
  Seed("dst");
  RecordingWriter w;
  ASSERT_TRUE(Run(&Service::HandleCopyObject, {"PUT", "/b/dst", "", {{"X-Amz-Copy-Source", "/b/src"}}}, w));
  EXPECT_FALSE(Cached("dst"));
  EXPECT_TRUE(Cached("src"));
}

TEST_F(ServiceTest, MultiDeleteBodies) {
  // kDeleteAB padded with spaces to exactly kMaxDeleteObjectsBody bytes; trailing whitespace keeps
  // the XML parsable.
  const std::string at_limit = kDeleteAB + std::string(kMaxDeleteObjectsBody - kDeleteAB.size(), ' ');
  struct Case {
    std::string_view name;
    std::string body;
    bool forwarded;
    bool invalidated;  // keys a and dir/b&c
  };
  // Over the cap, the service answers 400 MalformedXML itself and forwards nothing. A body that
  // parses to no keys is still forwarded for the upstream to judge, but invalidates nothing.
  const Case cases[] = {
      {"two keys", kDeleteAB, true, true},
      {"at the 2 MiB limit", at_limit, true, true},
      {"one byte over the limit", at_limit + " ", false, false},
      {"not XML", "a,b", true, false},
      {"another root", "<Other><Object><Key>a</Key></Object></Other>", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed("a");
    Seed("dir/b&c");
    const size_t before = forwarder_->Requests().size();
    RecordingWriter w;
    ASSERT_TRUE(Run(&Service::HandleDeleteObjects, {"POST", "/b", "delete", {}, c.body}, w).has_value());
    ASSERT_EQ(forwarder_->Requests().size(), before + (c.forwarded ? 1 : 0));
    if (c.forwarded) {
      EXPECT_EQ(forwarder_->Requests().back().body, c.body);
    } else {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_NE(w.body().find("<Code>MalformedXML</Code>"), std::string::npos) << w.body();
    }
    EXPECT_EQ(Cached("a"), !c.invalidated);
    EXPECT_EQ(Cached("dir/b&c"), !c.invalidated);
  }
}

// A read failure of the body is returned as an error naming its cause, and nothing is forwarded.
TEST_F(ServiceTest, MultiDeleteBodyThatCannotBeReadIsAnError) {
  class BrokenBody final : public kav::Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return Fail("connection reset"); }
  } broken;
  http::Request r;
  r.method = "POST";
  r.path = "/b";
  r.raw_query = "delete";
  r.ctx = Background();
  r.body = &broken;
  RecordingWriter w;
  Result<void> result = service_->HandleDeleteObjects(w, r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().What(), "failed to read request body: connection reset");
  EXPECT_TRUE(forwarder_->Requests().empty());
}

// After a validated completion with a 2xx answer, a repeat with the same upload id is answered
// from the cache. The replay keeps the body and ETag but leaves out the transfer headers,
// Content-Length and the signing-keys header.
TEST_F(ServiceTest, CompletionAnswersAreReplayedToValidatedClientsOnly) {
  const Call complete{"POST", "/b/obj", "uploadId=u1", {}, "<CompleteMultipartUpload/>"};
  forwarder_->answer = FakeForwarder::Answer{200,
                        http::Headers{{"Content-Type", "application/xml"},
                         {"ETag", "\"etag-3\""},
                         {"Transfer-Encoding", "chunked"},
                         {"Connection", "close"},
                         {"Content-Length", "24"},
                         {std::string(kSigningKeysHeader), "secret material"}},
                        "<CompleteMultipartUploadResult/>",
                        true};
  RecordingWriter first;
  ASSERT_TRUE(Run(&Service::HandleCompleteMultipartUpload, complete, first).has_value());
  ASSERT_EQ(forwarder_->Requests().size(), 1u);

  RecordingWriter repeat;
  ASSERT_TRUE(Run(&Service::HandleCompleteMultipartUpload, complete, repeat).has_value());
  EXPECT_EQ(forwarder_->Requests().size(), 1u) << "a repeated completion went to the upstream";
  EXPECT_EQ(repeat.Status(), 200);
  EXPECT_EQ(repeat.body(), "<CompleteMultipartUploadResult/>");
  EXPECT_EQ(repeat.headers().Get("Etag"), "\"etag-3\"");
  for (std::string_view gone : {std::string_view("Transfer-Encoding"), std::string_view("Connection"),
                                std::string_view("Content-Length"), kSigningKeysHeader}) {
    EXPECT_FALSE(repeat.headers().Has(gone)) << gone;
  }

  // Another upload id, a client the gateway did not verify, or one whose check failed: forwarded.
  RecordingWriter other;
  ASSERT_TRUE(Run(&Service::HandleCompleteMultipartUpload, {"POST", "/b/obj", "uploadId=u2"}, other));
  EXPECT_EQ(forwarder_->Requests().size(), 2u);
  // A client the gateway could not verify gets no replay: the completion goes to the upstream
  // again.
  forwarder_->validation = ValidatedCredentials{AuthResult::kAuthNotValidated, "", ""};
  RecordingWriter unverified;
  ASSERT_TRUE(Run(&Service::HandleCompleteMultipartUpload, complete, unverified));
  EXPECT_EQ(forwarder_->Requests().size(), 3u);
  // A failed validation is forwarded too, rather than turned into an error.
  forwarder_->validation = std::unexpected(Error("signature mismatch"));
  RecordingWriter refused;
  ASSERT_TRUE(Run(&Service::HandleCompleteMultipartUpload, complete, refused));
  EXPECT_EQ(forwarder_->Requests().size(), 4u);
}

// Only a 2xx answer whose body was read whole is kept for replay, so both rounds reach the
// upstream.
TEST_F(ServiceTest, FailedOrPartialCompletionAnswersAreNotKept) {
  struct Case {
    std::string_view name;
    int status;
    bool complete;
  };
  const Case cases[] = {{"upstream 400", 400, true}, {"body not read whole", 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forwarder_->answer = FakeForwarder::Answer{c.status, {}, "<Answer/>", c.complete};
    const Call complete{"POST", "/b/obj", "uploadId=u1"};
    for (int i = 0; i < 2; ++i) {
      RecordingWriter w;
      ASSERT_TRUE(Run(&Service::HandleCompleteMultipartUpload, complete, w).has_value());
    }
    EXPECT_EQ(forwarder_->Requests().size(), 2u);
    EXPECT_EQ(client_->Keys(), std::vector<std::string>{"tomb|b|obj"});  // no completion entry
    // A fresh service and forwarder for the next case, so its request count starts at zero.
    // client_ is kept, and the same single key is expected again.
    Build(cache::Cache::NewCacheWithClient(counted_, nullptr));
  }
}

// (GET and HEAD of objects read the cache: serve_from_cache_test.cc.)
TEST_F(ServiceTest, OtherOperationsPassThroughUntouched) {
  Seed("a");
  const std::pair<Operation, Call> calls[] = {
      {&Service::HandlePassthrough, {"GET", "/b", "list-type=2"}},
      {&Service::HandlePassthrough, {"PUT", "/b", "acl"}},  // the bucket's ACL, not an object's
      {&Service::HandlePassthrough, {"PUT", "/b/a", "tagging", {}, "<Tagging/>"}},
  };
  // Baseline taken after seeding; these passthroughs must make no cache call at all, neither a
  // lookup nor an invalidation.
  const int cache_calls = counted_->TotalCalls();
  for (const auto& [op, call] : calls) {
    RecordingWriter w;
    ASSERT_TRUE(Run(op, call, w).has_value());
  }
  EXPECT_EQ(forwarder_->Requests().size(), std::size(calls));
  EXPECT_EQ(counted_->TotalCalls(), cache_calls);
  EXPECT_EQ(service_->GetRegion(), "eu-west-3");
}

}  // namespace
}  // namespace kav::proxy
