#include "http/server_response_writer.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "http/wire_format.h"

namespace kav::http {

namespace {

// A body no larger than this, written by a handler that then returns, is sent with a
// Content-Length instead of chunked: most small replies (errors, health) need no chunking.
constexpr size_t kSmallBody = 4096;
// Writes below this size are staged and sent together; larger ones go out directly.
constexpr size_t kDirectWrite = 8 * 1024;
constexpr size_t kStageLimit = 32 * 1024;

constexpr std::string_view kCrlf = "\r\n";
// Fields of a typical S3 response (type, length, ETag, Last-Modified, request ids, ...): room for
// them at once rather than growing the list field by field.
constexpr size_t kUsualResponseFields = 12;
// A thread keeps the scratch of its last response only while it stays about this small: a
// response that staged much does not pin that much to the thread.
constexpr size_t kKeptFields = 64;
constexpr size_t kKeptBytes = 64 * 1024;

const std::string& CachedDate() {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = HttpDate(now);
  }
  return text;
}

std::optional<uint64_t> ParseLength(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A value on one line: CR and LF become spaces, surrounding blanks go.
void AppendValue(std::string& out, std::string_view value) {
  size_t b = value.find_first_not_of(" \t\r\n");
  size_t e = value.find_last_not_of(" \t\r\n");
  if (b == std::string_view::npos) return;
  for (char c : value.substr(b, e - b + 1)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

// At most one per thread: a waiting connection holds none.
std::unique_ptr<ServerResponseWriter::Scratch>& ServerResponseWriter::SpareScratch() {
  thread_local std::unique_ptr<Scratch> spare;
  return spare;
}

std::unique_ptr<ServerResponseWriter::Scratch> ServerResponseWriter::TakeScratch() {
  std::unique_ptr<Scratch> scratch = std::move(SpareScratch());
  if (!scratch) {
    scratch = std::make_unique<Scratch>();
    scratch->header.Reserve(kUsualResponseFields);
  }
  return scratch;
}

// Only what is cleared keeps its capacity: the lists keep their fields' storage for the next
// response's copy (the snapshot is overwritten by it before it is read).
void ServerResponseWriter::GiveBack(std::unique_ptr<Scratch> scratch) {
  if (scratch->header.Size() > kKeptFields || scratch->snapshot.Size() > kKeptFields ||
      scratch->out.capacity() > kKeptBytes || scratch->pending_body.capacity() > kKeptBytes) {
    return;
  }
  scratch->header.Clear();
  scratch->out.clear();
  scratch->pending_body.clear();
  std::unique_ptr<Scratch>& spare = SpareScratch();
  if (!spare) spare = std::move(scratch);
}

ServerResponseWriter::ServerResponseWriter(Transport& transport, Outbound& outbound, std::string_view method,
                                           int version, bool request_wants_close, std::function<bool()> before_head)
    : transport_(transport),
      outbound_(outbound),
      method_(method),
      version_(version),
      before_head_(std::move(before_head)),
      scratch_(TakeScratch()),
      header_(scratch_->header),
      snapshot_(scratch_->snapshot),
      pending_body_(scratch_->pending_body),
      out_(scratch_->out),
      close_after_reply_(request_wants_close) {}

ServerResponseWriter::~ServerResponseWriter() { GiveBack(std::move(scratch_)); }

void ServerResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;  // the first status stands
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  snapshot_ = header_;  // later changes to Header() no longer count
  if (snapshot_.Has("Content-Length")) declared_length_ = ParseLength(snapshot_.Get("Content-Length"));
}

Result<void> ServerResponseWriter::CheckUsable() const {
  if (failed_) return Fail(*failed_);
  return {};
}

Result<void> ServerResponseWriter::CheckWritable() const {
  if (aborted_) return Fail("http: response aborted");
  if (handed_off_once_) return Fail("http: response body handed off");
  return CheckUsable();
}

Result<void> ServerResponseWriter::Write(std::span<const char> data) {
  KAV_RETURN_IF_ERROR(CheckWritable());
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_, method_)) {
    if (method_ == "HEAD") return {};
    return Fail("http: request method or response status code does not allow body");
  }
  written_ += data.size();
  if (declared_length_ && written_ > *declared_length_) {
    written_ -= data.size();
    return Fail("http: wrote more than the declared Content-Length");
  }
  if (!head_sent_) {
    if (pending_body_.size() + data.size() <= kSmallBody) {
      pending_body_.append(data.data(), data.size());
      return {};
    }
    KAV_RETURN_IF_ERROR(SendHead(false));
  }
  return WriteBody(data);
}

Result<void> ServerResponseWriter::Flush() {
  KAV_RETURN_IF_ERROR(CheckWritable());
  if (status_ == 0) WriteHeader(200);
  if (!head_sent_) KAV_RETURN_IF_ERROR(SendHead(false));
  return FlushOut(Waiting::kWait);
}

Result<void> ServerResponseWriter::FlushWithoutWaiting() {
  KAV_RETURN_IF_ERROR(CheckWritable());
  if (status_ == 0) WriteHeader(200);
  if (!head_sent_) KAV_RETURN_IF_ERROR(SendHead(false));
  return FlushOut(Waiting::kNever);
}

std::unique_ptr<BodySource> ServerResponseWriter::HandOff(std::unique_ptr<BodySource> source) {
  if (!source || handed_off_once_ || aborted_ || failed_ || status_ == 0 || !BodyAllowed(status_, method_)) {
    return source;
  }
  // Before the head the framing is not fixed yet: it will be the declared length.
  const bool owes = head_sent_ ? framing_ == Framing::kLength && remaining_ > 0
                               : declared_length_.has_value() && written_ < *declared_length_;
  if (!owes) return source;
  if (!head_sent_ && !SendHead(false)) return source;
  if (!FlushOut(Waiting::kNever)) return source;
  handed_off_once_ = true;
  handed_off_ = std::move(source);
  return nullptr;
}

Result<void> ServerResponseWriter::SendFile(const FileRange& range) {
  KAV_RETURN_IF_ERROR(CheckWritable());
  const int64_t length = range.length;
  if (length < 0 || range.offset < 0) return Fail("http: negative file range");
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_, method_)) {
    if (method_ == "HEAD") return {};
    return Fail("http: request method or response status code does not allow body");
  }
  if (!head_sent_) KAV_RETURN_IF_ERROR(SendHead(false));
  if (length == 0) return {};
  if (framing_ == Framing::kLength) {
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(remaining_)) {
      return Fail("http: wrote more than the declared Content-Length");
    }
    remaining_ -= length;
  }
  if (framing_ == Framing::kChunked) out_ += fmt::format("{:x}\r\n", length);
  KAV_RETURN_IF_ERROR(SendRange(range));
  if (framing_ == Framing::kChunked) out_ += kCrlf;
  return {};
}

