// The proxy service behind the real front end (routes, HTTP server) and the re-signing forwarder,
// in front of a real S3 server that checks every signature (moto), driven by a real S3 client
// (boto3). The cache is the in-memory client holding entries for the objects the writes change, as
// fills would have left them: after each write nothing of the old object may be left to serve.
#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"
#include "cache/keys.h"
#include "handlers/server.h"
#include "proxy/service.h"
#include "proxy/testing/counting_forwarder.h"
#include "proxy/testing/moto_forwarding.h"
#include "proxy/testing/observability_testing.h"
#include "quarn/embedded/testing/fake_cache_client.h"
#include "support/moto_server.h"
#include "support/run_process.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using kav::testing::MotoServer;
using kav::testing::ProcessResult;
using quarn::embedded::testing::FakeCacheClient;
using testing::CountingForwarder;
using namespace std::chrono_literals;

class ServiceMotoTest : public ::testing::Test {
 protected:
  void TearDown() override { forwarder_->Release(); }

  static void SetUpTestSuite() {
    auto started = testing::StartMotoForwarding();
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = started->moto.release();

    client_ = new std::shared_ptr<FakeCacheClient>(std::make_shared<FakeCacheClient>());
    config::Config config;
    config.upstream.region = MotoServer::kRegion;
    auto counting = std::make_unique<CountingForwarder>(std::move(started->forwarder));
    forwarder_ = counting.get();
    auto service = std::make_shared<Service>(std::move(counting),
                                             cache::Cache::NewCacheWithClient(*client_, nullptr), config);
    server_ = new handlers::Server(service, "127.0.0.1", 0, false);
    auto listening = server_->Listen();
    ASSERT_TRUE(listening.has_value()) << listening.error().What();
    serving_ = new std::thread([] { (void)server_->Start(); });
  }

  static void TearDownTestSuite() {
    if (server_ != nullptr) (void)server_->Stop(*WithTimeout(Background(), std::chrono::seconds(5)));
    if (serving_ != nullptr) serving_->join();
    delete serving_;
    delete server_;
    delete client_;
    delete moto_;
  }

  // Runs a boto3 script against the gateway (see testing::RunBoto3).
  static ProcessResult Boto3(const std::string& script) {
    return testing::RunBoto3(*moto_, "http://127.0.0.1:" + std::to_string(server_->Port()), script);
  }

  // Entries for bucket/key as a fill of the old object would have left them.
  static void Seed(std::string_view bucket, std::string_view key) {
    FakeCacheClient& client = **client_;
    ASSERT_TRUE(client.Put(*Background(), cache::MakeMetaKey(bucket, key), R"({"etag":"\"old\""})", 0));
    ASSERT_TRUE(client.Put(*Background(), cache::MakeBodyKey(bucket, key), "old bytes", 0));
  }
  // An entry as a fill of the object with `etag` and `body` would have left it. No modification
  // time: moto answers If-Modified-Since with 304 whatever the ETag.
  static void SeedObject(std::string_view bucket, std::string_view key, const std::string& etag,
                         const std::string& body) {
    FakeCacheClient& client = **client_;
    std::string quoted;  // the ETag as a JSON string body
    for (char c : etag) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string meta = R"({"key":")" + std::string(key) + R"(","bucket":")" + std::string(bucket) +
                             R"(","etag":")" + quoted + R"(","content_length":)" + std::to_string(body.size()) +
                             R"(,"status_code":200})";
    ASSERT_TRUE(client.Put(*Background(), cache::MakeMetaKey(bucket, key), meta, 0));
    ASSERT_TRUE(client.Put(*Background(), cache::MakeBodyKey(bucket, key), body, 0));
  }
  static bool Cached(std::string_view bucket, std::string_view key) {
    return (*client_)->Has(cache::MakeMetaKey(bucket, key)) || (*client_)->Has(cache::MakeBodyKey(bucket, key));
  }
  // Whether what Seed left is still there, in part or whole (a GET after the write may have
  // stored the new object since, which is no stale entry).
  static bool HoldsSeed(std::string_view bucket, std::string_view key) {
    FakeCacheClient& client = **client_;
    Result<std::optional<std::string>> meta = client.Get(*Background(), cache::MakeMetaKey(bucket, key));
    Result<std::optional<std::string>> body = client.Get(*Background(), cache::MakeBodyKey(bucket, key));
    return (meta && *meta && (*meta)->find(R"(\"old\")") != std::string::npos) ||
           (body && *body && **body == "old bytes");
  }

  static inline MotoServer* moto_ = nullptr;
  static inline std::shared_ptr<FakeCacheClient>* client_ = nullptr;
  static inline CountingForwarder* forwarder_ = nullptr;
  static inline handlers::Server* server_ = nullptr;
  static inline std::thread* serving_ = nullptr;
};

