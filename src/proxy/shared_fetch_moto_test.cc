// Shared upstream fetches through the real front end and service, in front of moto, with the
// embedded cache node on a temporary directory, read by clients on raw sockets that read at a pace
// of their own: a client gets its whole object however slowly it reads or however long it pauses
// (until its write time-out), from its queue or from what its fetch kept, and holds no thread while
// it reads nothing; the fastest client paces a shared one and a client that falls a window behind it
// is cut off without harm to the others (a slow starter slows nobody), clients that stop reading cost
// only themselves, requests that come while a body streams share one new fetch, and a background
// fetch waits for its fill. A client that leaves mid-body is no error and its fill goes on; one that
// read its whole answer starts no background fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/broadcast/chunk.h"
#include "proxy/testing/shared_fetch_gateway.h"
#include "support/log_capture.h"
#include "support/thread_wait.h"
#include "support/wait_until.h"

namespace kav::proxy {
namespace {

using kav::testing::MotoServer;
using kav::testing::WaitUntil;
using testing::CountingForwarder;
using namespace std::chrono_literals;

using testing::kSmallReceiveBuffer;
using testing::SharedFetchTest;
using testing::SocketClient;

constexpr std::string_view kSlowConsumerLog = "Disconnecting slow consumer from broadcast (buffer full)";

// The client a fetch is for stops reading until its window is full, then reads in bursts. The fetch
// goes on for its fill without it, and what the client's window could not hold comes from what the
// fetch kept (at the default limits too, for an object larger than the default window): it gets its
// whole object, is never counted as a slow consumer, and the upstream is asked once.
TEST_F(SharedFetchTest, TheRequestAFetchIsForGetsItsWholeObjectHoweverSlowlyItReads) {
  struct Case {
    std::string_view name;
    int64_t chunk_size;      // 0: the default
    int64_t channel_buffer;  // 0: the default
    size_t object_size;
  };
  const Case cases[] = {
      {"a small window", 16 << 10, 4, 16 << 20},
      {"the default limits", 0, 0, 80 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.chunk_size == 0 ? "default.bin" : "small.bin";
    const std::string digest = Upload("pace", key, c.object_size);
    config::Config config;
    config.broadcast.chunk_size = c.chunk_size;
    config.broadcast.channel_buffer = c.channel_buffer;
    StartGateway(config);
    const double slow = Metric("kav_broadcast_slow_consumers_total");
    const int gets = forwarder_->Gets();

    std::unique_ptr<SocketClient> starter = Get("/pace/" + key, kSmallReceiveBuffer);
    ASSERT_TRUE(starter->ReadHead());
    ASSERT_EQ(starter->status(), 200);
    EXPECT_EQ(starter->headers().Get("X-Cache"), "MISS");
    ASSERT_EQ(starter->ContentLength(), static_cast<int64_t>(c.object_size));
    // The client falls behind: its socket fills up, and behind it its answer's queue.
    ASSERT_TRUE(WaitUntil([&] { return starter->Unread() >= kSmallReceiveBuffer / 2; }, 60s,
                          "the starter's receive buffer fills"));
    const size_t burst = c.object_size / 32;
    while (starter->received() < c.object_size) {
      if (starter->Read(burst) == 0) break;
      std::this_thread::sleep_for(2ms);  // the client's own pace, not a wait for the gateway
    }
    EXPECT_EQ(starter->received(), c.object_size);
    EXPECT_EQ(starter->Digest(), digest);
    EXPECT_EQ(Metric("kav_broadcast_slow_consumers_total"), slow);
    EXPECT_EQ(forwarder_->Gets() - gets, 1);
    StopGateway();
  }
}

// Clients that stop reading a miss hold no thread: once their sockets take nothing, their answers
// wait with their connections, the fetches go on for their fills, and the threads that served them
// are free. Each client that reads again later gets its whole object: from its queue, or, when its
// window was too small for what it had not read, from what its fetch kept.
TEST_F(SharedFetchTest, MissesWhoseClientsStopReadingHoldNoThread) {
  // More clients than the fill tasks' idle threads, so that a thread each would show.
  constexpr int kClients = 40;
  const struct {
    std::string_view name;
    std::string bucket;
    size_t size;  // beyond what the sockets and a held write take
    int64_t channel_buffer;
  } cases[] = {{"the default limits", "parked", 2 << 20, 0},
               // A window of 512 KiB, and a fill's queue (64 places more) beyond the object.
               {"a small window: the rest from what the fetch kept", "parked-small", 4 << 20, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t kSize = c.size;
    const std::vector<std::string> digests = UploadMany(c.bucket, kClients, kSize);
    config::Config config;
    config.broadcast.channel_buffer = c.channel_buffer;
    StartGateway(config);
    const size_t threads_before = kav::testing::ProcessThreadCount();

    std::vector<std::unique_ptr<SocketClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(Get("/" + c.bucket + "/obj-" + std::to_string(i), kSmallReceiveBuffer));
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->ReadHead()) << i;
      ASSERT_EQ(clients[i]->status(), 200) << i;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (int i = 0; i < kClients; ++i) {
            Result<std::optional<cache::CachedObjectMeta>> meta =
                cache_->cache().GetMeta(*Background(), c.bucket, "obj-" + std::to_string(i));
            if (!meta || !meta->has_value()) return false;
          }
          return true;
        },
        60s, "every fill stores its object while its client reads nothing"))
        << [&] {
             int cached = 0;
             for (int i = 0; i < kClients; ++i) {
               Result<std::optional<cache::CachedObjectMeta>> meta =
                   cache_->cache().GetMeta(*Background(), c.bucket, "obj-" + std::to_string(i));
               cached += meta && meta->has_value() ? 1 : 0;
             }
             return "cached " + std::to_string(cached) + ", gets " + std::to_string(forwarder_->Gets()) +
                    ", threads " + std::to_string(kav::testing::ProcessThreadCount());
           }();
    // Workers started while the fetches ran end after their idle time; fill tasks may keep a few.
    ASSERT_TRUE(WaitUntil([&] { return kav::testing::ProcessThreadCount() < threads_before + kClients / 2; }, 40s,
                          "no thread waits for a client that reads nothing"));
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(i);
      clients[i]->Read(kSize);
      EXPECT_EQ(clients[i]->received(), kSize);
      EXPECT_EQ(clients[i]->Digest(), digests[i]);
    }
    EXPECT_EQ(forwarder_->Gets(), kClients);
    StopGateway();
  }
}

