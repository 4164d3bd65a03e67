// Real nodes on 127.0.0.1: Memberlist over UDP and TCP, in every start order, with and without
// frame authentication.
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "quarn/coordinator/kv/log_adapter.h"
#include "quarn/coordinator/gossip/members_file.h"
#include "quarn/coordinator/gossip/memberlist.h"
#include "quarn/coordinator/gossip/testing/sim_testing.h"
#include "support/log_capture.h"
#include "support/reserved_port.h"
#include "support/wait_until.h"

namespace quarn::gossip {
namespace {

using namespace std::chrono_literals;

// A port for a node's TCP and UDP, known before the node starts so that it can be a seed.
int FreePort() { return kav::testing::ReservePort(/*udp_too=*/true); }

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct RealNode {
  std::string name;
  std::string addr;
  std::unique_ptr<Memberlist> ml;
};

class RealCluster : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) {
      if (n.ml) (void)n.ml->Stop(*kav::WithTimeout(kav::Background(), 10s));
    }
  }

  // Builds `count` nodes whose seed list is node 0's address; `keys[i]` signs node i's frames.
  void Build(int count, const std::vector<std::optional<FrameKey>>& keys = {}) {
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) ports.push_back(FreePort());
    const std::string seed = "127.0.0.1:" + std::to_string(ports[0]);
    for (int i = 0; i < count; ++i) {
      RealNode n;
      n.name = "node-" + std::to_string(i);
      n.addr = "127.0.0.1:" + std::to_string(ports[i]);
      MemberlistOptions options;
      if (static_cast<size_t>(i) < keys.size()) options.frame_key = keys[i];
      auto ml = NewMemberlist(n.name, n.addr, {seed}, logger_, nullptr, std::move(options));
      ASSERT_TRUE(ml) << ml.error().What();
      n.ml = std::move(*ml);
      nodes_.push_back(std::move(n));
    }
  }
  std::vector<Store*> Stores(const std::vector<int>& which) {
    std::vector<Store*> out;
    for (int i : which) out.push_back(&nodes_[i].ml->GetKV());
    return out;
  }

  kv::StructuredLogAdapter logger_;
  std::vector<RealNode> nodes_;
};

TEST_F(RealCluster, ThreeNodesConvergeInAnyStartOrder) {
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {1, 2, 0}, {1, 0, 2}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order) + " (node 0 is the seed)");
    Build(3);
    for (int i : order) {
      ASSERT_TRUE(nodes_[i].ml->Start(*kav::Background()));
      ASSERT_TRUE(testing::PutInstance(nodes_[i].ml->GetKV(), nodes_[i].name, nodes_[i].addr));
    }
    const std::vector<std::string> names{"node-0", "node-1", "node-2"};
    const bool converged = Eventually([&] {
      auto stores = Stores({0, 1, 2});
      const std::string ring = testing::RingText(*stores[0]);
      return testing::AllSee(stores, names, proto::ALIVE) && testing::RingsAgree(stores) &&
             std::count(ring.begin(), ring.end(), '=') == 3;
    }, 2s);
    EXPECT_TRUE(converged) << testing::RingText(nodes_[0].ml->GetKV()) << " | "
                           << testing::RingText(nodes_[1].ml->GetKV()) << " | "
                           << testing::RingText(nodes_[2].ml->GetKV());
    // A node that stops says goodbye; the others see it as left.
    ASSERT_TRUE(nodes_[2].ml->Stop(*kav::Background()));
    EXPECT_TRUE(Eventually([&] { return testing::AllSee(Stores({0, 1}), {"node-2"}, proto::LEFT); }, 2s));
    TearDown();
    nodes_.clear();
  }
}

