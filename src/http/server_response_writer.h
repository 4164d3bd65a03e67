// The response writer of the HTTP server: frames what a handler writes onto the connection.
//
// Framing is decided when the head goes out: no body for HEAD, 1xx, 204 and 304; the handler's own
// Content-Length when it set a valid one; for a handler that finished having written at most a
// few kilobytes, a Content-Length computed from them; chunked otherwise (or, for an HTTP/1.0
// client, a body that ends with the connection). A Date header is added unless the handler set
// one; header names go out in canonical form unless set with Headers::SetExact; line breaks in
// values are replaced by spaces so a value cannot inject headers.
//
// A body write the socket cannot take at once does not wait while what is left is small (a
// copy of at most kHoldLimit bytes) or a file range with a keep_alive: it is left in the
// connection's Outbound, which the connection sends on from the event loops once the handler has
// returned. A later write waits until what is held is out; so do Flush and the 100 Continue,
// which the client waits for.
//
// The field lists and staging strings a response needs are kept by each thread between the
// responses it writes (one set per thread, given back with their capacity when the writer ends), so
// a response allocates none of them; a waiting connection holds none.
//
// Not thread-safe: belongs to the connection task running one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/outbound.h"
#include "http/response_writer.h"
#include "http/transport.h"

namespace kav::http {

class ServerResponseWriter final : public ResponseWriter {
 public:
  // `before_head` runs once, just before the head is sent; it returns true when the connection
  // must close after this response (the server uses it to settle an unread request body).
  // `request_wants_close` is the client's own Connection: close (or an HTTP/1.0 request without
  // keep-alive).
  // What the socket cannot take yet is left in `outbound`, which must be empty at the start.
  ServerResponseWriter(Transport& transport, Outbound& outbound, std::string_view method, int version,
                       bool request_wants_close, std::function<bool()> before_head);
  ~ServerResponseWriter() override;
  ServerResponseWriter(const ServerResponseWriter&) = delete;
  ServerResponseWriter& operator=(const ServerResponseWriter&) = delete;

  // The most bytes a write leaves behind as a copy rather than wait for the socket.
  static constexpr size_t kHoldLimit = 256 * 1024;

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::span<const char> data) override;
  Result<void> Flush() override;
  bool Committed() const override { return status_ != 0; }
  int Status() const override { return status_; }
  // Both transports take a file range as a range (the kernel sends it, or TLS reads it a record at
  // a time), so that what the socket cannot take waits as a range.
  bool SendsFiles() const override { return transport_.SendsFiles(); }
  // Frames the range like a Write of its bytes.
  Result<void> SendFile(const FileRange& range) override;
  void Abort() override { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // Never waits for the socket (only, before the head, for an unread request body to settle, as
  // every first send does): what the socket cannot take is held whatever is held already. A Write
  // after it waits while more than kHoldLimit is held, so what is held stays bounded.
  Result<void> FlushWithoutWaiting() override;
  bool Holding() const override { return !outbound_.Empty(); }
  // Takes the source for a committed response framed by its declared Content-Length, to anything
  // but HEAD, with bytes still owed, nothing aborted or failed, and nothing handed off before; the
  // head and what is staged go into the Outbound (or out, as far as the socket takes them now)
  // first, without waiting. The connection pulls the owed bytes from the source once the handler
  // has returned (TakeHandedOff); Finish then does not count them as missing.
  std::unique_ptr<BodySource> HandOff(std::unique_ptr<BodySource> source) override;
  // The source taken by HandOff (once), and the body bytes it owes.
  std::unique_ptr<BodySource> TakeHandedOff() { return std::move(handed_off_); }
  uint64_t BodyOwed() const { return framing_ == Framing::kLength ? static_cast<uint64_t>(remaining_) : 0; }

  // Sends the 100 Continue interim answer, unless the final head is already decided.
  // Returns whether it was sent.
  Result<bool> WriteContinue();
  // Completes the response after the handler returned: head if still pending, final chunk, flush.
  Result<void> Finish();
  // True when the connection cannot carry another request after this response.
  bool CloseAfterReply() const { return close_after_reply_ || failed_.has_value(); }
  // True once a write failed (what the Outbound holds can no longer go out).
  bool Failed() const { return failed_.has_value(); }
  // Asks for Connection: close (has effect only while the head is not yet sent).
  void SetCloseAfterReply() { close_after_reply_ = true; }
  bool HeadSent() const { return head_sent_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  Result<void> SendHead(bool handler_done);
  void BuildHead(bool handler_done);
  // `last`: nothing more follows, so nothing is gained by staging the bytes for a later send.
  Result<void> WriteBody(std::span<const char> data, bool last = false);
  // How a send treats a socket that cannot take the bytes now: holds them whatever is held
  // already, holds them while at most kHoldLimit is held, or waits.
  enum class Waiting { kNever, kMayHold, kWait };
  Result<void> FlushOut(Waiting waiting = Waiting::kMayHold);
  Result<void> Send(std::span<const std::span<const char>> pieces, Waiting waiting = Waiting::kMayHold);
  // Sends what is staged and then a file range, in one send where the transport can (so a head
  // leaves with the body's first bytes), holding what the socket cannot take when the range keeps
  // its file open.
  Result<void> SendRange(const FileRange& range);
  // Records the first failure of the socket.
  Result<void> Record(Result<void> sent);
  Result<void> CheckUsable() const;
  Result<void> CheckWritable() const;  // CheckUsable, and not aborted
  Result<void> FinishAborted();

  // What a writer reuses from the responses before it on the same thread.
  struct Scratch {
    Headers header;
    Headers snapshot;
    std::string pending_body;
    std::string out;
  };
  static std::unique_ptr<Scratch>& SpareScratch();
  static std::unique_ptr<Scratch> TakeScratch();
  static void GiveBack(std::unique_ptr<Scratch> scratch);

  Transport& transport_;
  Outbound& outbound_;
  const std::string method_;
  const int version_;
  std::function<bool()> before_head_;

  std::unique_ptr<Scratch> scratch_;  // the storage of the four below
  Headers& header_;
  Headers& snapshot_;  // header_ as it was at WriteHeader: what goes out
  std::string& pending_body_;  // body written before the head was sent
  std::string& out_;           // bytes staged for the socket (head, small writes, chunk framing)
  int status_ = 0;
  bool head_sent_ = false;
  bool close_after_reply_;
  bool continue_sent_ = false;
  Framing framing_ = Framing::kNone;
  int64_t remaining_ = 0;     // body bytes still owed under kLength
  std::optional<uint64_t> declared_length_;  // the handler's valid Content-Length
  uint64_t written_ = 0;      // body bytes accepted from Write
  std::optional<Error> failed_;  // the first write failure; every later write returns it
  bool aborted_ = false;         // the handler gave up after committing: never complete the body
  bool handed_off_once_ = false;  // the rest of the body belongs to a source: nothing more is written
  std::unique_ptr<BodySource> handed_off_;  // until the connection takes it
};

}  // namespace kav::http
