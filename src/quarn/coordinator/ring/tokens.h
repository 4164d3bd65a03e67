// Ring tokens: the token of a cache key, and fresh random tokens for an instance that has none.
// Thread-safe (pure functions; the random source is the caller's).
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "base/fnv.h"

namespace quarn::ring {

// FNV-1a 32 over the key's bytes: where the key sits on the ring. Every node must compute the
// same token for a key, so the constants are fixed for good.
constexpr uint32_t TokenForKey(std::string_view key) { return kav::Fnv1a32(key); }

// `count` uniformly random tokens, distinct from each other and from every token of `taken`
// (in any order), sorted ascending.
std::vector<uint32_t> GenerateTokens(int count, const std::vector<uint32_t>& taken,
                                     std::mt19937_64& random);

}  // namespace quarn::ring
