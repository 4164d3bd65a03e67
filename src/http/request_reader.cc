// The one translation unit that includes Boost.Beast (its parser is header-only and slow to
// compile). Beast's parser is fed by hand from our own buffer: it needs a complete head in one
// contiguous buffer, so the buffer grows up to the head limit, and it leaves unconsumed bytes
// (the next pipelined request) in place.
#include "http/request_reader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

// Beast 1.74's optional body limit trips g++ 12's uninitialised-use analysis under sanitizers (a
// false positive inside Boost); our own code keeps the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

namespace kav::http {

namespace beast_http = boost::beast::http;

namespace {

constexpr size_t kInitialBuffer = 16 * 1024;
// The request line and the header fields together. Beast stores every field in a sorted set: a
// head of a megabyte of empty fields would cost a lot of CPU per request before any check ran.
constexpr size_t kMaxHeadLines = kMaxHeaderFields + 1;
constexpr size_t kBodyReadSize = 64 * 1024;
constexpr size_t kHeadReadSize = 4096;
// A thread keeps the field list of a head this long at most for the next one.
constexpr size_t kMaxKeptHeaderFields = 64;

// A read buffer kept by each thread between the requests it reads: a waiting connection holds
// none, and the next request read on this thread takes this one rather than allocating (and
// zero-filling) a new one. At most one per thread.
std::vector<char>& SpareBuffer() {
  thread_local std::vector<char> spare;
  return spare;
}

// The field list of the last request a thread finished, kept for its next head.
Headers& SpareHeaders() {
  thread_local Headers spare;
  return spare;
}

Error BadRequestError(int status, std::string message) {
  return Error::WithPayload(std::move(message), BadRequest{status});
}

// True when the Transfer-Encoding fields name the chunked coding once and nothing else: any other
// coding (gzip, chunked) would have to be undone as well, which the server does not do.
bool OnlyChunked(const Headers& headers) {
  size_t codings = 0;
  bool chunked = false;
  for (std::string_view value : headers.Values("Transfer-Encoding")) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      ++codings;
      chunked = EqualFold(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// True when `line` (the request line without its LF) is well formed apart from its version:
// three parts split by single spaces, a CR at the end, and a version of the form HTTP/d.d. Only
// such a request is answered 505; any other line the parser refused is a 400.
bool OnlyTheVersionIsWrong(std::string_view line) {
  if (line.empty() || line.back() != '\r') return false;
  line.remove_suffix(1);
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || line.find(' ', first + 1) != last) return false;
  std::string_view version = line.substr(last + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

}  // namespace

struct RequestReader::Impl {
  Transport& transport;
  const size_t max_header_bytes;
  std::vector<char> buffer;
  size_t begin = 0;  // unconsumed bytes are buffer[begin, end)
  size_t end = 0;
  std::optional<beast_http::request_parser<beast_http::buffer_body>> parser;
  // The lines of the current head seen so far, counted before the parser runs; positions are
  // relative to `begin`. The parser consumes the request line on its own once it is whole.
  size_t scan_pos = 0;
  size_t line_start = 0;
  size_t head_lines = 0;
  size_t head_consumed = 0;
  bool head_end_seen = false;

  void ResetHeadScan() { scan_pos = line_start = head_lines = head_consumed = 0, head_end_seen = false; }

  // Feeds the head to the parser and keeps the scan positions on the same bytes.
  void PutHead(boost::system::error_code& ec) {
    size_t n = Put(ec);
    head_consumed += n;
    scan_pos = scan_pos > n ? scan_pos - n : 0;
    line_start = line_start > n ? line_start - n : 0;
  }

  // Counts the head lines among the bytes that arrived since the last call, up to the empty line
  // that ends the head. True when there are more than the head may have.
  bool TooManyHeadLines() {
    const char* base = buffer.data() + begin;
    const size_t size = Available();
    while (!head_end_seen && scan_pos < size) {
      const void* lf = std::memchr(base + scan_pos, '\n', size - scan_pos);
      if (lf == nullptr) {
        scan_pos = size;
        break;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - base);
      size_t length = at - line_start;
      if (head_lines > 0 && (length == 0 || (length == 1 && base[line_start] == '\r'))) {
        head_end_seen = true;
      } else {
        ++head_lines;
      }
      scan_pos = line_start = at + 1;
    }
    return head_lines > kMaxHeadLines;
  }

  // The status for a head past the size limit: 414 when the request line alone does not fit.
  int HeadTooLargeStatus() const {
    if (field_too_large || head_consumed > 0) return 431;
    size_t window = std::min(Available(), max_header_bytes);
    return std::memchr(buffer.data() + begin, '\n', window) == nullptr ? 414 : 431;
  }

  // The first line of the unconsumed bytes, without its LF.
  std::string_view FirstLine() const {
    std::string_view bytes(buffer.data() + begin, Available());
    return bytes.substr(0, bytes.find('\n'));
  }

  // Between requests nothing of the last one is needed: its parser (with the header fields) goes,
  // and so does the buffer unless bytes of the next request are in it, which then keep a buffer of
  // their own size (a connection whose answer waits for a slow client may hold them long).
  void ReleaseBetweenRequests() {
    parser.reset();
    head_in_progress = false;
    if (Available() == 0) {
      std::vector<char>& spare = SpareBuffer();
      if (buffer.size() == kInitialBuffer && spare.empty()) {
        spare.swap(buffer);
      }
      std::vector<char>().swap(buffer);
      begin = end = 0;
      return;
    }
    if (buffer.size() == Available()) return;
    std::vector<char> smaller(Available());
    std::memcpy(smaller.data(), buffer.data() + begin, Available());
    end = Available();
    begin = 0;
    buffer.swap(smaller);
  }

  void StartHead() {
    parser.emplace();
    head_in_progress = true;
    broken = field_too_large = false;
    ResetHeadScan();
    parser->header_limit(static_cast<std::uint32_t>(max_header_bytes));
    // Bodies are unlimited. Not boost::none: Beast 1.74 compares a declared length against the
    // empty optional and reports every Content-Length body as over the limit.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->eager(false);
  }

  // Parses what is buffered of the head; true once it is complete.
  Result<bool> ParseHead() {
    if (parser->is_header_done()) return true;
    if (TooManyHeadLines()) return Fail(BadRequestError(431, "too many request header fields"));
    boost::system::error_code ec;
    if (Available() > 0) PutHead(ec);
    if (ec == beast_http::error::header_limit) {
      int status = HeadTooLargeStatus();
      return Fail(BadRequestError(status, status == 414        ? "request target too long"
                                           : field_too_large ? "request header field too large"
                                                             : "request header too large"));
    }
    if (ec == beast_http::error::bad_version) {
      if (!OnlyTheVersionIsWrong(FirstLine())) return Fail(BadRequestError(400, "malformed request line"));
      return Fail(BadRequestError(505, "unsupported protocol version"));
    }
    if (ec == beast_http::error::bad_transfer_encoding) {
      return Fail(BadRequestError(501, "Unsupported transfer encoding"));
    }
    if (ec && ec != beast_http::error::need_more) {
      return Fail(BadRequestError(400, "malformed request: " + ec.message()));
    }
    return parser->is_header_done();
  }

  Result<RequestHead> BuildHead() {
    const auto& msg = parser->get();
    RequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.version = static_cast<int>(msg.version());
    std::swap(head.headers, SpareHeaders());
    for (const auto& field : msg) {
      head.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    head.keep_alive = msg.keep_alive();
    head.chunked = parser->chunked();
    if (auto length = parser->content_length()) {
      // Handlers see a signed length (-1 for unknown): one that does not fit is not a length.
      if (*length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(BadRequestError(400, "malformed request: Content-Length too large"));
      }
      head.content_length = *length;
    }
    if (head.version / 10 != 1) return Fail(BadRequestError(505, "unsupported protocol version"));
    // The parser takes a Transfer-Encoding whose last coding is not chunked ("gzip", "chunked,
    // gzip") as no body at all, so the body would be read as the next request. Only chunked can
    // frame a request body; anything else is refused and the connection closed.
    if (head.headers.Has("Transfer-Encoding") && !(head.chunked && OnlyChunked(head.headers))) {
      return Fail(BadRequestError(501, "Unsupported transfer encoding"));
    }
    return head;
  }

  // When set, reads wait for bytes no longer than this.
  std::optional<std::chrono::steady_clock::time_point> fill_deadline;

  // The buffer is allocated when the first bytes arrive.
  Impl(Transport& t, size_t max) : transport(t), max_header_bytes(max) {}

  size_t Available() const { return end - begin; }

  // Waits until the transport has bytes to read (or has closed) or `deadline` passes.
  Result<void> WaitReadable(std::chrono::steady_clock::time_point deadline) {
    if (transport.HasPending()) return {};
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("read: deadline passed");
      pollfd p{transport.Fd(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    }
  }

  // Makes room for `room_wanted` bytes behind the unconsumed ones.
  void MakeRoom(size_t room_wanted) {
    if (buffer.empty() && room_wanted <= kInitialBuffer) buffer.swap(SpareBuffer());
    if (begin == end) begin = end = 0;
    if (buffer.size() - end < room_wanted && begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (buffer.size() - end < room_wanted) {
      buffer.resize(std::max({kInitialBuffer, buffer.size() * 2, end + room_wanted}));
    }
  }

  // Reads more bytes behind the unconsumed ones, making room first. Returns the count; 0 at EOF.
  Result<size_t> Fill(size_t room_wanted) {
    MakeRoom(room_wanted);
    std::span<char> room(buffer.data() + end, buffer.size() - end);
    if (!fill_deadline) {
      KAV_ASSIGN_OR_RETURN(size_t n, transport.ReadSome(room));
      more_in_socket = n == room.size();
      return n;
    }
    // Readable is not enough under TLS (a record may be incomplete): read without blocking and
    // wait again, never past the deadline.
    for (;;) {
      KAV_RETURN_IF_ERROR(WaitReadable(*fill_deadline));
      KAV_ASSIGN_OR_RETURN(std::optional<size_t> n, transport.TryReadSome(room));
      more_in_socket = n && *n == room.size();
      if (n) return *n;
    }
  }

  // The last read from the transport filled all the room it had: more may wait in the socket.
  bool more_in_socket = false;

  // Feeds the unconsumed bytes to the parser. The parser's field storage throws for a name or
  // value of 64 KiB or more, whatever the head limit, and may throw bad_alloc: this is the one
  // place that feeds it, so the one place that catches. The parser is unusable afterwards; the
  // error ends the request (and the connection).
  size_t Put(boost::system::error_code& ec) {
    try {
      size_t n = parser->put(boost::asio::const_buffer(buffer.data() + begin, end - begin), ec);
      begin += n;
      return n;
    } catch (const std::length_error&) {
      field_too_large = true;
    } catch (const std::exception&) {
    }
    broken = true;
    ec = beast_http::error::header_limit;
    return 0;
  }

  bool head_in_progress = false;  // the parser holds a head begun and not yet complete
  bool field_too_large = false;  // a Put failed on a field the parser cannot store
  bool broken = false;           // a Put threw: the parser must not be fed again
};

void RecycleRequestHeaders(Headers headers) {
  if (headers.Size() > kMaxKeptHeaderFields) return;
  headers.Clear();
  std::swap(headers, SpareHeaders());
}

RequestReader::RequestReader(Transport& transport, size_t max_header_bytes)
    : impl_(std::make_unique<Impl>(transport, max_header_bytes)) {}

RequestReader::~RequestReader() = default;

void RequestReader::ReleaseBetweenRequests() { impl_->ReleaseBetweenRequests(); }

bool RequestReader::HasBufferedBytes() const { return impl_->Available() > 0 || MoreToRead(); }

bool RequestReader::MoreToRead() const { return impl_->more_in_socket || impl_->transport.HasPending(); }

Result<std::optional<size_t>> RequestReader::ReadAvailable() {
  Impl& m = *impl_;
  m.MakeRoom(kHeadReadSize);
  const std::span<char> room(m.buffer.data() + m.end, m.buffer.size() - m.end);
  KAV_ASSIGN_OR_RETURN(std::optional<size_t> n, m.transport.TryReadSome(room));
  m.more_in_socket = n && *n == room.size();
  if (n) m.end += *n;
  return n;
}

Result<RequestHead> RequestReader::ReadHead() {
  Impl& m = *impl_;
  for (;;) {
    KAV_ASSIGN_OR_RETURN(std::optional<RequestHead> head, TryReadHead());
    if (head) return std::move(*head);
    KAV_ASSIGN_OR_RETURN(size_t n, m.Fill(kHeadReadSize));
    if (n == 0) return Fail("connection closed in the middle of a request head");
    m.end += n;
  }
}

Result<std::optional<RequestHead>> RequestReader::TryReadHead() {
  Impl& m = *impl_;
  if (!m.head_in_progress) m.StartHead();
  KAV_ASSIGN_OR_RETURN(bool done, m.ParseHead());
  if (!done) {
    // Nothing was sent yet: the next head may start later, from a released buffer.
    if (m.Available() == 0 && m.head_consumed == 0) m.head_in_progress = false;
    return std::optional<RequestHead>();
  }
  m.head_in_progress = false;
  KAV_ASSIGN_OR_RETURN(RequestHead head, m.BuildHead());
  return std::optional<RequestHead>(std::move(head));
}

size_t RequestReader::BufferCapacity() const { return impl_->buffer.size(); }

bool RequestReader::BodyDone() const { return !impl_->parser || impl_->parser->is_done(); }

Result<size_t> RequestReader::ReadBody(std::span<char> out) {
  Impl& m = *impl_;
  if (BodyDone() || out.empty()) return size_t{0};
  if (m.broken) return Fail(Error("malformed request body: parser failed"));
  // Past the head, let the parser run through chunk headers and data in one call.
  m.parser->eager(true);
  for (;;) {
    auto& body = m.parser->get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    size_t consumed = m.Available() > 0 ? m.Put(ec) : 0;
    if (ec == beast_http::error::need_buffer) ec = {};  // `out` is full
    if (m.broken) {
      return Fail(Error(m.field_too_large ? "malformed request body: trailer field too large"
                                          : "malformed request body: parser failed"));
    }
    if (ec && ec != beast_http::error::need_more) {
      return Fail(Error("malformed request body: " + ec.message()));
    }
    size_t produced = out.size() - body.size;
    body.data = nullptr;
    if (produced > 0 || m.parser->is_done()) return produced;
    if (consumed > 0 && m.Available() > 0) continue;  // framing consumed; data may follow
    // What waits unconsumed here is an incomplete chunk header or trailer section, which the
    // parser bounds neither in length nor in count of extensions: hold it to the head limit.
    if (m.Available() >= m.max_header_bytes) {
      return Fail(Error("malformed request body: chunk header or trailer too large"));
    }
    KAV_ASSIGN_OR_RETURN(size_t n, m.Fill(kBodyReadSize));
    if (n == 0) return Fail("unexpected EOF in request body");
    m.end += n;
  }
}

Result<bool> RequestReader::DiscardBody(uint64_t limit, std::chrono::steady_clock::time_point deadline) {
  Impl& m = *impl_;
  if (BodyDone()) return true;
  if (auto left = m.parser->content_length_remaining(); left && *left > limit) return false;
  // A client that declared more than it sends waits for our reply while we would wait for its
  // bytes: every read here is bounded by the deadline.
  m.fill_deadline = deadline;
  std::vector<char> sink(16 * 1024);
  uint64_t discarded = 0;
  Result<bool> drained = true;
  while (!BodyDone()) {
    if (discarded >= limit) {
      drained = false;
      break;
    }
    auto n = ReadBody(sink);
    if (!n) {
      drained = Fail(n.error());
      break;
    }
    discarded += *n;
  }
  m.fill_deadline.reset();
  return drained;
}

}  // namespace kav::http
