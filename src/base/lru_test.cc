/*
 * Tests both caches through their public calls. For LruCache, it covers eviction order, Peek
 * leaving recency alone, replacement, removal, zero capacity, an eviction callback that re-enters
 * the cache, and the size bound under concurrent threads. The expiry tests step a FakeClock held
 * by the fixture, so lifetimes can be set exactly. They show that a lookup never extends a
 * lifetime, that an entry expires at exactly ttl, that a purge drops only expired entries, and
 * that expired entries make room before live ones.
 */
#include "base/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace kav {
namespace {

using std::chrono::seconds;

TEST(LruCache, EvictsTheEntryUsedLongestAgo) {
  std::vector<std::pair<std::string, int>> evicted;
  // Every pushed-out pair is recorded; the test is single-threaded and the callback runs on the
  // thread that called Add, so the vector needs no lock.
  LruCache<std::string, int> lru(2, [&](const std::string& k, const int& v) {
    evicted.emplace_back(k, v);
  });
  EXPECT_FALSE(lru.Add("a", 1));
  EXPECT_FALSE(lru.Add("b", 2));
  EXPECT_EQ(lru.Get("a"), 1);   // "a" is now newer than "b"
  // Add reports true because "b", the entry used longest ago, had to go.
  EXPECT_TRUE(lru.Add("c", 3));  // pushes out "b"
  EXPECT_EQ(evicted, (std::vector<std::pair<std::string, int>>{{"b", 2}}));
  EXPECT_FALSE(lru.Contains("b"));
  EXPECT_EQ(lru.Peek("a"), 1);
  EXPECT_EQ(lru.Peek("c"), 3);
  EXPECT_EQ(lru.Len(), 2u);
}

TEST(LruCache, PeekLeavesRecencyAlone) {
  LruCache<std::string, int> lru(2);
  lru.Add("a", 1);
  lru.Add("b", 2);
  EXPECT_EQ(lru.Peek("a"), 1);  // does not save "a"
  EXPECT_TRUE(lru.Add("c", 3));
  // Peek did not refresh "a", so "a" was the oldest of two and was pushed out when "c" arrived.
  EXPECT_EQ(lru.Peek("a"), std::nullopt);
  EXPECT_EQ(lru.Peek("b"), 2);
}

TEST(LruCache, ReplacingAValueRefreshesItWithoutEvicting) {
  int evictions = 0;
  LruCache<std::string, int> lru(2, [&](const std::string&, const int&) { ++evictions; });
  lru.Add("a", 1);
  lru.Add("b", 2);
  EXPECT_FALSE(lru.Add("a", 10));  // replace: no eviction, "a" becomes newest
  EXPECT_EQ(evictions, 0);
  EXPECT_TRUE(lru.Add("c", 3));
  EXPECT_EQ(lru.Peek("a"), 10);
  EXPECT_FALSE(lru.Contains("b"));
  EXPECT_EQ(evictions, 1);
}

TEST(LruCache, RemoveAndMissingKeys) {
  int evictions = 0;
  LruCache<std::string, int> lru(3, [&](const std::string&, const int&) { ++evictions; });
  EXPECT_EQ(lru.Get("none"), std::nullopt);
  EXPECT_FALSE(lru.Remove("none"));
  lru.Add("a", 1);
  EXPECT_TRUE(lru.Remove("a"));
  EXPECT_FALSE(lru.Remove("a"));
  EXPECT_EQ(lru.Len(), 0u);
  EXPECT_EQ(evictions, 0);  // removal is not an eviction
}

TEST(LruCache, ZeroCapacityKeepsNothing) {
  int evictions = 0;
  LruCache<int, int> lru(0, [&](const int&, const int&) { ++evictions; });
  // With capacity 0, the new entry goes over the bound at once and is itself evicted: Add returns
  // true and the callback fires once.
  EXPECT_TRUE(lru.Add(1, 1));
  EXPECT_EQ(lru.Len(), 0u);
  EXPECT_EQ(evictions, 1);
}

TEST(LruCache, EvictionCallbackMayUseTheCache) {
  // The callback runs outside the lock; re-entering must not deadlock.
  LruCache<int, int>* self = nullptr;
  std::vector<bool> seen_while_evicting;
  LruCache<int, int> lru(1, [&](const int& k, const int&) {
    // Contains takes the cache's lock, so this would deadlock if the callback ran under it; key 1
    // is already out of the map by then, so the call yields false.
    seen_while_evicting.push_back(self->Contains(k));
  });
  self = &lru;
  lru.Add(1, 1);
  // With capacity 1, adding key 2 pushes out key 1.
  lru.Add(2, 2);
  EXPECT_EQ(seen_while_evicting, std::vector<bool>{false});
}

TEST(LruCache, ConcurrentUseKeepsTheBound) {
  LruCache<int, int> lru(64);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lru, t] {
      for (int i = 0; i < 5000; ++i) {
        // Keys are spaced per thread so each thread mostly touches its own keys; the Remove of i -
        // 3 may hit keys that are absent.
        lru.Add(t * 100000 + i, i);
        lru.Get(t * 100000 + i / 2);
        if (i % 7 == 0) lru.Remove(t * 100000 + i - 3);
      }
    });
  }
  // Clearing the vector joins every jthread before Len is read.
  threads.clear();
  EXPECT_LE(lru.Len(), 64u);
}

class ExpiringLruCacheTest : public ::testing::Test {
 protected:
  // The fixture outlives the cache built inside each test body, as the cache requires of its
  // clock.
  FakeClock clock_;
};

