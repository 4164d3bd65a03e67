// The store's key-value client: CAS under interference, watches, and junk on the wire.
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "quarn/coordinator/gossip/sim_network.h"
#include "quarn/coordinator/gossip/testing/sim_testing.h"

namespace quarn::gossip {
namespace {

using namespace std::chrono_literals;
using ring::proto::Desc;

// Builds a CAS callback that copies the current ring descriptor, or starts from an empty one when
// the key has no value, and sets the address of instance `id`. `retry` goes straight into the
// decision, so a caller can forbid a second call after interference.
kv::Client::CasFn Put(const std::string& id, const std::string& addr, bool retry = true) {
  return [=](const kv::ValuePtr& current) -> kav::Result<kv::Client::CasDecision> {
    auto next = std::make_shared<Desc>();
    if (current) next->CopyFrom(*current);
    (*next->mutable_instances())[id].set_addr(addr);
    return kv::Client::CasDecision{next, retry};
  };
}

// Fields initialise in declaration order, so the simulation exists before the store "solo" is
// added to it, and the store before its two clients. The two clients of one codec let a test write
// through `other_` between a read and a write of `client_`.
class StoreClient : public ::testing::Test {
 protected:
  Simulation sim_{7};
  Store& store_ = sim_.AddNode("solo", {});
  std::unique_ptr<kv::Client> client_ = std::move(*store_.NewClient("ringDesc"));
  std::unique_ptr<kv::Client> other_ = std::move(*store_.NewClient("ringDesc"));
};

// The first call writes "b" through `other_` before it answers, so the store finds the key changed
// since its read. It calls again, and the second call sees "b" already there and adds "a". That
// makes two calls and both instances stored.
TEST_F(StoreClient, CasRetriesWhenAnotherWriteInterferes) {
  int calls = 0;
  auto r = client_->CAS(*kav::Background(), "ring", [&](const kv::ValuePtr& current)
                            -> kav::Result<kv::Client::CasDecision> {
    // Interfering only on the first call lets the second attempt succeed. Interfering on every
    // call would use up the bounded retries.
    if (++calls == 1) {
      // Another writer gets in between our read and our write.
      EXPECT_TRUE(other_->CAS(*kav::Background(), "ring", Put("b", "B")));
    }
    return Put("a", "A")(current);
  });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(testing::RingText(store_), "a=A@0 b=B@0");
}

// Four outcomes on one key, in order: the callback's error, an empty decision, interference with
// retries forbidden, and a codec the store does not know.
TEST_F(StoreClient, CasOutcomes) {
  // The callback's error ends the CAS with it.
  auto failed = client_->CAS(*kav::Background(), "ring", [](const kv::ValuePtr&)
                                 -> kav::Result<kv::Client::CasDecision> { return kav::Fail("no way"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "no way");
  // No value: the key stays as it is.
  ASSERT_TRUE(client_->CAS(*kav::Background(), "ring", [](const kv::ValuePtr&)
                               -> kav::Result<kv::Client::CasDecision> { return kv::Client::CasDecision{}; }));
  // The empty decision counts as success, yet the key still has no value, so RingText prints
  // nothing.
  EXPECT_EQ(testing::RingText(store_), "");
  // Interference without permission to retry fails.
  auto refused = client_->CAS(*kav::Background(), "ring", [&](const kv::ValuePtr& current)
                                  -> kav::Result<kv::Client::CasDecision> {
    EXPECT_TRUE(other_->CAS(*kav::Background(), "ring", Put("b", "B")));
    // With retry false, the write through `other_` stands and ours fails, so only "b" is stored.
    return Put("a", "A", false)(current);
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("changed concurrently"), std::string::npos);
  EXPECT_EQ(testing::RingText(store_), "b=B@0");
  // A client of a codec the store does not know cannot be made.
  EXPECT_FALSE(store_.NewClient("nope"));
}

// The watcher thread blocks in WatchKey until its callback returns false. That happens once two
// instances are seen; the thread then closes the channel. The Get inside the callback goes through
// the same client.
TEST_F(StoreClient, WatchSeesChangesAndRunsOutsideTheLock) {
  kav::Channel<std::string> seen(16);
  std::thread watcher([&] {
    client_->WatchKey(*kav::Background(), "ring", [&](const kv::ValuePtr& v) {
      // Reading the store from the callback would deadlock if the callback ran under its lock.
      auto again = client_->Get(*kav::Background(), "ring");
      EXPECT_TRUE(again && *again);
      const auto& d = static_cast<const Desc&>(*v);
      seen.Send(std::to_string(d.instances().size()));
      return d.instances().size() < 2;
    });
    seen.Close();
  });
  ASSERT_TRUE(client_->CAS(*kav::Background(), "ring", Put("a", "A")));
  // Whether the watch begins before or after this CAS, its first call sees one instance, because
  // the current value comes first when there is one.
  EXPECT_EQ(seen.ReceiveFor(10s), "1");
  ASSERT_TRUE(client_->CAS(*kav::Background(), "ring", Put("b", "B")));
  EXPECT_EQ(seen.ReceiveFor(10s), "2");
  watcher.join();  // the callback said stop
  // The channel was closed after the watch ended, so nothing more arrives.
  EXPECT_EQ(seen.ReceiveFor(1s), std::nullopt);
}

TEST_F(StoreClient, WatchEndsWithItsContext) {
  ASSERT_TRUE(client_->CAS(*kav::Background(), "ring", Put("a", "A")));
  auto ctx = kav::WithCancel(kav::Background());
  kav::Channel<int> calls(16);
  std::thread watcher([&] {
    // The key already has a value, so the watch calls back at once. Whether it keeps going is
    // whatever Send returns.
    client_->WatchKey(*ctx, "ring", [&](const kv::ValuePtr&) { return calls.Send(1); });
    calls.Close();
  });
  EXPECT_EQ(calls.ReceiveFor(10s), 1);  // the current value first
  // Cancelling the context is what ends WatchKey here; until then, join would wait for as long as
  // the callback asks for more.
  ctx->Cancel();
  watcher.join();
}

// The store is built directly on a bare SimNetwork with background tasks off. Stop on a new store
// terminates it, and a terminated store cannot start. A running store refuses a second Start, and
// Stop succeeds twice.
TEST(StoreLifecycle, States) {
  kav::FakeClock clock;
  SimNetwork net(clock, 1);
  auto make = [&] {
    KVConfig config;
    config.node_name = "n";
    Store::Deps deps;
    deps.transport = net.Endpoint("n:1");
    deps.clock = &clock;
    deps.background_tasks = false;
    return std::make_unique<Store>(config, std::move(deps));
  };
  auto never_started = make();
  EXPECT_EQ(never_started->State(), ServiceState::kNew);
  EXPECT_TRUE(never_started->Stop(*kav::Background()));
  EXPECT_EQ(never_started->State(), ServiceState::kTerminated);
  EXPECT_FALSE(never_started->Start(*kav::Background()));

  auto store = make();
  ASSERT_TRUE(store->Start(*kav::Background()));
  EXPECT_EQ(store->State(), ServiceState::kRunning);
  EXPECT_FALSE(store->Start(*kav::Background()));
  EXPECT_TRUE(store->Stop(*kav::Background()));
  EXPECT_EQ(store->State(), ServiceState::kTerminated);
  EXPECT_TRUE(store->Stop(*kav::Background()));  // idempotent
  EXPECT_EQ(ServiceStateName(ServiceState::kFailed), "Failed");
}

// Sends 500 frames of 0 to 199 random bytes; the even-numbered ones begin with kFrameVersion. Then
// one well-formed frame with an unknown codec follows. The store must count drops, keep its ring
// unchanged and keep running.
TEST_F(StoreClient, JunkFramesAreDroppedAndCounted) {
  ASSERT_TRUE(client_->CAS(*kav::Background(), "ring", Put("a", "A")));
  const std::string before = testing::RingText(store_);
  auto rogue = sim_.Network().Endpoint("rogue:1");
  testing::IgnoreInbound ignore;
  ASSERT_TRUE(rogue->Start(ignore));
  std::mt19937_64 rng(99);
  for (int i = 0; i < 500; ++i) {
    std::string junk(rng() % 200, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    // `!junk.empty()` guards index 0, because `rng() % 200` can give an empty frame.
    if (i % 2 == 0 && !junk.empty()) junk[0] = static_cast<char>(kFrameVersion);
    rogue->SendPacket(Simulation::AddrOf("solo"), junk);
  }
  // A well-formed frame whose update names a codec the store does not know.
  proto::Message m;
  m.set_from("rogue");
  proto::KeyUpdate* u = m.mutable_gossip()->add_updates();
  u->set_key("ring");
  u->set_codec("other");
  rogue->SendPacket(Simulation::AddrOf("solo"), EncodeFrame(m, FrameOptions{}, sim_.Clock().Now()));
  // With the default 1–5 ms delay and no loss, 200 ms of 10 ms steps delivers every frame sent
  // above.
  sim_.RunUntil([] { return false; }, 200ms);

  const StoreStats stats = store_.Stats();
  uint64_t dropped = 0;
  // `dropped` holds one counter per reason; the sum covers them all.
  for (uint64_t d : stats.dropped) dropped += d;
  EXPECT_GT(dropped, 400u);
  EXPECT_EQ(stats.Dropped(DropReason::kUnknownCodec), 1u);
  EXPECT_EQ(testing::RingText(store_), before);
  EXPECT_EQ(store_.State(), ServiceState::kRunning);
}

}  // namespace
}  // namespace quarn::gossip
