/*
 * Implements the general readers: a borrowed byte view, a window of an owned string, a length
 * limit, a head before another reader, and positioned reads of one file range, plus a string
 * writer and the ReadFull and ReadAll loops. The file path passes through the wrappers by
 * RemainingFile and SkipFile. LimitedReader clips the inner range to its limit. PrefixedReader
 * shows the rest's range only once its head is read. FileRangeReader reports what is left of its
 * own range, and SkipFile moves the same position that Read advances.
 */
#include "base/readers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kav {

Result<size_t> BytesReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size());
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  // Advancing the view is how Remaining reports the unread bytes.
  data_.remove_prefix(n);
  return n;
}

StringReader::StringReader(std::string bytes, size_t offset, size_t length)
    : bytes_(std::move(bytes)),
      window_(std::string_view(bytes_).substr(std::min(offset, bytes_.size()), length)) {}

Result<size_t> StringReader::Read(std::span<char> buf) { return window_.Read(buf); }

LimitedReader::LimitedReader(Reader& inner, int64_t limit, Bound bound)
    : inner_(inner), remaining_(std::max<int64_t>(limit, 0)), bound_(bound) {}

LimitedReader::LimitedReader(std::unique_ptr<Reader> inner, int64_t limit, Bound bound)
    : owned_(std::move(inner)),
      inner_(*owned_),
      remaining_(std::max<int64_t>(limit, 0)),
      bound_(bound) {}

Result<size_t> LimitedReader::Read(std::span<char> buf) {
  // At the limit this is the end, even under kExactly, and the inner stream is not read again.
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  // Narrowing buf keeps the inner stream from delivering past the limit. For example, with 4 bytes
  // remaining a 64-byte buf becomes 4 bytes.
  if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(remaining_)) {
    buf = buf.first(static_cast<size_t>(remaining_));
  }
  KAV_ASSIGN_OR_RETURN(size_t n, inner_.Read(buf));
  // For example, "abcdef" with a limit of 7: after 6 bytes remaining_ is 1, and the inner end
  // becomes "1 bytes missing".
  if (n == 0 && bound_ == kExactly) {
    return Fail(Wrap(ErrUnexpectedEnd(), std::to_string(remaining_) + " bytes missing"));
  }
  remaining_ -= static_cast<int64_t>(n);
  return n;
}

std::optional<FileRange> LimitedReader::RemainingFile() const {
  std::optional<FileRange> range = inner_.RemainingFile();
  if (!range) return std::nullopt;
  // A short range under kExactly is left to Read, which reports the missing bytes.
  if (range->length < remaining_ && bound_ == kExactly) return std::nullopt;
  // For example, a 10-byte inner range under a limit of 4 is reported as 4 bytes long.
  range->length = std::min(range->length, remaining_);
  return range;
}

Result<void> LimitedReader::SkipFile(int64_t n) {
  // Bounded by the limit here; the inner reader checks n against its own range.
  if (n < 0 || n > remaining_) return Fail("skip past the end of a limited stream");
  KAV_RETURN_IF_ERROR(inner_.SkipFile(n));
  remaining_ -= n;
  return {};
}

Result<size_t> PrefixedReader::Read(std::span<char> buf) {
  KAV_ASSIGN_OR_RETURN(size_t n, head_.Read(buf));
  // Once the head is used up, a read with an empty buf returns 0 here without reaching the rest.
  if (n > 0 || buf.empty()) return n;
  return rest_.Read(buf);
}

std::optional<FileRange> PrefixedReader::RemainingFile() const {
  // The head's bytes are not in the file, so there is no range until the head is used up.
  if (!head_.Remaining().empty()) return std::nullopt;
  return rest_.RemainingFile();
}

Result<void> PrefixedReader::SkipFile(int64_t n) {
  // The base SkipFile fails, so no skip is taken while head bytes are pending.
  if (!head_.Remaining().empty()) return Reader::SkipFile(n);
  return rest_.SkipFile(n);
}

FileRangeReader::FileRangeReader(FileRange range) : range_(std::move(range)) {
  range_.length = std::max<int64_t>(range_.length, 0);
}

Result<size_t> FileRangeReader::Read(std::span<char> buf) {
  const int64_t left = range_.length - position_;
  if (left == 0 || buf.empty()) return size_t{0};
  // The result is at most buf.size(), so it fits in size_t.
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
  const int64_t at = range_.offset + position_;
  for (;;) {
    // pread leaves the descriptor's offset alone; an interrupted call is retried.
    const ssize_t n = ::pread(range_.fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read file at " + std::to_string(at)));
    // For example, a range at offset 6 of length 10 in a 10-byte file reads 4 bytes, and the next
    // pread at 10 returns 0, which is reported as an error.
    if (n == 0) {
      return Fail(Wrap(ErrUnexpectedEnd(), "file ends at " + std::to_string(at) + " before " +
                                               std::to_string(range_.offset + range_.length)));
    }
    position_ += n;
    return static_cast<size_t>(n);
  }
}

std::optional<FileRange> FileRangeReader::RemainingFile() const {
  return FileRange{range_.fd, range_.offset + position_, range_.length - position_,
                   range_.keep_alive};
}

Result<void> FileRangeReader::SkipFile(int64_t n) {
  // Out of range, the base SkipFile reports the failure and the position stays where it was.
  if (n < 0 || n > range_.length - position_) return Reader::SkipFile(n);
  position_ += n;
  return {};
}

Result<void> StringWriter::Write(std::span<const char> data) {
  out_.append(data.data(), data.size());
  return {};
}

const Error& ErrStreamTooLong() {
  // Built once and the same object is returned on every call.
  static const Error err("stream exceeds its size limit");
  return err;
}

Result<size_t> ReadFull(Reader& reader, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    // A failure drops the count of bytes already placed in buf.
    KAV_ASSIGN_OR_RETURN(size_t n, reader.Read(buf.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Result<std::string> ReadAll(Reader& reader, size_t max_bytes) {
  constexpr size_t kStep = 64 * 1024;
  std::string out;
  for (;;) {
    // One byte beyond the limit tells a stream of exactly max_bytes from a longer one.
    const size_t room = max_bytes - out.size();
    const size_t old_size = out.size();
    out.resize(old_size + (room >= kStep ? kStep : room + 1));
    Result<size_t> n = reader.Read(std::span<char>(out).subspan(old_size));
    if (!n) return Fail(n.error());
    // Shrinks to what was read, so the unread tail of the room is dropped.
    out.resize(old_size + *n);
    if (*n == 0) return out;
    if (out.size() > max_bytes) {
      return Fail(Wrap(ErrStreamTooLong(), "read at most " + std::to_string(max_bytes) + " bytes"));
    }
  }
}

}  // namespace kav
