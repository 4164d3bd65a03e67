/*
 * Tests the typed broadcast keys and the manager's share-or-replace rule. They check that keys
 * whose texts would collide when joined stay apart, that a request joins a fetch only until it
 * streams, and that a stale Registration cannot remove its replacement. Further tests cover
 * dropping or moving a Registration, the default channel buffer, and sixteen threads racing on one
 * key.
 */
#include "proxy/broadcast/manager.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kav::proxy::broadcast {
namespace {

TEST(BroadcastKey, KeysOfDifferentFetchesOrObjectsNeverMeet) {
  struct Case {
    std::string_view name;
    BroadcastKey a;
    BroadcastKey b;
  };
  // Each pair would match if the fetch kind, bucket and key were joined into one string. For
  // example, "a/b" + "c" and "a" + "b/c" both give "a/b/c".
  const Case cases[] = {
      {"late fetch of k vs object k:late", BroadcastKey::Late("bucket", "k"),
       BroadcastKey::Shared("bucket", "k:late")},
      {"shared and late fetch of one object", BroadcastKey::Shared("bucket", "k"),
       BroadcastKey::Late("bucket", "k")},
      {"the bucket/key boundary", BroadcastKey::Shared("a/b", "c"), BroadcastKey::Shared("a", "b/c")},
      {"empty key", BroadcastKey::Shared("bucket", ""), BroadcastKey::Shared("bucket/", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.a, c.b);
    // A fresh manager per case, so a count of 2 proves the two keys got separate entries.
    Manager manager(4);
    Manager::Entry first = manager.GetOrCreate(c.a);
    Manager::Entry second = manager.GetOrCreate(c.b);
    EXPECT_TRUE(first.created);
    EXPECT_TRUE(second.created) << "two objects' fetches shared one broadcaster";
    EXPECT_NE(first.broadcaster, second.broadcaster);
    EXPECT_EQ(manager.ActiveCount(), 2u);
  }
}

TEST(Manager, JoinsTheRegisteredFetchUntilItStreams) {
  Manager manager(4);
  const BroadcastKey key = BroadcastKey::Shared("bucket", "object");
  Manager::Entry creator = manager.GetOrCreate(key);
  ASSERT_TRUE(creator.created);

  Manager::Entry joiner = manager.GetOrCreate(key);
  EXPECT_FALSE(joiner.created);
  EXPECT_EQ(joiner.broadcaster, creator.broadcaster);
  // The joiner's Registration is empty, so this must leave the creator's entry registered.
  joiner.registration.Remove();  // a joiner holds nothing to remove
  EXPECT_EQ(manager.ActiveCount(), 1u);

  creator.broadcaster->SetHeaders(200, {});
  EXPECT_FALSE(manager.GetOrCreate(key).created) << "the head alone does not start streaming";
  creator.broadcaster->Broadcast("x");
  // One broadcast piece makes the fetch count as streaming, so a new broadcaster takes over the
  // same map slot and the count stays 1.
  Manager::Entry next = manager.GetOrCreate(key);
  EXPECT_TRUE(next.created);
  EXPECT_NE(next.broadcaster, creator.broadcaster);
  EXPECT_EQ(manager.ActiveCount(), 1u);
}

TEST(Manager, RemoveUnregistersOnlyTheCallersOwnBroadcaster) {
  Manager manager(4);
  const BroadcastKey key = BroadcastKey::Late("bucket", "object");
  Manager::Entry first = manager.GetOrCreate(key);
  first.broadcaster->Broadcast("streaming");
  Manager::Entry second = manager.GetOrCreate(key);  // replaces the streaming one
  ASSERT_TRUE(second.created);

  // The first id was replaced at this key, so this Remove finds a mismatch and erases nothing.
  first.registration.Remove();
  EXPECT_EQ(manager.ActiveCount(), 1u) << "the first creator removed the second's fetch";
  EXPECT_EQ(manager.GetOrCreate(key).broadcaster, second.broadcaster);

  second.registration.Remove();
  EXPECT_EQ(manager.ActiveCount(), 0u);
  second.registration.Remove();  // idempotent

  // A registration removed long ago cannot match a later one under the same key.
  Manager::Entry third = manager.GetOrCreate(key);
  ASSERT_TRUE(third.created);
  // The first registration was already emptied by its earlier Remove, so this call cannot reach
  // the manager.
  first.registration.Remove();
  EXPECT_EQ(manager.ActiveCount(), 1u);
}

TEST(Manager, DroppingTheRegistrationRemovesIt) {
  Manager manager(4);
  const BroadcastKey key = BroadcastKey::Shared("bucket", "object");
  {
    Manager::Entry entry = manager.GetOrCreate(key);
    Registration moved = std::move(entry.registration);
    // Assigning into the moved-from entry runs Remove on an empty registration, which does
    // nothing. `moved` still holds the entry until the block ends.
    entry.registration = Registration();  // moved-from and reassigned: holds nothing
    EXPECT_EQ(manager.ActiveCount(), 1u);
  }
  EXPECT_EQ(manager.ActiveCount(), 0u);
}

TEST(Manager, CapacityBelowOneMeansTheDefault) {
  for (int configured : {0, -1}) {
    Manager manager(configured);
    // A non-positive setting falls back to kDefaultChannelBuffer, which is then compared through
    // WindowPlaces. An explicit 3 comes back unchanged.
    EXPECT_EQ(manager.GetOrCreate(BroadcastKey::Shared("b", "k")).broadcaster->ChannelBuffer(),
              WindowPlaces(kDefaultChannelBuffer, ChunkPool::Process()));
  }
  Manager manager(3);
  EXPECT_EQ(manager.GetOrCreate(BroadcastKey::Shared("b", "k")).broadcaster->ChannelBuffer(), 3u);
}

TEST(Manager, ConcurrentRequestsForOneObjectStartOneFetch) {
  Manager manager(4);
  const BroadcastKey key = BroadcastKey::Shared("bucket", "object");
  constexpr int kThreads = 16;
  std::atomic<int> created{0};
  std::vector<Manager::Entry> entries(kThreads);
  {
    // The jthreads join when this block ends, so every entry is written before the checks.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        entries[i] = manager.GetOrCreate(key);
        if (entries[i].created) created.fetch_add(1);
      });
    }
  }
  // GetOrCreate runs under mu_, so exactly one thread registers the fetch and the rest join it.
  EXPECT_EQ(created.load(), 1);
  for (const Manager::Entry& e : entries) EXPECT_EQ(e.broadcaster, entries[0].broadcaster);
  // Destroying the creator's Entry runs its Registration's Remove and empties the map. The
  // joiners' empty registrations remove nothing.
  entries.clear();
  EXPECT_EQ(manager.ActiveCount(), 0u);
}

}  // namespace
}  // namespace kav::proxy::broadcast
