/*
 * Writes a fetch's answer to one client. Begin sends the head lazily, on the first body write, the
 * hand-off or Finish. Each body piece is counted into written_. From written_ and the declared
 * length, Finish decides whether a failed fetch still leaves a whole answer. Errors from writes
 * and flushes pass through MarkClientGone, so callers can tell them apart with IsClientGone.
 */
#include "proxy/fetch_answer.h"

#include <string>

#include "metrics/gateway_metrics.h"
#include "proxy/copy_headers.h"
#include "proxy/service_request.h"

namespace kav::proxy {

namespace {

// An empty payload type that serves only as a marker for As to find.
struct ClientGone {};

Result<void> MarkClientGone(Result<void> wrote) {
  if (wrote) return wrote;
  // The failed write's error is kept as the cause under the client-gone payload.
  return Fail(Error::WithPayload("client went away", ClientGone{}, &wrote.error()));
}

}  // namespace

bool IsClientGone(const Error& err) { return As<ClientGone>(err) != nullptr; }

FetchAnswer::FetchAnswer(http::ResponseWriter& w, int status, const http::Headers& headers,
                         std::string_view x_cache)
    : w_(w), status_(status), headers_(headers), x_cache_(x_cache), declared_(DeclaredContentLength(headers)) {}

void FetchAnswer::Begin() {
  CopyHeaders(w_.Header(), headers_);
  // Set after CopyHeaders, so an X-Cache from the upstream never wins.
  w_.Header().Set("X-Cache", std::string(x_cache_));
  w_.WriteHeader(status_);
  started_ = true;
}

Result<void> FetchAnswer::Write(std::span<const char> data) {
  KAV_RETURN_IF_ERROR(WriteUnflushed(data));
  // With waiting off, the flush does not block on the socket, and Stalled then reports bytes held
  // back.
  if (!wait_) return MarkClientGone(w_.FlushWithoutWaiting());
  return Flush();
}

std::unique_ptr<http::BodySource> FetchAnswer::HandOff(std::unique_ptr<http::BodySource> source) {
  // The writer sends a head still pending ahead of everything the source gives.
  if (!started_) Begin();
  source = w_.HandOff(std::move(source));
  // Bytes are counted only when the writer took the source (null comes back). On refusal the
  // answer goes on, and Finish counts them later.
  if (source == nullptr && written_ > 0) {
    metrics::BytesTransferred("out").Increment(static_cast<double>(written_));
  }
  return source;
}

Result<void> FetchAnswer::Flush() { return MarkClientGone(w_.Flush()); }

Result<void> FetchAnswer::WriteUnflushed(std::span<const char> data) {
  if (!started_) Begin();
  KAV_RETURN_IF_ERROR(MarkClientGone(w_.Write(data)));
  written_ += static_cast<int64_t>(data.size());
  return {};
}

Result<void> FetchAnswer::Finish(std::optional<Error> failure) {
  if (written_ > 0) metrics::BytesTransferred("out").Increment(static_cast<double>(written_));
  // For example, with a declared length of 10 and 10 bytes written, a fetch that fails afterwards
  // still ends in success because Whole is true.
  if (!failure || Whole()) {
    if (started_) return {};
    // Out now rather than when the handler returns, which may do more work after the answer.
    Begin();
    return Flush();
  }
  // Aborted only after the head went out. Before that the caller can still reply with the error.
  if (started_) w_.Abort();
  return Fail(*failure);
}

}  // namespace kav::proxy
