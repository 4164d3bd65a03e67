/*
 * Turns a range into a value window and serves windows through readers: owned bytes, a byte cap
 * over an owned inner stream, and a borrowed head chained before a borrowed rest, plus a loop that
 * fills a buffer.
 */
#include "quarn/storage/storage_readers.h"

#include <algorithm>
#include <cstring>

namespace quarn::storage {

// Example with a 100-byte value: (10, 0) gives {10, 90}; (10, 5) gives {10, 0}; (120, 0) gives
// {100, 0}.
ValueWindow RangeWindow(int64_t value_length, int64_t start, int64_t end) {
  const int64_t first = std::max<int64_t>(start, 0);
  if (first >= value_length) return {value_length, 0};
  const int64_t last = end > 0 ? std::min(end, value_length - 1) : value_length - 1;
  if (last < first) return {first, 0};
  return {first, last - first + 1};
}

// A negative offset or length counts as 0, and both are clamped to the bytes held.
OwnedBytesReader::OwnedBytesReader(std::string bytes, ValueWindow window)
    : bytes_(std::move(bytes)),
      position_(std::min(static_cast<size_t>(std::max<int64_t>(window.offset, 0)), bytes_.size())),
      end_(std::min(bytes_.size(),
                    position_ + static_cast<size_t>(std::max<int64_t>(window.length, 0)))) {}

kav::Result<size_t> OwnedBytesReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), end_ - position_);
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

kav::Result<size_t> LimitedReader::Read(std::span<char> buf) {
  if (remaining_ <= 0 || buf.empty()) return size_t{0};
  if (static_cast<int64_t>(buf.size()) > remaining_)
    buf = buf.first(static_cast<size_t>(remaining_));
  KAV_ASSIGN_OR_RETURN(size_t n, inner_->Read(buf));
  remaining_ -= static_cast<int64_t>(n);
  return n;
}

kav::Result<size_t> PrefixedReader::Read(std::span<char> buf) {
  KAV_ASSIGN_OR_RETURN(size_t n, head_.Read(buf));
  // An empty buf returns 0 without reaching rest.
  if (n > 0 || buf.empty()) return n;
  return rest_.Read(buf);
}

kav::Result<size_t> ReadUpTo(Reader& reader, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    KAV_ASSIGN_OR_RETURN(size_t n, reader.Read(buf.subspan(filled)));
    // A zero read is the end of the stream, so a short stream returns fewer bytes than buf holds.
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

}  // namespace quarn::storage
