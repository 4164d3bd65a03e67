// Upstream answers passed on to the client as they came: headers, X-Cache, status, then the body,
// and the client's response as a byte stream that counts what it accepted.
//
// Used by one request at a time; calls block on the upstream body and the client's socket.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "http/response_writer.h"
#include "proxy/request_forwarder.h"

namespace kav::proxy {

// The client's response as a stream, counting what it accepted. Borrows `w`.
class ResponseBody final : public Writer {
 public:
  explicit ResponseBody(http::ResponseWriter& w) : w_(w) {}
  Result<void> Write(std::span<const char> data) override;
  int64_t Written() const { return written_; }

 private:
  http::ResponseWriter& w_;
  int64_t written_ = 0;
};

// Writes `answer` to the client with X-Cache `x_cache` and counts the bytes that went out. A body
// that breaks off aborts the response (the client must not take it for whole) and is the error.
Result<void> PassThrough(http::ResponseWriter& w, UpstreamResponse& answer,
                         std::string_view x_cache);

}  // namespace kav::proxy
