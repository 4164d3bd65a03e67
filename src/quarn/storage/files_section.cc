/*
 * Implements the value stream's reads, seeks and closing over a leased descriptor; Read and Seek
 * both fail once Close has reset the lease, and position_ alone tracks progress through the
 * window.
 */
#include "quarn/storage/files_section.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quarn/storage/fd_handle.h"

namespace quarn::storage {

FileSection::FileSection(FileLease lease, FileLockHold hold, int64_t offset, int64_t length)
    : lease_(std::move(lease)), hold_(std::move(hold)), offset_(offset), length_(length) {}

kav::Result<size_t> FileSection::Read(std::span<char> buf) {
  if (!lease_) return kav::Fail("read of a closed stream");
  const int64_t left = length_ - position_;
  if (left <= 0 || buf.empty()) return size_t{0};
  // Caps the request at the bytes left, so a 4096-byte buffer with 100 bytes left reads only 100.
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
  KAV_ASSIGN_OR_RETURN(size_t got, ReadFullAt(lease_.Fd(), buf.first(want), offset_ + position_));
  position_ += static_cast<int64_t>(got);
  // Position advances first, so the error names the file offset where the data stopped.
  if (got < want) {
    return kav::Fail(kav::Wrap(ErrShortValue(), "read " + lease_.Path() + " at " +
                                                    std::to_string(offset_ + position_)));
  }
  return got;
}

kav::Result<void> FileSection::Seek(int64_t position) {
  if (!lease_) return kav::Fail("seek of a closed stream");
  if (position < 0 || position > length_) {
    return kav::Fail("seek to " + std::to_string(position) + " outside a value of " +
                     std::to_string(length_) + " bytes");
  }
  position_ = position;
  return {};
}

void FileSection::Close() {
  hold_.Release();
  lease_.Reset();
}

}  // namespace quarn::storage
