// Requests that the gateway did not validate, anonymous ones included, through the real front end
// and service in transparent mode, in front of the transparent-mode test upstream over moto, with
// the embedded cache node on a temporary directory. Such a request may be another client's under
// another's name, so it gets an upstream fetch of its own: it joins no shared fetch, and none joins
// it. An anonymous answer still fills the cache, as a public entry. A client that the upstream lets
// list a bucket but not read its objects is never answered from the cache.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "handlers/server.h"
#include "http/testing/raw_client.h"
#include "proxy/service.h"
#include "proxy/testing/counting_forwarder.h"
#include "proxy/testing/observability_testing.h"
#include "proxy/testing/temp_cache.h"
#include "proxy/testing/transparent_forwarding.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using http::testing::RawClient;
using http::testing::RawResponse;
using kav::testing::WaitUntil;
using testing::ClientCredentials;
using testing::CountingForwarder;
using namespace std::chrono_literals;

constexpr const char* kGatewayKey = "GATEWAYKEY0000000002";
constexpr const char* kGatewaySecret = "gateway/secret+key2";
constexpr const char* kUpstreamHost = "s3.ostrel.io";
constexpr const char* kBucket = "open-pics";

const ClientCredentials kAdmin{"ADMINKEY000000000002", "admin/secret", "us-east-1"};
// Taught to the gateway before the test, so its reads are validated here.
const ClientCredentials kKnown{"KNOWNKEY000000000002", "known/secret", "us-east-1"};
// Known to the upstream only: the gateway cannot validate it.
const ClientCredentials kStranger{"STRANGERKEY000000002", "stranger/secret", "us-east-1"};
// The upstream lets it list the bucket, and refuses its reads of objects.
const ClientCredentials kLister{"LISTERKEY00000000002", "lister/secret", "us-east-1"};

class OwnFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::TransparentForwardingOptions options;
    options.gateway_access_key = kGatewayKey;
    options.gateway_secret_key = kGatewaySecret;
    options.clients = {kAdmin, kKnown, kStranger, kLister};
    options.no_object_reads = {kLister};
    options.public_buckets = {kBucket};
    options.upstream_host = kUpstreamHost;
    options.buckets = {kBucket};
    auto started = testing::StartTransparentForwarding(options);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = started->moto.release();
    upstream_ = started->upstream.release();
    auto counting = std::make_unique<CountingForwarder>(std::move(started->forwarder));
    forwarder_ = counting.get();

    auto cache = testing::TempCache::Open();
    ASSERT_TRUE(cache.has_value()) << cache.error().What();
    cache_ = cache->release();
    config::Config config;
    config.upstream.region = "us-east-1";
    server_ = new handlers::Server(std::make_shared<Service>(std::move(counting), cache_->cache(), config),
                                   "127.0.0.1", 0, false);
    ASSERT_TRUE(server_->Listen());
    serving_ = new std::thread([] { (void)server_->Start(); });

    ASSERT_EQ(Send(Signed("PUT", std::string("/") + kBucket, kAdmin)).status, 200);
  }

  static void TearDownTestSuite() {
    if (server_ != nullptr) (void)server_->Stop(*WithTimeout(Background(), 10s));
    if (serving_ != nullptr) serving_->join();
    delete serving_;
    delete server_;
    delete cache_;
    delete upstream_;
    delete moto_;
  }

  void TearDown() override { forwarder_->Release(); }

  static std::string Signed(const std::string& method, const std::string& path, const ClientCredentials& creds,
                            const std::string& body = "", const std::string& raw_query = "") {
    testing::ClientRequestSpec wanted;
    wanted.method = method;
    wanted.path = path;
    wanted.raw_query = raw_query;
    wanted.host = "gateway.test:8080";
    return testing::ToWire(testing::SignClientRequest(wanted, creds, body).request, body);
  }
  static std::string Anonymous(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: gateway.test:8080\r\nContent-Length: 0\r\n\r\n";
  }

  // A client that sent `wire` on a connection of its own; its answer is read later.
  static std::unique_ptr<RawClient> Start(const std::string& wire) {
    auto client = std::make_unique<RawClient>(server_->Port(), 60s);
    EXPECT_TRUE(client->Send(wire));
    return client;
  }
  static RawResponse Send(const std::string& wire) { return Start(wire)->ReadResponse(wire.starts_with("HEAD ")); }

  // The object's GETs that reached the upstream.
  static size_t UpstreamGetsOf(const std::string& key) {
    auto seen = upstream_->Requests();
    EXPECT_TRUE(seen.has_value()) << seen.error().What();
    size_t n = 0;
    for (const nlohmann::json& e : seen.value_or(nlohmann::json::array())) {
      const std::string path = e.value("path", "");
      n += e.value("method", "") == "GET" && path.ends_with("/" + key);
    }
    return n;
  }

  static double Metric(std::string_view series) { return testing::MetricValue(series); }

  static bool Cached(const std::string& key) {
    Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), kBucket, key);
    return meta && *meta;
  }

  static inline kav::testing::MotoServer* moto_ = nullptr;
  static inline kav::testing::TransparentUpstream* upstream_ = nullptr;
  static inline CountingForwarder* forwarder_ = nullptr;  // owned by the service
  static inline testing::TempCache* cache_ = nullptr;  // outlives the service
  static inline handlers::Server* server_ = nullptr;
  static inline std::thread* serving_ = nullptr;
};

