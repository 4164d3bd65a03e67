// The streams that Get hands out, and the byte window a range selects.
//
// A range is (start, end) with both ends inclusive and end 0 meaning "to the end of the value".
// The store turns it into a window of the value before it opens the stream, and serves the window
// by positioned reads from its first byte: no byte before the window is read, however deep into a
// large value it starts.
// Readers are used by one thread at a time; the caller owns what Get returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quarn/storage/files_reader.h"

namespace quarn::storage {

// Bytes [offset, offset + length) of a value.
struct ValueWindow {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const ValueWindow&) const = default;
};

// The window that (start, end) selects from a value of `value_length` bytes. A start at or past the
// end of the value, or an end before the start, selects nothing.
ValueWindow RangeWindow(int64_t value_length, int64_t start, int64_t end);

// Owns a value's bytes (an inline value) and reads one window of them.
class OwnedBytesReader final : public Reader {
 public:
  OwnedBytesReader(std::string bytes, ValueWindow window);
  kav::Result<size_t> Read(std::span<char> buf) override;

 private:
  const std::string bytes_;
  size_t position_;
  const size_t end_;
};

// Delivers at most `limit` bytes of an inner stream, which it owns (and so closes with itself).
class LimitedReader final : public Reader {
 public:
  LimitedReader(std::unique_ptr<Reader> inner, int64_t limit)
      : inner_(std::move(inner)), remaining_(limit) {}
  kav::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::unique_ptr<Reader> inner_;
  int64_t remaining_;
};

// Yields borrowed `head` bytes, then whatever the borrowed `rest` yields. Both must outlive it.
class PrefixedReader final : public Reader {
 public:
  PrefixedReader(std::string_view head, Reader& rest) : head_(head), rest_(rest) {}
  kav::Result<size_t> Read(std::span<char> buf) override;

 private:
  MemoryReader head_;
  Reader& rest_;
};

// Reads until `buf` is full or the reader ends; returns the bytes read.
kav::Result<size_t> ReadUpTo(Reader& reader, std::span<char> buf);

}  // namespace quarn::storage
