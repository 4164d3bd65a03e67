// Clients that pause mid-download, as a transcoder or an upload to a slow sink does, through the real
// front end and service in front of moto: the fetch goes on without a client that pauses, and the
// client's next byte comes as soon as it reads again, from what the fetch already received, long
// before a slow upstream's fill ends; and requests that joined a fetch whose upstream broke off
// before the body's first byte get an S3 error reply, which clients retry, not a 200 that breaks off.
// A paused client's answer runs to its end whatever else leaves its fetch (the fill refused, the
// other clients gone, no fill at all), and keeping it for the client never costs the cache its copy
// when nobody pauses.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/testing/shared_fetch_gateway.h"
#include "quarn/storage/testing/small_volume_testing.h"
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

  // Puts `size` random bytes under bucket/key straight into moto, with `cache_control` as the
  // object's Cache-Control; their SHA-256 in hex.
  static std::string UploadWithCacheControl(const std::string& bucket, const std::string& key, size_t size,
                                            const std::string& cache_control) {
    const kav::testing::ProcessResult r = testing::RunBoto3(*moto_, moto_->endpoint(), R"(
import hashlib, os
data = os.urandom(int(args[2]))
s3.create_bucket(Bucket=args[0])
s3.put_object(Bucket=args[0], Key=args[1], Body=data, CacheControl=args[3])
print(hashlib.sha256(data).hexdigest(), end="")
)",
                                                            {bucket, key, std::to_string(size), cache_control});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Two requests of `path` on one fetch: the starter's reaches the upstream, held there until the
  // joiner joined.
  std::pair<std::unique_ptr<SocketClient>, std::unique_ptr<SocketClient>> StarterAndJoiner(const std::string& path,
                                                                                          int joiner_buffer) {
    const double shared = Metric("kav_broadcast_shared_total");
    forwarder_->Hold();
    std::unique_ptr<SocketClient> starter = Get(path, 0);
    EXPECT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
    std::unique_ptr<SocketClient> joiner = Get(path, joiner_buffer);
    EXPECT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                          "the second request joins the fetch"));
    forwarder_->Release();
    return {std::move(starter), std::move(joiner)};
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

// A paused client's answer runs to its end, and its spool never costs the cache's copy. Each case reads
// an object through the gateway over a throttled upstream; every client must get it whole and
// byte-exact, from one upstream GET.
class PausedClientGoesOnTest;
struct GoesOnCase {
  std::string name;
  std::string bucket;
  size_t size;
  std::string cache_control;  // the object's, as the upstream answers it
  int64_t budget = 0;         // the cache's disk budget
  int64_t volume = 0;         // a tmpfs of this size as the data directory (0: a temporary directory)
  int64_t channel_buffer = 0;
  int64_t upstream_rate = 0;  // bytes/s (0: unthrottled)
  // The clients' script; returns them to be checked.
  std::function<std::vector<std::unique_ptr<SocketClient>>(PausedClientGoesOnTest&, const std::string& path)> clients;
  bool cached_after = false;  // the object is cached once they are done
};

// A case shows as its name in test listings, not as its bytes.
void PrintTo(const GoesOnCase& c, std::ostream* os) { *os << c.name; }

class PausedClientGoesOnTest : public PausedClientTest, public ::testing::WithParamInterface<GoesOnCase> {
 public:
  using PausedClientTest::Get;
  using PausedClientTest::StarterAndJoiner;
};

// Reads what is left of the answer's declared length (less only when the connection ends first).
void ReadRest(SocketClient& client) {
  client.Read(static_cast<size_t>(client.ContentLength()) - client.received());
}

// One client reads its first MiB and pauses past the fetch's wait for it: it is cut off onto the
// spool beside the fill, and reads the rest once it reads again.
std::vector<std::unique_ptr<SocketClient>> OneClientPauses(PausedClientGoesOnTest& test, const std::string& path) {
  std::vector<std::unique_ptr<SocketClient>> clients;
  clients.push_back(test.Get(path, kSmallReceiveBuffer));
  SocketClient& client = *clients.back();
  EXPECT_TRUE(client.ReadHead());
  EXPECT_EQ(client.Read(1 << 20), size_t{1 << 20});
  std::this_thread::sleep_for(3s);  // the client's own pause, not a wait for the gateway
  ReadRest(client);
  return clients;
}

// A starter and a joiner; the joiner pauses after its first MiB, the starter reads half the object and
// leaves; then the joiner reads on.
std::vector<std::unique_ptr<SocketClient>> StarterLeavesWhileJoinerPauses(PausedClientGoesOnTest& test,
                                                                         const std::string& path) {
  auto [starter, joiner] = test.StarterAndJoiner(path, kSmallReceiveBuffer);
  EXPECT_TRUE(starter->ReadHead());
  EXPECT_TRUE(joiner->ReadHead());
  EXPECT_EQ(joiner->Read(1 << 20), size_t{1 << 20});
  const int64_t length = starter->ContentLength();
  EXPECT_EQ(starter->Read(static_cast<size_t>(length / 2)), static_cast<size_t>(length / 2));
  starter.reset();                      // the starter leaves
  std::this_thread::sleep_for(1s);  // the joiner's pause goes on a while after it
  ReadRest(*joiner);
  std::vector<std::unique_ptr<SocketClient>> clients;
  clients.push_back(std::move(joiner));
  return clients;
}