// A client that pauses mid-answer while its object is invalidated or replaced (by another version
// of the same length, which an upstream without ETags makes look alike) gets, once it reads again, the whole version its answer
// began with, as S3 answers a GET that an overwrite overtakes: the rest comes from what its own
// fetch kept, never from the cache's newer object.
TEST_F(SharedFetchTest, AClientThatPausesWhileItsObjectIsReplacedGetsTheWholeVersionItBegan) {
  constexpr size_t kSize = 16 << 20;
  const struct {
    std::string_view name;
    std::string key;
    bool replaced;  // else only invalidated
    bool etags;     // else the upstream sends none
  } cases[] = {{"invalidated", "invalidated.bin", false, true},
               {"replaced by another version", "replaced.bin", true, true},
               {"replaced, from an upstream without ETags", "no-etag.bin", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& key = c.key;
    const std::string first = Upload("rest", key, kSize);
    StartGateway(config::Config{});
    forwarder_->StripETags(!c.etags);
    const double slow = Metric("kav_broadcast_slow_consumers_total");

    std::unique_ptr<SocketClient> paused = Get("/rest/" + key, kSmallReceiveBuffer);
    ASSERT_TRUE(paused->ReadHead());
    ASSERT_EQ(paused->status(), 200);
    ASSERT_EQ(paused->Read(1 << 10), size_t{1 << 10});
    ASSERT_TRUE(WaitUntil(
        [&] {
          Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "rest", key);
          return meta && meta->has_value();
        },
        30s, "the fill stores the object while its client pauses"));
    ASSERT_TRUE(cache_->cache().DeleteWithMeta(*Background(), "rest", key).has_value());
    if (c.replaced) {
      const std::string newer = Upload("rest", key, kSize);
      std::unique_ptr<SocketClient> reader = Get("/rest/" + key, 0);
      ASSERT_TRUE(reader->ReadHead());
      reader->Read(kSize);
      EXPECT_EQ(reader->Digest(), newer);
      ASSERT_TRUE(WaitUntil(
          [&] {
            Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "rest", key);
            return meta && meta->has_value();
          },
          30s, "the newer version is stored"));
    }
    paused->Read(kSize - paused->received());
    EXPECT_EQ(paused->received(), kSize);
    EXPECT_EQ(paused->Digest(), first);
    EXPECT_EQ(Metric("kav_broadcast_slow_consumers_total"), slow);
    StopGateway();
  }
}

