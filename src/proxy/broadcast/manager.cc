/*
 * Registration and Manager work together to let one fetch per key be shared. Manager keeps a map
 * from key to broadcaster and a registration id, guarded by mu_. GetOrCreate either returns the
 * registered broadcaster that is not yet streaming, or registers a new one under a fresh id and
 * hands the creator a Registration holding that id. Remove erases an entry only when the id still
 * matches, and the Retire overloads erase by object or by broadcaster identity. Each erased
 * broadcaster is moved into a local declared before the lock_guard, so its last reference drops
 * only after mu_ is unlocked.
 */
#include "proxy/broadcast/manager.h"

#include <utility>
#include <vector>

namespace kav::proxy::broadcast {

Registration::Registration(Registration&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      key_(std::move(other.key_)),
      id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Unregister what this registration held before taking over the other's; otherwise its entry
    // would stay registered with no holder left to remove it.
    Remove();
    manager_ = std::exchange(other.manager_, nullptr);
    key_ = std::move(other.key_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Registration::Remove() {
  // Clearing manager_ before the call makes a second Remove, or the destructor after an explicit
  // Remove, do nothing.
  Manager* manager = std::exchange(manager_, nullptr);
  if (manager != nullptr) manager->Remove(key_, id_);
}

Manager::Manager(int channel_buffer)
    : channel_buffer_(channel_buffer > 0 ? channel_buffer : kDefaultChannelBuffer) {}

Manager::Entry Manager::GetOrCreate(const BroadcastKey& key) {
  // Declared before the lock_guard, so it is destroyed after the lock is released.
  std::shared_ptr<Broadcaster> old;  // a replaced broadcaster is released outside the lock
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  // Joiners get created=false and an empty Registration, so only the creator can unregister the
  // broadcaster.
  if (it != active_.end() && !it->second.broadcaster->IsStreaming()) {
    return Entry{it->second.broadcaster, false, Registration()};
  }
  // Ids only grow from 1, so an older Registration's id can never equal a newer entry's id under
  // the same key.
  uint64_t id = next_id_++;
  auto broadcaster = NewBroadcaster(channel_buffer_);
  if (it != active_.end()) {
    // The slot is reused, so the old creator's id no longer matches and its later Remove leaves
    // this entry alone.
    old = std::exchange(it->second, Registered{broadcaster, id}).broadcaster;
  } else {
    active_.emplace(key, Registered{broadcaster, id});
  }
  return Entry{std::move(broadcaster), true, Registration(this, key, id)};
}

void Manager::Retire(std::string_view bucket, std::string_view key) {
  std::vector<std::shared_ptr<Broadcaster>> removed;  // released outside the lock
  std::lock_guard lock(mu_);
  for (const BroadcastKey& retired : {BroadcastKey::Shared(bucket, key), BroadcastKey::Late(bucket, key)}) {
    auto it = active_.find(retired);
    if (it == active_.end()) continue;
    removed.push_back(std::move(it->second.broadcaster));
    active_.erase(it);
  }
}

void Manager::Retire(const BroadcastKey& key, const Broadcaster& stale) {
  std::shared_ptr<Broadcaster> removed;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  // Compared by address, so a broadcaster registered under the key since then is not touched.
  if (it == active_.end() || it->second.broadcaster.get() != &stale) return;
  removed = std::move(it->second.broadcaster);
  active_.erase(it);
}

size_t Manager::ActiveCount() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

void Manager::Remove(const BroadcastKey& key, uint64_t id) {
  std::shared_ptr<Broadcaster> removed;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  // A different id means the entry was replaced after this registration made it.
  if (it == active_.end() || it->second.id != id) return;
  removed = std::move(it->second.broadcaster);
  active_.erase(it);
}

}  // namespace kav::proxy::broadcast
