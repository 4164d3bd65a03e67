// Writes of objects whose cache entries live on an owner that stopped answering, through the real
// front end and service over a cluster of real cache nodes in front of moto, driven by boto3: the
// gateway's node A, the owner B, and C, which relays what A cannot deliver itself. A and C dial B
// through a relay that turns B's port into a black hole, as a stopped process looks to its peers.
// Every kind of write is answered within one acknowledgement bound, whatever its number of keys
// (not that bound before the upstream and again after, nor once per key), and no written object
// reads back old, through any node, once B answers again and what was kept for it arrived.
#include <gtest/gtest.h>

#include <grpc/grpc.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "handlers/server.h"
#include "proxy/service.h"
#include "proxy/testing/moto_forwarding.h"
#include "quarn/embedded/testing/node_cache_client.h"
#include "quarn/server/testing/node_testing.h"
#include "support/connect_relay.h"
#include "support/moto_server.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using kav::testing::ConnectRelay;
using kav::testing::MotoServer;
using namespace std::chrono_literals;

constexpr char kBucket[] = "silent-owner";
// One acknowledgement bound (3.5 s) and room for moto and a loaded machine. A write that waits
// its bound twice takes 7 s, one that waits per key several times that.
constexpr double kWriteBoundSeconds = 6.0;

// The objects each write kind changes; "source" (whose entries live anywhere) is the copy's source.
struct WriteKind {
  const char* name;
  std::vector<std::string> keys;
};

std::vector<WriteKind> WriteKinds() {
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("many-" + std::to_string(i));
  return {{"put", {"put"}},
          {"delete", {"delete"}},
          {"copy", {"copy"}},
          {"multi-object delete", many},
          {"multipart completion", {"multipart"}}};
}

class SilentOwnerWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = ConnectRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().What();
    relay_ = std::move(*relay);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(relay_->port());
    const std::vector<quarn::router::DialOption> through_relay = {
        [proxy](quarn::router::DialSettings& s) { s.args.SetString(GRPC_ARG_HTTP_PROXY, proxy); }};
    // B takes what it is sent as its own: every key the test pins on it.
    owner_ = std::make_unique<Node>("b", nullptr);
    owner_->Serve();
    ring_.AddNode("b", owner_->Address());
    gateway_node_ = std::make_unique<Node>("a", &ring_, nullptr, through_relay);
    gateway_node_->Serve();
    relay_node_ = std::make_unique<Node>("c", &ring_, nullptr, through_relay);
    relay_node_->Serve();
    for (const WriteKind& kind : WriteKinds()) {
      for (const std::string& key : kind.keys) {
        for (const std::string& entry : {cache::MakeTombstoneKey(kBucket, key), cache::MakeMetaKey(kBucket, key),
                                         cache::MakeBodyKey(kBucket, key)}) {
          ring_.Pin(entry, "b");
        }
      }
    }

    auto started = testing::StartMotoForwarding();
    ASSERT_TRUE(started.has_value()) << started.error().What();
    moto_ = std::move(started->moto);
    config::Config config;
    config.upstream.region = MotoServer::kRegion;
    auto service = std::make_shared<Service>(
        std::move(started->forwarder),
        cache::Cache::NewCacheWithClient(
            std::make_shared<quarn::embedded::testing::NodeCacheClient>(gateway_node_->Ops()), nullptr),
        config);
    server_ = std::make_unique<handlers::Server>(service, "127.0.0.1", 0, false);
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Start(); });
  }

  void TearDown() override {
    if (relay_) relay_->Set(owner_->Port(), ConnectRelay::Cut::kNone);
    if (server_ != nullptr) (void)server_->Stop(*WithTimeout(Background(), 10s));
    if (serving_.joinable()) serving_.join();
  }

  // Runs a boto3 script through the gateway; its last line of output, parsed.
  nlohmann::json Boto3(const std::string& script, const std::vector<std::string>& args = {}) {
    const kav::testing::ProcessResult r =
        testing::RunBoto3(*moto_, "http://127.0.0.1:" + std::to_string(server_->Port()), script, args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const size_t last = r.out.find_last_of('{');
    return last == std::string::npos ? nlohmann::json::object()
                                     : nlohmann::json::parse(r.out.substr(last), nullptr, false);
  }

  using Node = quarn::server::testing::TestNode;

  quarn::server::testing::HashRing ring_;
  std::unique_ptr<ConnectRelay> relay_;
  std::unique_ptr<Node> owner_, gateway_node_, relay_node_;
  std::unique_ptr<MotoServer> moto_;
  std::unique_ptr<handlers::Server> server_;
  std::thread serving_;
};

