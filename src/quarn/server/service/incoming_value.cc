/*
 * Serves the value by copying out of the current message's data and fetching the next message from
 * the call only once that data is used up.
 */
#include "quarn/server/service/incoming_value.h"

#include <algorithm>
#include <cstring>

#include "base/context.h"
#include "quarn/server/service/rpc_outcome.h"

namespace quarn::server {

IncomingValue::IncomingValue(grpc::ServerContext& ctx,
                             grpc::ServerReaderInterface<cache::PutRequest>& stream,
                             cache::PutRequest first)
    : ctx_(ctx), stream_(stream), msg_(std::move(first)) {
  // The handler already received the first message, so its bytes are counted as upload here; Read
  // counts each later message as it arrives.
  CountStreamBytes("upload", msg_.data().size());
}

kav::Result<size_t> IncomingValue::Read(std::span<char> buf) {
  // Once a cancellation has been seen, every later Read fails with that same error.
  if (receive_error_) return kav::Fail(*receive_error_);
  if (buf.empty()) return 0;
  // A loop rather than a test, so a message with empty data is skipped and 0 is returned only at
  // the stream's end.
  while (offset_ == msg_.data().size()) {
    if (ended_) return 0;
    if (!stream_.Read(&msg_)) {
      // A sync server's Read fails alike at the caller's half-close and at its cancellation; only
      // the first ends the value.
      if (ctx_.IsCancelled()) {
        receive_error_ = kav::ErrCanceled();
        return kav::Fail(*receive_error_);
      }
      ended_ = true;
      msg_.Clear();
      offset_ = 0;
      return 0;
    }
    offset_ = 0;
    CountStreamBytes("upload", msg_.data().size());
  }
  // With a 4-byte buffer and 10 bytes of data at offset 8, this copies 2 bytes, and the next Read
  // fetches the next message.
  const size_t n = std::min(buf.size(), msg_.data().size() - offset_);
  std::memcpy(buf.data(), msg_.data().data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace quarn::server
