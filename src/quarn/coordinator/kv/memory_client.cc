/*
 * Implements the in-memory store. A mutex guards the key map, and each store bumps the key's
 * revision and wakes the condition variable. CAS and WatchKey compare revisions to notice stores
 * made while the lock was released. CAS reads under the lock, runs the callback unlocked, and
 * commits only if the revision is unchanged. WatchKey waits for a revision different from the last
 * one it delivered.
 */
#include "quarn/coordinator/kv/memory_client.h"

#include <utility>

namespace quarn::kv {

// A shared empty entry (null value, revision 0) stands for an absent key, so reads need no special
// case and never add keys to the map.
const MemoryClient::Entry& MemoryClient::EntryOf(std::string_view key) {
  static const Entry kNone;
  auto it = entries_.find(key);
  return it == entries_.end() ? kNone : it->second;
}

kav::Result<ValuePtr> MemoryClient::Get(const kav::Context& ctx, std::string_view key) {
  if (auto err = ctx.Err()) return kav::Fail(*err);
  std::lock_guard lock(mu_);
  return EntryOf(key).value;
}

kav::Result<void> MemoryClient::CAS(const kav::Context& ctx, std::string_view key,
                                    const CasFn& update) {
  for (int attempt = 0; attempt < kMaxCasAttempts; ++attempt) {
    if (auto err = ctx.Err()) return kav::Fail(*err);
    Entry seen;
    {
      std::lock_guard lock(mu_);
      seen = EntryOf(key);
    }
    // The callback runs unlocked: it may be slow, and it may read the store itself.
    KAV_ASSIGN_OR_RETURN(CasDecision decision, update(seen.value));
    // A null decision value means the callback chose not to write, so the call succeeds without
    // touching the key.
    if (decision.value == nullptr) return {};
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      // An absent key reads as revision 0, the same as the empty entry, so a first write to a new
      // key commits unless someone stored it in between.
      const uint64_t now = it == entries_.end() ? 0 : it->second.revision;
      if (now == seen.revision) {
        if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
        it->second = Entry{std::move(decision.value), now + 1};
        changed_.notify_all();
        return {};
      }
    }
    // The revision moved under the callback. With retry the loop calls the callback again on the
    // newer value; without it the answer is dropped and the call still succeeds.
    if (!decision.retry) return {};
  }
  return kav::Fail("failed to CAS key " + std::string(key) + ": too many concurrent updates");
}

void MemoryClient::WatchKey(const kav::Context& ctx, std::string_view key,
                            const std::function<bool(const ValuePtr&)>& on_value) {
  // Taking the lock orders the wake-up after a waiter's check of ctx.Done().
  kav::ContextRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  // Starting from 0 delivers the current value at once if the key has one. For example, a key at
  // revision 1 passes the first wait immediately. A key that never had a value keeps waiting.
  uint64_t seen = 0;
  while (true) {
    Entry entry;
    {
      std::unique_lock lock(mu_);
      // Several stores made while on_value ran collapse into one wake-up, so only the latest
      // revision is delivered.
      changed_.wait(lock, [&] { return ctx.Done() || EntryOf(key).revision != seen; });
      if (ctx.Done()) return;
      entry = EntryOf(key);
    }
    seen = entry.revision;
    if (!on_value(entry.value)) return;
  }
}

}  // namespace quarn::kv
