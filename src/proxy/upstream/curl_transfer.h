// One upstream request in flight on a pooled curl handle, read as a pull stream.
//
// How the pull stream is made: the transfer's easy handle is attached to the entry's own multi
// handle, and the thread that reads drives it with curl_multi_perform/curl_multi_poll only while it
// waits for something (the headers in Start, body bytes in Read). Bytes that curl hands over are
// buffered; once the buffer holds kPauseThreshold bytes the write callback pauses the transfer, so
// the socket is not read further until the reader has taken what is buffered. Memory per transfer
// stays bounded whatever the body size, and no extra thread is needed. The request body is pulled
// from its reader by curl's read callback on the same thread.
//
// Cancellation: the context's end wakes a blocked poll (curl_multi_wakeup), the progress callback
// aborts a running perform, and the loop checks the context between steps.
//
// Not thread-safe: one thread at a time uses a transfer (it may change hands between calls).
// Destroying the transfer ends it; the handle goes back to the pool, and its connection stays open
// for reuse only when the answer was read to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/no_wait_read.h"
#include "http/headers.h"
#include "base/stream.h"
#include "proxy/upstream/curl_handles.h"
#include "proxy/upstream/handle_pool.h"
#include "proxy/upstream/http_client.h"

namespace kav::proxy::upstream {

class CurlTransfer final : public kav::Reader, public kav::NoWaitRead {
 public:
  // Body bytes buffered before the transfer pauses.
  static constexpr size_t kPauseThreshold = 256 * 1024;

  struct Settings {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds max_idle_connection_age;
    // "HOST:PORT:ADDRESS" entries (ClientOptions::resolve_overrides); read during Start only.
    std::span<const std::string> resolve_overrides;
    // ClientOptions::ca_file; read during Start only.
    std::string_view ca_file;
  };

  // Sends `request` on a handle of `pool` and drives it until the answer's status and headers have
  // arrived. Blocks. Fails when no answer arrived.
  static Result<std::unique_ptr<CurlTransfer>> Start(std::shared_ptr<HandlePool> pool,
                                                     const ContextPtr& ctx, const Settings& settings,
                                                     UpstreamRequest request);
  ~CurlTransfer() override;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  int status_code() const { return status_code_; }
  int64_t content_length() const { return content_length_; }
  // The answer's headers; moved out, so call once.
  http::Headers TakeHeaders() { return std::move(headers_); }

  // Up to buffer.size() body bytes; blocks until some are there. 0 at the end of the body; after a
  // failure, every call returns the error that ended the transfer.
  Result<size_t> Read(std::span<char> buffer) override;
  // What is buffered, and what curl can read from the socket at once (non-blocking steps), up to
  // buffer.size() bytes.
  size_t ReadNoWait(std::span<char> buffer) override;

 private:
  CurlTransfer(std::shared_ptr<HandlePool> pool, std::unique_ptr<HandlePool::Entry> entry,
               ContextPtr ctx, UpstreamRequest request);

  Result<void> Configure(const Settings& settings, const std::string& method,
                         const std::string& url, const http::Headers& headers);
  // Runs curl until `ready()` holds or the transfer has finished.
  template <typename Ready>
  void DriveUntil(Ready ready);
  void CollectFinished();
  void Finish(std::optional<Error> error);
  void Detach();
  size_t Buffered() const { return body_.size() - body_pos_; }
  // Moves up to buffer.size() buffered bytes into `buffer`.
  size_t TakeBuffered(std::span<char> buffer);
  // Lets a paused transfer go on (curl may hand over what it held back at once).
  void Resume();
  Error ErrorFor(CURLcode code) const;

  // libcurl's callbacks. They are C code's callees: no exception may leave them (see Guarded).
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t OnUpload(char* data, size_t size, size_t count, void* self) noexcept;
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  // Runs a callback's work; an exception becomes the recorded reason the transfer failed, and
  // false tells the callback to abort the transfer.
  template <typename Work>
  bool Guarded(std::string_view what, Work work) noexcept;
  void ParseHeaderLine(std::string_view line);

  const std::shared_ptr<HandlePool> pool_;
  std::unique_ptr<HandlePool::Entry> entry_;
  const ContextPtr ctx_;
  std::unique_ptr<kav::Reader> upload_;
  int64_t upload_remaining_;  // -1 when the length is not declared
  CurlSlistPtr header_list_;  // read by curl while the request is sent
  CurlSlistPtr resolve_list_;  // read by curl when the transfer starts
  char error_buffer_[CURL_ERROR_SIZE] = {};
  ContextRegistration wake_;  // wakes curl_multi_poll when ctx_ ends; reset before entry_ goes
  bool attached_ = false;     // the easy handle is in the multi
  bool reusable_ = true;      // false after a failure of the multi handle itself

  // The answer.
  int status_code_ = 0;
  int64_t content_length_ = -1;
  http::Headers headers_;
  bool headers_done_ = false;
  std::vector<char> body_;
  size_t body_pos_ = 0;
  bool paused_ = false;

  // The end.
  std::optional<Error> callback_error_;  // why a callback aborted the transfer (request body, exception)
  bool finished_ = false;
  std::optional<Error> error_;  // why the transfer ended early; none after a complete answer
};

}  // namespace kav::proxy::upstream
