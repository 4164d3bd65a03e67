// The one function that copies a stream into a writer, and the counters that show which path the
// bytes took.
//
// Copy hands a reader's file range to a writer that takes ranges (SendsFiles): one that sends them
// from the kernel (sendfile) moves a stored value from disk to socket without passing through user
// space; every other pair goes through a buffer. The counters let a test prove which path was
// taken, since exact bytes alone cannot tell a zero-copy send from a buffered one.
// Thread-safe (no shared state but the process totals, which each thread counts into cells of its
// own). Blocks as the reader's reads and the writer's writes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/stream.h"

namespace kav {

// What one copy (or the process) moved, by path.
struct CopyStats {
  int64_t buffered_reads = 0;  // reads that delivered bytes into a user-space buffer
  int64_t buffered_bytes = 0;
  int64_t file_sends = 0;  // file ranges handed to Writer::SendFile of a zero-copy writer
  int64_t file_bytes = 0;

  int64_t Bytes() const { return buffered_bytes + file_bytes; }
  CopyStats operator-(const CopyStats& earlier) const;
};

// The buffer of the Copy overload that takes none.
inline constexpr size_t kDefaultCopyBufferSize = 64 * 1024;

// Copies `from` into `to` until `from` ends, and returns the bytes copied. A file range of the
// reader goes to SendFile when the writer SendsFiles(); anything else passes through `buffer`
// (which must not be empty). `stats`, when given, receives what was moved, also on failure.
Result<int64_t> Copy(Writer& to, Reader& from, std::span<char> buffer, CopyStats* stats = nullptr);
// The same, with a buffer of kDefaultCopyBufferSize allocated for this copy.
Result<int64_t> Copy(Writer& to, Reader& from, CopyStats* stats = nullptr);

// The sum of every copy in the process so far, including the buffered file sends of writers that
// cannot send files. Tests compare the totals before and after an operation.
CopyStats ProcessCopyStats();

}  // namespace kav