// A starter that stops reading for good keeps its answer only until its response's write time-out:
// then its transfer ends, and the fetch goes on for its fill alone. The default window holds the
// whole object, so the fill is never cut off for falling behind however slowly its store runs on a
// loaded machine: the test does not depend on the fill keeping up with the fetch.
TEST_F(SharedFetchTest, AStarterThatStopsReadingIsGivenUpAtTheWriteTimeout) {
  kav::testing::LogCapture logs;
  const size_t size = 16 << 20;
  Upload("stalled", "obj.bin", size);
  config::Config config;
  StartGateway(config, 1s);

  std::unique_ptr<SocketClient> starter = Get("/stalled/obj.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(starter->ReadHead());
  ASSERT_EQ(starter->status(), 200);
  ASSERT_TRUE(WaitUntil([&] { return !logs.WithMessage("http: response not delivered").empty(); }, 30s,
                        "the write time-out ends the starter's response"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "stalled", "obj.bin");
        return meta && meta->has_value();
      },
      30s, "the fill stores the object"));
  starter->ReadToEnd();
  EXPECT_FALSE(starter->timed_out()) << "the transfer must end, not hang";
  EXPECT_LT(starter->received(), size);
}

// A starter that never reads does not hold up its joiner: the joiner sets the pace, the starter falls
// its window behind and is cut off, and the fetch goes on for the joiner, which gets every byte, and
// for the fill, which stores the object. The starter's whole answer waits for it in what the fetch
// kept.
TEST_F(SharedFetchTest, AStarterThatNeverReadsIsCutOffAndItsJoinerAndFillComplete) {
  kav::testing::LogCapture logs;
  // Larger than the window and the socket buffers that hold the starter's unread bytes together.
  const size_t size = 32 << 20;
  const std::string digest = Upload("never", "obj.bin", size);
  StartGateway(config::Config{});
  const double shared = Metric("kav_broadcast_shared_total");

  forwarder_->Hold();
  std::unique_ptr<SocketClient> starter = Get("/never/obj.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
  std::unique_ptr<SocketClient> joiner = Get("/never/obj.bin", 0);
  ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                        "the second request joins the fetch"));
  forwarder_->Release();

  ASSERT_TRUE(joiner->ReadHead());
  ASSERT_EQ(joiner->status(), 200);
  joiner->Read(size);
  EXPECT_EQ(joiner->received(), size);
  EXPECT_EQ(joiner->Digest(), digest);
  // The starter is cut off, and goes on from what the fetch kept for it once it reads.
  EXPECT_TRUE(logs.WithMessage(kSlowConsumerLog).empty());
  ASSERT_TRUE(starter->ReadHead());
  starter->Read(size);
  EXPECT_EQ(starter->received(), size);
  EXPECT_EQ(starter->Digest(), digest);
  ASSERT_TRUE(WaitUntil(
      [&] {
        Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "never", "obj.bin");
        return meta && meta->has_value();
      },
      30s, "the fill stores the object"));
  std::unique_ptr<SocketClient> hit = Get("/never/obj.bin", 0);
  ASSERT_TRUE(hit->ReadHead());
  EXPECT_EQ(hit->headers().Get("X-Cache"), "HIT");
  hit->Read(size);
  EXPECT_EQ(hit->Digest(), digest);
  EXPECT_EQ(forwarder_->Gets(), 1);
}

