// What the gossip store asks for the addresses it may join: Resolve the seed addresses it wants, then
// take Addresses(). Implemented by the DNS seed resolver (dns_provider.h).
// Implementations are thread-safe; Resolve may block on name lookups, bounded by its context.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarn::gossip {

class SeedResolver {
 public:
  virtual ~SeedResolver() = default;
  virtual kav::Result<void> Resolve(const kav::Context& ctx, const std::vector<std::string>& addrs) = 0;
  virtual std::vector<std::string> Addresses() const = 0;
};

}  // namespace quarn::gossip
