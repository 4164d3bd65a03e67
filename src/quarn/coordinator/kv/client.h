// The replicated key-value store as its users see it: get, compare-and-swap and watch a key.
//
// Values are protobuf messages of one codec per key ("ringDesc" for the key "ring"). A value handed
// out is immutable and shared: never cast away its constness. Implementations: the gossip store
// (gossip/) and an in-process store for tests (memory_client.h).
// Thread-safe. Get never blocks on the network; CAS blocks only on the store's lock and its own
// retries; WatchKey blocks until its callback says stop or the context ends.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/error.h"

namespace quarn::kv {

using Value = google::protobuf::Message;
using ValuePtr = std::shared_ptr<const Value>;

class Client {
 public:
  virtual ~Client() = default;

  // The current value of `key` as readers see it (tombstones left out), or nullptr when it has none.
  virtual kav::Result<ValuePtr> Get(const kav::Context& ctx, std::string_view key) = 0;

  // What a CAS callback decides: the value to store (nullptr leaves the key as it is) and whether
  // the store may call the callback again when another update interfered.
  struct CasDecision {
    ValuePtr value;
    bool retry = true;
  };
  // Reads the current value (nullptr when absent), calls `update` with it and stores its answer if
  // the key did not change in between; otherwise calls `update` again (a bounded number of times,
  // while it allows retries). An error from `update` ends the CAS with that error. The stored value
  // is merged into the replicated one and only what changed is gossiped.
  using CasFn = std::function<kav::Result<CasDecision>(const ValuePtr& current)>;
  virtual kav::Result<void> CAS(const kav::Context& ctx, std::string_view key, const CasFn& update) = 0;

  // Calls `on_value` with the current value (when there is one) and then with every new value of
  // `key`, until it returns false or `ctx` ends. Values that arrive while a call runs are coalesced:
  // the next call sees the latest. `on_value` never runs under the store's lock.
  virtual void WatchKey(const kav::Context& ctx, std::string_view key,
                        const std::function<bool(const ValuePtr&)>& on_value) = 0;
};

}  // namespace quarn::kv
