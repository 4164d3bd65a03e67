// A linked read: one value, and then the few values whose keys only that value names (an object's
// metadata names its body), read in one call down the layers instead of one pass per key. The
// store, the node's operations and the embedded client all speak it, so a small cache hit costs
// one trip through them. Header-only types, shared by those layers and the gateway's cache layer.
//
// Values of a linked read are read whole into memory: ask only for values known to be small.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::common {

// A value read whole: the bytes the store read, of which View() is the value. Passing the value on
// moves the buffer, so it reaches its user without a copy beyond the store's own read.
struct ValueBytes {
  std::string buffer;
  size_t offset = 0;
  size_t length = 0;

  static ValueBytes Whole(std::string bytes) {
    const size_t n = bytes.size();
    return ValueBytes{std::move(bytes), 0, n};
  }
  std::string_view View() const { return std::string_view(buffer).substr(offset, length); }
};

inline constexpr size_t kMaxLinkedKeys = 2;

// Names the keys a linked read goes on to read, once it has seen the first value. Called on the
// reading thread, at most once per attempt (a retried read calls it again), never on a miss.
class LinkedKeys {
 public:
  virtual ~LinkedKeys() = default;
  // The keys to read next, in order (at most kMaxLinkedKeys; more are ignored). The span must stay
  // valid until the read returns.
  virtual std::span<const std::string> KeysAfter(std::string_view first) = 0;
};

// What a linked read found. `first` is nothing on a miss (then nothing else was read). Each of the
// linked values, in the order KeysAfter named them, is a value, nothing when its key is absent, or
// the error that kept it from being read: a failure of one of them fails neither the first value
// nor the others.
struct LinkedValues {
  std::optional<ValueBytes> first;
  std::array<kav::Result<std::optional<ValueBytes>>, kMaxLinkedKeys> linked;
  size_t linked_count = 0;
};

}  // namespace quarn::common
