/*
 * Serves reads and single bytes from a buffer that one source read refills whenever it runs empty;
 * a source read of 0 leaves it empty, which both calls pass on as the end.
 */
#include "proxy/buffered_body_reader.h"

#include <algorithm>
#include <cstring>

namespace kav::proxy {

BufferedBodyReader::BufferedBodyReader(kav::Reader& source, size_t size)
    : source_(source), buffer_(size < 16 ? 16 : size) {}

Result<void> BufferedBodyReader::Fill() {
  begin_ = 0;
  end_ = 0;
  KAV_ASSIGN_OR_RETURN(size_t n, source_.Read(std::span<char>(buffer_)));
  end_ = n;
  return {};
}

Result<size_t> BufferedBodyReader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  if (begin_ == end_) {
    // A request at least as large as the buffer goes straight to the source, skipping the copy.
    if (out.size() >= buffer_.size()) return source_.Read(out);
    KAV_RETURN_IF_ERROR(Fill());
    if (begin_ == end_) return size_t{0};
  }
  const size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::optional<char>> BufferedBodyReader::ReadByte() {
  if (begin_ == end_) {
    KAV_RETURN_IF_ERROR(Fill());
    if (begin_ == end_) return std::optional<char>();
  }
  return std::optional<char>(buffer_[begin_++]);
}

}  // namespace kav::proxy
