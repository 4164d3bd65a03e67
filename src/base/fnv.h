// FNV-1a hashes of bytes. The constants are fixed for good: nodes compare these values with each
// other (ring tokens, the ring epoch, fingerprints in gossip), so every build must compute the same.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace kav {
namespace detail {

template <typename Hash, Hash kOffsetBasis, Hash kPrime>
constexpr Hash Fnv1a(std::string_view bytes) {
  Hash hash = kOffsetBasis;
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kPrime;
  }
  return hash;
}

}  // namespace detail

constexpr uint32_t Fnv1a32(std::string_view bytes) {
  return detail::Fnv1a<uint32_t, 2166136261u, 16777619u>(bytes);
}

constexpr uint64_t Fnv1a64(std::string_view bytes) {
  return detail::Fnv1a<uint64_t, 14695981039346656037ull, 1099511628211ull>(bytes);
}

}  // namespace kav
