// One client's answer from a fetch of a GET miss, written piece by piece as the body comes, whether
// the pieces arrive through a listener's queue or straight from the fetch the client's own request
// runs.
//
// The head (the answer's status and headers, with X-Cache) goes out with the first body bytes, so an
// answer that fails before any byte is still the caller's to reply to. Each piece is flushed as it
// comes. An answer counts as whole once its declared length went out, even when the fetch ends in an
// error after that (its client may have closed at once); any other failure after the head aborts the
// response, so a body that broke off never looks whole. A write to the client that fails means
// the client went away: the error says so (IsClientGone), so that it is told apart from a fault.
//
// Not thread-safe: used by the one request's thread. Borrows the response writer and the headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "http/body_source.h"
#include "http/headers.h"
#include "http/response_writer.h"

namespace kav::proxy {

// Whether `err` is a failed write to the client of an answer (the client went away, or its write
// deadline passed), which is no fault of the gateway's.
bool IsClientGone(const Error& err);

class FetchAnswer final : public Writer {
 public:
  FetchAnswer(http::ResponseWriter& w, int status, const http::Headers& headers, std::string_view x_cache);
  FetchAnswer(const FetchAnswer&) = delete;
  FetchAnswer& operator=(const FetchAnswer&) = delete;

  // Writes one piece of the body (the head first) and flushes it to the client.
  Result<void> Write(std::span<const char> data) override;
  // Write in two steps, for a caller that releases the piece before the flush may block.
  Result<void> WriteUnflushed(std::span<const char> data);
  Result<void> Flush();

  // Ends the answer with the body's outcome (`failure`, nothing for a body that ended plainly): the
  // head of an empty body goes out now, a broken one is aborted, and the bytes are counted. Returns
  // the answer's own outcome: success when the body ended plainly or its declared length went out.
  Result<void> Finish(std::optional<Error> failure);

  // Whether every declared byte went out (false for an answer that declared no length).
  bool Whole() const { return declared_ && written_ == *declared_; }

  // Whether Write waits for the client's socket (as at first). Without waiting, what the socket
  // cannot take is held, and Stalled then says so: for a producer that hands a stalled client over
  // rather than wait for it.
  void WaitForSocket(bool wait) { wait_ = wait; }
  // Whether written bytes wait for the client's socket (it takes nothing now).
  bool Stalled() const { return w_.Holding(); }
  // The body bytes written so far.
  int64_t Written() const { return written_; }
  // The answer's declared length, if it has one.
  std::optional<int64_t> Declared() const { return declared_; }
  // Hands the rest of the body to `source` (ResponseWriter::HandOff), the head first when it has
  // not gone out. Returns the source when the writer refused it; the answer then goes on as before.
  // Once taken, the answer's bytes so far are counted and nothing more may be written or finished.
  std::unique_ptr<http::BodySource> HandOff(std::unique_ptr<http::BodySource> source);

 private:
  void Begin();

  http::ResponseWriter& w_;
  const int status_;
  const http::Headers& headers_;
  const std::string_view x_cache_;
  const std::optional<int64_t> declared_;
  int64_t written_ = 0;
  bool started_ = false;
  bool wait_ = true;  // Write flushes waiting for the socket
};

}  // namespace kav::proxy
