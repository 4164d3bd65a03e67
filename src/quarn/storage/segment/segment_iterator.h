// Walks the entries of a segment file, reading headers and keys but not values.
//
// Next reports each entry as an EntryInfo and then ErrEndOfData: at an all-zero header, when too
// few bytes for a header are left, or when the end of the data is reached. For a finalised file the
// data ends 20 bytes before the end of the file (the footer is never read as an entry); an open
// file's data may run to its very end (ForOpenFile). Every length field is checked against the end
// of the data before it is used, so a corrupt header can neither overflow an offset nor cause a
// large allocation: it is an error at that entry's position, where a validator cuts.
//
// Not thread-safe: one user at a time. Reads with pread only, so it does not disturb other users
// of the descriptor, which the caller keeps open for the iterator's life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::storage {

struct EntryInfo {
  std::string key;
  int64_t offset = 0;         // of the entry's header
  int64_t header_size = 0;    // 18 + key length: the value starts at offset + header_size
  int64_t value_length = 0;
  uint32_t checksum = 0;
  uint16_t version = 0;
};

class SegmentIterator {
 public:
  // Over a finalised file (its last 20 bytes are the footer). Fails when the file cannot be
  // measured.
  static kav::Result<SegmentIterator> NewIterator(FileSystem& fs, int fd);
  // Over an open file, whose data may extend to its last byte.
  static kav::Result<SegmentIterator> ForOpenFile(FileSystem& fs, int fd);

  kav::Result<EntryInfo> Next();
  int64_t CurrentPosition() const { return current_pos_; }
  void Reset();
  const std::optional<kav::Error>& LastError() const { return last_error_; }

 private:
  SegmentIterator(FileSystem& fs, int fd, int64_t data_end)
      : fs_(&fs), fd_(fd), data_end_(data_end) {}
  kav::Result<EntryInfo> Fail(kav::Error err);

  FileSystem* fs_;
  int fd_;
  int64_t data_end_;
  int64_t current_pos_ = 0;
  std::optional<kav::Error> last_error_;
};

}  // namespace quarn::storage