// A starter and a joiner that both read as fast as they can.
std::vector<std::unique_ptr<SocketClient>> TwoReadAtFullSpeed(PausedClientGoesOnTest& test, const std::string& path) {
  auto [starter, joiner] = test.StarterAndJoiner(path, 0);
  std::thread other([&starter] {
    if (starter->ReadHead()) ReadRest(*starter);
  });
  if (joiner->ReadHead()) ReadRest(*joiner);
  other.join();
  std::vector<std::unique_ptr<SocketClient>> clients;
  clients.push_back(std::move(starter));
  clients.push_back(std::move(joiner));
  return clients;
}

TEST_P(PausedClientGoesOnTest, TheAnswerRunsToItsEndAndTheCacheKeepsItsCopy) {
  const GoesOnCase& c = GetParam();
  std::optional<quarn::storage::testing::SmallVolume> volume;
  config::Config config;
  if (c.volume > 0) {
    volume.emplace(c.volume);
    if (!volume->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume->Refused();
    config.cache.disk_path = volume->Path();
  }
  const std::string& bucket = c.bucket;
  const std::string digest = UploadWithCacheControl(bucket, "obj.bin", c.size, c.cache_control);
  config.cache.max_disk_usage_bytes = c.budget;
  config.broadcast.channel_buffer = c.channel_buffer;
  StartGateway(config);
  forwarder_->SetBodyRate(c.upstream_rate);

  const std::string path = "/" + bucket + "/obj.bin";
  for (const std::unique_ptr<SocketClient>& client : c.clients(*this, path)) {
    EXPECT_EQ(client->status(), 200);
    EXPECT_EQ(client->received(), c.size) << "the answer broke off";
    EXPECT_EQ(client->Digest(), digest);
  }
  EXPECT_EQ(forwarder_->Gets(), 1);
  if (c.cached_after) {
    EXPECT_TRUE(WaitUntil([&] { return Cached(bucket, "obj.bin"); }, 30s, "the object is cached"))
        << "the cache lost its copy to room the clients never needed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PausedClientGoesOnTest,
    ::testing::Values(
        // The store keeps values up to an eighth of its 128 MiB budget, so the fill is refused two
        // thirds of the way, after the paused client was cut off beside it (the fetch waits for it
        // until then, a lead ahead of what its socket took).
        GoesOnCase{.name = "OverTheBudgetsLargestValue",
                   .bucket = "over-budget",
                   .size = 24 << 20,
                   .cache_control = "max-age=3600",
                   .budget = 128 << 20,
                   .upstream_rate = 8 << 20,
                   .clients = OneClientPauses},
        // No fill at all; a window of a MiB, so the paused joiner is cut off soon.
        GoesOnCase{.name = "NoFillAndTheStarterGone",
                   .bucket = "no-fill",
                   .size = 16 << 20,
                   .cache_control = "no-store",
                   .channel_buffer = 16,
                   .upstream_rate = 8 << 20,
                   .clients = StarterLeavesWhileJoinerPauses},
        // Room for one copy of the object beside the free-space reserve, not two.
        GoesOnCase{.name = "AVolumeWithRoomForOneCopy",
                   .bucket = "one-copy",
                   .size = 20 << 20,
                   .cache_control = "max-age=3600",
                   .volume = 44 << 20,
                   .clients = TwoReadAtFullSpeed,
                   .cached_after = true}),
    [](const ::testing::TestParamInfo<GoesOnCase>& info) { return info.param.name; });

// Clients that pause where the cache has no room free for their spools: on a small volume (two at
// once with room for one, beside an object cached already, or with the fill filling it) and under a
// disk budget the object is over. Each object is read by a client that pauses after its first MiB
// (with a client beside it that reads at full speed, when `fast_reader`); every answer runs to its
// end byte-exact, its rest from the upstream where no spool could hold it, and the volume never
// holds more than `volume_bound` meanwhile.
struct NoRoomCase {
  std::string name;
  std::string bucket;
  int64_t volume = 0;             // a tmpfs of this size as the data directory
  int64_t budget = 0;             // the cache's disk budget
  std::vector<size_t> objects;    // read at once, each by a client that pauses
  size_t cached_before = 0;       // an object read whole and cached first
  bool fast_reader = false;       // a client that reads at full speed beside each paused one
  int64_t volume_bound = 0;       // the most the volume holds while the clients pause (0: unchecked)
};

void PrintTo(const NoRoomCase& c, std::ostream* os) { *os << c.name; }

class PausedClientWithoutRoomTest : public PausedClientTest, public ::testing::WithParamInterface<NoRoomCase> {};

// Bytes in use on the file system that holds `path`.
int64_t VolumeUsed(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_blocks - st.f_bfree) * static_cast<int64_t>(st.f_frsize);
}

TEST_P(PausedClientWithoutRoomTest, EveryPausedAnswerRunsToItsEnd) {
  const NoRoomCase& c = GetParam();
  quarn::storage::testing::SmallVolume volume(c.volume);
  if (!volume.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.Refused();
  config::Config config;
  config.cache.disk_path = volume.Path();
  config.cache.max_disk_usage_bytes = c.budget;
  std::vector<std::string> digests;
  for (size_t i = 0; i < c.objects.size(); ++i) {
    digests.push_back(UploadWithCacheControl(c.bucket, "obj-" + std::to_string(i), c.objects[i], "max-age=3600"));
  }
  if (c.cached_before > 0) UploadWithCacheControl(c.bucket, "cached", c.cached_before, "max-age=3600");
  StartGateway(config);
  if (c.cached_before > 0) {
    std::unique_ptr<SocketClient> reader = Get("/" + c.bucket + "/cached", 0);
    ASSERT_TRUE(reader->ReadHead());
    ReadRest(*reader);
    ASSERT_TRUE(WaitUntil([&] { return Cached(c.bucket, "cached"); }, 30s, "the first object is cached"));
  }
  forwarder_->SetBodyRate(8 << 20);

  // The fast readers start the fetches; the paused clients join them before any byte flows.
  std::vector<std::unique_ptr<SocketClient>> fast;
  std::vector<std::unique_ptr<SocketClient>> paused;
  const double shared = Metric("kav_broadcast_shared_total");
  if (c.fast_reader) forwarder_->Hold();
  for (size_t i = 0; i < c.objects.size(); ++i) {
    const std::string path = "/" + c.bucket + "/obj-" + std::to_string(i);
    if (c.fast_reader) {
      fast.push_back(Get(path, 0));
      ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == static_cast<int>(fast.size()); }, 30s,
                            "the fast reader's fetch reaches the upstream"));
    }
    paused.push_back(Get(path, kSmallReceiveBuffer));
  }
  if (c.fast_reader) {
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= static_cast<double>(fast.size()); },
                          30s, "the paused clients join the fetches"));
    forwarder_->Release();
  }
  std::vector<std::thread> readers;
  for (const std::unique_ptr<SocketClient>& client : fast) {
    readers.emplace_back([&client] {
      if (client->ReadHead()) ReadRest(*client);
    });
  }
  for (const std::unique_ptr<SocketClient>& client : paused) {
    ASSERT_TRUE(client->ReadHead());
    ASSERT_EQ(client->Read(1 << 20), size_t{1 << 20});
  }
  // The clients' own pause, long enough for their fetches to cut them off and read on; the volume is
  // looked at meanwhile.
  int64_t most_used = 0;
  for (int i = 0; i < 40; ++i) {
    most_used = std::max(most_used, VolumeUsed(volume.Path()));
    std::this_thread::sleep_for(100ms);
  }
  for (const std::unique_ptr<SocketClient>& client : paused) {
    readers.emplace_back([&client] { ReadRest(*client); });
  }
  for (std::thread& reader : readers) reader.join();

  for (size_t i = 0; i < paused.size(); ++i) {
    SCOPED_TRACE("obj-" + std::to_string(i));
    EXPECT_EQ(paused[i]->received(), c.objects[i]) << "the paused client's answer broke off";
    EXPECT_EQ(paused[i]->Digest(), digests[i]);
  }
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i]->received(), c.objects[i]) << "the fast reader's answer broke off";
    EXPECT_EQ(fast[i]->Digest(), digests[i]);
  }
  if (c.volume_bound > 0) {
    EXPECT_LE(most_used, c.volume_bound) << "the volume held more than the budget allows while the clients paused";
  }
  if (c.cached_before > 0) {
    EXPECT_TRUE(Cached(c.bucket, "cached")) << "a spool evicted a cached object";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PausedClientWithoutRoomTest,
    ::testing::Values(
        // Room for one spool beside the fills, not two.
        NoRoomCase{.name = "TwoSpoolsOnAVolumeWithRoomForOne",
                   .bucket = "room-for-one",
                   .volume = 56 << 20,
                   .objects = {24 << 20, 24 << 20}},
        // The volume holds a cached object; nothing is evicted for a spool, and the fill gives way.
        NoRoomCase{.name = "AVolumeThatHoldsACachedObject",
                   .bucket = "holds-one",
                   .volume = 56 << 20,
                   .objects = {24 << 20},
                   .cached_before = 24 << 20},
        // The fill takes the volume to its reserve before the client pauses long enough to be cut.
        NoRoomCase{.name = "AVolumeTheFillFilled",
                   .bucket = "fill-filled",
                   .volume = 48 << 20,
                   .objects = {40 << 20}},
        // An object over the budget, never cached: its spool would take the volume past the budget.
        NoRoomCase{.name = "AnObjectOverTheBudget",
                   .bucket = "over-budget-spool",
                   .volume = 256 << 20,
                   .budget = 16 << 20,
                   .objects = {48 << 20},
                   .fast_reader = true,
                   .volume_bound = (16 << 20) * 11 / 10}),
    [](const ::testing::TestParamInfo<NoRoomCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kav::proxy
