// Clients that pause mid-download, as a transcoder or an upload to a slow sink does, through the real
// front end and service in front of moto: the fetch goes on without a client that pauses, and the
// client's next byte comes as soon as it reads again, from what the fetch already received, long
// before a slow upstream's fill ends; and requests that joined a fetch whose upstream broke off
// before the body's first byte get an S3 error reply, which clients retry, not a 200 that breaks off.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proxy/testing/shared_fetch_gateway.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using kav::testing::WaitUntil;
using testing::kSmallReceiveBuffer;
using testing::SocketClient;
using namespace std::chrono_literals;

class PausedClientTest : public testing::SharedFetchTest {
 protected:
  bool Cached(const std::string& bucket, const std::string& key) {
    Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), bucket, key);
    return meta && meta->has_value();
  }
};

// An upstream that sends 8 MiB/s and an object its fill takes 8 s to store: a client reads its first
// MiB, pauses 2 s (long enough for the fetch to run a whole lead ahead and cut it off) and reads
// again. The bytes the fetch received during the pause are there at once,
// while the fill still runs (they used to come only once the fill had ended), and the whole object
// follows, byte-exact.
TEST_F(PausedClientTest, AfterAPauseTheNextByteComesBeforeTheFillEnds) {
  constexpr size_t kSize = 64 << 20;
  const std::string digest = Upload("pause", "slow-upstream.bin", kSize);
  StartGateway(config::Config{});
  forwarder_->SetBodyRate(8 << 20);

  std::unique_ptr<SocketClient> client = Get("/pause/slow-upstream.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(client->ReadHead());
  ASSERT_EQ(client->status(), 200);
  ASSERT_EQ(client->Read(1 << 20), size_t{1 << 20});
  std::this_thread::sleep_for(2s);  // the client's own pause, not a wait for the gateway
  ASSERT_FALSE(Cached("pause", "slow-upstream.bin")) << "the upstream sent the object faster than the test assumes";
  // Past what its queue and sockets held when it was cut off: bytes the fetch received meanwhile.
  ASSERT_EQ(client->Read(8 << 20), size_t{8 << 20});
  EXPECT_FALSE(Cached("pause", "slow-upstream.bin")) << "the next bytes waited for the fill's end";
  client->Read(kSize - client->received());
  EXPECT_EQ(client->received(), kSize);
  EXPECT_EQ(client->Digest(), digest);
  EXPECT_EQ(forwarder_->Gets(), 1);
}

// The upstream answers the fetch's GET with a head, then breaks off before the body's first byte.
// The request that started the fetch and the one that joined it each get an S3 error reply.
TEST_F(PausedClientTest, RequestsOfAFetchWhoseUpstreamFailsBeforeItsFirstByteGetAnS3Error) {
  Upload("fail", "obj.bin", 1 << 20);
  StartGateway(config::Config{});
  forwarder_->FailBodies(true);
  const double shared = Metric("kav_broadcast_shared_total");

  forwarder_->Hold();
  std::unique_ptr<SocketClient> starter = Get("/fail/obj.bin", 0);
  ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
  std::unique_ptr<SocketClient> joiner = Get("/fail/obj.bin", 0);
  ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                        "the second request joins the fetch"));
  forwarder_->Release();

  for (SocketClient* client : {starter.get(), joiner.get()}) {
    ASSERT_TRUE(client->ReadHead());
    EXPECT_GE(client->status(), 500);
    EXPECT_EQ(client->headers().Get("Content-Type"), "application/xml");
    const int64_t length = client->ContentLength();
    client->Read(static_cast<size_t>(length));
    EXPECT_EQ(client->received(), static_cast<size_t>(length)) << "the error reply is whole";
  }
  EXPECT_EQ(forwarder_->Gets(), 1);
}

}  // namespace
}  // namespace kav::proxy
