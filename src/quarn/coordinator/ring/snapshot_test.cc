/*
 * Tests for ring snapshots and tokens. MakeDesc turns a short list of Inst rows into a descriptor
 * stamped against the fixed time kNow, RingSnapshot::Build indexes it, and the cases check lookups
 * against kHealth. Owner turns any lookup error into nullopt, so table cases can compare owner IDs
 * directly. The cases cover the choice of owner by token position, state and heartbeat age, the
 * error kinds of an empty ring, independence from map order, the node lists, cleaned tokens, reuse
 * of the token index across rebuilds, and token generation.
 */
#include "quarn/coordinator/ring/snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarn/coordinator/ring/tokens.h"

namespace quarn::ring {
namespace {

using namespace std::chrono_literals;

// A fixed reference time, so every heartbeat age below is exact; MakeDesc stamps each instance
// with kNow minus its age.
const kav::Clock::TimePoint kNow(std::chrono::seconds(1'700'000'000));
// As the cases below show, a heartbeat up to 60s old is fresh and an older one is stale. An
// instance whose heartbeat is more than 10min old (601s) drops out of the snapshot altogether.
const Health kHealth{kNow, 60s, 10min};

// One instance row for MakeDesc. Fields the brace-initialised cases leave out default to an
// ACTIVE, live instance with a heartbeat at kNow.
struct Inst {
  std::string id;
  InstanceState state = proto::ACTIVE;
  std::vector<uint32_t> tokens;
  std::chrono::seconds age{0};  // of the last heartbeat
  bool removed = false;
};

// Builds a descriptor keyed by ID, with the address formed as the ID plus ":9000" and each
// timestamp set to kNow minus the age, in whole Unix seconds.
proto::Desc MakeDesc(const std::vector<Inst>& instances) {
  proto::Desc desc;
  for (const Inst& in : instances) {
    proto::InstanceDesc& out = (*desc.mutable_instances())[in.id];
    out.set_addr(in.id + ":9000");
    out.set_state(in.state);
    out.set_timestamp(kav::UnixSeconds(kNow - in.age));
    out.set_removed(in.removed);
    for (uint32_t t : in.tokens) out.add_tokens(t);
  }
  return desc;
}

// The owner's ID for `token`, or nothing when the lookup fails.
std::optional<std::string> Owner(const RingSnapshot& snap, uint32_t token,
                                 LookupOp op = LookupOp::kWrite) {
  auto got = snap.Get(token, op, kHealth);
  // The kind of error is dropped here; LookupErrorsTellAnEmptyRingApart checks the kinds.
  if (!got) return std::nullopt;
  return (*got)->id;
}

// The empty key hashes to the FNV-1a 32 start value. The 0xff case traces one step: the byte is
// XORed into the start value, then the result is multiplied by the FNV prime, wrapping at 2^32.
TEST(TokenForKey, IsFnv1a32) {
  EXPECT_EQ(TokenForKey(""), 2166136261u);
  EXPECT_EQ(TokenForKey("a"), 0xe40c292cu);
  EXPECT_EQ(TokenForKey("foobar"), 0xbf9cf968u);
  // Bytes above 0x7f are taken unsigned.
  EXPECT_EQ(TokenForKey("\xff"), (2166136261u ^ 0xffu) * 16777619u);
}

TEST(RingSnapshot, OwnerLookup) {
  struct Case {
    const char* name;
    std::vector<Inst> ring;
    uint32_t token;
    LookupOp op;
    std::optional<std::string> want;
  };
  // A holds 100 and 300, B holds 200. A key goes to the first token strictly above its own,
  // wrapping past the largest: 150 goes to 200 (B), 200 goes to 300 (A), and 350 wraps to 100 (A).
  const std::vector<Inst> ab = {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::ACTIVE, {200}}};
  // Under kWrite a non-ACTIVE owner is passed over for the next token, but a stale owner is not
  // passed over, so the key gets no owner. Under kAllStates a JOINING owner counts, while a LEFT
  // or stale one leaves no owner. On a shared token the lower ID is tried first.
  const Case cases[] = {
      {"between tokens goes to the next one", ab, 150, LookupOp::kWrite, "B"},
      {"a key on a token goes to the next one", ab, 200, LookupOp::kWrite, "A"},
      {"after the last token of B", ab, 250, LookupOp::kWrite, "A"},
      {"past the last token wraps", ab, 350, LookupOp::kWrite, "A"},
      {"before the first token", ab, 50, LookupOp::kWrite, "A"},
      {"the largest token wraps", ab, 0xffffffffu, LookupOp::kWrite, "A"},
      {"a JOINING instance is passed over",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::JOINING, {200}}}, 150, LookupOp::kWrite, "A"},
      {"so are LEAVING and PENDING ones",
       {{"A", proto::ACTIVE, {100}}, {"B", proto::LEAVING, {200}}, {"C", proto::PENDING, {300}}},
       150, LookupOp::kWrite, "A"},
      {"a stale owner leaves the key without one",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::ACTIVE, {200}, 61s}}, 150, LookupOp::kWrite,
       std::nullopt},
      {"other keys keep their fresh owner meanwhile",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::ACTIVE, {200}, 61s}}, 250, LookupOp::kWrite, "A"},
      {"a heartbeat exactly at the time-out is fresh",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::ACTIVE, {200}, 60s}}, 150, LookupOp::kWrite, "B"},
      {"a tombstone holds no tokens",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::ACTIVE, {200}, 0s, true}}, 150, LookupOp::kWrite, "A"},
      {"none ACTIVE: no owner",
       {{"A", proto::JOINING, {100}}, {"B", proto::LEAVING, {200}}}, 150, LookupOp::kWrite, std::nullopt},
      {"none fresh: no owner",
       {{"A", proto::ACTIVE, {100}, 61s}, {"B", proto::ACTIVE, {200}, 3600s}}, 150, LookupOp::kWrite,
       std::nullopt},
      {"all live states count for the primary",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::JOINING, {200}}}, 150, LookupOp::kAllStates, "B"},
      {"a LEFT primary leaves the key without one",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::LEFT, {200}}}, 150, LookupOp::kAllStates,
       std::nullopt},
      {"a stale primary too",
       {{"A", proto::ACTIVE, {100, 300}}, {"B", proto::JOINING, {200}, 61s}}, 150,
       LookupOp::kAllStates, std::nullopt},
      {"a shared token goes to the lower ID",
       {{"B", proto::ACTIVE, {100}}, {"A", proto::ACTIVE, {100}}}, 50, LookupOp::kWrite, "A"},
      {"and past it when that one is not ACTIVE",
       {{"B", proto::ACTIVE, {100}}, {"A", proto::JOINING, {100}}}, 50, LookupOp::kWrite, "B"},
  };
  // Each case builds its own snapshot from a fresh descriptor, so nothing carries over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::Desc desc = MakeDesc(c.ring);
    EXPECT_EQ(Owner(*RingSnapshot::Build(&desc), c.token, c.op), c.want);
  }
}

