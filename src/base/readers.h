// The general readers and writers over the stream interface of base/stream.h, and the helpers
// that read a whole stream.
//
// Each is used by one thread at a time. A reader that borrows (a byte view, an inner stream) says
// so; what it borrows must outlive it. Reads never block beyond what an inner stream's reads do;
// FileRangeReader blocks on the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace kav {

// Reads a borrowed byte range.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;
  // The bytes not yet read.
  std::string_view Remaining() const { return data_; }

 private:
  std::string_view data_;
};

// Owns a string and reads bytes [offset, offset + length) of it (clipped to the string), so that a
// window of an owned value is served without copying it first.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string bytes, size_t offset = 0, size_t length = std::string::npos);
  StringReader(const StringReader&) = delete;  // the window points into this object's string
  StringReader& operator=(const StringReader&) = delete;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  const std::string bytes_;
  BytesReader window_;  // a view into bytes_
};

// Delivers the first `limit` bytes of an inner stream, borrowed or owned. kAtMost ends quietly
// when the inner stream ends sooner; kExactly reports ErrUnexpectedEnd then, so a body or value
// of a declared length is never taken whole when it is short. Neither reads past the limit.
// A file range of the inner stream stays visible, clipped to the limit.
class LimitedReader final : public Reader {
 public:
  enum Bound { kAtMost, kExactly };

  LimitedReader(Reader& inner, int64_t limit, Bound bound = kAtMost);
  LimitedReader(std::unique_ptr<Reader> inner, int64_t limit, Bound bound = kAtMost);

  Result<size_t> Read(std::span<char> buf) override;
  std::optional<FileRange> RemainingFile() const override;
  Result<void> SkipFile(int64_t n) override;

  // Bytes still to deliver before the limit.
  int64_t Remaining() const { return remaining_; }

 private:
  std::unique_ptr<Reader> owned_;
  Reader& inner_;
  int64_t remaining_;
  const Bound bound_;
};

// Yields borrowed `head` bytes, then whatever the borrowed `rest` yields (and its file range,
// once the head is read).
class PrefixedReader final : public Reader {
 public:
  PrefixedReader(std::string_view head, Reader& rest) : head_(head), rest_(rest) {}
  Result<size_t> Read(std::span<char> buf) override;
  std::optional<FileRange> RemainingFile() const override;
  Result<void> SkipFile(int64_t n) override;

 private:
  BytesReader head_;
  Reader& rest_;
};

// Reads one range of an open file with positioned reads (the descriptor's offset is left alone, so
// readers may share a descriptor). A file that ends before the range does is ErrUnexpectedEnd.
// Holds the range's keep_alive while it lives.
class FileRangeReader final : public Reader {
 public:
  explicit FileRangeReader(FileRange range);
  Result<size_t> Read(std::span<char> buf) override;
  std::optional<FileRange> RemainingFile() const override;
  Result<void> SkipFile(int64_t n) override;

 private:
  FileRange range_;
  int64_t position_ = 0;  // bytes of the range delivered
};

// Appends everything written to a borrowed string.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Result<void> Write(std::span<const char> data) override;

 private:
  std::string& out_;
};

// "stream exceeds its size limit": ReadAll met more bytes than it may hold.
const Error& ErrStreamTooLong();

// Reads until `buf` is full or the stream ends; returns the bytes read.
Result<size_t> ReadFull(Reader& reader, std::span<char> buf);

// The whole rest of the stream. A stream with more than `max_bytes` left fails with
// ErrStreamTooLong after reading at most max_bytes + 1 bytes of it, so no caller holds an
// unbounded body.
Result<std::string> ReadAll(Reader& reader, size_t max_bytes);

}  // namespace kav