// What is staged (the head, a chunk's size) goes out with the range's first bytes.
Result<void> ServerResponseWriter::SendRange(const FileRange& range) {
  KAV_RETURN_IF_ERROR(CheckUsable());
  // Only a range whose keep_alive holds its file open may outlive the handler's call.
  const bool may_hold = range.keep_alive != nullptr && transport_.SendsFiles();
  if (!outbound_.Empty()) {
    if (may_hold) {
      KAV_RETURN_IF_ERROR(FlushOut());
      if (!outbound_.Empty()) {
        outbound_.HoldFile(range);
        return {};
      }
    } else {
      KAV_RETURN_IF_ERROR(Record(outbound_.SendAll(transport_)));
    }
  }
  std::span<const char> staged[] = {out_};
  PendingPieces prefix(staged);
  FileRange rest = range;
  while (!prefix.Empty() || rest.length > 0) {
    Result<int64_t> n = transport_.TrySendFile(prefix.Left(), rest);
    if (!n && Is(n.error(), ErrNoSendfile())) {
      KAV_RETURN_IF_ERROR(Record(transport_.WriteAll(prefix.Left())));
      out_.clear();
      return Record(transport_.SendFile(rest));
    }
    if (!n) return Record(Fail(n.error()));
    if (*n == 0) {
      if (may_hold) {
        outbound_.HoldBytes(prefix.Left());
        outbound_.HoldFile(std::move(rest));
        out_.clear();
        return {};
      }
      KAV_RETURN_IF_ERROR(Record(transport_.WaitToWrite()));
      continue;
    }
    const int64_t from_prefix = std::min<int64_t>(*n, static_cast<int64_t>(prefix.Bytes()));
    prefix.Consume(static_cast<size_t>(from_prefix));
    rest.offset += *n - from_prefix;
    rest.length -= *n - from_prefix;
  }
  out_.clear();
  return {};
}