// A client's "Cache-Control: no-cache" sends the cached ETag upstream: unchanged objects are served
// from the cache, changed ones stream anew and are stored, deleted ones pass the 404 on and leave
// no entry.
TEST_F(ServiceMotoTest, ForcedRevalidationFollowsTheUpstream) {
  const std::string bucket = "svc-reval";
  const std::string kGet = R"(
import json
CC = {"value": None}
def add_cc(request, **kwargs):
    if CC["value"]:
        request.headers["Cache-Control"] = CC["value"]
s3.meta.events.register_first("before-sign.s3.GetObject", add_cc)
def get(key, cc=None):
    CC["value"] = cc
    try:
        r = s3.get_object(Bucket="svc-reval", Key=key)
        return r["Body"].read(), r["ResponseMetadata"]["HTTPHeaders"].get("x-cache")
    except s3.exceptions.NoSuchKey as e:
        return 404, e.response["ResponseMetadata"]["HTTPHeaders"].get("x-cache")
)";
  ProcessResult setup = Boto3(R"(
s3.create_bucket(Bucket="svc-reval")
print(s3.put_object(Bucket="svc-reval", Key="a.txt", Body=b"v1")["ETag"])
print(s3.put_object(Bucket="svc-reval", Key="gone.txt", Body=b"g")["ETag"])
)");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  const size_t newline = setup.out.find('\n');
  const std::string etag_a = setup.out.substr(0, newline);
  const std::string etag_gone = setup.out.substr(newline + 1, setup.out.find('\n', newline + 1) - newline - 1);

  SeedObject(bucket, "a.txt", etag_a, "v1");
  ProcessResult unchanged = Boto3(kGet + R"(
assert get("a.txt", "no-cache") == (b"v1", "HIT"), get("a.txt", "no-cache")
)");
  EXPECT_EQ(unchanged.exit_code, 0) << unchanged.err;

  // Changed behind the cache's back: the entry still holds v1 under v1's ETag.
  ProcessResult changed = Boto3(R"(s3.put_object(Bucket="svc-reval", Key="a.txt", Body=b"v2"))");
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  SeedObject(bucket, "a.txt", etag_a, "v1");
  ProcessResult refreshed = Boto3(kGet + R"(
r = get("a.txt", "max-age=0")
assert r == (b"v2", "REVALIDATED"), r
r = get("a.txt")
assert r == (b"v2", "HIT"), r
)");
  EXPECT_EQ(refreshed.exit_code, 0) << refreshed.err;

  ProcessResult deleted = Boto3(R"(s3.delete_object(Bucket="svc-reval", Key="gone.txt"))");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  SeedObject(bucket, "gone.txt", etag_gone, "g");
  ProcessResult gone = Boto3(kGet + R"(
r = get("gone.txt", "no-cache")
assert r[0] == 404, r
)");
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_FALSE(Cached(bucket, "gone.txt"));
}

