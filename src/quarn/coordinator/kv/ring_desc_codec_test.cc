/*
 * Tests RingDescCodec through its public methods: remote merges, the version stamping and
 * tombstones of a local CAS, heartbeat gossip and how receivers apply it, Fold of pending changes,
 * Visible, PurgeTombstones and Decode. Local writes are driven through Merge with local_cas true.
 * The change that call returns is then fed to further Merge or Fold calls, the way a peer would
 * receive it. Results are compared structurally with MessageDifferencer, or by pointer where the
 * codec must hand back the very same value.
 */
#include "quarn/coordinator/kv/ring_desc_codec.h"

#include <random>

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "ring.pb.h"

namespace quarn::kv {
namespace {

using ring::proto::Desc;
using ring::proto::InstanceDesc;

// An instance whose only content besides version and heartbeat time is addr. Two such instances
// with equal versions therefore differ in their serialized bytes only through addr.
InstanceDesc Inst(uint64_t version, std::string addr, int64_t heartbeat = 0) {
  InstanceDesc d;
  d.set_version(version);
  d.set_addr(std::move(addr));
  d.set_timestamp(heartbeat);
  return d;
}

ValuePtr DescOf(std::initializer_list<std::pair<std::string, InstanceDesc>> items) {
  auto d = std::make_shared<Desc>();
  for (const auto& [id, inst] : items) (*d->mutable_instances())[id] = inst;
  return d;
}

// Casts without a check; every value passed here is built as a Desc.
const Desc& D(const ValuePtr& v) { return static_cast<const Desc&>(*v); }

// Two nulls are equal, and null differs from non-null. Otherwise fields are compared, so distinct
// objects with equal content match.
bool Same(const ValuePtr& a, const ValuePtr& b) {
  if (!a || !b) return a == b;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// A remote merge that keeps only the merged value, as a node folds a peer's update into its state.
ValuePtr Apply(const RingDescCodec& codec, ValuePtr cur, const ValuePtr& in) {
  return codec.Merge(cur, *in, false).merged;
}

TEST(RingDescCodec, RemoteMergeOrdersVersionsThenBytes) {
  RingDescCodec codec;
  struct Case {
    const char* name;
    InstanceDesc current;
    InstanceDesc incoming;
    bool incoming_wins;
  };
  // The byte ties use version 4 with different addr; the greater serialization wins in both
  // directions. The replay case is an identical instance, neither newer nor older, so it changes
  // nothing.
  const Case cases[] = {
      {"newer version wins", Inst(3, "a"), Inst(4, "b"), true},
      {"stale version loses", Inst(4, "b"), Inst(3, "a", 999), false},
      {"replay changes nothing", Inst(4, "b"), Inst(4, "b"), false},
      {"tie broken by bytes (greater wins)", Inst(4, "a"), Inst(4, "b"), true},
      {"tie broken by bytes (lesser loses)", Inst(4, "b"), Inst(4, "a"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n2 never appears in the incoming value. A remote merge must leave it alone: unlike a local
    // CAS, it never tombstones what the peer lacks.
    ValuePtr cur = DescOf({{"n1", c.current}, {"n2", Inst(1, "other")}});
    auto r = codec.Merge(cur, *DescOf({{"n1", c.incoming}}), false);
    if (c.incoming_wins) {
      ASSERT_TRUE(r.change);
      EXPECT_EQ(D(r.merged).instances().at("n1").addr(), c.incoming.addr());
      // Only what changed is handed on, and the untouched instance stays.
      EXPECT_EQ(D(r.change).instances().size(), 1u);
      EXPECT_TRUE(D(r.merged).instances().contains("n2"));
    } else {
      EXPECT_EQ(r.change, nullptr);
      EXPECT_EQ(r.merged, cur);  // the very same value when nothing changed
    }
  }
}

TEST(RingDescCodec, RemoteMergeIsCommutativeAssociativeAndIdempotent) {
  RingDescCodec codec;
  // A fixed seed, so any failing round reproduces.
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    std::vector<ValuePtr> updates;
    for (int u = 0; u < 5; ++u) {
      auto d = std::make_shared<Desc>();
      for (int i = 0; i < 4; ++i) {
        if (rng() % 2) continue;
        // Versions 0 to 2 and addresses 'a' to 'c' make version ties and byte ties frequent. About
        // one instance in four is a tombstone.
        InstanceDesc inst = Inst(rng() % 3, std::string(1, static_cast<char>('a' + rng() % 3)));
        if (rng() % 4 == 0) {
          inst.set_removed(true);
          inst.set_removed_at_unix_ms(1000);
        }
        (*d->mutable_instances())["n" + std::to_string(i)] = inst;
      }
      updates.push_back(d);
    }
    ValuePtr forward;
    for (const auto& u : updates) forward = Apply(codec, forward, u);
    std::vector<ValuePtr> shuffled = updates;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    ValuePtr other;
    for (const auto& u : shuffled) other = Apply(codec, other, u);
    // Pairs merged first, then together, as a node hearing from a relay would.
    ValuePtr left = Apply(codec, Apply(codec, nullptr, updates[0]), updates[1]);
    ValuePtr right = updates[2];
    for (size_t i = 3; i < updates.size(); ++i) right = Apply(codec, right, updates[i]);
    ValuePtr grouped = Apply(codec, left, right);
    EXPECT_TRUE(Same(forward, other)) << "order changed the outcome in round " << round;
    EXPECT_TRUE(Same(forward, grouped)) << "grouping changed the outcome in round " << round;
    // Merging any update again into the final state must produce no change.
    for (const auto& u : updates) {
      EXPECT_EQ(codec.Merge(forward, *u, false).change, nullptr) << "replay changed round " << round;
    }
  }
}

TEST(RingDescCodec, LocalCasStampsVersionsAndTombstonesRemovals) {
  kav::FakeClock clock;
  RingDescCodec codec(clock);
  ValuePtr cur = DescOf({{"a", Inst(5, "x")}, {"b", Inst(2, "y")}});

  // The caller rewrote "a" with its old version, kept "b" unchanged and dropped nothing.
  auto unchanged = codec.Merge(cur, *DescOf({{"a", Inst(5, "x")}, {"b", Inst(2, "y")}}), true);
  EXPECT_EQ(unchanged.change, nullptr);

  // "a" changes its content but keeps version 5, so MergeLocal raises it to 6. "b" is missing, so
  // it becomes a tombstone at version 2+1=3, stamped with the clock's time in milliseconds. Both
  // go into the change, which therefore holds 2 instances.
  auto r = codec.Merge(cur, *DescOf({{"a", Inst(5, "x2")}}), true);
  ASSERT_TRUE(r.change);
  const auto& a = D(r.merged).instances().at("a");
  const auto& b = D(r.merged).instances().at("b");
  EXPECT_EQ(a.version(), 6u);
  EXPECT_EQ(a.addr(), "x2");
  EXPECT_TRUE(b.removed());
  EXPECT_EQ(b.version(), 3u);
  EXPECT_EQ(b.removed_at_unix_ms(), 1'700'000'000'000);
  EXPECT_EQ(D(r.change).instances().size(), 2u);

  // Another node that still holds the old "b" cannot bring it back.
  EXPECT_EQ(codec.Merge(r.merged, *DescOf({{"b", Inst(2, "y")}}), false).change, nullptr);
  // Readers never see the tombstone, and a local CAS of the visible value keeps it a tombstone.
  ValuePtr visible = codec.Visible(r.merged);
  ASSERT_TRUE(visible);
  EXPECT_FALSE(D(visible).instances().contains("b"));
  // The tombstone loop skips instances already removed, and "a" has the same content, so nothing
  // changes.
  EXPECT_EQ(codec.Merge(r.merged, *visible, true).change, nullptr);
  // A node that comes back writes a newer version than its tombstone.
  auto back = codec.Merge(r.merged, *DescOf({{"a", a}, {"b", Inst(0, "y")}}), true);
  ASSERT_TRUE(back.change);
  EXPECT_FALSE(D(back.merged).instances().at("b").removed());
  EXPECT_EQ(D(back.merged).instances().at("b").version(), 4u);
}

// Adds state, registered time and tokens, so the fingerprint a heartbeat carries covers more than
// the address.
InstanceDesc WithTokens(uint64_t version, int64_t heartbeat, std::vector<uint32_t> tokens) {
  InstanceDesc d = Inst(version, "a:9000", heartbeat);
  d.set_state(ring::proto::ACTIVE);
  d.set_registered_timestamp(100);
  *d.mutable_tokens() = {tokens.begin(), tokens.end()};
  return d;
}

const std::vector<uint32_t> kTokens = {7, 42, 100, 4'000'000'000u};
const std::vector<uint32_t> kOtherTokens = {8, 43, 101};

// What a local heartbeat (a write that moves only the time) gossips: the time, the version and a
// fingerprint of the rest, never the tokens.
Desc LocalHeartbeat(const RingDescCodec& codec, const ValuePtr& stored, int64_t at) {
  // Only the timestamp moves and the version stays, so MergeLocal stamps version+1 and
  // OnlyHeartbeatDiffers sends the write as a heartbeat. An empty Desc is returned when there is
  // no change, so the caller's later checks fail instead of reading a null value.
  InstanceDesc beat = D(stored).instances().at("a");
  beat.set_timestamp(at);
  auto r = codec.Merge(stored, *DescOf({{"a", beat}}), true);
  EXPECT_TRUE(r.change);
  EXPECT_EQ(D(r.merged).instances().at("a").timestamp(), at);
  return r.change ? D(r.change) : Desc();
}

TEST(RingDescCodec, HeartbeatGossipsWithoutTheInstance) {
  RingDescCodec codec;
  const ValuePtr stored = DescOf({{"a", WithTokens(5, 1000, kTokens)}});
  // The stored instance is at version 5, so the heartbeat carries version 6 and time 1001.
  const Desc change = LocalHeartbeat(codec, stored, 1001);
  EXPECT_TRUE(change.instances().empty());
  ASSERT_EQ(change.heartbeats().size(), 1u);
  EXPECT_EQ(change.heartbeats().at("a").timestamp(), 1001);
  EXPECT_EQ(change.heartbeats().at("a").version(), 6u);
  // The small size bound shows that neither the tokens nor the address travelled.
  EXPECT_LT(change.ByteSizeLong(), 32u);

  // The same write that also changes the tokens goes whole.
  auto moved = codec.Merge(stored, *DescOf({{"a", WithTokens(5, 1001, kOtherTokens)}}), true);
  ASSERT_TRUE(moved.change);
  EXPECT_TRUE(D(moved.change).heartbeats().empty());
  EXPECT_EQ(D(moved.change).instances().at("a").tokens_size(), 3);

  // A peer's whole state (push-pull) newer only by its heartbeat goes on as a heartbeat too, while
  // an instance new to the receiver goes on whole.
  auto pulled = codec.Merge(stored, *DescOf({{"a", WithTokens(9, 1005, kTokens)},
                                             {"b", WithTokens(1, 1005, kOtherTokens)}}), false);
  ASSERT_TRUE(pulled.change);
  EXPECT_EQ(D(pulled.merged).instances().at("a").timestamp(), 1005);
  EXPECT_EQ(D(pulled.change).heartbeats().at("a").version(), 9u);
  EXPECT_FALSE(D(pulled.change).instances().contains("a"));
  EXPECT_EQ(D(pulled.change).instances().at("b").tokens_size(), 3);
}

TEST(RingDescCodec, HeartbeatAppliesOnlyToTheContentItWasWrittenOver) {
  RingDescCodec codec;
  // A heartbeat for "a": time 1001, version 6, and the fingerprint of the version-5 content with
  // kTokens.
  const Desc change = LocalHeartbeat(codec, DescOf({{"a", WithTokens(5, 1000, kTokens)}}), 1001);
  InstanceDesc tombstone = Inst(5, "");
  tombstone.set_removed(true);
  struct Case {
    const char* name;
    ValuePtr receiver;
    bool applies;
  };
  // A heartbeat applies only if the receiver's instance is live, has a matching fingerprint and is
  // older than version 6. Versions 5 and 2 apply, version 7 is newer, kOtherTokens fails the
  // fingerprint, absent or null receivers have nothing to beat, and a tombstone is refused.
  const Case cases[] = {
      {"same content, same version", DescOf({{"a", WithTokens(5, 1000, kTokens)}}), true},
      {"same content, heartbeats missed in between", DescOf({{"a", WithTokens(2, 900, kTokens)}}), true},
      {"same content, already newer", DescOf({{"a", WithTokens(7, 1002, kTokens)}}), false},
      {"missed a token change", DescOf({{"a", WithTokens(4, 1000, kOtherTokens)}}), false},
      {"never heard of the instance", DescOf({{"b", WithTokens(1, 1000, kOtherTokens)}}), false},
      {"nothing at all", nullptr, false},
      {"holds it removed", DescOf({{"a", tombstone}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = codec.Merge(c.receiver, change, false);
    if (!c.applies) {
      EXPECT_EQ(r.change, nullptr);
      EXPECT_EQ(r.merged, c.receiver);
      continue;
    }
    ASSERT_TRUE(r.change);
    // The stored instance is whole, with the new time; what travels on is the heartbeat again.
    const InstanceDesc& a = D(r.merged).instances().at("a");
    EXPECT_EQ(a.timestamp(), 1001);
    EXPECT_EQ(a.version(), 6u);
    EXPECT_EQ(a.tokens_size(), static_cast<int>(kTokens.size()));
    EXPECT_TRUE(D(r.merged).heartbeats().empty());
    // The instance was not in the change, so what travels on is exactly the incoming heartbeat.
    EXPECT_TRUE(Same(r.change, std::make_shared<Desc>(change)));
    // Replaying the heartbeat makes version 6 against stored version 6 with equal bytes, so it is
    // not newer.
    EXPECT_EQ(codec.Merge(r.merged, change, false).change, nullptr) << "a replay changed something";
  }
}

TEST(RingDescCodec, FoldKeepsOneEntryPerInstance) {
  RingDescCodec codec;
  const ValuePtr v5 = DescOf({{"a", WithTokens(5, 1000, kTokens)}});
  // hb6 has version 6 and time 1001, v6 is v5 with hb6 applied, and hb7 has version 7 and time
  // 1002. foreign9 is a version-9 heartbeat over the kOtherTokens content.
  const Desc hb6 = LocalHeartbeat(codec, v5, 1001);
  const ValuePtr v6 = codec.Merge(v5, hb6, false).merged;
  const Desc hb7 = LocalHeartbeat(codec, v6, 1002);
  const ValuePtr whole8 = DescOf({{"a", WithTokens(8, 1003, kOtherTokens)}});
  // A heartbeat written over content other than the pending whole instance's.
  const Desc foreign9 =
      LocalHeartbeat(codec, DescOf({{"a", WithTokens(8, 1003, kOtherTokens)}}), 1004);

  struct Case {
    const char* name;
    ValuePtr pending;
    Desc change;
    size_t instances, heartbeats;
    int64_t time;  // of the entry that carries the newest time
  };
  // Folding hb6 into v5 gives version 6 over 5 with a matching fingerprint, so it merges into the
  // instance. hb7 at version 7 is not above whole8's 8, so it is dropped. foreign9 at version 9
  // beats v5's version but not its fingerprint, so it stays beside it.
  const Case cases[] = {
      {"first heartbeat", nullptr, hb6, 0, 1, 1001},
      {"newer heartbeat replaces older", std::make_shared<Desc>(hb6), hb7, 0, 1, 1002},
      {"older heartbeat is dropped", std::make_shared<Desc>(hb7), hb6, 0, 1, 1002},
      {"heartbeat folds into the whole instance it beats", v5, hb6, 1, 0, 1001},
      {"whole newer instance drops the heartbeat", std::make_shared<Desc>(hb7), D(whole8), 1, 0, 1003},
      {"heartbeat of other content stays beside the instance", v5, foreign9, 1, 1, 1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValuePtr result = codec.Fold(c.pending, c.change);
    const Desc& folded = D(result);
    EXPECT_EQ(folded.instances().size(), c.instances);
    EXPECT_EQ(folded.heartbeats().size(), c.heartbeats);
    // The heartbeat's time is used when one remains. In the foreign case it carries 1004, newer
    // than the instance's.
    const int64_t time = folded.heartbeats().contains("a") ? folded.heartbeats().at("a").timestamp()
                                                          : folded.instances().at("a").timestamp();
    EXPECT_EQ(time, c.time);
  }
}

TEST(RingDescCodec, VisibleAndPurge) {
  kav::FakeClock clock;
  RingDescCodec codec(clock);
  InstanceDesc gone_old = Inst(3, "");
  gone_old.set_removed(true);
  gone_old.set_removed_at_unix_ms(1000);
  InstanceDesc gone_new = gone_old;
  gone_new.set_removed_at_unix_ms(5000);

  ValuePtr v = DescOf({{"live", Inst(1, "a")}, {"old", gone_old}, {"new", gone_new}});
  // With a cutoff of 3000 ms, the tombstone removed at 1000 is purged, the one removed at 5000
  // stays, and the live instance is never touched.
  auto cutoff = std::chrono::system_clock::time_point(std::chrono::milliseconds(3000));
  ValuePtr purged = codec.PurgeTombstones(v, cutoff);
  EXPECT_FALSE(D(purged).instances().contains("old"));
  EXPECT_TRUE(D(purged).instances().contains("new"));
  // When nothing is old enough, the same pointer comes back.
  EXPECT_EQ(codec.PurgeTombstones(purged, cutoff), purged);  // nothing more to purge: same value

  // A descriptor with only removed instances shows as null. One with none removed comes back as
  // the same pointer.
  EXPECT_EQ(codec.Visible(DescOf({{"old", gone_old}})), nullptr);
  EXPECT_EQ(codec.Visible(nullptr), nullptr);
  ValuePtr live = DescOf({{"live", Inst(1, "a")}});
  EXPECT_EQ(codec.Visible(live), live);
}

TEST(RingDescCodec, DecodeRejectsGarbage) {
  RingDescCodec codec;
  // Bytes that fail to parse give an error rather than a partial value.
  EXPECT_FALSE(codec.Decode("\xff\xff\xff").has_value());
  // Empty input parses as an empty descriptor, not as an error.
  auto empty = codec.Decode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(D(*empty).instances().empty());
  std::string wire = DescOf({{"a", Inst(2, "x")}})->SerializeAsString();
  auto back = codec.Decode(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(D(*back).instances().at("a").addr(), "x");
}

}  // namespace
}  // namespace quarn::kv
