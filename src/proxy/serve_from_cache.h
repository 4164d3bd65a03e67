// The part of answering a GET from a cached object that stands apart from the service: the writer
// that commits the answer only once the first body bytes are in hand.
//
// A cached body can vanish behind its metadata (evicted, expired, invalidated mid-read). Committing
// the status only when the first bytes (or an open file range) arrive lets a body that is already
// gone fall back to the upstream; a body that breaks off after that aborts the connection, so the
// client never takes a short answer for a whole one.
//
// Thread-safety: a CommittingWriter is used by one request.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "http/response_writer.h"

namespace kav::proxy {

// The largest cached body that is read whole before the answer starts; longer ones are streamed.
inline constexpr int64_t kSmallObjectThreshold = 65536;

// A body writer over a client's response that runs `commit` (which sets headers and writes the
// status) just before the first bytes go out, and counts what the response accepted. A file range
// goes to the response's file path, which the server sends from the kernel on plain TCP.
class CommittingWriter final : public Writer {
 public:
  CommittingWriter(http::ResponseWriter& w, std::function<void()> commit)
      : w_(w), commit_(std::move(commit)) {}

  Result<void> Write(std::span<const char> data) override;
  bool SendsFiles() const override { return w_.SendsFiles(); }
  Result<void> SendFile(const FileRange& range) override;

  bool Committed() const { return committed_; }
  int64_t Written() const { return written_; }
  // True once the response refused bytes: the client went away (or was cut off as too slow).
  bool ClientGone() const { return client_gone_; }
  // Ends a committed answer that fell short: the connection closes without completing the body.
  void AbortIfCommitted() {
    if (committed_) w_.Abort();
  }

 private:
  void CommitOnce();

  http::ResponseWriter& w_;
  std::function<void()> commit_;
  bool committed_ = false;
  bool client_gone_ = false;
  int64_t written_ = 0;
};

}  // namespace kav::proxy
