// Bounded least-recently-used maps, shared by request threads across the system.
//
// LruCache keeps at most `capacity` entries and pushes out the one used longest ago when a new key
// does not fit. ExpiringLruCache adds one time-to-live for all entries, counted from each entry's
// last insertion: a lookup counts as a use (recency) but never extends the lifetime, and an expired
// entry is never returned. Expired entries are dropped lazily by lookups and in bulk by
// PurgeExpired(), which the owner calls from a purge task of its own; the map starts no thread.
//
// Both are thread-safe (each locks itself) and no call blocks on anything but that lock. Lookups
// return copies of the values, so V should be cheap to copy (or a shared pointer).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace kav {

namespace lru_internal {

// A hash map that remembers the order in which its entries were last used, most recent first.
// Not thread-safe: the caches below hold their own lock around it.
template <typename K, typename V, typename Hash, typename KeyEqual>
class RecencyMap {
 public:
  struct Item {
    K key;
    V value;
  };
  using Iterator = typename std::list<Item>::iterator;
  using ConstIterator = typename std::list<Item>::const_iterator;

  Iterator Find(const K& key) {
    auto found = index_.find(key);
    return found == index_.end() ? items_.end() : found->second;
  }
  ConstIterator Find(const K& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? items_.cend() : ConstIterator(found->second);
  }
  Iterator End() { return items_.end(); }
  ConstIterator End() const { return items_.cend(); }

  // Marks the entry as the most recently used.
  void Touch(Iterator it) { items_.splice(items_.begin(), items_, it); }

  // Adds a key that is not present yet, as the most recently used entry.
  Iterator InsertNew(K key, V value) {
    items_.push_front(Item{std::move(key), std::move(value)});
    index_.emplace(items_.front().key, items_.begin());
    return items_.begin();
  }

  // Removes the entry and hands it back.
  Item Extract(Iterator it) {
    index_.erase(it->key);
    Item out{std::move(it->key), std::move(it->value)};
    items_.erase(it);
    return out;
  }

  // The entry used longest ago. REQUIRES: Size() > 0.
  Iterator Oldest() { return std::prev(items_.end()); }

  size_t Size() const { return index_.size(); }

 private:
  std::list<Item> items_;  // most recently used first
  std::unordered_map<K, Iterator, Hash, KeyEqual> index_;
};

}  // namespace lru_internal

// A size-bounded least-recently-used map. Thread-safe.
//
// The optional eviction callback runs for each entry pushed out by the size bound (not for Remove
// or a replaced value), on the thread that called Add, after the map's lock was released, so it
// may use the map itself.
template <typename K, typename V, typename Hash = std::hash<K>,
          typename KeyEqual = std::equal_to<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K& key, const V& value)>;

  // A capacity of 0 keeps nothing: every Add evicts the entry it just added.
  explicit LruCache(size_t capacity, EvictCallback on_evict = {})
      : capacity_(capacity), on_evict_(std::move(on_evict)) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value of `key`, which becomes the most recently used entry.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.Find(key);
    if (it == map_.End()) return std::nullopt;
    map_.Touch(it);
    return it->value;
  }

  // The value of `key`, leaving its recency as it was.
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.Find(key);
    if (it == map_.End()) return std::nullopt;
    return it->value;
  }

  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return map_.Find(key) != map_.End();
  }

  // Stores `value` under `key` as the most recently used entry, replacing an older value. Returns
  // whether another entry was pushed out to make room.
  bool Add(K key, V value) {
    std::optional<typename Map::Item> evicted;
    {
      std::lock_guard lock(mu_);
      auto it = map_.Find(key);
      if (it != map_.End()) {
        it->value = std::move(value);
        map_.Touch(it);
        return false;
      }
      map_.InsertNew(std::move(key), std::move(value));
      if (map_.Size() > capacity_) evicted.emplace(map_.Extract(map_.Oldest()));
    }
    if (evicted && on_evict_) on_evict_(evicted->key, evicted->value);
    return evicted.has_value();
  }

  // Removes `key`; false when it was not there.
  bool Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.Find(key);
    if (it == map_.End()) return false;
    map_.Extract(it);
    return true;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return map_.Size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  using Map = lru_internal::RecencyMap<K, V, Hash, KeyEqual>;

  const size_t capacity_;
  const EvictCallback on_evict_;
  mutable std::mutex mu_;
  Map map_;  // guarded by mu_
};

