/*
 * Implements FileRangeReader's read: each call hands out at most the bytes left in its stretch and
 * folds them into the running CRC-32.
 */
#include "quarn/storage/maintenance/compaction_source.h"


#include <algorithm>

#include "quarn/storage/io/crc32.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::storage {

kav::Result<size_t> FileRangeReader::Read(std::span<char> buf) {
  if (remaining_ <= 0 || buf.empty()) return 0;
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  KAV_ASSIGN_OR_RETURN(size_t got, fs_.ReadAt(fd_, buf.first(want), position_));
  crc_ = storage::Crc32(crc_, buf.first(got));
  position_ += static_cast<int64_t>(got);
  // A short read means the file ended early, so the stream ends. For example, 100 bytes got out of
  // 4096 wanted sets remaining_ to 0.
  remaining_ = got < want ? 0 : remaining_ - static_cast<int64_t>(got);
  return got;
}

}  // namespace quarn::storage
