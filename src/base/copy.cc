// Both paths count into the process totals as they go, so a copy that fails half-way is counted
// for what it moved. The totals are per-thread cells summed when read: a copy (one per cache hit)
// writes no counter that other threads write.
#include "base/copy.h"

#include <memory>
#include <vector>

#include "base/metrics/per_thread.h"
#include "base/no_destructor.h"
#include "base/readers.h"

namespace kav {

namespace {

using metrics::detail::SlotWords;

enum TotalWord : size_t { kBufferedReads, kBufferedBytes, kFileSends, kFileBytes, kTotalWords };

SlotWords& Totals() {
  static NoDestructor<SlotWords> totals(kTotalWords);  // copies may run while the process exits
  return *totals;
}

void AddToTotals(TotalWord count, TotalWord bytes_word, int64_t bytes) {
  const SlotWords::Cells cells = Totals().Mine();
  SlotWords::AddCount(cells, count, 1);
  SlotWords::AddCount(cells, bytes_word, static_cast<uint64_t>(bytes));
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
    AddToTotals(kBufferedReads, kBufferedBytes, bytes);
  }
  void Sent(int64_t bytes) {
    ++stats_.file_sends;
    stats_.file_bytes += bytes;
    AddToTotals(kFileSends, kFileBytes, bytes);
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

// The loop of both forms of Copy; `buffer()` gives the buffer when bytes first have to pass
// through one.
template <typename GetBuffer>
Result<int64_t> CopyThrough(Writer& to, Reader& from, GetBuffer buffer, CopyStats* stats) {
  Counter counter(stats);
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
    KAV_ASSIGN_OR_RETURN(bool more, CopyPiece(to, from, buffer(), counter));
    if (!more) return counter.Bytes();
  }
}

}  // namespace

CopyStats CopyStats::operator-(const CopyStats& earlier) const {
  return {buffered_reads - earlier.buffered_reads, buffered_bytes - earlier.buffered_bytes,
          file_sends - earlier.file_sends, file_bytes - earlier.file_bytes};
}

Result<int64_t> Copy(Writer& to, Reader& from, std::span<char> buffer, CopyStats* stats) {
  if (buffer.empty()) {
    Counter counter(stats);
    return Fail("copy: empty buffer");
  }
  return CopyThrough(to, from, [buffer] { return buffer; }, stats);
}

Result<int64_t> Copy(Writer& to, Reader& from, CopyStats* stats) {
  // Made only when bytes pass through it: a file range sent from the kernel needs none. Not
  // zero-filled: every byte is written by a read before it is used, and a cache hit of a few KiB
  // would otherwise pay for clearing 64 KiB on each call.
  std::unique_ptr<char[]> storage;
  return CopyThrough(to, from, [&storage] {
    if (!storage) storage = std::make_unique_for_overwrite<char[]>(kDefaultCopyBufferSize);
    return std::span<char>(storage.get(), kDefaultCopyBufferSize);
  }, stats);
}

CopyStats ProcessCopyStats() {
  const SlotWords& t = Totals();
  return {t.SumSigned(kBufferedReads), t.SumSigned(kBufferedBytes), t.SumSigned(kFileSends),
          t.SumSigned(kFileBytes)};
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