TEST(RingSnapshot, LookupErrorsTellAnEmptyRingApart) {
  // A null descriptor builds an empty snapshot. Get, HealthyInstances and WriteSetForWholeRing all
  // fail with ErrEmptyRing rather than a generic error.
  auto none = RingSnapshot::Build(nullptr);
  ASSERT_FALSE(none->Get(1, LookupOp::kWrite, kHealth));
  EXPECT_TRUE(kav::Is(none->Get(1, LookupOp::kWrite, kHealth).error(), ErrEmptyRing()));
  EXPECT_TRUE(kav::Is(none->HealthyInstances(kHealth).error(), ErrEmptyRing()));
  EXPECT_TRUE(kav::Is(none->WriteSetForWholeRing(1, kHealth).error(), ErrEmptyRing()));

  // A ring with members but none ACTIVE fails with ErrNoHealthyInstance instead, so callers can
  // tell "no ring" apart from "no usable owner".
  const proto::Desc joining = MakeDesc({{"A", proto::JOINING, {100}}});
  auto got = RingSnapshot::Build(&joining)->Get(1, LookupOp::kWrite, kHealth);
  ASSERT_FALSE(got);
  EXPECT_TRUE(kav::Is(got.error(), ErrNoHealthyInstance()));
}

// Several nodes building from the same descriptor must agree on every owner, whatever order their
// maps iterate in: the snapshot of a descriptor and of its reverse-built copy are compared.
TEST(RingSnapshot, OwnersDoNotDependOnTheDescriptorsMapOrder) {
  // The fixed seed makes the run repeatable. Passing the tokens drawn so far as taken keeps the 64
  // tokens of each of the five nodes distinct.
  std::mt19937_64 random(7);
  std::vector<Inst> forward;
  std::vector<uint32_t> taken;
  for (int i = 0; i < 5; ++i) {
    auto tokens = GenerateTokens(64, taken, random);
    taken.insert(taken.end(), tokens.begin(), tokens.end());
    forward.push_back({"node-" + std::to_string(i), proto::ACTIVE, tokens});
  }
  // node-1 also claims node-3's sixth token and node-2 is LEAVING, so the comparison covers both
  // the tie-break and the passing over of non-ACTIVE owners.
  forward[1].tokens.push_back(forward[3].tokens[5]);  // a shared token
  forward[2].state = proto::LEAVING;
  // The same rows in reverse order, so any dependence on insertion or map iteration order would
  // show up as a differing owner.
  const std::vector<Inst> backward(forward.rbegin(), forward.rend());
  const proto::Desc a = MakeDesc(forward);
  const proto::Desc b = MakeDesc(backward);
  auto snap_a = RingSnapshot::Build(&a);
  auto snap_b = RingSnapshot::Build(&b);
  for (int k = 0; k < 10'000; ++k) {
    const uint32_t token = static_cast<uint32_t>(random());
    ASSERT_EQ(Owner(*snap_a, token), Owner(*snap_b, token)) << token;
  }
  // Just below the shared token, node-1 and node-3 both own the next token; node-1 wins as the
  // lower ID.
  EXPECT_EQ(Owner(*snap_a, forward[3].tokens[5] - 1), "node-1");
}

