// The one byte-stream interface: request and upstream bodies, stored and cached values all flow
// through a Reader into a Writer.
//
// Reader::Read fills at most buf.size() bytes and returns how many it delivered; 0 means the end of
// the stream (for a non-empty buf). A failure ends the stream's usefulness. A stream that knows its
// length and ends before it reports an error (ErrUnexpectedEnd or its own), never a short success.
//
// The file path: a reader whose remaining bytes are exactly one range of an open file says so
// (RemainingFile); a writer that can take a file range as a range says so (SendsFiles). Copy
// (base/copy.h) is the one function that pairs them; everything else reads and writes bytes.
//
// Readers and writers are used by one thread at a time. Who owns a stream is stated where it is
// handed out; destroying a stream releases whatever it holds (descriptors, locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kav {

// "unexpected end of stream": a stream of known length ended before it.
const Error& ErrUnexpectedEnd();

// Bytes [offset, offset + length) of the open file `fd`. `keep_alive` owns whatever keeps the
// descriptor open and the bytes in place (a descriptor lease, a read lock); it may be null when
// the reader that handed out the range stays alive while the range is used, as it does in Copy.
struct FileRange {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  std::shared_ptr<const void> keep_alive;
};

class Reader {
 public:
  virtual ~Reader() = default;

  virtual Result<size_t> Read(std::span<char> buf) = 0;

  // When every byte this stream has still to deliver is one range of an open file: that range.
  // Nothing moves until SkipFile; a caller that sends the range by other means reports it there.
  virtual std::optional<FileRange> RemainingFile() const { return std::nullopt; }

  // Moves past the first `n` bytes of RemainingFile(), delivered by other means. Fails for a
  // reader without a file range and for `n` outside [0, its length].
  virtual Result<void> SkipFile(int64_t n);
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes all of `data`, or fails.
  virtual Result<void> Write(std::span<const char> data) = 0;

  // True when SendFile takes the range as a range (the kernel sends it, as sendfile on plain TCP,
  // or the writer reads it piece by piece as it can send, as TLS does) instead of through Copy's
  // buffer. Copy takes the file path only for such writers.
  virtual bool SendsFiles() const { return false; }

  // Writes exactly range.length bytes of the file; a file that ends early is an error. This
  // default reads the range through a buffer and Writes it; the caller keeps the descriptor.
  virtual Result<void> SendFile(const FileRange& range);

  Result<void> WriteString(std::string_view text) {
    return Write(std::span<const char>(text.data(), text.size()));
  }
};

}  // namespace kav