// A small object's miss stores it aside once its client had the answer: the connection's next
// request is answered meanwhile (a hit once the store, given a short grace, is done; a miss of its
// own if it is not), and the object ends up cached.
TEST_F(SharedFetchTest, ASmallObjectIsCachedWhileItsConnectionsNextRequestIsAnswered) {
  const size_t size = 4 << 10;
  Upload("next", "small.bin", size);
  StartGateway(config::Config{});
  std::unique_ptr<SocketClient> client = Get("/next/small.bin", 0);
  for (std::string_view want : {"MISS", "HIT or MISS"}) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(client->ReadHead());
    ASSERT_EQ(client->status(), 200);
    if (want == "MISS") {
      EXPECT_EQ(client->headers().Get("X-Cache"), "MISS");
    }
    ASSERT_EQ(client->Read(size), size);
    if (want == "MISS") SendGet(*client, "/next/small.bin");
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "next", "small.bin");
        return meta && meta->has_value();
      },
      30s, "the store aside caches the object"));
}

// A starter that reads its whole answer and closes at once did not leave mid-body: its fetch (and
// fill) had the whole answer, so no background fetch is started, for an object or an error. Whether
// the close is seen before the request ends is a race, so an answer that is never stored is asked
// for in many rounds.
TEST_F(SharedFetchTest, AStarterThatReadsItsWholeAnswerAndClosesStartsNoBackgroundFetch) {
  Upload("whole", "obj.bin", 1 << 20);
  StartGateway(config::Config{});
  const struct {
    std::string path;
    int status;
    int rounds;  // an object is stored after the first
  } cases[] = {{"/whole/obj.bin", 200, 1}, {"/whole/missing.bin", 404, 20}};
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(c.path + " round " + std::to_string(round));
      kav::testing::LogCapture logs;
      const double triggered = Metric("kav_background_fetches_triggered_total");
      const int gets = forwarder_->Gets();

      std::unique_ptr<SocketClient> client = Get(c.path, 0);
      ASSERT_TRUE(client->ReadHead());
      ASSERT_EQ(client->status(), c.status);
      ASSERT_EQ(client->headers().Get("X-Cache"), "MISS");
      const auto length = static_cast<size_t>(client->ContentLength());
      ASSERT_EQ(client->Read(length), length);
      client.reset();

      // The starter's request has ended (and decided about a background fetch) once its fetch is
      // unregistered.
      ASSERT_TRUE(WaitUntil([&] { return Metric("kav_active_broadcasts") == 0; }, 30s, "the fetch ends"));
      ASSERT_EQ(Metric("kav_background_fetches_triggered_total") - triggered, 0);
      EXPECT_EQ(forwarder_->Gets() - gets, 1);
      EXPECT_TRUE(logs.WithMessage("Background cache fetch failed").empty());
    }
  }
}