// Turns instance pointers into their IDs so that lists can be compared with EXPECT_EQ.
std::vector<std::string> Ids(const std::vector<const InstanceView*>& instances) {
  std::vector<std::string> ids;
  for (const InstanceView* i : instances) ids.push_back(i->id);
  return ids;
}

TEST(RingSnapshot, NodeListsFollowTheHealthRules) {
  using Ids_ = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Inst> ring;
    std::optional<Ids_> write_set;  // nothing: the set cannot be formed
    Ids_ healthy;
    size_t count;
  };
  // With replication factor 1, any JOINING or stale member blocks the whole-ring write set.
  // Healthy lists include JOINING members but not stale ones, and the count keeps stale ones. A
  // member last heard from 601s ago leaves all three. Lists come out sorted by ID, as the first
  // case's input order c, a, b shows.
  const Case cases[] = {
      {"all ACTIVE and fresh",
       {{"c", proto::ACTIVE, {3}}, {"a", proto::ACTIVE, {1}}, {"b", proto::ACTIVE, {2}}},
       Ids_{"a", "b", "c"}, {"a", "b", "c"}, 3},
      {"one JOINING blocks the write set",
       {{"a", proto::ACTIVE, {1}}, {"b", proto::JOINING, {2}}, {"c", proto::ACTIVE, {3}}},
       std::nullopt, {"a", "b", "c"}, 3},
      {"one stale blocks it and is not healthy",
       {{"a", proto::ACTIVE, {1}}, {"b", proto::ACTIVE, {2}, 61s}}, std::nullopt, {"a"}, 2},
      {"one forgotten no longer blocks it",
       {{"a", proto::ACTIVE, {1}}, {"b", proto::ACTIVE, {2}, 601s}}, Ids_{"a"}, {"a"}, 1},
      {"only forgotten ones: an empty ring",
       {{"b", proto::ACTIVE, {2}, 601s}}, std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::Desc desc = MakeDesc(c.ring);
    auto snap = RingSnapshot::Build(&desc);
    // Replication factor 1, so a single unhealthy member is enough to fail the set.
    auto set = snap->WriteSetForWholeRing(1, kHealth);
    EXPECT_EQ(set ? std::optional<Ids_>(Ids(*set)) : std::nullopt, c.write_set);
    EXPECT_EQ(Ids(snap->HealthyInstances(kHealth).value()), c.healthy);
    EXPECT_EQ(snap->InstanceCount(kHealth), c.count);
  }
}