TEST_F(SilentOwnerWrites, EachWriteIsAnsweredWithinOneBoundAndNothingOldReadsBack) {
  std::vector<std::string> all;
  for (const WriteKind& kind : WriteKinds()) all.insert(all.end(), kind.keys.begin(), kind.keys.end());

  // Version 1 of every object, read once through the gateway so that B caches it.
  const nlohmann::json old_etags = Boto3(R"(
import json
bucket = args[0]
s3.create_bucket(Bucket=bucket)
s3.put_object(Bucket=bucket, Key="source", Body=b"the copy's source")
etags = {}
for key in args[1:]:
    etags[key] = s3.put_object(Bucket=bucket, Key=key, Body=("old " + key).encode())["ETag"].strip('"')
    assert s3.get_object(Bucket=bucket, Key=key)["Body"].read() == ("old " + key).encode()
print(json.dumps(etags))
)",
                                         [&] {
                                           std::vector<std::string> args{kBucket};
                                           args.insert(args.end(), all.begin(), all.end());
                                           return args;
                                         }());
  for (const std::string& key : all) {
    ASSERT_TRUE(kav::testing::WaitUntil(
        [&] { return owner_->StoredValue(cache::MakeMetaKey(kBucket, key)).has_value(); }, 20s,
        "B caches " + key));
  }

  relay_->Set(owner_->Port(), ConnectRelay::Cut::kBlackHole);
  // Each kind of write, timed, then read back through the gateway: the new object, or none.
  const nlohmann::json took = Boto3(R"(
import json, time
bucket = args[0]
def timed(write):
    began = time.monotonic()
    write()
    took = time.monotonic() - began
    print(f"{took:.2f} s", file=sys.stderr, flush=True)  # shown when the script fails
    return took
def multipart():
    upload = s3.create_multipart_upload(Bucket=bucket, Key="multipart")["UploadId"]
    part = s3.upload_part(Bucket=bucket, Key="multipart", UploadId=upload, PartNumber=1, Body=b"new multipart")
    return timed(lambda: s3.complete_multipart_upload(
        Bucket=bucket, Key="multipart", UploadId=upload,
        MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]}))
def multi_delete():
    got = s3.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": f"many-{i}"} for i in range(12)]})
    assert not got.get("Errors"), got
took = {
    "put": timed(lambda: s3.put_object(Bucket=bucket, Key="put", Body=b"new put")),
    "delete": timed(lambda: s3.delete_object(Bucket=bucket, Key="delete")),
    "copy": timed(lambda: s3.copy_object(Bucket=bucket, Key="copy", CopySource={"Bucket": bucket, "Key": "source"})),
    "multi-object delete": timed(multi_delete),
    "multipart completion": multipart(),
}
want = {"put": b"new put", "delete": None, "copy": b"the copy's source", "multipart": b"new multipart"}
want.update({f"many-{i}": None for i in range(12)})
for key, body in want.items():
    code = error_code(s3.get_object, Bucket=bucket, Key=key)
    if body is None:
        assert code == "NoSuchKey", (key, code)
    else:
        assert code is None and s3.get_object(Bucket=bucket, Key=key)["Body"].read() == body, key
print(json.dumps(took))
)",
                                    {kBucket});
  RecordProperty("seconds", took.dump());
  for (const WriteKind& kind : WriteKinds()) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(took.contains(kind.name)) << took.dump();
    EXPECT_LT(took[kind.name].get<double>(), kWriteBoundSeconds) << took.dump();
  }

  // B answers again: what A kept for it arrives before anything else A sends there, and then no
  // node finds the old entries on B.
  relay_->Set(owner_->Port(), ConnectRelay::Cut::kNone);
  quarn::router::Router& router = gateway_node_->Routing().GetRouter();
  ASSERT_TRUE(kav::testing::WaitUntil([&] { return router.PendingInvalidationCount("b") == 0; }, 20s,
                                      "A delivers what it kept for B"));
  for (const std::string& key : all) {
    SCOPED_TRACE(key);
    const std::string old_etag = old_etags.value(key, std::string("?"));
    const std::string meta_key = cache::MakeMetaKey(kBucket, key);
    std::optional<std::string> stored = owner_->StoredValue(meta_key);
    EXPECT_TRUE(!stored || stored->find(old_etag) == std::string::npos) << *stored;
    auto through_c = relay_node_->Ops().GetBytes(*Background(), meta_key);
    ASSERT_TRUE(through_c.has_value()) << through_c.error().What();
    EXPECT_TRUE(!*through_c || (*through_c)->find(old_etag) == std::string::npos) << **through_c;
  }
}

}  // namespace
}  // namespace kav::proxy