TEST_F(ServiceMotoTest, EachWriteLeavesNoStaleEntryBehind) {
  const std::string bucket = "svc-writes";
  ProcessResult setup = Boto3(R"(
b = "svc-writes"
s3.create_bucket(Bucket=b)
for k in ["put.txt", "deleted.txt", "src.txt", "dst.txt", "bulk/1", "bulk/2", "kept.txt"]:
    s3.put_object(Bucket=b, Key=k, Body=b"old")
)");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  for (std::string_view key : {"put.txt", "deleted.txt", "src.txt", "dst.txt", "bulk/1", "bulk/2", "kept.txt"}) {
    Seed(bucket, key);
  }

  struct Case {
    std::string_view name;
    std::string script;  // the write, and a check that the upstream did it
    std::vector<std::string_view> changed;
  };
  const Case cases[] = {
      {"put", R"(
s3.put_object(Bucket="svc-writes", Key="put.txt", Body=b"new")
assert s3.get_object(Bucket="svc-writes", Key="put.txt")["Body"].read() == b"new"
)",
       {"put.txt"}},
      {"delete", R"(
s3.delete_object(Bucket="svc-writes", Key="deleted.txt")
assert "Contents" not in s3.list_objects_v2(Bucket="svc-writes", Prefix="deleted")
)",
       {"deleted.txt"}},
      {"put of the copy's source", R"(
s3.put_object(Bucket="svc-writes", Key="src.txt", Body=b"copied")
)",
       {"src.txt"}},
      {"copy onto the destination", R"(
s3.copy_object(Bucket="svc-writes", Key="dst.txt", CopySource={"Bucket": "svc-writes", "Key": "src.txt"})
assert s3.get_object(Bucket="svc-writes", Key="dst.txt")["Body"].read() == b"copied"
)",
       {"dst.txt"}},
      {"multi-object delete", R"(
r = s3.delete_objects(Bucket="svc-writes", Delete={"Objects": [{"Key": "bulk/1"}, {"Key": "bulk/2"}]})
assert len(r["Deleted"]) == 2, r
assert "Contents" not in s3.list_objects_v2(Bucket="svc-writes", Prefix="bulk")  # moto cannot check a signed "/" in a query value
)",
       {"bulk/1", "bulk/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "copy onto the destination") Seed(bucket, "src.txt");  // the source is cached again
    const ProcessResult r = Boto3(c.script);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (std::string_view key : c.changed) EXPECT_FALSE(HoldsSeed(bucket, key)) << key;
  }
  EXPECT_TRUE(Cached(bucket, "src.txt")) << "the copy invalidated its source";
  EXPECT_TRUE(Cached(bucket, "kept.txt"));
}

