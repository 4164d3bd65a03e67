// A pull-reader over one stretch of an open file, for copying stored values into segments.
//
// FileRangeReader delivers bytes [offset, offset + length) of a descriptor with positioned reads
// (so it never moves a shared file position) and keeps the CRC-32 (IEEE) of everything it
// delivered, so that a copy can be checked against the checksum its record holds. A file that ends
// early simply ends the stream; the segment writer reports the short copy.
// Borrows the descriptor, which must stay open while the reader is used. One thread at a time.
#pragma once

#include <cstdint>
#include <span>

#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/files_reader.h"

namespace quarn::storage {

class FileRangeReader final : public Reader {
 public:
  FileRangeReader(FileSystem& fs, int fd, int64_t offset, int64_t length)
      : fs_(fs), fd_(fd), position_(offset), remaining_(length) {}

  kav::Result<size_t> Read(std::span<char> buf) override;

  // CRC-32 of the bytes delivered so far.
  uint32_t Crc32() const { return crc_; }

 private:
  FileSystem& fs_;
  const int fd_;
  int64_t position_;
  int64_t remaining_;
  uint32_t crc_ = 0;
};

}  // namespace quarn::storage