TEST_F(RealCluster, FramesSignedWithAnotherSecretAreDroppedAndCounted) {
  const FrameKey ours = DeriveFrameKey("AKID", "secret-1");
  const FrameKey theirs = DeriveFrameKey("AKID", "secret-2");
  Build(4, {ours, ours, theirs, std::nullopt});
  for (auto& n : nodes_) ASSERT_TRUE(n.ml->Start(*kav::Background()));
  ASSERT_TRUE(Eventually([&] { return testing::AllSee(Stores({0, 1}), {"node-0", "node-1"}, proto::ALIVE); }, 2s));
  // The outsiders keep trying to join node 0; every frame of theirs is refused.
  ASSERT_TRUE(Eventually([&] {
    return nodes_[0].ml->GetKV().Stats().Dropped(DropReason::kUnauthenticated) >= 2;
  }, 5s));
  for (int outsider : {2, 3}) {
    EXPECT_EQ(testing::StateOf(nodes_[0].ml->GetKV(), nodes_[outsider].name), std::nullopt);
    EXPECT_EQ(testing::StateOf(nodes_[outsider].ml->GetKV(), "node-0"), std::nullopt);
  }
}

// Raw bytes on both sockets of a running node.
void SendRaw(int type, int port, std::string_view bytes) {
  kav::UniqueFd fd(socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST_F(RealCluster, OversizeTruncatedAndJunkFramesAreDroppedWithoutHarm) {
  Build(2);
  ASSERT_TRUE(nodes_[0].ml->Start(*kav::Background()));
  const int port = nodes_[0].ml->Config().bind_port;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50; ++i) {
    std::string junk(1 + rng() % 1000, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    SendRaw(SOCK_DGRAM, port, junk);
  }
  SendRaw(SOCK_STREAM, port, std::string("\xff\xff\xff\xff", 4));       // announces 4 GiB
  SendRaw(SOCK_STREAM, port, std::string("\x00\x00\x00\x64", 4) + "short");  // 100 announced, 5 sent
  Store& kv = nodes_[0].ml->GetKV();
  ASSERT_TRUE(Eventually([&] {
    const StoreStats s = kv.Stats();
    uint64_t total = 0;
    for (uint64_t d : s.dropped) total += d;
    return s.Dropped(DropReason::kOversize) >= 1 && s.Dropped(DropReason::kTruncated) >= 1 && total >= 52;
  }, 5s));
  // The node still works: another one joins it.
  ASSERT_TRUE(nodes_[1].ml->Start(*kav::Background()));
  EXPECT_TRUE(Eventually([&] { return testing::AllSee(Stores({0, 1}), {"node-0", "node-1"}, proto::ALIVE); }, 2s));
}

// A seed written with an empty host (":port") means this machine: it is dialled on 127.0.0.1.
TEST_F(RealCluster, SeedWithAnEmptyHostIsDialledLocally) {
  const int port = FreePort();
  auto seed = NewMemberlist("seed", "127.0.0.1:" + std::to_string(port), {}, logger_, nullptr);
  auto joiner = NewMemberlist("joiner", "127.0.0.1:0", {":" + std::to_string(port)}, logger_, nullptr);
  ASSERT_TRUE(seed && joiner);
  ASSERT_TRUE((*seed)->Start(*kav::Background()));
  ASSERT_TRUE((*joiner)->Start(*kav::Background()));
  EXPECT_TRUE(Eventually([&] {
    return testing::AllSee({&(*seed)->GetKV(), &(*joiner)->GetKV()}, {"seed", "joiner"}, proto::ALIVE);
  }, 2s));
  EXPECT_TRUE((*joiner)->Stop(*kav::Background()));
  EXPECT_TRUE((*seed)->Stop(*kav::Background()));
}

// A TCP port in front of a seed that hands each connection's bytes on only after `delay` (or, with
// no target, never): a seed slowed down by a loaded machine, or one that takes frames and stays
// silent.
class SlowSeed {
 public:
  SlowSeed(std::optional<int> target_port, std::chrono::milliseconds delay) {
    listener_ = kav::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_.Get(), 64) != 0) {
      ADD_FAILURE() << "slow seed cannot listen";
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    relay_ = std::thread([this, target_port, delay] { Relay(target_port, delay); });
  }
  ~SlowSeed() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Relay(std::optional<int> target_port, std::chrono::milliseconds delay) {
    std::vector<kav::UniqueFd> held;  // a silent seed keeps what it took, unanswered
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      kav::UniqueFd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      if (!target_port) {
        held.push_back(std::move(conn));
        continue;
      }
      std::string frame;
      char buf[4096];
      for (ssize_t n; (n = read(conn.Get(), buf, sizeof buf)) > 0;) frame.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(delay);
      kav::UniqueFd out(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(*target_port));
      if (connect(out.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        (void)send(out.Get(), frame.data(), frame.size(), MSG_NOSIGNAL);
      }
    }
  }

  kav::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

// What is built on the store (the ring) starts as soon as Start returns: a joiner must know the
// cluster by then, or it takes itself for the whole cluster and every key for its own.
TEST_F(RealCluster, StartReturnsOnceASlowSeedHasAnswered) {
  Build(1);
  ASSERT_TRUE(nodes_[0].ml->Start(*kav::Background()));
  ASSERT_TRUE(testing::PutInstance(nodes_[0].ml->GetKV(), "node-0", nodes_[0].addr));
  SlowSeed slow(nodes_[0].ml->Config().bind_port, 300ms);
  auto joiner = NewMemberlist("joiner", "127.0.0.1:0", {slow.Addr()}, logger_, nullptr);
  ASSERT_TRUE(joiner);
  ASSERT_TRUE((*joiner)->Start(*kav::Background()));
  EXPECT_TRUE((*joiner)->Joined());
  EXPECT_EQ(testing::StateOf((*joiner)->GetKV(), "node-0"), proto::ALIVE);
  EXPECT_EQ(testing::RingText((*joiner)->GetKV()), testing::RingText(nodes_[0].ml->GetKV()));
  EXPECT_TRUE((*joiner)->Stop(*kav::Background()));
}

// A seed that takes the join and never answers holds Start up for the store's bounded wait only,
// and says so; the node then starts on its own view and goes on joining, and it has not joined
// until someone answers: here a peer whose join reaches it.
TEST_F(RealCluster, ASilentSeedHoldsStartUpForItsBoundOnly) {
  kav::testing::LogCapture capture;
  SlowSeed silent(std::nullopt, 0ms);
  auto joiner = NewMemberlist("joiner", "127.0.0.1:0", {silent.Addr()}, logger_, nullptr);
  ASSERT_TRUE(joiner);
  ASSERT_TRUE((*joiner)->Start(*kav::Background()));
  EXPECT_EQ((*joiner)->GetKV().State(), ServiceState::kRunning);
  EXPECT_TRUE(capture.Contains("no seed answered within 5000 ms")) << capture.All();
  EXPECT_FALSE((*joiner)->Joined());

  auto peer = NewMemberlist("peer", "127.0.0.1:0", {(*joiner)->GetKV().Addr()}, logger_, nullptr);
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Start(*kav::Background()));
  EXPECT_TRUE((*peer)->Joined());
  EXPECT_TRUE(kav::testing::WaitUntil([&] { return (*joiner)->Joined(); }, 10s, "the joiner joined"));
  EXPECT_TRUE((*peer)->Stop(*kav::Background()));
  EXPECT_TRUE((*joiner)->Stop(*kav::Background()));
}

TEST_F(RealCluster, EmptySeedListAndUnreachableSeedsNeverFailStart) {
  kav::testing::LogCapture capture;
  auto alone = NewMemberlist("alone", "127.0.0.1:0", {}, logger_, nullptr);
  ASSERT_TRUE(alone);
  ASSERT_TRUE((*alone)->Start(*kav::Background()));
  const int dead_port = FreePort();  // nothing listens there
  auto hopeful = NewMemberlist("hopeful", "127.0.0.1:0", {"127.0.0.1:" + std::to_string(dead_port)},
                                 logger_, nullptr);
  ASSERT_TRUE(hopeful);
  ASSERT_TRUE((*hopeful)->Start(*kav::Background()));
  EXPECT_EQ((*hopeful)->GetKV().State(), ServiceState::kRunning);
  // A refused seed cannot answer: Start did not wait for it, and the node is the first one.
  EXPECT_FALSE(capture.Contains("no seed answered")) << capture.All();
  EXPECT_TRUE((*alone)->Joined());
  EXPECT_TRUE((*hopeful)->Joined());
  // Stop is bounded although the seed never answered and nobody hears the goodbye.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE((*hopeful)->Stop(*kav::Background()));
  EXPECT_TRUE((*alone)->Stop(*kav::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s);
  EXPECT_EQ((*hopeful)->GetKV().State(), ServiceState::kTerminated);
}

// Remembered members are joined as seeds are: one that takes the join and stays silent holds the
// start up (and the node has not joined), one that refuses does not.
TEST_F(RealCluster, ARememberedMemberIsWaitedForAsASeedIs) {
  for (bool silent_member : {true, false}) {
    SCOPED_TRACE(silent_member ? "a silent remembered member" : "a refused remembered member");
    kav::testing::LogCapture capture;
    testing::DataDir dir;
    SlowSeed silent(std::nullopt, 0ms);
    const std::string remembered =
        silent_member ? silent.Addr() : "127.0.0.1:" + std::to_string(FreePort());
    ASSERT_TRUE(WriteMembersFile(dir.MembersFile("n"), {remembered}));
    MemberlistOptions options;
    options.members_file = dir.MembersFile("n");
    auto node = NewMemberlist("n", "127.0.0.1:0", {}, logger_, nullptr, std::move(options));
    ASSERT_TRUE(node);
    ASSERT_TRUE((*node)->Start(*kav::Background()));
    EXPECT_EQ(capture.Contains("no seed answered"), silent_member) << capture.All();
    EXPECT_EQ((*node)->Joined(), !silent_member);
    EXPECT_TRUE((*node)->Stop(*kav::Background()));
  }
}

// The first node has no seeds and the others name only it. Restarted on its data directory, it
// finds them through the members it remembers; with the directory wiped, they find it.
TEST_F(RealCluster, TheSeedlessNodeRestartedRejoinsTheOthers) {
  for (bool keeps_file : {true, false}) {
    SCOPED_TRACE(keeps_file ? "members file kept" : "data directory wiped");
    testing::DataDir dir;
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) ports.push_back(FreePort());
    const auto start = [&](int i) {
      MemberlistOptions options;
      options.members_file = dir.MembersFile("node-" + std::to_string(i));
      std::vector<std::string> seeds;
      if (i > 0) seeds.push_back("127.0.0.1:" + std::to_string(ports[0]));
      auto ml = NewMemberlist("node-" + std::to_string(i), "127.0.0.1:" + std::to_string(ports[i]), seeds,
                              logger_, nullptr, std::move(options));
      EXPECT_TRUE(ml) << ml.error().What();
      if (!ml) return;
      EXPECT_TRUE((*ml)->Start(*kav::Background()));
      nodes_.resize(3);
      nodes_[i].ml = std::move(*ml);
    };
    const std::vector<std::string> names{"node-0", "node-1", "node-2"};
    const auto cluster_of_three = [&] { return testing::AllSee(Stores({0, 1, 2}), names, proto::ALIVE); };
    for (int i = 0; i < 3; ++i) start(i);
    ASSERT_TRUE(kav::testing::WaitUntil(cluster_of_three, 10s, "a cluster of three"));
    ASSERT_TRUE(kav::testing::WaitUntil(
        [&] {
          auto read = ReadMembersFile(dir.MembersFile("node-0"));
          return read && read->size() == 2;
        },
        10s, "node-0 remembers the others"));

    ASSERT_TRUE(nodes_[0].ml->Stop(*kav::Background()));
    ASSERT_TRUE(kav::testing::WaitUntil(
        [&] { return testing::AllSee(Stores({1, 2}), {"node-0"}, proto::LEFT); }, 10s, "node-0 seen left"));
    nodes_[0].ml.reset();
    if (!keeps_file) std::filesystem::remove(dir.MembersFile("node-0"));
    start(0);
    EXPECT_TRUE(nodes_[0].ml->Joined());
    EXPECT_TRUE(kav::testing::WaitUntil(cluster_of_three, 30s, "a cluster of three again"));
    TearDown();
    nodes_.clear();
  }
}

}  // namespace
}  // namespace quarn::gossip
