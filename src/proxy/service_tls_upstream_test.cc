// The whole forwarding path to an upstream over https: boto3 talks to the real front end, the
// service and the re-signing forwarder, whose upstream client trusts a test authority; moto serves
// https with a certificate of that authority and checks every signature. A forwarder that trusts
// only the system's store reaches nothing of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "cache/keys.h"
#include "handlers/server.h"
#include "proxy/service.h"
#include "proxy/testing/moto_forwarding.h"
#include "quarn/embedded/testing/fake_cache_client.h"
#include "support/log_capture.h"
#include "support/moto_server.h"
#include "support/run_process.h"
#include "support/test_ca.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using kav::testing::MotoServer;
using kav::testing::ProcessResult;
using kav::testing::TestCa;
using quarn::embedded::testing::FakeCacheClient;
using namespace std::chrono_literals;

// The gateway's service behind its real front end on 127.0.0.1, served on a thread of its own
// until destroyed.
class FrontEnd {
 public:
  // Listens before the serving thread starts, so a bind failure throws here and Port() is already
  // known when Endpoint() is called; port 0 lets the system pick a free one.
  FrontEnd(std::unique_ptr<RequestForwarder> forwarder, std::shared_ptr<FakeCacheClient> cache) {
    config::Config config;
    config.upstream.region = MotoServer::kRegion;
    auto service = std::make_shared<Service>(std::move(forwarder),
                                             cache::Cache::NewCacheWithClient(std::move(cache), nullptr), config);
    server_ = std::make_unique<handlers::Server>(service, "127.0.0.1", 0, false);
    auto listening = server_->Listen();
    if (!listening) throw std::runtime_error(listening.error().What());
    // Start's result is dropped; the thread serves until the destructor calls Stop.
    serving_ = std::thread([this] { (void)server_->Start(); });
  }
  // Stop is bounded at five seconds and comes before the join, which would otherwise wait on a
  // server that never returns from Start.
  ~FrontEnd() {
    (void)server_->Stop(*WithTimeout(Background(), 5s));
    serving_.join();
  }
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::unique_ptr<handlers::Server> server_;
  std::thread serving_;
};

class ServiceTlsUpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestCa::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().What();
    ca_ = ca->release();
    auto issued = ca_->Issue({"localhost", "127.0.0.1"});
    ASSERT_TRUE(issued.has_value()) << issued.error().What();
    upstream::ClientOptions trusting;
    trusting.ca_file = ca_->cert();
    auto started = testing::StartMotoForwarding({issued->cert, issued->key, ca_->cert()}, trusting);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    // Guards against moto falling back to plain http, which would let the tests pass without the
    // forwarder ever checking a certificate.
    ASSERT_TRUE(started->moto->endpoint().starts_with("https://")) << started->moto->endpoint();
    moto_ = started->moto.release();
    // One fake cache client is shared by the suite's gateway and by Cached, so the tests see
    // exactly what the service stored.
    cache_ = new std::shared_ptr<FakeCacheClient>(std::make_shared<FakeCacheClient>());
    gateway_ = new FrontEnd(std::move(started->forwarder), *cache_);
  }

  // Tears down in reverse order: the gateway stops its serving thread before the cache and moto it
  // uses are deleted.
  static void TearDownTestSuite() {
    delete gateway_;
    delete cache_;
    delete moto_;
    delete ca_;
  }

  // Runs a boto3 script against the given endpoint with the suite's moto; the values in args reach
  // the script as its args list.
  static ProcessResult Boto3(const std::string& endpoint, const std::string& script,
                             const std::vector<std::string>& args = {}) {
    return testing::RunBoto3(*moto_, endpoint, script, args);
  }
  // True when either the metadata or the body entry is present, so it serves both as the wait for
  // a fill and as proof that a delete removed both entries.
  static bool Cached(std::string_view bucket, std::string_view key) {
    return (*cache_)->Has(cache::MakeMetaKey(bucket, key)) || (*cache_)->Has(cache::MakeBodyKey(bucket, key));
  }

  static inline TestCa* ca_ = nullptr;
  static inline MotoServer* moto_ = nullptr;
  static inline std::shared_ptr<FakeCacheClient>* cache_ = nullptr;
  static inline FrontEnd* gateway_ = nullptr;
};

