#include "proxy/invalidating_writer.h"

#include "proxy/service_request.h"

namespace kav::proxy {

void InvalidatingResponseWriter::WriteHeader(int status) {
  // A second status is ignored by the inner writer, so only the first one counts here too.
  if (!inner_.Committed() && IsSuccessStatus(status) && !invalidated_) {
    invalidated_ = true;
    invalidate_();
  }
  inner_.WriteHeader(status);
}

Result<void> InvalidatingResponseWriter::Write(std::span<const char> data) {
  CommitDefault();
  return inner_.Write(data);
}

Result<void> InvalidatingResponseWriter::Flush() {
  CommitDefault();
  return inner_.Flush();
}

Result<void> InvalidatingResponseWriter::SendFile(const FileRange& range) {
  CommitDefault();
  return inner_.SendFile(range);
}

}  // namespace kav::proxy