// A joiner that stops reading falls a window behind the starter that reads on, and is cut off while
// the starter gets every byte. Its fetch kept the body for it when the cache would take the object:
// it then gets its whole answer when it reads on, and is no slow consumer. Over the size threshold
// nothing is kept: its rest is asked of the upstream from its next byte, as the version it began
// with, and its answer is whole all the same; only when the object was replaced meanwhile does its
// transfer break off short of the declared length, with a warning that says so and a slow consumer
// counted.
TEST_F(SharedFetchTest, AJoinerThatFallsBehindIsCutOffAndGoesOnFromWhatItsFetchKept) {
  const size_t size = 24 << 20;
  const struct {
    std::string_view name;
    int64_t size_threshold;  // 0: the default
    bool replaced;           // the object is replaced before the joiner reads on
    bool whole;
    int gets;                // upstream GETs
  } cases[] = {{"kept for it", 0, false, true, 1},
               {"over the size threshold", 1 << 20, false, true, 2},
               {"over the size threshold and replaced", 1 << 20, true, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kav::testing::LogCapture logs;
    const std::string key = std::string(c.name.substr(0, 4)) + (c.replaced ? "-replaced.bin" : ".bin");
    const std::string digest = Upload("cutoff", key, size);
    config::Config config;
    // A window well past what the joiner's socket takes before it stops (a window that small would
    // cut off whichever client lagged for a moment, the starter too).
    config.broadcast.chunk_size = 16 << 10;
    config.broadcast.channel_buffer = 128;
    config.cache.size_threshold = c.size_threshold;
    StartGateway(config);
    const double slow = Metric("kav_broadcast_slow_consumers_total");
    const double shared = Metric("kav_broadcast_shared_total");

    forwarder_->Hold();
    std::unique_ptr<SocketClient> starter = Get("/cutoff/" + key, 0);
    ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
    std::unique_ptr<SocketClient> joiner = Get("/cutoff/" + key, kSmallReceiveBuffer);
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                          "the second request joins the fetch"));
    forwarder_->Release();
    // The request for the joiner's rest, whenever it comes, waits until the object was replaced.
    if (c.replaced) forwarder_->Hold();

    ASSERT_TRUE(starter->ReadHead());
    ASSERT_EQ(starter->status(), 200);
    starter->Read(size);
    EXPECT_EQ(starter->received(), size);
    EXPECT_EQ(starter->Digest(), digest);
    if (c.replaced) {
      Upload("cutoff", key, size);
      forwarder_->Release();
    }

    // The whole body went out while the joiner's queue and socket held at most a few MiB of it.
    ASSERT_TRUE(joiner->ReadHead());
    EXPECT_EQ(joiner->status(), 200);
    EXPECT_EQ(joiner->ContentLength(), static_cast<int64_t>(size));
    joiner->Read(size);
    EXPECT_FALSE(joiner->timed_out()) << "the transfer must end, not hang";
    if (c.whole) {
      EXPECT_EQ(joiner->received(), size);
      EXPECT_EQ(joiner->Digest(), digest);
      EXPECT_EQ(Metric("kav_broadcast_slow_consumers_total"), slow);
      EXPECT_TRUE(logs.WithMessage("Handed-off answer broke off before its end").empty());
    } else {
      EXPECT_LT(joiner->received(), size) << "a cut-off transfer must not look whole";
      EXPECT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_slow_consumers_total") - slow >= 1; }, 30s,
                            "the joiner is counted as a slow consumer"));
      EXPECT_EQ(Metric("kav_broadcast_slow_consumers_total") - slow, 1);
      EXPECT_EQ(logs.WithMessage("Handed-off answer broke off before its end").size(), 1u);
      EXPECT_EQ(logs.WithMessage(kSlowConsumerLog).size(), 1u);
    }
    EXPECT_EQ(forwarder_->Gets(), c.gets);
    StopGateway();
  }
}

