// When a node's first join has settled: what Store::Start waits for before the ring builds on it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/coordinator/gossip/node.h"

namespace quarn::gossip {
namespace {

constexpr char kSelfName[] = "self";
constexpr char kSelfAddr[] = "10.0.0.1:7946";

enum class Event { kUndeliveredToA, kUndeliveredToB, kOwnJoinCameBack, kAnsweredByA };

proto::Message From(const std::string& name, const std::string& addr) {
  proto::Message m;
  m.set_from(name);
  m.set_from_addr(addr);
  return m;
}

void Apply(Node& node, Event event, TimePoint now) {
  Outbox out;
  switch (event) {
    case Event::kUndeliveredToA: node.JoinUndelivered("a:7946"); return;
    case Event::kUndeliveredToB: node.JoinUndelivered("b:7946"); return;
    case Event::kOwnJoinCameBack: {
      proto::Message echo = From(kSelfName, kSelfAddr);
      echo.mutable_push_pull()->set_join(true);
      node.Handle(echo, now, out);
      return;
    }
    case Event::kAnsweredByA: {
      proto::Message reply = From("a", "a:7946");
      reply.mutable_push_pull()->set_reply(true);
      proto::Member* a = reply.mutable_push_pull()->add_members();
      a->set_name("a");
      a->set_addr("a:7946");
      a->set_incarnation(1);
      a->set_state(proto::ALIVE);
      node.Handle(reply, now, out);
      return;
    }
  }
}

TEST(NodeJoin, SettlesOnceASeedAnsweredOrNoneOfThoseTriedCan) {
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    bool join_sent;
    std::vector<Event> events;
    bool settled;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no join sent yet", {"a:7946", "b:7946"}, false, {}, false},
      {"the only seed is this node", {kSelfAddr}, true, {}, true},
      {"both seeds may still answer", {"a:7946", "b:7946"}, true, {}, false},
      {"one seed refused, the other may answer", {"a:7946", "b:7946"}, true, {Event::kUndeliveredToA}, false},
      {"both seeds refused", {"a:7946", "b:7946"}, true, {Event::kUndeliveredToA, Event::kUndeliveredToB}, true},
      {"a seed answered", {"a:7946", "b:7946"}, true, {Event::kAnsweredByA}, true},
      {"one seed is this node under another address, the other refused", {"a:7946", "b:7946"}, true,
       {Event::kOwnJoinCameBack, Event::kUndeliveredToB}, true},
      {"one seed is this node, the other may answer", {"a:7946", "b:7946"}, true, {Event::kOwnJoinCameBack}, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVConfig config;
    config.node_name = kSelfName;
    config.join_members = c.seeds;
    const TimePoint now{};
    Node node(config.Effective(), kSelfAddr, 1, 1, now);
    if (c.join_sent) {
      Outbox out;
      node.SendJoin(c.seeds, now, out);
    }
    for (Event e : c.events) Apply(node, e, now);
    EXPECT_EQ(node.JoinSettled(), c.settled);
  }
}

}  // namespace
}  // namespace quarn::gossip
