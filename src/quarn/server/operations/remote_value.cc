#include "quarn/server/operations/remote_value.h"

#include <algorithm>
#include <cstring>

#include "quarn/common/metrics.h"
#include "quarn/coordinator/router/rpc_status.h"

namespace quarn::server {

namespace {

// A message whose data buffer a thread keeps between gets, so that receiving a large value costs
// no allocation and no fresh pages per get. Only its own thread touches it.
cache::GetResponse& Scratch() {
  thread_local cache::GetResponse scratch;
  return scratch;
}

}  // namespace

RemoteValue::RemoteValue(std::unique_ptr<OutgoingCall> call,
                         std::unique_ptr<grpc::ClientReaderInterface<cache::GetResponse>> stream)
    : call_(std::move(call)), stream_(std::move(stream)) {
  chunk_.Swap(&Scratch());
  chunk_.clear_data();
}

kav::Result<std::unique_ptr<RemoteValue>> RemoteValue::Open(
    std::unique_ptr<OutgoingCall> call,
    std::unique_ptr<grpc::ClientReaderInterface<cache::GetResponse>> stream) {
  std::unique_ptr<RemoteValue> value(new RemoteValue(std::move(call), std::move(stream)));
  if (value->Next() || value->end_.ok()) return value;
  if (value->end_.error_code() == grpc::StatusCode::NOT_FOUND) return nullptr;
  return kav::Fail(router::StatusError(value->end_));
}

RemoteValue::~RemoteValue() {
  if (!finished_) {
    // Ending a stream that was not read to its end: cancel, drain what is in flight, and collect
    // the status so that the call's resources are released now rather than at the channel's end.
    call_->grpc.TryCancel();
    while (stream_->Read(&chunk_)) {
    }
    (void)stream_->Finish();
  }
  chunk_.Swap(&Scratch());
}

bool RemoteValue::Next() {
  while (!finished_) {
    if (!stream_->Read(&chunk_)) {
      finished_ = true;
      end_ = stream_->Finish();
      return false;
    }
    offset_ = 0;
    if (!chunk_.data().empty()) {
      common::Metrics().stream_bytes_transferred.WithLabelValues("download").Increment(
          static_cast<double>(chunk_.data().size()));
      return true;
    }
  }
  return false;
}

kav::Result<size_t> RemoteValue::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (offset_ == chunk_.data().size() && !Next()) {
    if (end_.ok()) return 0;
    return kav::Fail(router::StatusError(end_));
  }
  const size_t n = std::min(buf.size(), chunk_.data().size() - offset_);
  std::memcpy(buf.data(), chunk_.data().data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace quarn::server
