// What the cache operations need of the cluster layer. The coordinator implements it; the absence
// of an implementation means simple mode (every key is local).
// Implementations are thread-safe: any number of request and RPC tasks call them at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quarn/coordinator/ring/ring.h"
#include "quarn/coordinator/router/connection.h"
#include "quarn/coordinator/router/router.h"

namespace quarn::router {

class KeyRouting {
 public:
  virtual ~KeyRouting() = default;

  // Whether the ring names this node as the key's owner; false also when it names none.
  virtual bool IsLocal(std::string_view key) const = 0;
  // A client for the key's owner, with the router's retries and back-off; the error is a
  // RouterError, or the context's error when `ctx` ended first.
  virtual kav::Result<CacheClient> Route(const kav::Context& ctx, std::string_view key) = 0;
  virtual const std::string& GetLocalNodeID() const = 0;
  // Whether this node's ring instance is ACTIVE.
  virtual bool IsReady() const = 0;
  // Whether this node's cache may be read and filled: it has joined its cluster, and, after it was
  // away (stopped or starved past the call bound), heard what the others kept for it meanwhile.
  virtual bool IsCurrent() const { return true; }
  // Whether this node has heard of its cluster (a seed or remembered member answered, or it had
  // none to wait for): until then its ring names only itself, and the holders of keys are unknown.
  virtual bool Joined() const { return true; }
  // For the cluster-wide listings. Both live as long as the implementation.
  virtual const ring::Ring& GetRing() const = 0;
  virtual Router& GetRouter() = 0;
};

}  // namespace quarn::router
