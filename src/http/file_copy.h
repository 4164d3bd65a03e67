// Copies a byte range of an open file to a sink through a user-space buffer: the fallback for
// sending file bodies where the kernel cannot (TLS, file systems without sendfile, test writers).
// Blocks on the file reads and on the sink. Thread-safe (no shared state).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace kav::http {

// Calls `sink(bytes)` with consecutive pieces of [offset, offset+length) of `fd` (positioned
// reads; the descriptor's offset is left alone). A file shorter than the range is an error.
template <typename Sink>
Result<void> CopyFileRange(int fd, int64_t offset, int64_t length, Sink&& sink) {
  char buffer[64 * 1024];
  while (length > 0) {
    size_t want = length < static_cast<int64_t>(sizeof buffer) ? static_cast<size_t>(length) : sizeof buffer;
    ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read body file"));
    if (n == 0) return Fail("read body file: file ended before the declared length");
    KAV_RETURN_IF_ERROR(sink(std::span<const char>(buffer, static_cast<size_t>(n))));
    offset += n;
    length -= n;
  }
  return {};
}

}  // namespace kav::http
