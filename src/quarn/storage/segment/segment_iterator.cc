/*
 * Produces the entries of a segment file one at a time from a moving byte position that starts at
 * 0. Each call to Next reads a header, checks both lengths against data_end_, reads the key and
 * moves past the value without reading it. The two factories differ only in where data_end_ lies.
 * Failures go through Fail, which records them for LastError. Reset rewinds the position and
 * clears that record.
 */
#include "quarn/storage/segment/segment_iterator.h"

#include <fmt/format.h>

#include "quarn/storage/io/file_system.h"
#include "quarn/storage/segment/segment_format.h"

namespace quarn::storage {

kav::Result<SegmentIterator> SegmentIterator::NewIterator(FileSystem& fs, int fd) {
  if (fd < 0) return kav::Fail("segment iterator needs an open file");
  KAV_ASSIGN_OR_RETURN(int64_t size, fs.Size(fd));
  // The footer is excluded from the data. If the file is shorter than a footer, data_end_ is
  // negative and the first Next reports end of data.
  return SegmentIterator(fs, fd, size - kSegmentFooterSize);
}

kav::Result<SegmentIterator> SegmentIterator::ForOpenFile(FileSystem& fs, int fd) {
  if (fd < 0) return kav::Fail("segment iterator needs an open file");
  KAV_ASSIGN_OR_RETURN(int64_t size, fs.Size(fd));
  return SegmentIterator(fs, fd, size);
}

// Allows a second pass over the same descriptor. It clears any error left by a failed walk.
void SegmentIterator::Reset() {
  current_pos_ = 0;
  last_error_.reset();
}

// Records the error before returning it, so a caller can still query why iteration stopped after
// it has dropped the result.
kav::Result<EntryInfo> SegmentIterator::Fail(kav::Error err) {
  last_error_ = err;
  return kav::Fail(std::move(err));
}

kav::Result<EntryInfo> SegmentIterator::Next() {
  // Stopping exactly at the end of the data is not recorded in LastError, unlike the end-of-data
  // results below.
  if (current_pos_ >= data_end_) return kav::Fail(ErrEndOfData());
  const int64_t left = data_end_ - current_pos_;
  // Between 1 and 17 trailing bytes cannot hold a header, and they end the walk without any read.
  if (left < kValueHeaderSize) return Fail(ErrEndOfData());
  kav::Result<ValueHeader> header = ReadValueHeaderAt(*fs_, fd_, current_pos_);
  if (!header) return Fail(header.error());
  // Both lengths are bounded by what is left before any offset is computed from them.
  if (static_cast<int64_t>(header->key_length) > left - kValueHeaderSize ||
      header->value_length > left - header->header_size) {
    return Fail(kav::Error(fmt::format(
        "entry at {} (key length {}, value length {}) runs past the end of the data at {}",
        current_pos_, header->key_length, header->value_length, data_end_)));
  }
  EntryInfo info;
  // Safe to size from the header because the key length was just bounded by the bytes left.
  info.key.resize(header->key_length);
  kav::Result<size_t> got = fs_->ReadAt(fd_, info.key, current_pos_ + kValueHeaderSize);
  if (!got) return Fail(got.error());
  // The file may have shrunk since it was measured, and a short key read is treated as the end.
  if (*got != info.key.size()) return Fail(ErrEndOfData());
  info.offset = current_pos_;
  info.header_size = header->header_size;
  info.value_length = header->value_length;
  info.checksum = header->checksum;
  info.version = header->version;
  // Moves to the next entry's header. The length checks above keep this at or below data_end_.
  current_pos_ += header->header_size + header->value_length;
  return info;
}

}  // namespace quarn::storage
