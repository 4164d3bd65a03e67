// The answer of a write, passed through to the client: the moment a 2xx status is written, before
// any byte of the answer can reach the client, it runs the write's invalidation. A client that has
// its acknowledgement must find no cached copy of what the write replaced, so the acknowledgement
// may not overtake the invalidation.
//
// Not thread-safe, as the writer it wraps; the invalidation runs on the writing thread, once.
#pragma once

#include <functional>

#include "http/response_writer.h"

namespace kav::proxy {

class InvalidatingResponseWriter final : public http::ResponseWriter {
 public:
  // `inner` must outlive this writer.
  InvalidatingResponseWriter(http::ResponseWriter& inner, std::function<void()> invalidate)
      : inner_(inner), invalidate_(std::move(invalidate)) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  Result<void> Write(std::span<const char> data) override;
  Result<void> Flush() override;
  bool SendsFiles() const override { return inner_.SendsFiles(); }
  Result<void> SendFile(const FileRange& range) override;
  bool Committed() const override { return inner_.Committed(); }
  int Status() const override { return inner_.Status(); }
  void Abort() override { inner_.Abort(); }

  // Whether the invalidation ran (a 2xx was written).
  bool Invalidated() const { return invalidated_; }

 private:
  // A body or flush without a status sends 200.
  void CommitDefault() {
    if (!inner_.Committed()) WriteHeader(200);
  }

  http::ResponseWriter& inner_;
  std::function<void()> invalidate_;
  bool invalidated_ = false;
};

}  // namespace kav::proxy
