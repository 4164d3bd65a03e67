// Three nodes on loopback; the owner of the keys written has its store on a small volume that
// another process fills, so its database refuses writes. Invalidations sent to it are kept by the
// owner itself (its reads find them applied) and by the sender, until the owner's store took them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn/coordinator/router/invalidation.h"
#include "quarn/server/rpc_token_glue.h"
#include "quarn/server/testing/node_testing.h"
#include "quarn/storage/testing/small_volume_testing.h"
#include "quarn/storage/testing/storage_internals.h"
#include "support/wait_until.h"

namespace quarn::server {
namespace {

using namespace std::chrono_literals;
using testing::HashRing;
using testing::TestNode;

// Node-c alone gets the small volume, so it is the owner whose database will refuse writes; node-a
// writes and acts as the sender of the invalidations.
TEST(OwnerRefusal, AnOwnerWhoseStoreRefusesKeepsWhatItWasSentAndReadsItAsApplied) {
  storage::testing::SmallVolume volume(64LL << 20);
  if (!volume.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.Refused();
  HashRing ring;
  // The check and the dial option are built from the same token, so each node accepts the calls
  // the other nodes make to it.
  const router::TokenCheck check = GRPCTokenCheck(std::string(64, 'a'));
  const std::vector<router::DialOption> dial = {GRPCTokenDialOption(std::string(64, 'a'))};
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (const char* id : {"node-a", "node-b", "node-c"}) {
    // The other two nodes are given an empty path instead of the volume's.
    nodes.push_back(std::make_unique<TestNode>(id, &ring, check, dial,
                                               std::string(id) == "node-c" ? volume.Path() : std::string()));
    nodes.back()->Serve();
  }
  TestNode& writer = *nodes[0];
  TestNode& owner = *nodes[2];
  const std::string key = "object", tombstone = "tomb|object";
  // Both keys are pinned to node-c, so every write and every invalidation of them is routed to the
  // owner whose store is about to refuse.
  ring.Pin(key, "node-c");
  ring.Pin(tombstone, "node-c");
  const kav::ContextPtr ctx = kav::Background();
  // The value and the marker are written while the volume still has room, and the owner's store is
  // checked to hold the value before the volume is filled.
  ASSERT_TRUE(writer.Ops().PutBytes(*ctx, key, "old", 3600).has_value());
  ASSERT_TRUE(writer.Ops().PutMarker(*ctx, tombstone, "00000001", 60).has_value());
  ASSERT_EQ(owner.StoredValue(key), "old");

  storage::testing::OtherWriter other(volume.Outside("filler"));
  // Filling the volume alone is not enough: the failed flush is what makes the database refuse
  // writes, and the assertion checks that it did.
  ASSERT_TRUE(other.FillVolume());
  ASSERT_FALSE(storage::StorageInternals(owner.Store()).Meta().Flush()) << "the flush found room on a full volume";

  // One invalidation removes the key (no date, TTL 0) and one replaces the tombstone's marker, so
  // both kinds of kept invalidation are exercised.
  for (const router::Invalidation& inv :
       {router::Invalidation{key, std::nullopt, 0}, router::Invalidation{tombstone, "00000009", 60}}) {
    auto sent = writer.Ops().Invalidate(*ctx, inv);
    ASSERT_FALSE(sent.has_value()) << inv.key << ": the owner's store took it while refusing writes";
    // A deferred error means the invalidation was acknowledged and kept but not applied; a success
    // would mean the refusing store took it.
    EXPECT_TRUE(kav::Is(sent.error(), router::ErrInvalidationDeferred())) << sent.error().What();
  }
  // The sender must hold its own copy for node-c, waiting until the owner's store has room.
  EXPECT_GT(writer.Routing().GetRouter().PendingInvalidationCount("node-c"), 0u) << "the sender kept nothing";
  // Whoever reads, the write's old value is gone and its tombstone is there.
  for (auto& node : nodes) {
    SCOPED_TRACE(node->Id());
    auto read = node->Ops().GetBytes(*ctx, key);
    EXPECT_FALSE(read.has_value() && *read == "old") << "the old value was served";
    auto tomb = node->Ops().GetBytes(*ctx, tombstone);
    EXPECT_FALSE(tomb.has_value() && *tomb == "00000001") << "the old tombstone was served";
  }
  // value_or turns a failed read into "<error>", so only a successful read that finds no value
  // matches nullopt.
  EXPECT_EQ(owner.Ops().GetBytes(*ctx, key).value_or("<error>"), std::nullopt);
  EXPECT_EQ(owner.Ops().GetBytes(*ctx, tombstone).value_or("<error>"), "00000009");

  // Freeing the volume lets the owner's store take the kept invalidations; the wait then needs
  // both the store's contents and the sender's pending count of zero.
  other.Free();
  EXPECT_TRUE(kav::testing::WaitUntil(
      [&] {
        return owner.StoredValue(key) == std::nullopt && owner.StoredValue(tombstone) == "00000009" &&
               writer.Routing().GetRouter().PendingInvalidationCount("node-c") == 0;
      },
      60s, "the owner's store takes both once it has room, and the sender then forgets them"));
  for (auto& node : nodes) {
    EXPECT_TRUE(kav::testing::WaitUntil(
        [&] {
          auto read = node->Ops().GetBytes(*ctx, key);
          // This check runs on every poll, so a single read of the old value fails the test even
          // if the node later reads the key as removed.
          EXPECT_FALSE(read.has_value() && *read == "old") << node->Id() << " served the old value";
          return read.has_value() && *read == std::nullopt;
        },
        30s, node->Id() + " reads the key as removed"));
  }
}

}  // namespace
}  // namespace quarn::server
