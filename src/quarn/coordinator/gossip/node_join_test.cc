// When a node's first join has settled: what Store::Start waits for before the ring builds on it.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/coordinator/gossip/node.h"

namespace quarn::gossip {
namespace {

constexpr char kSelfName[] = "self";
constexpr char kSelfAddr[] = "10.0.0.1:7946";

enum class Event { kUndeliveredToA, kUndeliveredToB, kOwnJoinCameBack, kAnsweredByA, kJoinSentAgain };

proto::Message From(const std::string& name, const std::string& addr) {
  proto::Message m;
  m.set_from(name);
  m.set_from_addr(addr);
  return m;
}

// A push-pull answer from member `name` (at "<name>:7946") about itself.
proto::Message Reply(const std::string& name, uint64_t incarnation, proto::MemberState state) {
  proto::Message reply = From(name, name + ":7946");
  reply.mutable_push_pull()->set_reply(true);
  proto::Member* m = reply.mutable_push_pull()->add_members();
  m->set_name(name);
  m->set_addr(name + ":7946");
  m->set_incarnation(incarnation);
  m->set_state(state);
  return reply;
}

void Apply(Node& node, const std::vector<std::string>& seeds, Event event, TimePoint now) {
  Outbox out;
  switch (event) {
    case Event::kJoinSentAgain: node.SendJoin(seeds, now, out); return;
    case Event::kUndeliveredToA: node.JoinUndelivered("a:7946"); return;
    case Event::kUndeliveredToB: node.JoinUndelivered("b:7946"); return;
    case Event::kOwnJoinCameBack: {
      proto::Message echo = From(kSelfName, kSelfAddr);
      echo.mutable_push_pull()->set_join(true);
      node.Handle(echo, now, out);
      return;
    }
    case Event::kAnsweredByA: {
      node.Handle(Reply("a", 1, proto::ALIVE), now, out);
      return;
    }
  }
}

TEST(NodeJoin, SettlesOnceASeedAnsweredOrNoneOfThoseTriedCan) {
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    std::vector<std::string> remembered;  // from the members file
    bool join_sent;
    std::vector<Event> events;
    bool settled;
  };
  const std::vector<std::string> ab = {"a:7946", "b:7946"};
  // clang-format off
  const std::vector<Case> cases = {
      {"no seeds, nothing remembered", {}, {}, false, {}, true},
      {"no join sent yet", ab, {}, false, {}, false},
      {"the only seed is this node", {kSelfAddr}, {}, true, {}, true},
      {"both seeds may still answer", ab, {}, true, {}, false},
      {"one seed refused, the other may answer", ab, {}, true, {Event::kUndeliveredToA}, false},
      {"both seeds refused", ab, {}, true, {Event::kUndeliveredToA, Event::kUndeliveredToB}, true},
      // The first node: it stays settled while it goes on trying its seeds.
      {"both seeds refused, then tried again", ab, {}, true,
       {Event::kUndeliveredToA, Event::kUndeliveredToB, Event::kJoinSentAgain}, true},
      {"a seed answered", ab, {}, true, {Event::kAnsweredByA}, true},
      {"one seed is this node under another address, the other refused", ab, {}, true,
       {Event::kOwnJoinCameBack, Event::kUndeliveredToB}, true},
      {"one seed is this node, the other may answer", ab, {}, true, {Event::kOwnJoinCameBack}, false},
      {"no seeds, a remembered member not tried yet", {}, {"a:7946"}, false, {}, false},
      {"no seeds, a remembered member may still answer", {}, {"a:7946"}, true, {}, false},
      {"no seeds, the remembered member refused", {}, {"a:7946"}, true, {Event::kUndeliveredToA}, true},
      {"no seeds, the remembered member answered", {}, {"a:7946"}, true, {Event::kAnsweredByA}, true},
      {"the seed refused, a remembered member may still answer", {"b:7946"}, {"a:7946"}, true,
       {Event::kUndeliveredToB}, false},
      {"only this node is remembered", {}, {kSelfAddr}, false, {}, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVConfig config;
    config.node_name = kSelfName;
    config.join_members = c.seeds;
    const TimePoint now{};
    Node node(config.Effective(), kSelfAddr, 1, 1, now, c.remembered);
    if (c.join_sent) {
      Outbox out;
      node.SendJoin(c.seeds, now, out);
    }
    for (Event e : c.events) Apply(node, c.seeds, e, now);
    EXPECT_EQ(node.JoinSettled(), c.settled);
  }
}

// A seed that drops connection attempts holds one of the transport's stream senders until the
// stream time-out: the join loop does not queue more attempts to it meanwhile, while a refused
// seed is tried again on the loop's own back-off.
TEST(NodeJoin, AJoinThatMayStillBeConnectingIsNotSentAgain) {
  KVConfig config;
  config.node_name = kSelfName;
  config.join_members = {"a:7946", "b:7946"};
  const KVConfig effective = config.Effective();
  TimePoint now{};
  Node node(effective, kSelfAddr, 1, 1, now);
  const auto join = [&] {
    Outbox out;
    node.SendJoin(effective.join_members, now, out);
    std::vector<std::string> to;
    for (const Outgoing& o : out.messages) to.push_back(o.addr);
    return to;
  };
  EXPECT_EQ(join(), (std::vector<std::string>{"a:7946", "b:7946"}));
  node.JoinUndelivered("a:7946");
  now += effective.max_join_backoff;
  EXPECT_EQ(join(), (std::vector<std::string>{"a:7946"}));
  now += effective.stream_timeout;
  EXPECT_EQ(join(), (std::vector<std::string>{"a:7946", "b:7946"}));
}

// A member that left, or that nobody answers for, is tried again on a back-off that neither floods
// it nor lets it wait long once it is back; a try that may still be connecting (a host that drops
// the connection attempt) is not doubled up; once the member answers, the tries stop.
TEST(NodeRejoin, ALostMemberIsTriedOnABoundedBackoffUntilItAnswers) {
  KVConfig config;
  config.node_name = kSelfName;
  const KVConfig effective = config.Effective();
  struct Case {
    const char* name;
    bool refused;  // the transport reports each try undelivered at once
    Millis min_gap;
    Millis max_gap;
  };
  const Case cases[] = {
      {"each try refused", true, effective.min_rejoin_backoff, effective.max_rejoin_backoff},
      {"each try left unanswered", false, effective.stream_timeout,
       std::max(effective.stream_timeout, effective.max_rejoin_backoff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint now{};
    Node node(effective, kSelfAddr, 1, 1, now);
    Outbox ignored;
    node.Handle(Reply("a", 1, proto::ALIVE), now, ignored);
    node.Handle(Reply("a", 2, proto::LEFT), now, ignored);

    const auto tries_within = [&](std::chrono::seconds span) {
      std::vector<TimePoint> tries;
      for (const TimePoint end = now + span; now < end; now += std::chrono::milliseconds(100)) {
        if (!node.RejoinDue(now)) continue;
        Outbox out;
        node.Rejoin({}, now, out);
        for (const Outgoing& o : out.messages) {
          if (o.addr != "a:7946" || !o.message.has_push_pull()) continue;
          tries.push_back(now);
          if (c.refused) node.JoinUndelivered(o.addr);
        }
      }
      return tries;
    };
    const TimePoint begin = now;
    const std::vector<TimePoint> tries = tries_within(std::chrono::seconds(120));
    ASSERT_GE(tries.size(), 2u);
    EXPECT_GE(tries.front() - begin, effective.min_rejoin_backoff);
    EXPECT_LE(tries.front() - begin, c.max_gap);
    for (size_t i = 1; i < tries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(tries[i] - tries[i - 1], c.min_gap);
      EXPECT_LE(tries[i] - tries[i - 1], c.max_gap);
    }
    EXPECT_LE(now - tries.back(), c.max_gap);

    // Back under a new incarnation: nothing more to try.
    node.Handle(Reply("a", 3, proto::ALIVE), now, ignored);
    EXPECT_TRUE(tries_within(std::chrono::seconds(60)).empty());
  }
}

}  // namespace
}  // namespace quarn::gossip
