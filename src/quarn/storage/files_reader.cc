/*
 * Provides the one shared short-value error and the reader over borrowed memory.
 */
#include "quarn/storage/files_reader.h"

#include <algorithm>
#include <cstring>

namespace quarn::storage {

const kav::Error& ErrShortValue() {
  static const kav::Error err("value ends before its recorded length");
  return err;
}

kav::Result<size_t> MemoryReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size());
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  // Dropping the copied prefix moves the next read on; once empty, every read returns 0.
  data_.remove_prefix(n);
  return n;
}

}  // namespace quarn::storage
