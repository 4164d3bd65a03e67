// The client of one connection to another node's cache RPC service: the generated stub, and a get
// whose answers arrive as the messages' wire bytes. A value read that way goes from the bytes the
// transport received to the reader's buffer in one copy, instead of being parsed into a message
// first (quarn/server/operations/chunk_wire.h reads those bytes).
//
// A shared handle, used like a pointer to the stub (`client->Delete(...)`); copies share the
// connection, and any copy keeps it alive. A default-made or null client has no connection.
// Thread-safe: any number of calls through any copies at once, as the generated stub allows.
#pragma once

#include <cstddef>
#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "cache.grpc.pb.h"

namespace quarn::router {

class CacheClient {
 public:
  CacheClient() = default;
  CacheClient(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): reads like a null pointer
  explicit CacheClient(std::shared_ptr<grpc::Channel> channel);

  // The stub; the same pointer for every copy of one connection's client.
  cache::CacheService::StubInterface* get() const { return stub(); }
  cache::CacheService::StubInterface* operator->() const { return stub(); }
  cache::CacheService::StubInterface& operator*() const { return *stub(); }
  explicit operator bool() const { return parts_ != nullptr; }
  friend bool operator==(const CacheClient& client, std::nullptr_t) { return !client; }

  // The cache service's Get, each answer message handed over in its wire form (a GetResponse's
  // encoding). The call is what the stub's Get makes: same method, same request.
  // REQUIRES: a client with a connection.
  std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>> GetWire(
      grpc::ClientContext* ctx, const cache::GetRequest& request) const;

 private:
  struct Parts;
  cache::CacheService::StubInterface* stub() const;

  std::shared_ptr<const Parts> parts_;
};

}  // namespace quarn::router