// A body past the 2 MiB bound is answered by the gateway itself, before anything is forwarded, and
// the connection's unread rest does not confuse the client.
TEST_F(ServiceMotoTest, AnOversizedMultiObjectDeleteIsMalformedXML) {
  const ProcessResult r = Boto3(R"(
import botocore
s3.create_bucket(Bucket="svc-bulk")
s3.put_object(Bucket="svc-bulk", Key="survivor", Body=b"x")
objects = [{"Key": "k%04d-" % i + "x" * 1000} for i in range(2100)] + [{"Key": "survivor"}]
try:
    s3.delete_objects(Bucket="svc-bulk", Delete={"Objects": objects})
    raise SystemExit("an oversized delete was accepted")
except botocore.exceptions.ClientError as e:
    assert e.response["Error"]["Code"] == "MalformedXML", e.response
    assert e.response["ResponseMetadata"]["HTTPStatusCode"] == 400
assert s3.get_object(Bucket="svc-bulk", Key="survivor")["Body"].read() == b"x"
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ServiceMotoTest, ARepeatedCompletionGetsTheFirstAnswer) {
  const ProcessResult r = Boto3(R"(
b = "svc-multipart"
s3.create_bucket(Bucket=b)
up = s3.create_multipart_upload(Bucket=b, Key="big.bin")["UploadId"]
etag = s3.upload_part(Bucket=b, Key="big.bin", UploadId=up, PartNumber=1, Body=b"x" * 1024)["ETag"]
parts = {"Parts": [{"ETag": etag, "PartNumber": 1}]}
first = s3.complete_multipart_upload(Bucket=b, Key="big.bin", UploadId=up, MultipartUpload=parts)
# The upstream no longer knows the upload; the gateway answers the repeat from its cache.
again = s3.complete_multipart_upload(Bucket=b, Key="big.bin", UploadId=up, MultipartUpload=parts)
assert again["ETag"] == first["ETag"], (first, again)
assert s3.get_object(Bucket=b, Key="big.bin")["Body"].read() == b"x" * 1024
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A miss streams from the upstream and fills the cache; the next GET is answered from it, byte for
// byte.
TEST_F(ServiceMotoTest, AMissFillsTheCacheAndTheNextGetIsAHit) {
  ProcessResult setup = Boto3(R"(
import os
s3.create_bucket(Bucket="svc-fill")
s3.put_object(Bucket="svc-fill", Key="obj.bin", Body=os.urandom(3 << 20))
)");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  const std::string kGet = R"(
import hashlib
def get():
    r = s3.get_object(Bucket="svc-fill", Key="obj.bin")
    return hashlib.sha256(r["Body"].read()).hexdigest(), r["ResponseMetadata"]["HTTPHeaders"].get("x-cache")
)";
  ProcessResult miss = Boto3(kGet + R"(
digest, xc = get()
assert xc == "MISS", xc
print(digest)
)");
  ASSERT_EQ(miss.exit_code, 0) << miss.err;
  ASSERT_TRUE(kav::testing::WaitUntil([] { return Cached("svc-fill", "obj.bin"); }, 30s, "the fill stores the object"));
  const int gets = forwarder_->Gets();
  ProcessResult hit = Boto3(kGet + R"(
digest, xc = get()
assert xc == "HIT", xc
print(digest)
)");
  ASSERT_EQ(hit.exit_code, 0) << hit.err;
  EXPECT_EQ(hit.out, miss.out) << "the cached bytes are the upstream's";
  EXPECT_EQ(forwarder_->Gets(), gets) << "a hit never goes upstream";
}

// Fifty validated GETs of one uncached object: one upstream GET, fifty exact bodies.
TEST_F(ServiceMotoTest, ConcurrentMissesShareOneUpstreamFetch) {
  ProcessResult setup = Boto3(R"(
import hashlib, os
data = os.urandom(8 << 20)
s3.create_bucket(Bucket="svc-share")
s3.put_object(Bucket="svc-share", Key="big.bin", Body=data)
print(hashlib.sha256(data).hexdigest())
)");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  const double fetches = testing::MetricValue("kav_broadcast_fetches_total");
  const double shared = testing::MetricValue("kav_broadcast_shared_total");
  const int gets = forwarder_->Gets();
  forwarder_->Hold();
  std::thread clients([&] {
    ProcessResult r = Boto3(R"(
import hashlib
from concurrent.futures import ThreadPoolExecutor
from botocore.config import Config
import boto3
c = boto3.client("s3", config=Config(s3={"addressing_style": "path"}, max_pool_connections=50,
                                      retries={"max_attempts": 1, "mode": "standard"}))
def get(_):
    r = c.get_object(Bucket="svc-share", Key="big.bin")
    return hashlib.sha256(r["Body"].read()).hexdigest()
with ThreadPoolExecutor(50) as pool:
    digests = set(pool.map(get, range(50)))
print("\n".join(digests))
)");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, setup.out) << "every client gets the exact object";
  });
  // The upstream holds its answer until all fifty requests wait on the one fetch.
  EXPECT_TRUE(kav::testing::WaitUntil(
      [&] { return testing::MetricValue("kav_broadcast_shared_total") - shared >= 49; }, 60s,
      "49 requests join the first one's fetch"));
  forwarder_->Release();
  clients.join();
  EXPECT_EQ(forwarder_->Gets() - gets, 1);
  EXPECT_EQ(testing::MetricValue("kav_broadcast_fetches_total") - fetches, 1);
  EXPECT_EQ(testing::MetricValue("kav_broadcast_shared_total") - shared, 49);
}

// A version, a part, response overrides and customer keys ask for other bytes than the plain
// object: never answered from its cached copy, and never stored in its place.
TEST_F(ServiceMotoTest, GetsOfOtherBytesNeitherReadNorFillTheCache) {
  ProcessResult setup = Boto3(R"(
s3.create_bucket(Bucket="svc-other")
s3.put_object(Bucket="svc-other", Key="o.txt", Body=b"upstream bytes")
)");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  SeedObject("svc-other", "o.txt", "\"cached\"", "cached bytes");
  ProcessResult r = Boto3(R"(
for kwargs in [dict(VersionId="null"), dict(PartNumber=1), dict(ResponseContentType="text/html")]:
    try:
        got = s3.get_object(Bucket="svc-other", Key="o.txt", **kwargs)
        body = got["Body"].read()
        assert body != b"cached bytes", kwargs
        assert got["ResponseMetadata"]["HTTPHeaders"].get("x-cache") != "HIT", kwargs
    except s3.exceptions.ClientError as e:
        pass  # the upstream's own answer to what it does not support
import base64, hashlib
key = b"k" * 32
try:
    got = s3.get_object(Bucket="svc-other", Key="o.txt", SSECustomerAlgorithm="AES256", SSECustomerKey=key)
    assert got["Body"].read() != b"cached bytes"
except s3.exceptions.ClientError:
    pass
)");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Result<std::optional<std::string>> body = (*client_)->Get(*Background(), cache::MakeBodyKey("svc-other", "o.txt"));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, "cached bytes") << "nothing was stored over the entry";
}

// The head of a version, of a part or of an SSE-C object is not the cached object's head: such a
// HEAD is asked upstream, while a plain HEAD of the same object is answered from its entry.
TEST_F(ServiceMotoTest, HeadsOfOtherVersionsOrPartsGoUpstream) {
  ProcessResult setup = Boto3(R"(
s3.create_bucket(Bucket="svc-heads")
s3.put_object(Bucket="svc-heads", Key="o.txt", Body=b"upstream bytes")
)");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  SeedObject("svc-heads", "o.txt", "\"cached\"", "cached bytes");
  const std::string kHead = R"(
import botocore
def head(**kwargs):
    try:
        return s3.head_object(Bucket="svc-heads", Key="o.txt", **kwargs)["ResponseMetadata"]["HTTPHeaders"]
    except botocore.exceptions.ClientError as e:  # the upstream's own answer to what it does not support
        return e.response["ResponseMetadata"]["HTTPHeaders"]
)";
  const std::string kCached = R"(assert (got.get("x-cache"), got.get("etag")) == ("HIT", '"cached"'), got)";
  const std::string kUpstream = R"(assert got.get("x-cache") == "MISS" and got.get("etag") != '"cached"', got)";
  struct Case {
    std::string_view name;
    std::string arguments;  // of head_object
    bool from_cache;
  };
  const Case cases[] = {
      {"the object", "", true},
      {"a version", R"(VersionId="null")", false},
      {"a part", "PartNumber=2", false},
      {"SSE-C", R"(SSECustomerAlgorithm="AES256", SSECustomerKey=b"k" * 32)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int heads = forwarder_->Heads();
    const ProcessResult r = Boto3(kHead + "got = head(" + c.arguments + ")\n" + (c.from_cache ? kCached : kUpstream));
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    // An SDK may repeat a HEAD that failed after asking for the bucket's region: at least once.
    if (c.from_cache) {
      EXPECT_EQ(forwarder_->Heads(), heads);
    } else {
      EXPECT_GE(forwarder_->Heads(), heads + 1);
    }
  }
}

// A cached object is no reason to skip the signature check.
TEST_F(ServiceMotoTest, BadCredentialsAreRefusedEvenForCachedObjects) {
  ProcessResult setup = Boto3(R"(
s3.create_bucket(Bucket="svc-auth")
s3.put_object(Bucket="svc-auth", Key="a.txt", Body=b"secret")
)");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  SeedObject("svc-auth", "a.txt", "\"x\"", "secret");
  ProcessResult r = Boto3(R"(
import botocore
from botocore.config import Config
import boto3, os
for ak, sk in [(os.environ["AWS_ACCESS_KEY_ID"], "wrong-secret"), ("AKIDUNKNOWN0000000", "whatever")]:
    c = boto3.client("s3", aws_access_key_id=ak, aws_secret_access_key=sk,
                     config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1, "mode": "standard"}))
    try:
        c.get_object(Bucket="svc-auth", Key="a.txt")["Body"].read()
        raise SystemExit("served with " + ak)
    except botocore.exceptions.ClientError as e:
        assert e.response["ResponseMetadata"]["HTTPStatusCode"] == 403, e.response
)");
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
}  // namespace kav::proxy
