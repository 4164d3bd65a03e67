// A kav::Writer over one end of a local socket pair, for tests of the stream copy paths: bytes go
// out with send(2) and, when it is made to send files, file ranges with sendfile(2), as the
// plain-TCP response writer does; otherwise it keeps Writer's buffered SendFile, as a writer that
// takes no file ranges does. A thread of its own drains the other end, so sends larger than the socket buffer complete.
// Not thread-safe: one writer. Received() ends the stream and joins the drainer; the destructor
// does the same.
#pragma once

#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/stream.h"

namespace kav::testing {

class SocketPairWriter final : public Writer {
 public:
  explicit SocketPairWriter(bool sends_files);
  ~SocketPairWriter() override { Received(); }
  SocketPairWriter(const SocketPairWriter&) = delete;
  SocketPairWriter& operator=(const SocketPairWriter&) = delete;

  Result<void> Write(std::span<const char> data) override;
  bool SendsFiles() const override { return sends_files_; }
  Result<void> SendFile(const FileRange& range) override;

  // Closes the writing end and returns every byte the peer received.
  const std::string& Received();

 private:
  const bool sends_files_;
  int fd_ = -1;
  std::string received_;  // written by the drainer until it is joined
  std::jthread drainer_;
};

}  // namespace kav::testing
