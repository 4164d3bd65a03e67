/*
 * Passes an upstream answer on to the client: headers, X-Cache and status first, then the body
 * streamed through AnswerBody into ResponseBody, which counts what the client accepted so the sent
 * bytes are recorded even when the copy fails.
 */
#include "proxy/pass_through.h"

#include <string>

#include "base/copy.h"
#include "metrics/gateway_metrics.h"
#include "proxy/copy_headers.h"

namespace kav::proxy {

namespace {

// The answer's body as a stream; an answer without one is empty.
class AnswerBody final : public Reader {
 public:
  explicit AnswerBody(UpstreamResponse& answer) : answer_(answer) {}
  Result<size_t> Read(std::span<char> buf) override {
    // A null body reads as the stream's end at once, so Copy writes nothing and the client gets
    // only the head.
    if (answer_.body == nullptr) return size_t{0};
    return answer_.body->Read(buf);
  }

 private:
  UpstreamResponse& answer_;
};

}  // namespace

Result<void> ResponseBody::Write(std::span<const char> data) {
  KAV_RETURN_IF_ERROR(w_.Write(data));
  // Counted only after a successful write, so a failed chunk is left out of Written.
  written_ += static_cast<int64_t>(data.size());
  return {};
}

Result<void> PassThrough(http::ResponseWriter& w, UpstreamResponse& answer,
                         std::string_view x_cache) {
  CopyHeaders(w.Header(), answer.headers);
  w.Header().Set("X-Cache", std::string(x_cache));
  w.WriteHeader(answer.status_code);
  ResponseBody out(w);
  AnswerBody body(answer);
  Result<int64_t> copied = Copy(out, body);
  // Recorded before the error check, so bytes sent before a break-off still count.
  if (out.Written() > 0)
    metrics::BytesTransferred("out").Increment(static_cast<double>(out.Written()));
  if (!copied) {
    // Aborting makes the client see a truncated transfer rather than take a short body for whole.
    w.Abort();
    return Fail(copied.error());
  }
  return {};
}

}  // namespace kav::proxy
