// The value of an incoming put stream as a byte stream: the data of the first message (already
// received by the handler), then of every further message, read from the call one message at a
// time as the consumer asks, so a streamed put is never held whole.
//
// The stream ends (Read returns 0) only when the caller half-closed its stream. A call that the
// caller cancelled, or that failed, is a failure of the stream, so a consumer that stores what it
// reads never takes a partial value for a whole one.
// Used by the handler's thread only; borrows the call, which outlives it.
#pragma once

#include <optional>

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "base/stream.h"
#include "cache.pb.h"

namespace quarn::server {

class IncomingValue final : public kav::Reader {
 public:
  IncomingValue(grpc::ServerContext& ctx, grpc::ServerReaderInterface<cache::PutRequest>& stream,
                cache::PutRequest first);

  kav::Result<size_t> Read(std::span<char> buf) override;

  // The failure of receiving from the caller, once one happened.
  const std::optional<kav::Error>& ReceiveError() const { return receive_error_; }

 private:
  grpc::ServerContext& ctx_;
  grpc::ServerReaderInterface<cache::PutRequest>& stream_;
  cache::PutRequest msg_;
  size_t offset_ = 0;
  bool ended_ = false;
  std::optional<kav::Error> receive_error_;
};

}  // namespace quarn::server
