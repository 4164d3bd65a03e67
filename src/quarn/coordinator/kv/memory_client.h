// An in-process replicated store for tests: one map of keys to values, shared by every simulated
// node of a test that holds a reference to it.
//
// A CAS stores the value its callback returns as the key's new value, as it stands: there is no
// codec, so a value lacking an entry simply lacks it (no tombstones). Watchers wake on every store.
// Thread-safe. Get and CAS block only on the store's lock (never while a callback runs); WatchKey
// blocks until its callback says stop or the context ends. The store must outlive its watchers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "quarn/coordinator/kv/client.h"

namespace quarn::kv {

class MemoryClient final : public Client {
 public:
  // How many times a CAS calls its callback before it gives up on a key that keeps changing.
  static constexpr int kMaxCasAttempts = 10;

  MemoryClient() = default;
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  kav::Result<ValuePtr> Get(const kav::Context& ctx, std::string_view key) override;
  kav::Result<void> CAS(const kav::Context& ctx, std::string_view key, const CasFn& update) override;
  void WatchKey(const kav::Context& ctx, std::string_view key,
                const std::function<bool(const ValuePtr&)>& on_value) override;

 private:
  struct Entry {
    ValuePtr value;
    uint64_t revision = 0;  // bumped by every store; 0 while the key never had a value
  };

  // REQUIRES: mu_ held.
  const Entry& EntryOf(std::string_view key);

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace quarn::kv