// Requests that come once a body streams cannot join it; the first of them starts a new fetch and
// the others join that one: one more upstream GET, however many come.
TEST_F(SharedFetchTest, RequestsThatComeWhileABodyStreamsShareOneNewFetch) {
  // Not stored, so that the late requests cannot be answered from a fill of the first one's body;
  // the default window, so that no reader of 8 MiB is ever cut off.
  const size_t size = 8 << 20;
  const std::string digest = Upload("late", "obj.bin", size);
  config::Config config;
  config.cache.size_threshold = 1 << 20;
  StartGateway(config);
  const double fetches = Metric("kav_broadcast_fetches_total");
  const double shared = Metric("kav_broadcast_shared_total");

  // The first client takes the head and a first piece, then stops: its fetch streams, paced by it.
  std::unique_ptr<SocketClient> first = Get("/late/obj.bin", kSmallReceiveBuffer);
  ASSERT_TRUE(first->ReadHead());
  ASSERT_EQ(first->Read(1), 1u);

  forwarder_->Hold();
  std::vector<std::unique_ptr<SocketClient>> late;
  for (int i = 0; i < 3; ++i) late.push_back(Get("/late/obj.bin", 0));
  ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 2; }, 30s,
                        "two late requests join the first late one"));
  forwarder_->Release();
  {
    std::vector<std::jthread> readers;  // at once: the window is too small for one to wait on another
    for (const auto& client : late) {
      readers.emplace_back([&client, size] {
        if (client->ReadHead()) client->Read(size);
      });
    }
  }
  for (const auto& client : late) {
    EXPECT_EQ(client->status(), 200);
    EXPECT_EQ(client->headers().Get("X-Cache"), "MISS");
    EXPECT_EQ(client->received(), size);
    EXPECT_EQ(client->Digest(), digest);
  }
  first->Read(size - 1);
  EXPECT_EQ(first->received(), size);
  EXPECT_EQ(first->Digest(), digest);
  EXPECT_EQ(forwarder_->Gets(), 2);
  EXPECT_EQ(Metric("kav_broadcast_fetches_total") - fetches, 2);
  EXPECT_EQ(Metric("kav_broadcast_shared_total") - shared, 2);
}

// Requests whose object a fill stores without them: a range miss leaves it to a background fetch,
// which runs for its fill alone and so goes at the fill's pace (with a window of one chunk, a fill
// cut off as a slow consumer would store nothing); a starter that leaves mid-body leaves its own
// fetch to its fill, which then sets the pace, and no background fetch is started. While that
// starter still reads, the fill must keep within a window of it like any reader: its window (1 MiB)
// holds what the starter takes before it leaves many times over, so that a fill slowed by a loaded
// machine is not cut off before the starter has left.
TEST_F(SharedFetchTest, AFetchForAFillAloneWaitsForIt) {
  const size_t size = 16 << 20;
  const struct {
    std::string bucket;
    bool range;  // else a whole GET whose client leaves after 64 KiB
    int64_t window_chunks;
  } cases[] = {{"background", true, 1}, {"leave", false, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    const std::string digest = Upload(c.bucket, "obj.bin", size);
    const std::string path = "/" + c.bucket + "/obj.bin";
    config::Config config;
    config.broadcast.chunk_size = 16 << 10;
    config.broadcast.channel_buffer = c.window_chunks;
    StartGateway(config);
    const double triggered = Metric("kav_background_fetches_triggered_total");
    const double succeeded = Metric("kav_background_fetches_succeeded_total");
    const double failed = Metric("kav_background_fetches_failed_total");

    if (c.range) {
      std::unique_ptr<SocketClient> range = Get(path, 0, {{"Range", "bytes=0-99"}});
      ASSERT_TRUE(range->ReadHead());
      ASSERT_EQ(range->status(), 206);
      EXPECT_EQ(range->Read(100), 100u);
    } else {
      std::unique_ptr<SocketClient> starter = Get(path, kSmallReceiveBuffer);
      ASSERT_TRUE(starter->ReadHead());
      ASSERT_EQ(starter->status(), 200);
      ASSERT_EQ(starter->Read(64 << 10), size_t{64 << 10});
    }  // the starter closes with most of the body unread
    ASSERT_TRUE(WaitUntil(
        [&] {
          Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), c.bucket, "obj.bin");
          return meta && meta->has_value();
        },
        60s, "the object is stored"));
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_active_broadcasts") == 0; }, 30s, "the requests end"));
    if (c.range) {
      ASSERT_TRUE(WaitUntil([&] { return Metric("kav_background_fetches_succeeded_total") - succeeded >= 1; }, 30s,
                            "the background fetch ends"));
    }
    EXPECT_EQ(Metric("kav_background_fetches_failed_total") - failed, 0);
    EXPECT_EQ(Metric("kav_background_fetches_succeeded_total") - succeeded, c.range ? 1 : 0);
    EXPECT_EQ(Metric("kav_background_fetches_triggered_total") - triggered, c.range ? 1 : 0);

    std::unique_ptr<SocketClient> whole = Get(path, 0);
    ASSERT_TRUE(whole->ReadHead());
    EXPECT_EQ(whole->headers().Get("X-Cache"), "HIT");
    whole->Read(size);
    EXPECT_EQ(whole->Digest(), digest);
    EXPECT_EQ(forwarder_->Gets(), 1) << "one client GET went upstream";
    StopGateway();
  }
}