// A size-bounded least-recently-used map whose entries expire `ttl` after their last insertion.
// Thread-safe.
//
// Len() may count entries that expired since the last purge; no call ever returns one. When the
// map is full, entries that already expired make room before a live entry is evicted.
template <typename K, typename V, typename Hash = std::hash<K>,
          typename KeyEqual = std::equal_to<K>>
class ExpiringLruCache {
 public:
  // `clock` must outlive the map.
  ExpiringLruCache(size_t capacity, std::chrono::nanoseconds ttl,
                   const Clock& clock = SystemClock())
      : capacity_(capacity), ttl_(ttl), clock_(clock) {}
  ExpiringLruCache(const ExpiringLruCache&) = delete;
  ExpiringLruCache& operator=(const ExpiringLruCache&) = delete;

  // The live value of `key`, which becomes the most recently used entry; its lifetime is unchanged.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.Find(key);
    if (it == map_.End()) return std::nullopt;
    if (Expired(*it, clock_.Now())) {
      Erase(it);
      return std::nullopt;
    }
    map_.Touch(it);
    return it->value.value;
  }

  // The live value of `key`, leaving its recency as it was.
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.Find(key);
    if (it == map_.End() || Expired(*it, clock_.Now())) return std::nullopt;
    return it->value.value;
  }

  // True when `key` has a live value; leaves its recency as it was.
  bool Contains(const K& key) const { return Peek(key).has_value(); }

  // Stores `value` under `key` as the most recently used entry; its lifetime starts again now.
  // Returns whether a live entry was pushed out to make room.
  bool Add(K key, V value) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.Now();
    auto it = map_.Find(key);
    if (it != map_.End()) {
      it->value.value = std::move(value);
      it->value.expires_at = now + ttl_;
      by_insertion_.splice(by_insertion_.end(), by_insertion_, it->value.insertion_pos);
      map_.Touch(it);
      return false;
    }
    bool evicted = false;
    if (map_.Size() >= capacity_) {
      PurgeExpiredLocked(now);
      if (map_.Size() >= capacity_ && map_.Size() > 0) {
        Erase(map_.Oldest());
        evicted = true;
      }
    }
    if (capacity_ == 0) return true;  // nothing is kept; the new entry is the one pushed out
    it = map_.InsertNew(std::move(key), Entry{std::move(value), now + ttl_, {}});
    it->value.insertion_pos = by_insertion_.insert(by_insertion_.end(), &it->key);
    return evicted;
  }

  // Removes `key`; false when it was not there (or had expired).
  bool Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.Find(key);
    if (it == map_.End()) return false;
    const bool live = !Expired(*it, clock_.Now());
    Erase(it);
    return live;
  }

  // Drops every expired entry; returns how many. Costs time in proportion to what it drops.
  size_t PurgeExpired() {
    std::lock_guard lock(mu_);
    return PurgeExpiredLocked(clock_.Now());
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return map_.Size();
  }
  size_t Capacity() const { return capacity_; }
  std::chrono::nanoseconds Ttl() const { return ttl_; }

 private:
  // Keys in the order of their last insertion, oldest first. Since all entries share one lifetime,
  // this is also the order in which they expire. The pointers address keys held by map_.
  using InsertionOrder = std::list<const K*>;
  struct Entry {
    V value;
    Clock::TimePoint expires_at;
    typename InsertionOrder::iterator insertion_pos;
  };
  using Map = lru_internal::RecencyMap<K, Entry, Hash, KeyEqual>;

  static bool Expired(const typename Map::Item& item, Clock::TimePoint now) {
    return now >= item.value.expires_at;
  }

  // REQUIRES: mu_ held.
  void Erase(typename Map::Iterator it) {
    by_insertion_.erase(it->value.insertion_pos);
    map_.Extract(it);
  }

  // REQUIRES: mu_ held.
  size_t PurgeExpiredLocked(Clock::TimePoint now) {
    size_t purged = 0;
    while (!by_insertion_.empty()) {
      auto it = map_.Find(*by_insertion_.front());
      if (!Expired(*it, now)) break;
      Erase(it);
      ++purged;
    }
    return purged;
  }

  const size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  mutable std::mutex mu_;
  Map map_;                       // guarded by mu_
  InsertionOrder by_insertion_;  // guarded by mu_
};

}  // namespace kav