// While every fetch is held at the upstream, each request in turn either starts a fetch or joins
// one: only the second validated request joins (the first validated one's).
TEST_F(OwnFetchTest, OnlyValidatedRequestsShareAFetch) {
  const std::string key = "shared.bin";
  const std::string path = std::string("/") + kBucket + "/" + key;
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = testing::PatternByte(i);
  ASSERT_EQ(Send(Signed("PUT", path, kAdmin, content)).status, 200);
  // The gateway learns kKnown's key and read grant from a first read, and validates the next.
  const std::string teach = std::string("/") + kBucket + "/teach.txt";
  ASSERT_EQ(Send(Signed("PUT", teach, kAdmin, "t")).status, 200);
  ASSERT_EQ(Send(Signed("GET", teach, kKnown)).status, 200);
  ASSERT_TRUE(WaitUntil([] { return Cached("teach.txt"); }, 30s, "the first read is stored"));
  ASSERT_EQ(Send(Signed("GET", teach, kKnown)).headers.Get("X-Cache"), "HIT") << "kKnown is not validated";

  struct Step {
    std::string_view name;
    std::string wire;
    bool joins;
  };
  const Step steps[] = {
      {"anonymous first", Anonymous(path), false},
      {"validated, after an anonymous fetch", Signed("GET", path, kKnown), false},
      {"signed by a client the gateway cannot validate", Signed("GET", path, kStranger), false},
      {"anonymous, after a validated fetch", Anonymous(path), false},
      {"validated again", Signed("GET", path, kKnown), true},
  };
  const double fetches = Metric("kav_broadcast_fetches_total");
  const double shared = Metric("kav_broadcast_shared_total");
  forwarder_->Hold();
  std::vector<std::unique_ptr<RawClient>> clients;
  int started = 0;
  int joined = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clients.push_back(Start(step.wire));
    (step.joins ? joined : started) += 1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Metric("kav_broadcast_fetches_total") - fetches == started &&
                 Metric("kav_broadcast_shared_total") - shared == joined;
        },
        30s, step.joins ? "the request joins a fetch" : "the request starts a fetch of its own"));
  }
  forwarder_->Release();
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    const RawResponse got = clients[i]->ReadResponse();
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 300);
    EXPECT_TRUE(got.body == content) << "a body of " << got.body.size() << " bytes, not the object's";
    EXPECT_EQ(got.headers.Get("X-Cache"), "MISS");
  }
  EXPECT_EQ(UpstreamGetsOf(key), 4u);
  EXPECT_EQ(Metric("kav_broadcast_fetches_total") - fetches, 4);
  EXPECT_EQ(Metric("kav_broadcast_shared_total") - shared, 1);
}

// An anonymous miss fills the cache like any other, marked public, so the next anonymous read is
// a hit.
TEST_F(OwnFetchTest, AnAnonymousAnswerFillsTheCacheAsPublic) {
  const std::string key = "alone.txt";
  const std::string path = std::string("/") + kBucket + "/" + key;
  ASSERT_EQ(Send(Signed("PUT", path, kAdmin, "for everyone")).status, 200);
  const RawResponse miss = Send(Anonymous(path));
  ASSERT_EQ(miss.status, 200) << miss.body;
  EXPECT_EQ(miss.body, "for everyone");
  EXPECT_EQ(miss.headers.Get("X-Cache"), "MISS");
  EXPECT_EQ(miss.headers.Get("X-Amz-Acl"), "public-read");
  ASSERT_TRUE(WaitUntil([&] { return Cached(key); }, 30s, "the anonymous answer is stored"));
  const RawResponse hit = Send(Anonymous(path));
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, "for everyone");
  EXPECT_EQ(hit.headers.Get("X-Cache"), "HIT");
  EXPECT_EQ(UpstreamGetsOf(key), 1u);
}

// A listing teaches the gateway the client's keys but shows nothing about its reads of objects: a
// client that the upstream lets list the bucket and not read its objects gets the upstream's 403
// for a cached object, never the object from the cache.
TEST_F(OwnFetchTest, AListingGrantsNoCachedReads) {
  const std::string key = "listed.txt";
  const std::string path = std::string("/") + kBucket + "/" + key;
  ASSERT_EQ(Send(Signed("PUT", path, kAdmin, "not for listers")).status, 200);
  ASSERT_EQ(Send(Signed("GET", path, kAdmin)).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return Cached(key); }, 30s, "the admin's read is stored"));

  for (const std::string query : {"", "list-type=2"}) {
    const RawResponse listing = Send(Signed("GET", std::string("/") + kBucket, kLister, "", query));
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_NE(listing.body.find("<Key>" + key + "</Key>"), std::string::npos) << listing.body;
  }
  ASSERT_EQ(Send(Signed("HEAD", std::string("/") + kBucket, kLister)).status, 200);

  const double expired = Metric("kav_local_auth_validations_total{result=\"authz_expired\"}");
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const RawResponse read = Send(Signed(method, path, kLister));
    EXPECT_EQ(read.status, 403) << read.body;
    EXPECT_EQ(read.headers.Get("X-Cache"), "MISS");
    EXPECT_EQ(read.body.find("not for listers"), std::string::npos);
  }
  // The keys were learned (the signature checked out here), the grant was not given.
  EXPECT_EQ(Metric("kav_local_auth_validations_total{result=\"authz_expired\"}") - expired, 2);
  EXPECT_TRUE(Cached(key)) << "the refusals left the entry alone";
}

}  // namespace
}  // namespace kav::proxy