// Clients that stop reading cost only themselves. Each of four fetches has a fast reader and a
// joiner that never reads; joiners that each held a window of 1,024 chunks (64 MiB) would hold the
// process's whole bound (on a machine of up to 32 GiB). While they stay connected, misses of other
// objects are answered whole, and the fast readers get every byte.
TEST_F(SharedFetchTest, StalledJoinersDoNotDelayAMissOfAnotherObject) {
  constexpr size_t kBig = 72 << 20;
  constexpr size_t kSmall = 4 << 10;
  constexpr int kFetches = 4;
  std::vector<std::string> big_digests;
  std::vector<std::string> small_digests;
  for (int i = 0; i < kFetches; ++i) {
    big_digests.push_back(Upload("stall", "big-" + std::to_string(i), kBig));
    small_digests.push_back(Upload("stall", "small-" + std::to_string(i), kSmall));
  }
  StartGateway(config::Config{});

  std::vector<std::unique_ptr<SocketClient>> stalled;
  for (int i = 0; i < kFetches; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "/stall/big-" + std::to_string(i);
    const double shared = Metric("kav_broadcast_shared_total");
    const int gets = forwarder_->Gets();
    forwarder_->Hold();
    std::unique_ptr<SocketClient> fast = Get(path, 0);
    ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == gets + 1; }, 30s, "the fetch reaches the upstream"));
    stalled.push_back(Get(path, kSmallReceiveBuffer));
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                          "the joiner that never reads joins the fetch"));
    forwarder_->Release();
    ASSERT_TRUE(fast->ReadHead());
    ASSERT_EQ(fast->status(), 200);
    fast->Read(kBig);
    EXPECT_EQ(fast->received(), kBig);
    EXPECT_EQ(fast->Digest(), big_digests[i]);
  }

  // A new client's misses of other objects, all at once, while the stalled joiners stay connected.
  std::vector<std::unique_ptr<SocketClient>> misses;
  for (int i = 0; i < kFetches; ++i) misses.push_back(Get("/stall/small-" + std::to_string(i), 0));
  for (int i = 0; i < kFetches; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(misses[i]->ReadHead()) << "no answer while readers elsewhere do not read";
    EXPECT_EQ(misses[i]->status(), 200);
    EXPECT_EQ(misses[i]->Read(kSmall), kSmall);
    EXPECT_EQ(misses[i]->Digest(), small_digests[i]);
  }
  EXPECT_LE(broadcast::ChunkPool::Process().GetStats().peak_bytes,
            static_cast<int64_t>(broadcast::ChunkPool::Process().Limit() + broadcast::kDefaultChunkSize));
}