Result<bool> ServerResponseWriter::WriteContinue() {
  if (status_ != 0 || continue_sent_ || failed_) return false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::span<const char> piece[] = {kContinue};
  KAV_RETURN_IF_ERROR(Send(piece, Waiting::kWait));
  continue_sent_ = true;
  return true;
}

Result<void> ServerResponseWriter::Finish() {
  KAV_RETURN_IF_ERROR(CheckUsable());
  if (aborted_) return FinishAborted();
  if (status_ == 0) WriteHeader(200);
  if (!head_sent_) KAV_RETURN_IF_ERROR(SendHead(true));
  if (framing_ == Framing::kChunked) out_ += "0\r\n\r\n";
  KAV_RETURN_IF_ERROR(FlushOut());
  // A handler that wrote less than it declared leaves the client waiting for the rest; only
  // closing the connection tells it the body ended short. A handed-off body's source owes them.
  if (framing_ == Framing::kLength && remaining_ > 0 && !handed_off_once_) close_after_reply_ = true;
  return {};
}

// What the handler wrote before it gave up still goes out, framed so that it cannot pass for the
// whole body (a chunked body without its last chunk, or fewer bytes than the declared length), and
// the connection closes.
Result<void> ServerResponseWriter::FinishAborted() {
  close_after_reply_ = true;
  if (status_ != 0) {
    if (!head_sent_) KAV_RETURN_IF_ERROR(SendHead(false));
    KAV_RETURN_IF_ERROR(FlushOut());
  }
  return Fail("http: response aborted");
}

Result<void> ServerResponseWriter::SendHead(bool handler_done) {
  if (before_head_ && before_head_()) close_after_reply_ = true;
  BuildHead(handler_done);
  head_sent_ = true;
  if (!pending_body_.empty()) {
    std::string body = std::move(pending_body_);
    pending_body_.clear();
    // A handler that is done wrote all of it: head and body go out together, without copying
    // the body behind the head first.
    KAV_RETURN_IF_ERROR(WriteBody(body, handler_done));
  }
  return {};
}

void ServerResponseWriter::BuildHead(bool handler_done) {
  Headers& h = snapshot_;
  h.Del("Transfer-Encoding");  // framing is ours to choose
  if ((status_ >= 100 && status_ < 200) || status_ == 204) {
    h.Del("Content-Length");
    framing_ = Framing::kNone;
  } else if (!BodyAllowed(status_, method_)) {
    framing_ = Framing::kNone;  // HEAD and 304 keep the length the handler declared
  } else {
    framing_ = Framing::kChunked;
    if (h.Has("Content-Length")) {
      if (auto length = ParseLength(h.Get("Content-Length"))) {
        framing_ = Framing::kLength;
        remaining_ = static_cast<int64_t>(*length);
      } else {
        h.Del("Content-Length");
      }
    }
    if (framing_ != Framing::kLength && handler_done) {
      h.Set("Content-Length", std::to_string(pending_body_.size()));
      framing_ = Framing::kLength;
      remaining_ = static_cast<int64_t>(pending_body_.size());
    }
    if (framing_ == Framing::kChunked && version_ < 11) {
      framing_ = Framing::kUntilClose;  // HTTP/1.0 has no chunking: the close ends the body
      close_after_reply_ = true;
    }
    if (framing_ == Framing::kChunked) h.Set("Transfer-Encoding", "chunked");
  }
  if (EqualFold(h.Get("Connection"), "close")) close_after_reply_ = true;
  if (close_after_reply_) {
    h.Set("Connection", "close");
  } else if (version_ < 11) {
    h.Set("Connection", "keep-alive");
  }
  const bool add_date = !h.Has("Date");

  // Room for the whole head, and for a small body that will be staged behind it, in one allocation.
  size_t size = 128 + (handler_done ? 0 : pending_body_.size());  // status line, Date, chunk framing
  for (const Headers::Field& f : h) size += f.name.size() + f.value.size() + 4;
  out_.reserve(out_.size() + size);
  out_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out_ += std::to_string(status_);
  out_ += ' ';
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    out_ += "status code " + std::to_string(status_);
  } else {
    out_ += text;
  }
  out_ += kCrlf;
  for (const Headers::Field& f : h) {
    if (!IsValidName(f.name)) continue;
    out_ += f.exact ? f.name : CanonicalHeaderKey(f.name);
    out_ += ": ";
    AppendValue(out_, f.value);
    out_ += kCrlf;
  }
  if (add_date) {
    out_ += "Date: ";
    out_ += CachedDate();
    out_ += kCrlf;
  }
  out_ += kCrlf;
}