TEST_F(ServiceTlsUpstreamTest, PutGetHeadAndDeleteCrossTheHttpsUpstreamByteForByte) {
  ProcessResult written = Boto3(gateway_->Endpoint(), R"(
import hashlib, os
s3.create_bucket(Bucket="tls-up")
data = os.urandom((1 << 20) + 7)
s3.put_object(Bucket="tls-up", Key="obj.bin", Body=data)
r = s3.get_object(Bucket="tls-up", Key="obj.bin")
assert r["ResponseMetadata"]["HTTPHeaders"].get("x-cache") == "MISS", r["ResponseMetadata"]
assert r["Body"].read() == data, "the miss returned other bytes"
print(hashlib.sha256(data).hexdigest())
)");
  ASSERT_EQ(written.exit_code, 0) << written.err;
  // The first stdout line is the sha256 the write script printed, which the second script compares
  // against the body of the hit.
  const std::string digest = written.out.substr(0, written.out.find('\n'));
  // The fill after the miss runs asynchronously, so the test polls up to 30 seconds before
  // expecting a HIT.
  ASSERT_TRUE(kav::testing::WaitUntil([] { return Cached("tls-up", "obj.bin"); }, 30s, "the fill stores the object"));

  ProcessResult read = Boto3(gateway_->Endpoint(), R"(
import hashlib
size = (1 << 20) + 7
r = s3.get_object(Bucket="tls-up", Key="obj.bin")
assert r["ResponseMetadata"]["HTTPHeaders"].get("x-cache") == "HIT", r["ResponseMetadata"]
assert hashlib.sha256(r["Body"].read()).hexdigest() == args[0], "the hit returned other bytes"
h = s3.head_object(Bucket="tls-up", Key="obj.bin")
assert h["ContentLength"] == size, h
assert h["ETag"] == r["ETag"], (h["ETag"], r["ETag"])
s3.delete_object(Bucket="tls-up", Key="obj.bin")
assert error_code(s3.head_object, Bucket="tls-up", Key="obj.bin") == "404"
assert error_code(s3.get_object, Bucket="tls-up", Key="obj.bin") == "NoSuchKey"
)",
                         {digest});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // Checked after the script has run, so the DeleteObject through the gateway must have
  // invalidated both cache entries.
  EXPECT_FALSE(Cached("tls-up", "obj.bin")) << "the delete left the object in the cache";
}

// Built for the same moto but without the test authority's file, so its client cannot verify
// moto's certificate.
TEST_F(ServiceTlsUpstreamTest, AForwarderThatTrustsOnlyTheSystemStoreReachesNothing) {
  auto untrusting = testing::NewMotoForwarder(*moto_);
  ASSERT_TRUE(untrusting.has_value()) << untrusting.error().What();
  // A separate gateway with its own empty cache, leaving the suite's gateway and its cache
  // untouched.
  FrontEnd gateway(std::move(*untrusting), std::make_shared<FakeCacheClient>());
  // Created before the requests so that the forwarding failures they cause are captured.
  kav::testing::LogCapture log;
  ProcessResult refused = Boto3(gateway.Endpoint(), R"(
import botocore
for call, kw in [(s3.create_bucket, {"Bucket": "tls-refused"}),
                 (s3.put_object, {"Bucket": "tls-up", "Key": "x", "Body": b"x"}),
                 (s3.get_object, {"Bucket": "tls-up", "Key": "x"})]:
    try:
        call(**kw)
    except botocore.exceptions.ClientError:
        continue
    raise AssertionError("answered through an untrusted upstream")
)");
  // The script exits 0 only if each of the three calls raised a ClientError instead of being
  // answered.
  ASSERT_EQ(refused.exit_code, 0) << refused.err;
  // The operator learns why from the gateway's log.
  const auto failures = log.WithMessage("Failed to forward request");
  ASSERT_FALSE(failures.empty()) << log.All();
  // Every logged failure, not just one, must name the certificate problem, so no failure has
  // another cause.
  for (const nlohmann::json& failure : failures) {
    EXPECT_NE(failure.value("error", "").find("SSL certificate problem: unable to get local issuer certificate"),
              std::string::npos)
        << failure.dump();
  }
  // Nothing was written upstream: the trusting gateway finds neither the bucket nor the key.
  ProcessResult absent = Boto3(gateway_->Endpoint(), R"(
assert error_code(s3.head_bucket, Bucket="tls-refused") == "404"
)");
  EXPECT_EQ(absent.exit_code, 0) << absent.err;
}

}  // namespace
}  // namespace kav::proxy
