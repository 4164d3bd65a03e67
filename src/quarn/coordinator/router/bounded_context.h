// A context that ends when the caller's does or after a bound of the cluster layer's own (a cache
// call's deadline), whichever comes first; the caller tells the two apart with Done() on each.
// Thread-safe, as kav::Context; never blocks.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"

namespace quarn::router {

// REQUIRES: `ctx` was made by one of the kav context functions (every Context is).
inline kav::ContextPtr WithBound(const kav::Context& ctx, std::chrono::nanoseconds bound) {
  return kav::WithTimeout(std::const_pointer_cast<kav::Context>(ctx.shared_from_this()), bound);
}

}  // namespace quarn::router
