// Wraps the client's response writer for one proxied request and remembers whether anything of
// the response went out (status, body bytes, or a flush, which sends the status 200 when none was
// written), so the error handler knows whether an S3 error reply can still be written. Setting
// headers alone does not commit.
// Not thread-safe: belongs to one request. Calls block as the wrapped writer's do.
#pragma once

#include <memory>
#include <utility>

#include "http/response_writer.h"

namespace kav::handlers {

class ResponseTracker final : public http::ResponseWriter {
 public:
  explicit ResponseTracker(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  http::Headers& Header() override { return wrapped_.Header(); }
  void WriteHeader(int status) override {
    committed_ = true;
    wrapped_.WriteHeader(status);
  }
  Result<void> Write(std::span<const char> data) override {
    committed_ = true;
    return wrapped_.Write(data);
  }
  Result<void> Flush() override {
    Result<void> flushed = wrapped_.Flush();
    if (wrapped_.Committed()) committed_ = true;
    return flushed;
  }
  // Forwarded, or a file body would lose the wrapped writer's zero-copy path behind this one.
  bool SendsFiles() const override { return wrapped_.SendsFiles(); }
  Result<void> SendFile(const FileRange& range) override {
    committed_ = true;
    return wrapped_.SendFile(range);
  }
  bool Committed() const override { return committed_; }
  int Status() const override { return wrapped_.Status(); }
  void Abort() override { wrapped_.Abort(); }
  // Forwarded, or a fetched body could never be parked behind this writer.
  Result<void> FlushWithoutWaiting() override {
    Result<void> flushed = wrapped_.FlushWithoutWaiting();
    if (wrapped_.Committed()) committed_ = true;
    return flushed;
  }
  bool Holding() const override { return wrapped_.Holding(); }
  std::unique_ptr<http::BodySource> HandOff(std::unique_ptr<http::BodySource> source) override {
    return wrapped_.HandOff(std::move(source));
  }

 private:
  http::ResponseWriter& wrapped_;
  bool committed_ = false;
};

}  // namespace kav::handlers
