// The contexts of a server's requests. Each derives from one of a few children of the server's
// base context, picked by the thread that makes it, so that requests on different workers register
// with (and leave) different contexts instead of all queueing on the base context's lock.
// Cancelling the base ends every child and with them every request context, made before or after.
// Thread-safe; immutable after construction.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "base/context.h"

namespace kav::http {

class RequestContexts {
 public:
  RequestContexts(const ContextPtr& base, size_t shards) {
    shards_.reserve(std::max<size_t>(1, shards));
    for (size_t i = 0; i < std::max<size_t>(1, shards); ++i) shards_.push_back(WithCancel(base));
  }

  // A new context that ends when the base does (or when it is cancelled itself).
  ContextPtr New() const { return WithCancel(shards_[ThreadIndex() % shards_.size()]); }

 private:
  // A number per thread, handed out in turn: workers spread over the shards evenly.
  static size_t ThreadIndex() {
    static std::atomic<size_t> next{0};
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index;
  }

  std::vector<ContextPtr> shards_;
};

}  // namespace kav::http
