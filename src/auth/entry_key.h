// Keys and lifetimes of the expiring maps of transparent mode (learned keys, grants).
// Free functions; thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kav::auth {

// The parts joined with NUL ("key NUL date NUL region"). A part that holds NUL itself (a
// percent-decoded credential can) gives nothing, so no key can be read as another's parts; callers
// treat it as a key that is never stored nor found.
std::optional<std::string> JoinEntryKey(std::initializer_list<std::string_view> parts);

// The longest lifetime an entry can have. Expiry instants are the clock's reading plus the lifetime
// in 64-bit nanoseconds, which run out in 2262; a longer lifetime would overflow into the past.
inline constexpr std::chrono::nanoseconds kMaxEntryTtl = std::chrono::hours(24 * 365 * 100);

// `ttl` (at most kMaxEntryTtl), or `fallback` when it is zero or less.
inline std::chrono::nanoseconds TtlOrDefault(std::chrono::nanoseconds ttl,
                                             std::chrono::nanoseconds fallback) {
  if (ttl <= std::chrono::nanoseconds::zero()) return fallback;
  return std::min(ttl, kMaxEntryTtl);
}

}  // namespace kav::auth
