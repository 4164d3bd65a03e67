// Both paths count into the process totals as they go, so a copy that fails half-way is counted
// for what it moved.
#include "base/copy.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/readers.h"

namespace kav {

namespace {

struct ProcessTotals {
  std::atomic<int64_t> buffered_reads{0};
  std::atomic<int64_t> buffered_bytes{0};
  std::atomic<int64_t> file_sends{0};
  std::atomic<int64_t> file_bytes{0};
};

ProcessTotals& Totals() {
  static ProcessTotals totals;
  return totals;
}

// Counts into the caller's stats (when given) and the process totals together.
class Counter {
 public:
  explicit Counter(CopyStats* stats) : stats_(stats != nullptr ? *stats : local_) {
    stats_ = CopyStats{};
  }
  void Buffered(int64_t bytes) {
    ++stats_.buffered_reads;
    stats_.buffered_bytes += bytes;
    Totals().buffered_reads.fetch_add(1, std::memory_order_relaxed);
    Totals().buffered_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Sent(int64_t bytes) {
    ++stats_.file_sends;
    stats_.file_bytes += bytes;
    Totals().file_sends.fetch_add(1, std::memory_order_relaxed);
    Totals().file_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  int64_t Bytes() const { return stats_.Bytes(); }

 private:
  CopyStats local_;
  CopyStats& stats_;
};

// Moves one buffer's worth; false at the end of the stream.
Result<bool> CopyPiece(Writer& to, Reader& from, std::span<char> buffer, Counter& counter) {
  KAV_ASSIGN_OR_RETURN(size_t n, from.Read(buffer));
  if (n == 0) return false;
  KAV_RETURN_IF_ERROR(to.Write(buffer.first(n)));
  counter.Buffered(static_cast<int64_t>(n));
  return true;
}

}  // namespace

CopyStats CopyStats::operator-(const CopyStats& earlier) const {
  return {buffered_reads - earlier.buffered_reads, buffered_bytes - earlier.buffered_bytes,
          file_sends - earlier.file_sends, file_bytes - earlier.file_bytes};
}

Result<int64_t> Copy(Writer& to, Reader& from, std::span<char> buffer, CopyStats* stats) {
  Counter counter(stats);
  if (buffer.empty()) return Fail("copy: empty buffer");
  const bool sends_files = to.SendsFiles();
  for (;;) {
    // Asked again after every buffered piece: a prefixed stream reaches its file range only once
    // its head is read.
    if (sends_files) {
      if (std::optional<FileRange> range = from.RemainingFile()) {
        if (range->length > 0) {
          KAV_RETURN_IF_ERROR(to.SendFile(*range));
          counter.Sent(range->length);
          KAV_RETURN_IF_ERROR(from.SkipFile(range->length));
        }
        return counter.Bytes();  // the range was all the stream had left
      }
    }
    KAV_ASSIGN_OR_RETURN(bool more, CopyPiece(to, from, buffer, counter));
    if (!more) return counter.Bytes();
  }
}

Result<int64_t> Copy(Writer& to, Reader& from, CopyStats* stats) {
  // Not zero-filled: every byte is written by a read before it is used, and a cache hit of a few
  // KiB would otherwise pay for clearing 64 KiB on each call.
  auto buffer = std::make_unique_for_overwrite<char[]>(kDefaultCopyBufferSize);
  return Copy(to, from, std::span<char>(buffer.get(), kDefaultCopyBufferSize), stats);
}

CopyStats ProcessCopyStats() {
  const ProcessTotals& t = Totals();
  return {t.buffered_reads.load(std::memory_order_relaxed),
          t.buffered_bytes.load(std::memory_order_relaxed),
          t.file_sends.load(std::memory_order_relaxed),
          t.file_bytes.load(std::memory_order_relaxed)};
}

Result<void> Writer::SendFile(const FileRange& range) {
  FileRangeReader reader(range);
  std::vector<char> buffer(kDefaultCopyBufferSize);
  Counter counter(nullptr);
  // Never through Copy: a writer that claims SendsFiles but keeps this default would recurse.
  // The reader fails rather than end short, so its end is the range's end.
  for (;;) {
    KAV_ASSIGN_OR_RETURN(bool more, CopyPiece(*this, reader, buffer, counter));
    if (!more) return {};
  }
}

}  // namespace kav
