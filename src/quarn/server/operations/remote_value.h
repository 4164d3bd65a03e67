// The value of a remote get, streamed as the owner sends it: each Read hands on bytes of the
// owner's messages, one message held at a time, so a large value never sits whole in memory. The
// messages are read in their wire form: their bytes go from what the transport received to the
// caller's buffer in one copy.
//
// Used by one thread at a time. Owns the call; destroying the stream before its end cancels the
// call at the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "base/stream.h"
#include "quarn/server/operations/chunk_wire.h"
#include "quarn/server/operations/outgoing_call.h"

namespace quarn::server {

class RemoteValue final : public kav::Reader {
 public:
  using Stream = grpc::ClientReaderInterface<grpc::ByteBuffer>;

  // The owner's answer as far as it decides the get: nullptr for a miss (NotFound), a stream
  // otherwise (also for an empty value), or the call's failure. Reads the first message, then ends
  // the call's first-answer bound (OutgoingCall::answer_bound).
  static kav::Result<std::unique_ptr<RemoteValue>> Open(std::unique_ptr<OutgoingCall> call,
                                                        std::unique_ptr<Stream> stream);

  ~RemoteValue() override;
  RemoteValue(const RemoteValue&) = delete;
  RemoteValue& operator=(const RemoteValue&) = delete;

  // A message that is no GetResponse fails the read (an Internal status error) and ends the call.
  kav::Result<size_t> Read(std::span<char> buf) override;

 private:
  RemoteValue(std::unique_ptr<OutgoingCall> call, std::unique_ptr<Stream> stream);

  // Takes the next non-empty message into chunk_; false at the stream's end or at a malformed
  // message (then finished_ and end_, or broken_, say how it ended).
  bool Next();
  // Cancels the call, drains what is in flight and collects its status, so that the call's
  // resources are released now rather than at the channel's end.
  void Abandon();

  std::unique_ptr<OutgoingCall> call_;
  std::unique_ptr<Stream> stream_;
  grpc::ByteBuffer message_;
  ReceivedChunk chunk_;
  bool finished_ = false;
  grpc::Status end_;                  // valid once finished_
  std::optional<kav::Error> broken_;  // a malformed message ended the stream
};

}  // namespace quarn::server
