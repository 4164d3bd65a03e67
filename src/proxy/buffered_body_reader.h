// A read buffer in front of a request body, for decoders that look at the body byte by byte.
//
// Not thread-safe: one task reads a body. Borrows the source, which must outlive the reader.
// Calls block as the source's reads do.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace kav::proxy {

class BufferedBodyReader {
 public:
  static constexpr size_t kDefaultSize = 65536;

  explicit BufferedBodyReader(kav::Reader& source, size_t size = kDefaultSize);

  // Up to out.size() bytes with at most one read of the source; 0 at the end of the body. A read as
  // large as the buffer bypasses it.
  Result<size_t> Read(std::span<char> out);
  // The next byte, or nothing at the end of the body.
  Result<std::optional<char>> ReadByte();

 private:
  Result<void> Fill();

  kav::Reader& source_;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // buffered bytes are buffer_[begin_, end_)
  size_t end_ = 0;
};

}  // namespace kav::proxy