Result<void> ServerResponseWriter::WriteBody(std::span<const char> data, bool last) {
  if (data.empty()) return {};
  std::string chunk_head;
  switch (framing_) {
    case Framing::kNone:
      return {};
    case Framing::kLength:
      if (data.size() > static_cast<uint64_t>(remaining_)) {
        return Fail("http: wrote more than the declared Content-Length");
      }
      remaining_ -= static_cast<int64_t>(data.size());
      break;
    case Framing::kChunked:
      chunk_head = fmt::format("{:x}\r\n", data.size());
      break;
    case Framing::kUntilClose:
      break;
  }
  std::string_view chunk_tail = framing_ == Framing::kChunked ? kCrlf : std::string_view();
  if (data.size() < kDirectWrite && !last) {
    out_ += chunk_head;
    out_.append(data.data(), data.size());
    out_ += chunk_tail;
    if (out_.size() >= kStageLimit) return FlushOut();
    return {};
  }
  std::span<const char> pieces[] = {out_, chunk_head, data, chunk_tail};
  KAV_RETURN_IF_ERROR(Send(pieces));
  out_.clear();
  return {};
}

Result<void> ServerResponseWriter::FlushOut(Waiting waiting) {
  if (out_.empty()) {
    if (waiting == Waiting::kWait && !outbound_.Empty()) return Record(outbound_.SendAll(transport_));
    return {};
  }
  std::span<const char> piece[] = {out_};
  KAV_RETURN_IF_ERROR(Send(piece, waiting));
  out_.clear();
  return {};
}

Result<void> ServerResponseWriter::Send(std::span<const std::span<const char>> pieces, Waiting waiting) {
  KAV_RETURN_IF_ERROR(CheckUsable());
  PendingPieces left(pieces);
  if (!outbound_.Empty()) {
    if (waiting == Waiting::kNever ||
        (waiting == Waiting::kMayHold && outbound_.HeldBytes() + left.Bytes() <= kHoldLimit)) {
      outbound_.HoldBytes(left.Left());
      return {};
    }
    KAV_RETURN_IF_ERROR(Record(outbound_.SendAll(transport_)));
  }
  while (!left.Empty()) {
    Result<size_t> n = transport_.TryWrite(left.Left());
    if (!n) return Record(Fail(n.error()));
    if (*n == 0) break;
    left.Consume(*n);
  }
  if (left.Empty()) return {};
  if (waiting == Waiting::kNever || (waiting == Waiting::kMayHold && left.Bytes() <= kHoldLimit)) {
    outbound_.HoldBytes(left.Left());
    return {};
  }
  // The same bytes first: TLS may have begun to send them.
  return Record(transport_.WriteAll(left.Left()));
}

Result<void> ServerResponseWriter::Record(Result<void> sent) {
  if (!sent && !failed_) failed_ = sent.error();
  return sent;
}

}  // namespace kav::http
