// The seed resolver of the gossip store: turns the configured seed addresses into the addresses it
// may join. IP literals pass unchanged; host names are looked up and each address they resolve to
// is offered with the seed's port. One failed name is logged and the others used; only when
// nothing resolved and something failed does Resolve fail. Addresses() falls back to the seeds as
// configured whenever the last resolution produced nothing, so a failed lookup never empties the
// join list.
// Thread-safe: lookups run without the lock; Resolve takes the write lock only to publish its
// result, Addresses the read lock to copy it. Resolve blocks on the system resolver; it checks its
// context before each lookup, and a lookup in progress is bounded by the system resolver's own
// time-outs (getaddrinfo cannot be cancelled).
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarn/coordinator/kv/kv_logger.h"
#include "quarn/coordinator/gossip/seed_resolver.h"

namespace quarn::gossip {

// What kind of failure a name lookup was, carried as the payload of its error.
struct LookupFailure {
  enum class Kind {
    kNotFound,        // the name service says the name does not exist
    kTemporary,       // the name service failed temporarily
    kOther,           // any other name-service failure
    kNotNameService,  // the lookup failed outside the name service (a system error)
  };
  Kind kind;
};

// Looks a host name up: its addresses in the order the resolver returned them (without brackets).
using LookupFn =
    std::function<kav::Result<std::vector<std::string>>(const kav::Context& ctx, const std::string& host)>;

// The system resolver (getaddrinfo), failures classified as LookupFailure.
LookupFn SystemLookup();

class SimpleDNSProvider final : public SeedResolver {
 public:
  // `logger` is kept for the record's sake; the provider logs through the structured logger itself.
  SimpleDNSProvider(std::vector<std::string> seed_addrs, const kv::KVLogger* logger,
                    LookupFn lookup = SystemLookup());

  kav::Result<void> Resolve(const kav::Context& ctx, const std::vector<std::string>& addrs) override;
  std::vector<std::string> Addresses() const override;

 private:
  const std::vector<std::string> seed_addrs_;
  const kv::KVLogger* const logger_;
  const LookupFn lookup_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> resolved_addrs_;  // GUARDED_BY(mu_)
};

}  // namespace quarn::gossip
