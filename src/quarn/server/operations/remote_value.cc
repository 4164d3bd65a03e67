/*
 * Turns a streamed remote get into a reader. Open reads the first message to tell a miss, a value
 * and a failure apart. After that, Read copies bytes from the current chunk and calls Next to take
 * the next non-empty message once the chunk is used up. Next and Abandon both set finished_, with
 * end_ holding the final status or broken_ recording a malformed message, and Read reports
 * whichever one ended the stream.
 */
#include "quarn/server/operations/remote_value.h"

#include "quarn/server/operations/outcome.h"
#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::server {

RemoteValue::RemoteValue(std::unique_ptr<OutgoingCall> call, std::unique_ptr<Stream> stream)
    : call_(std::move(call)), stream_(std::move(stream)) {}

kav::Result<std::unique_ptr<RemoteValue>> RemoteValue::Open(std::unique_ptr<OutgoingCall> call,
                                                            std::unique_ptr<Stream> stream) {
  std::unique_ptr<RemoteValue> value(new RemoteValue(std::move(call), std::move(stream)));
  // True means bytes are ready; false means the stream ended or broke before any non-empty message
  // arrived.
  const bool more = value->Next();
  // The owner answered: the rest of the value is bound by the caller's context alone.
  value->call_->answer_bound.Reset();
  if (more) return value;
  if (value->broken_) return kav::Fail(*value->broken_);
  if (value->end_.ok()) return value;
  // A NOT_FOUND from the owner is a miss, returned as nullptr rather than as an error.
  if (value->end_.error_code() == grpc::StatusCode::NOT_FOUND) return nullptr;
  return kav::Fail(router::StatusError(value->end_));
}

RemoteValue::~RemoteValue() {
  if (!finished_) Abandon();
}

void RemoteValue::Abandon() {
  call_->grpc.TryCancel();
  while (stream_->Read(&message_)) {
  }
  (void)stream_->Finish();
  finished_ = true;
}

bool RemoteValue::Next() {
  while (!finished_) {
    if (!stream_->Read(&message_)) {
      finished_ = true;
      end_ = stream_->Finish();
      return false;
    }
    if (auto taken = chunk_.Assign(message_); !taken) {
      broken_ = taken.error();
      Abandon();
      return false;
    }
    message_.Clear();  // the chunk holds the bytes now
    if (chunk_.Remaining() > 0) {
      // Bytes are counted once per message, when it is taken, not per Read.
      CountStreamBytes("download", chunk_.Remaining());
      return true;
    }
  }
  return false;
}

kav::Result<size_t> RemoteValue::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (chunk_.Remaining() == 0 && !Next()) {
    if (broken_) return kav::Fail(*broken_);
    if (end_.ok()) return 0;
    return kav::Fail(router::StatusError(end_));
  }
  return chunk_.Read(buf);
}

}  // namespace quarn::server