TEST(RingSnapshot, WriteSetToleratesAMinorityWithAHigherReplicationFactor) {
  const proto::Desc desc =
      MakeDesc({{"a", proto::ACTIVE, {1}}, {"b", proto::JOINING, {2}}, {"c", proto::ACTIVE, {3}}});
  auto snap = RingSnapshot::Build(&desc);
  // With replication factor 3, the one JOINING member out of three is left out instead of failing
  // the whole set.
  EXPECT_EQ(Ids(snap->WriteSetForWholeRing(3, kHealth).value()), (std::vector<std::string>{"a", "c"}));
}

TEST(RingSnapshot, FindAndTokensAreClean) {
  // a's tokens 9, 3, 3, 7 come back sorted and deduplicated as 3, 7, 9. The LEFT instance b can
  // still be found, and the TokenCount of 4 is a's three tokens plus b's one.
  const proto::Desc desc = MakeDesc({{"a", proto::ACTIVE, {9, 3, 3, 7}}, {"b", proto::LEFT, {1}}});
  auto snap = RingSnapshot::Build(&desc);
  ASSERT_NE(snap->Find("a"), nullptr);
  EXPECT_EQ(snap->Find("a")->tokens, (std::vector<uint32_t>{3, 7, 9}));
  EXPECT_EQ(snap->Find("b")->state, proto::LEFT);
  EXPECT_EQ(snap->Find("c"), nullptr);
  EXPECT_EQ(snap->TokenCount(), 4u);
}

// A heartbeat or a state change keeps the token index; a change of tokens or members rebuilds it.
TEST(RingSnapshot, RebuildSharesTheTokenIndexOnlyWhileTheTokensStay) {
  const proto::Desc before = MakeDesc({{"A", proto::ACTIVE, {100, 300}}, {"B", proto::ACTIVE, {200}}});
  auto first = RingSnapshot::Build(&before);

  // Only B's heartbeat and state change while its tokens and the member set stay the same, so the
  // new snapshot may reuse the first one's token index.
  proto::Desc beat = before;
  (*beat.mutable_instances())["B"].set_timestamp(kav::UnixSeconds(kNow) + 1);
  (*beat.mutable_instances())["B"].set_state(proto::JOINING);
  auto second = RingSnapshot::Build(&beat, first.get());
  EXPECT_TRUE(second->SharesTokensWith(*first));
  EXPECT_EQ(Owner(*second, 150), "A") << "the shared index must still see the new state";

  // Moving B's only token from 200 to 250 forces a new index. Key 240 now lands on 250, which is
  // B's, and kAllStates accepts B although it is JOINING.
  proto::Desc moved = beat;
  (*moved.mutable_instances())["B"].set_tokens(0, 250);
  auto third = RingSnapshot::Build(&moved, second.get());
  EXPECT_FALSE(third->SharesTokensWith(*second));
  EXPECT_EQ(Owner(*third, 240, LookupOp::kAllStates), "B");

  // Adding C, even with a copy of B's record, changes the members and so the index; building from
  // null never shares it.
  proto::Desc joined = before;
  (*joined.mutable_instances())["C"] = before.instances().at("B");
  EXPECT_FALSE(RingSnapshot::Build(&joined, first.get())->SharesTokensWith(*first));
  EXPECT_FALSE(RingSnapshot::Build(nullptr, first.get())->SharesTokensWith(*first));
}

TEST(GenerateTokens, DrawsDistinctFreeTokensInOrder) {
  // taken comes out of GenerateTokens sorted, which the binary_search check below relies on.
  std::mt19937_64 random(1);
  const std::vector<uint32_t> taken = GenerateTokens(1000, {}, random);
  const std::vector<uint32_t> fresh = GenerateTokens(512, taken, random);
  ASSERT_EQ(fresh.size(), 512u);
  EXPECT_TRUE(std::is_sorted(fresh.begin(), fresh.end()));
  // In a sorted list, no equal neighbours means all 512 tokens are distinct.
  EXPECT_EQ(std::adjacent_find(fresh.begin(), fresh.end()), fresh.end());
  for (uint32_t t : fresh) EXPECT_FALSE(std::binary_search(taken.begin(), taken.end(), t));
  // A count of zero gives an empty list.
  EXPECT_TRUE(GenerateTokens(0, taken, random).empty());
}

}  // namespace
}  // namespace quarn::ring
