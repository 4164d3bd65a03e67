// Reads HTTP/1.1 requests off one connection: the head of each request, then its body on demand,
// with chunked transfer coding undone. Bytes that arrive beyond one request stay buffered for the
// next (pipelining). Request bodies have no size limit; heads have `max_header_bytes`, and so has
// each chunk header and the trailer section of a chunked body.
//
// A head may have at most kMaxHeaderFields fields. Between requests the reader holds no parser and
// no buffer but the bytes of a pipelined request.
//
// Not thread-safe: the connection's task owns it. Reads block on the transport. The parser
// library is confined to the implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "http/headers.h"
#include "http/transport.h"

namespace kav::http {

inline constexpr size_t kMaxHeaderFields = 500;

// The parsed first line and header fields of a request.
struct RequestHead {
  std::string method;
  std::string target;  // as on the wire
  int version = 11;    // 10 or 11
  Headers headers;     // as received, in order
  bool keep_alive = true;  // from the version and the Connection header
  bool chunked = false;
  std::optional<uint64_t> content_length;
};

// Gives the field list of a request that is done back to the calling thread: the next head read
// on it fills that list rather than growing a new one. At most one is kept per thread.
void RecycleRequestHeaders(Headers headers);

// Attached to errors of ReadHead that deserve a reply before the connection closes.
struct BadRequest {
  int status = 400;  // 400, 414, 431, 501 or 505
};

class RequestReader {
 public:
  RequestReader(Transport& transport, size_t max_header_bytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Bytes of read buffer held now (for tests of what an idle connection costs).
  size_t BufferCapacity() const;

  // Drops what the previous request needed: the parser, and the buffer but for the bytes of the
  // next request it holds. Call between requests, before the connection waits (idle, or for a
  // slow client to take its answer).
  void ReleaseBetweenRequests();
  // True when bytes of a next request are already received (in the buffer or the transport), or
  // may be waiting in the socket because the last read filled all the room it had.
  bool HasBufferedBytes() const;
  // True when a read may find bytes without waiting: the transport holds some, or the last read
  // filled all its room. False once a read came back short (or with nothing): an edge-triggered
  // socket then wakes the loops when more arrives.
  bool MoreToRead() const;

  // Reads what the transport has without waiting: nullopt when nothing, 0 when the peer closed.
  Result<std::optional<size_t>> ReadAvailable();
  // Parses the next request's head from what is buffered, without reading: nullopt until it is
  // complete (call again after ReadAvailable). Errors as ReadHead.
  Result<std::optional<RequestHead>> TryReadHead();

  // Reads (blocking) and parses the next request's head. An error with a BadRequest payload means
  // the client sent something that is not a valid request; any other error is a broken connection.
  Result<RequestHead> ReadHead();

  // Reads body bytes of the current request into `buffer`; 0 once the body is complete. A
  // connection that ends before the declared body does is an error.
  Result<size_t> ReadBody(std::span<char> buffer);

  // True when the current request's body has been read to its end (or it has none).
  bool BodyDone() const;

  // Reads and drops what is left of the body: at most `limit` bytes, and only bytes that arrive
  // before `deadline` (it never waits past it). True when the body ended within both bounds; false
  // when more is left, at once when the declared length already exceeds `limit` (the connection
  // cannot be reused then).
  Result<bool> DiscardBody(uint64_t limit, std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kav::http