// A slow starter slows no joiner: the fetch runs at the pace of the fastest client, the starter
// falls its window behind and is cut off (to go on from what the fetch kept), and the joiner has its
// whole object while the starter has read little of it. So too when the fill ended before the body began (an invalidation came after
// the fetch's request left): the joiner is still known as one.
TEST_F(SharedFetchTest, ASlowStarterDoesNotSlowAJoiner) {
  const size_t size = 16 << 20;
  const struct {
    std::string_view name;
    bool fill_ends_early;
  } cases[] = {{"a slow starter", false}, {"a fill that ends early", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.fill_ends_early ? "early.bin" : "slow.bin";
    const std::string digest = Upload("slowstart", key, size);
    const std::string path = "/slowstart/" + key;
    config::Config config;
    config.broadcast.channel_buffer = 64;  // windows of 4 MiB: a quarter of the object
    StartGateway(config);
    const double shared = Metric("kav_broadcast_shared_total");

    forwarder_->Hold();
    std::unique_ptr<SocketClient> starter = Get(path, kSmallReceiveBuffer);
    ASSERT_TRUE(WaitUntil([&] { return forwarder_->Gets() == 1; }, 30s, "the starter's fetch reaches the upstream"));
    std::unique_ptr<SocketClient> joiner = Get(path, 0);
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_broadcast_shared_total") - shared >= 1; }, 30s,
                          "the second request joins the fetch"));
    if (c.fill_ends_early) {
      ASSERT_TRUE(cache_->cache().WriteTombstone(*Background(), "slowstart", key));
    }
    forwarder_->Release();

    // The starter takes 16 KiB every 20 ms: it never stops, so it is never cut off for taking
    // nothing, only for falling behind.
    ASSERT_TRUE(starter->ReadHead());
    std::atomic<size_t> starter_read{0};
    std::atomic<bool> joiner_done{false};
    std::jthread slow([&] {
      while (!joiner_done.load() && starter->received() < size) {
        if (starter->Read(16 << 10) == 0) break;
        starter_read.store(starter->received());
        std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(joiner->ReadHead());
    ASSERT_EQ(joiner->status(), 200);
    joiner->Read(size);
    const size_t starter_at_joiner_end = starter_read.load();
    joiner_done.store(true);
    slow.join();
    EXPECT_EQ(joiner->received(), size);
    EXPECT_EQ(joiner->Digest(), digest);
    EXPECT_LT(starter_at_joiner_end, size / 2) << "the joiner was held to the starter's pace";
    // Cut off a window behind, it goes on at its own pace from what the fetch kept.
    starter->Read(size - starter->received());
    EXPECT_EQ(starter->received(), size);
    EXPECT_EQ(starter->Digest(), digest);
    EXPECT_EQ(forwarder_->Gets(), 1);
    StopGateway();
  }
}

// A client alone on its fetch that leaves mid-body is no error: nothing is logged above debug, the
// fetch goes on for its fill, and the object is cached by that very fetch (no background fetch).
TEST_F(SharedFetchTest, AClientThatLeavesMidBodyLogsNoErrorAndTheObjectIsCached) {
  const size_t size = 16 << 20;
  const std::string digest = Upload("gone", "obj.bin", size);
  StartGateway(config::Config{});
  const double triggered = Metric("kav_background_fetches_triggered_total");
  {
    kav::testing::LogCapture logs;
    std::unique_ptr<SocketClient> client = Get("/gone/obj.bin", kSmallReceiveBuffer);
    ASSERT_TRUE(client->ReadHead());
    ASSERT_EQ(client->status(), 200);
    ASSERT_EQ(client->Read(64 << 10), size_t{64 << 10});
    client.reset();  // leaves with most of the body unread
    ASSERT_TRUE(WaitUntil(
        [&] {
          Result<std::optional<cache::CachedObjectMeta>> meta = cache_->cache().GetMeta(*Background(), "gone", "obj.bin");
          return meta && meta->has_value();
        },
        60s, "the fill stores the object"));
    ASSERT_TRUE(WaitUntil([&] { return Metric("kav_active_broadcasts") == 0; }, 30s, "the request ends"));
    for (const std::string& record : logs.Records()) {
      const nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
      const std::string level = parsed.is_object() ? parsed.value("level", "") : "";
      EXPECT_TRUE(level != "warn" && level != "error") << record;
    }
  }
  EXPECT_EQ(Metric("kav_background_fetches_triggered_total") - triggered, 0);
  std::unique_ptr<SocketClient> hit = Get("/gone/obj.bin", 0);
  ASSERT_TRUE(hit->ReadHead());
  EXPECT_EQ(hit->headers().Get("X-Cache"), "HIT");
  hit->Read(size);
  EXPECT_EQ(hit->Digest(), digest);
  EXPECT_EQ(forwarder_->Gets(), 1);
}

}  // namespace
}  // namespace kav::proxy
