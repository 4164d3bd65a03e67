/*
 * Walks an open segment's entries from the iterator's start and stops at the first one the
 * iterator rejects or whose recorded CRC-32 differs from its value, truncating the file at that
 * entry's start. ChecksumAt recomputes a value's CRC and CutAt does the truncation. A read, stat
 * or truncate error with an errno fails the call and leaves the file as it was. The result counts
 * the accepted entries, their value bytes and the valid size.
 */
#include "quarn/storage/segment/segment_validate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "quarn/common/bufferpool.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/files_reader.h"
#include "quarn/storage/segment/segment_format.h"
#include "quarn/storage/io/crc32.h"
#include "quarn/storage/segment/segment_iterator.h"

namespace quarn::storage {
namespace {

// CRC-32 (IEEE) of `length` bytes at `offset`, read through a pooled buffer.
kav::Result<uint32_t> ChecksumAt(FileSystem& fs, int fd, int64_t offset, int64_t length) {
  common::PooledBuffer buffer = common::AcquireBuffer(common::kDefaultBufferSize);
  uint32_t crc = 0;
  // Reads in chunks no larger than the pooled buffer and chains each into the running CRC, so a
  // value of any length needs only one buffer.
  for (int64_t done = 0; done < length;) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buffer.size())));
    KAV_ASSIGN_OR_RETURN(size_t got, fs.ReadAt(fd, buffer.span().first(want), offset + done));
    // A short read means the value runs past the file's end; that fails the call instead of
    // checksumming fewer bytes.
    if (got < want) return kav::Fail(ErrShortValue());
    crc = Crc32(crc, buffer.span().first(got));
    done += static_cast<int64_t>(got);
  }
  return crc;
}

kav::Result<void> CutAt(FileSystem& fs, int fd, int64_t pos, int64_t file_size, const char* what,
                        const std::string& path) {
  // When the valid data already reaches the file's end, no truncate call is made.
  if (pos >= file_size) return {};  // nothing behind the valid data
  if (kav::Result<void> cut = fs.Truncate(fd, pos); !cut) {
    return kav::Fail(WrapError(what, path, cut.error()));
  }
  return {};
}

}  // namespace

kav::Result<ValidatedSegment> ValidateOpenSegment(FileSystem& fs, int fd, const std::string& path,
                                                  int64_t max_supported_size) {
  kav::log::Info("validating open segment", {{"path", path}});
  kav::Result<int64_t> file_size = fs.Size(fd);
  if (!file_size) return kav::Fail(WrapError("stat segment file", path, file_size.error()));
  kav::Result<SegmentIterator> iterator = SegmentIterator::ForOpenFile(fs, fd);
  if (!iterator) return kav::Fail(WrapError("create iterator for validation", path, iterator.error()));

  ValidatedSegment valid;
  for (;;) {
    // Taken before Next, so a cut lands at the start of the entry that failed and keeps every
    // entry before it.
    const int64_t pos = iterator->CurrentPosition();
    kav::Result<EntryInfo> entry = iterator->Next();
    if (!entry) {
      // A nonzero errno is a disk failure, not bad data, so the file is not cut.
      if (kav::ErrnoOf(entry.error()) != 0) {
        return kav::Fail(WrapError("read entry for validation", path, entry.error()));
      }
      // The end of the data, a header that fails its checks or an entry past the end of the file.
      KAV_RETURN_IF_ERROR(CutAt(fs, fd, pos, *file_size, "truncate at read error", path));
      valid.size = pos;
      break;
    }
    // A zero checksum means none was recorded; the entry is accepted without reading its value.
    if (entry->checksum != 0) {
      // The value follows the header: an entry at 100 with a 16-byte header and 50-byte value is
      // checked over bytes 116 to 165.
      kav::Result<uint32_t> crc = ChecksumAt(fs, fd, pos + entry->header_size, entry->value_length);
      if (!crc) return kav::Fail(WrapError("checksum read", path, crc.error()));
      if (*crc != entry->checksum) {
        kav::log::Warn("checksum mismatch \u2013 truncating segment",
                       {{"segment", path}, {"offset", pos}});
        KAV_RETURN_IF_ERROR(CutAt(fs, fd, pos, *file_size, "truncate after checksum mismatch", path));
        valid.size = pos;
        break;
      }
    }
    // Counted only after the entry passed its checksum test.
    ++valid.num_entries;
    valid.data_bytes += entry->value_length;
  }
  kav::log::Info("finished validating open segment", {{"path", path},
                                                      {"valid_data_size", valid.size},
                                                      {"maxSupportedSize", max_supported_size}});
  return valid;
}

}  // namespace quarn::storage

