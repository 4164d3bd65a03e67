// The value of a remote get, streamed as the owner sends it: each Read hands on bytes of the
// owner's messages, one message held at a time, so a large value never sits whole in memory.
//
// Used by one thread at a time. Owns the call; destroying the stream before its end cancels the
// call at the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/stream.h"
#include "cache.grpc.pb.h"
#include "quarn/server/operations/outgoing_call.h"

namespace quarn::server {

class RemoteValue final : public kav::Reader {
 public:
  // The owner's answer as far as it decides the get: nullptr for a miss (NotFound), a stream
  // otherwise (also for an empty value), or the call's failure. Reads the first message.
  static kav::Result<std::unique_ptr<RemoteValue>> Open(
      std::unique_ptr<OutgoingCall> call,
      std::unique_ptr<grpc::ClientReaderInterface<cache::GetResponse>> stream);

  ~RemoteValue() override;
  RemoteValue(const RemoteValue&) = delete;
  RemoteValue& operator=(const RemoteValue&) = delete;

  kav::Result<size_t> Read(std::span<char> buf) override;

 private:
  RemoteValue(std::unique_ptr<OutgoingCall> call,
              std::unique_ptr<grpc::ClientReaderInterface<cache::GetResponse>> stream);

  // Takes the next non-empty message into chunk_; false at the stream's end (then finished_ and
  // end_ say how it ended).
  bool Next();

  std::unique_ptr<OutgoingCall> call_;
  std::unique_ptr<grpc::ClientReaderInterface<cache::GetResponse>> stream_;
  cache::GetResponse chunk_;
  size_t offset_ = 0;  // bytes of chunk_ handed out
  bool finished_ = false;
  grpc::Status end_;  // valid once finished_
};

}  // namespace quarn::server
