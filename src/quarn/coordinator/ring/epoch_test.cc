/*
 * Pins the epoch to the FNV-1a 64 hash of the membership text and checks which changes move it:
 * state and token count do; timestamps, addresses, map insertion order and tombstoned instances do
 * not. Also checks that Epoch stores only the results for present descriptors.
 */
#include "quarn/coordinator/ring/epoch.h"

#include <gtest/gtest.h>

namespace quarn::ring {
namespace {

// Tokens are 0..tokens-1. The address and heartbeat can be varied to show they are left out of the
// epoch.
proto::InstanceDesc Instance(proto::InstanceState state, int tokens, const char* addr = "a:1",
                             int64_t heartbeat = 100) {
  proto::InstanceDesc out;
  out.set_state(state);
  out.set_addr(addr);
  out.set_timestamp(heartbeat);
  for (int i = 0; i < tokens; ++i) out.add_tokens(static_cast<uint32_t>(i));
  return out;
}

TEST(ComputeRingEpoch, IsFnv1a64OfTheMembershipText) {
  EXPECT_EQ(ComputeRingEpoch(nullptr), 0u);
  proto::Desc desc;
  // An empty descriptor hashes to 0, like a null one, not to the hash of empty text.
  EXPECT_EQ(ComputeRingEpoch(&desc), 0u);

  // FNV-1a 64 of the 13 bytes "node-a:0:512;", computed by hand.
  (*desc.mutable_instances())["node-a"] = Instance(proto::ACTIVE, 512);
  EXPECT_EQ(ComputeRingEpoch(&desc), 0x0c769f9fa89a62ecull);

  // "node-a:0:512;node-b:3:512;"
  (*desc.mutable_instances())["node-b"] = Instance(proto::JOINING, 512);
  // Only the text's bytes are fixed here; the expected value is compared as given.
  EXPECT_EQ(ComputeRingEpoch(&desc), 0x02a790efbae01403ull);
}

TEST(ComputeRingEpoch, ChangesWithMembershipOnly) {
  proto::Desc base;
  (*base.mutable_instances())["node-b"] = Instance(proto::JOINING, 512);
  (*base.mutable_instances())["node-a"] = Instance(proto::ACTIVE, 512);
  const uint64_t epoch = ComputeRingEpoch(&base);

  // Inserted in the other order and with different addresses and heartbeats, so any of these
  // leaking into the hash would fail the equality.
  proto::Desc reordered;
  (*reordered.mutable_instances())["node-a"] = Instance(proto::ACTIVE, 512, "other:2", 999);
  (*reordered.mutable_instances())["node-b"] = Instance(proto::JOINING, 512, "a:1", 5);
  EXPECT_EQ(ComputeRingEpoch(&reordered), epoch) << "heartbeats, addresses and map order must not count";

  proto::Desc active = base;
  (*active.mutable_instances())["node-b"].set_state(proto::ACTIVE);
  // Only the state number changes, from JOINING to ACTIVE.
  EXPECT_NE(ComputeRingEpoch(&active), epoch);

  proto::Desc fewer_tokens = base;
  (*fewer_tokens.mutable_instances())["node-b"].mutable_tokens()->RemoveLast();
  // The token count drops from 512 to 511; the token values themselves are not hashed.
  EXPECT_NE(ComputeRingEpoch(&fewer_tokens), epoch);

  // A tombstone is a node that left.
  proto::Desc left = base;
  (*left.mutable_instances())["node-b"].set_removed(true);
  proto::Desc only_a;
  (*only_a.mutable_instances())["node-a"] = Instance(proto::ACTIVE, 512);
  // A tombstoned node must count as absent, so the result equals a descriptor that never held it.
  EXPECT_EQ(ComputeRingEpoch(&left), ComputeRingEpoch(&only_a));
}

TEST(Epoch, SetStoresTheEpochOfAPresentDescriptorOnly) {
  Epoch epoch;
  EXPECT_EQ(epoch.Get(), 0u);
  proto::Desc desc;
  (*desc.mutable_instances())["node-a"] = Instance(proto::ACTIVE, 512);
  EXPECT_EQ(epoch.Set(&desc), 0x0c769f9fa89a62ecull);
  // Set(nullptr) returns 0 while Get still returns the earlier epoch.
  EXPECT_EQ(epoch.Set(nullptr), 0u);
  EXPECT_EQ(epoch.Get(), 0x0c769f9fa89a62ecull);
}

}  // namespace
}  // namespace quarn::ring
