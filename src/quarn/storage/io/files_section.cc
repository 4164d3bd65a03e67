/*
 * Implements FileSection's positioned reads, seeks and skips over a byte window of a leased file.
 * Read, Seek and RemainingFile first check that the shared holder of lease and lock still exists,
 * so a closed section fails or offers nothing instead of touching the descriptor.
 */
#include "quarn/storage/io/files_section.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quarn/storage/io/file_system.h"

namespace quarn::storage {

FileSection::FileSection(FileLease lease, FileLockHold hold, int64_t offset, int64_t length)
    : held_(std::make_shared<const Held>(Held{std::move(lease), std::move(hold)})),
      offset_(offset),
      length_(length) {}

kav::Result<size_t> FileSection::Read(std::span<char> buf) {
  if (!held_) return kav::Fail("read of a closed stream");
  const int64_t left = length_ - position_;
  // Zero bytes means the window is used up or the buffer is empty; the read is clamped to what
  // remains so it never crosses offset + length.
  if (left <= 0 || buf.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
  KAV_ASSIGN_OR_RETURN(size_t got,
                       held_->lease.Fs().ReadAt(held_->lease.Fd(), buf.first(want),
                                                offset_ + position_));
  position_ += static_cast<int64_t>(got);
  // Any read returning fewer bytes than requested counts as the file ending early: a window of 15
  // over a 10-byte file wants 15, gets 10, and fails at offset 10.
  if (got < want) {
    return kav::Fail(kav::Wrap(ErrShortValue(), "read " + held_->lease.Path() + " at " +
                                                    std::to_string(offset_ + position_)));
  }
  return got;
}

std::optional<kav::FileRange> FileSection::RemainingFile() const {
  if (!held_) return std::nullopt;
  // Passing held_ as the range's keep-alive lets a sender keep descriptor and lock alive after
  // Close.
  return kav::FileRange{held_->lease.Fd(), offset_ + position_, length_ - position_, held_};
}

kav::Result<void> FileSection::SkipFile(int64_t n) {
  // This range check runs before Seek's closed-stream check, so a closed section can also fail
  // here with this message.
  if (n < 0 || n > length_ - position_) {
    return kav::Fail("skip of " + std::to_string(n) + " bytes outside the " +
                     std::to_string(length_ - position_) + " left of a stored value");
  }
  return Seek(position_ + n);
}

kav::Result<void> FileSection::Seek(int64_t position) {
  if (!held_) return kav::Fail("seek of a closed stream");
  if (position < 0 || position > length_) {
    return kav::Fail("seek to " + std::to_string(position) + " outside a value of " +
                     std::to_string(length_) + " bytes");
  }
  position_ = position;
  return {};
}

}  // namespace quarn::storage