TEST_F(ExpiringLruCacheTest, EntriesExpireTtlAfterTheirLastInsertion) {
  ExpiringLruCache<std::string, int> lru(10, seconds(60), clock_);
  lru.Add("a", 1);
  clock_.Advance(seconds(40));
  lru.Add("b", 2);
  EXPECT_EQ(lru.Get("a"), 1);  // a lookup does not extend the lifetime
  // An entry counts as expired when now >= expires_at, so at exactly 60 s it is gone.
  clock_.Advance(seconds(20));  // "a" is now exactly 60 s old
  EXPECT_EQ(lru.Get("a"), std::nullopt);
  EXPECT_EQ(lru.Peek("b"), 2);
  lru.Add("b", 20);             // re-inserting restarts the lifetime
  clock_.Advance(seconds(59));
  EXPECT_EQ(lru.Get("b"), 20);
  clock_.Advance(seconds(1));
  // 59 + 1 = 60 s after the re-insert, so "b" has now expired.
  EXPECT_EQ(lru.Get("b"), std::nullopt);
  EXPECT_FALSE(lru.Contains("b"));
}

TEST_F(ExpiringLruCacheTest, ExpiredEntriesAreNeverReturnedBeforeThePurge) {
  ExpiringLruCache<std::string, int> lru(10, seconds(5), clock_);
  lru.Add("a", 1);
  lru.Add("b", 2);
  clock_.Advance(seconds(5));
  EXPECT_EQ(lru.Peek("a"), std::nullopt);
  EXPECT_FALSE(lru.Contains("b"));
  // Remove on an expired entry returns false but still erases it, so only "a" stays counted.
  EXPECT_FALSE(lru.Remove("b"));  // gone in effect, though still counted
  EXPECT_EQ(lru.Len(), 1u);       // "a" waits for the purge
  EXPECT_EQ(lru.PurgeExpired(), 1u);
  EXPECT_EQ(lru.Len(), 0u);
}

TEST_F(ExpiringLruCacheTest, PurgeDropsOnlyExpiredEntries) {
  ExpiringLruCache<int, int> lru(10, seconds(10), clock_);
  for (int i = 0; i < 5; ++i) {
    lru.Add(i, i);
    clock_.Advance(seconds(1));
  }
  lru.Add(0, 100);              // re-inserted: now the youngest
  clock_.Advance(seconds(7));   // entries 1 and 2 are 10 s and more old
  // Entries 0 to 4 go in at 0 to 4 s and entry 0 again at 5 s; at 12 s, entry 1 (expires at 11 s)
  // and entry 2 (expires at 12 s) go. The purge stops at entry 3, which expires at 13 s, because
  // insertion order is expiry order.
  EXPECT_EQ(lru.PurgeExpired(), 2u);
  EXPECT_EQ(lru.Len(), 3u);
  EXPECT_EQ(lru.Peek(0), 100);
  EXPECT_EQ(lru.Peek(3), 3);
  EXPECT_EQ(lru.PurgeExpired(), 0u);
}

TEST_F(ExpiringLruCacheTest, FullMapEvictsLeastRecentlyUsed) {
  ExpiringLruCache<std::string, int> lru(2, seconds(60), clock_);
  lru.Add("a", 1);
  lru.Add("b", 2);
  EXPECT_EQ(lru.Get("a"), 1);  // a lookup counts as a use
  EXPECT_TRUE(lru.Add("c", 3));
  EXPECT_FALSE(lru.Contains("b"));
  EXPECT_TRUE(lru.Contains("a"));
  EXPECT_FALSE(lru.Add("c", 30));  // replacing never evicts
  EXPECT_EQ(lru.Len(), 2u);
}

TEST_F(ExpiringLruCacheTest, ExpiredEntriesMakeRoomBeforeLiveOnes) {
  ExpiringLruCache<std::string, int> lru(2, seconds(60), clock_);
  lru.Add("old", 1);
  clock_.Advance(seconds(30));
  lru.Add("live", 2);
  EXPECT_EQ(lru.Get("old"), 1);  // "old" is the most recently used...
  clock_.Advance(seconds(30));   // ...but has expired
  // The map is full, so Add first purges "old" (inserted at 0 s, expires at 60 s) even though it
  // was used most recently; no live entry is evicted, so Add returns false.
  EXPECT_FALSE(lru.Add("new", 3));
  EXPECT_EQ(lru.Peek("live"), 2);
  EXPECT_EQ(lru.Peek("new"), 3);
  EXPECT_EQ(lru.Len(), 2u);
}

TEST_F(ExpiringLruCacheTest, RemoveForgetsTheEntryAndItsLifetime) {
  ExpiringLruCache<std::string, int> lru(4, seconds(10), clock_);
  lru.Add("a", 1);
  EXPECT_TRUE(lru.Remove("a"));
  EXPECT_FALSE(lru.Remove("a"));
  clock_.Advance(seconds(10));
  // Remove also dropped the key from the insertion order, so the purge finds nothing left to drop.
  EXPECT_EQ(lru.PurgeExpired(), 0u);
  lru.Add("a", 2);
  EXPECT_EQ(lru.Get("a"), 2);
}

TEST_F(ExpiringLruCacheTest, ConcurrentAddGetAndPurge) {
  ExpiringLruCache<int, int> lru(128, seconds(3), clock_);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&lru, t] {
      for (int i = 0; i < 5000; ++i) {
        lru.Add(t * 100000 + i % 300, i);
        lru.Get(t * 100000 + (i * 7) % 300);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      // 500 steps of 10 ms add up to 5 s, past the 3 s lifetime, so the purges meet entries that
      // really expire during the run.
      clock_.Advance(std::chrono::milliseconds(10));
      lru.PurgeExpired();
    }
  });
  threads.clear();
  EXPECT_LE(lru.Len(), 128u);
}

}  // namespace
}  // namespace kav
