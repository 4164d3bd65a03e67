// Where a handler writes its response.
//
// Go-style: set headers through Header(), then WriteHeader(status) once, then Write the body. The
// first Write without WriteHeader sends 200; a second WriteHeader is ignored. Headers changed after
// the status went out have no effect. Content-Length set by the handler is honoured (a body of that
// length must follow); without it a small body gets a Content-Length and a larger one is sent
// chunked. Responses to HEAD carry no body: Write succeeds and discards the bytes. A 1xx, 204 or 304
// response cannot have one: Write fails.
// Not thread-safe: one handler writes one response. Flush blocks until the bytes are handed to the
// socket; Write may leave the last bytes the socket cannot take yet to the server, which sends
// them after the handler returns (a later Write waits for them). Both fail when the client is
// gone or the write deadline passed.
// A body that is a file range goes through kav::Copy: the server's writer SendsFiles (on plain TCP
// the kernel copies the range; TLS reads it a record at a time as the socket takes it).
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "base/stream.h"
#include "http/body_source.h"
#include "http/headers.h"

namespace kav::http {

class ResponseWriter : public kav::Writer {
 public:
  // The response headers; changes count until the status is written.
  virtual Headers& Header() = 0;
  // Sends the status line and headers (buffered until the first Write or Flush). Once only.
  virtual void WriteHeader(int status) = 0;
  Result<void> Write(std::span<const char> data) override = 0;
  // Pushes buffered bytes (and the headers, if not yet sent) to the client.
  virtual Result<void> Flush() = 0;
  // True once WriteHeader (or a Write) fixed the status.
  virtual bool Committed() const = 0;
  // The status written, or 0 before that.
  virtual int Status() const = 0;

  // Marks the response as broken after part of it went out: the server then closes the connection
  // without completing the body (no final chunk), so the client sees a truncated transfer instead
  // of a short body that looks whole. Writes after it fail. A writer that cannot abort ignores it.
  virtual void Abort() {}

  // Pushes what is buffered (the head too) to the client without waiting for the socket: what it
  // cannot take now is held, and Holding then says so. A writer that cannot hold waits as Flush.
  virtual Result<void> FlushWithoutWaiting() { return Flush(); }
  // True when written bytes wait for the socket: the client takes nothing now, and the next Write
  // or Flush would wait for it.
  virtual bool Holding() const { return false; }
  // Hands the rest of the body to `source` (see body_source.h): once the handler returned, the
  // server sends what it pulls from it after what was written, holding no thread while either the
  // client or the source has nothing to take or give, and ends the response with the source's end.
  // Only for a committed response with a declared Content-Length that is not complete yet, nothing
  // aborted or failed, not to HEAD and not a 1xx, 204 or 304; the source must give exactly the bytes
  // still owed. Returns nothing when taken; otherwise `source` comes back and nothing changed (so
  // does every writer that cannot hand off, and a failure to send the head, after which writes
  // fail as after any failed write). Never waits for the socket. Writes and flushes fail after a
  // hand-off; an Abort still cuts the response (the source is then destroyed unpulled).
  virtual std::unique_ptr<BodySource> HandOff(std::unique_ptr<BodySource> source) { return source; }
};

}  // namespace kav::http
