// The pull-reader through which value bytes flow into and out of the storage files.
//
// Read fills at most buf.size() bytes and returns how many it delivered; 0 means the end of the
// data (for a non-empty buf). A failure is returned as an error and ends the stream's usefulness.
// Readers are used by one thread at a time; ownership of a stream returned by the storage engine
// passes to the caller, and destroying it is what releases whatever it holds.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace quarn::storage {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual kav::Result<size_t> Read(std::span<char> buf) = 0;
};

// "value ends before its recorded length": a stored value whose file ends early. Such a stream
// reports this error rather than a short success, so a truncated value is never served as whole.
const kav::Error& ErrShortValue();

// Reads a borrowed byte range; the bytes must outlive the reader.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  kav::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

}  // namespace quarn::storage
