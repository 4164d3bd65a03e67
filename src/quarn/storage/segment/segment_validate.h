// Repair of an open segment file after an unclean stop.
//
// Walks the file's entries from offset 0 and cuts the file at the first entry that is missing
// (zeros), malformed (a header that fails its checks), incomplete (runs past the end of the file)
// or corrupt (a recorded CRC-32 that does not match the value). Entries before the cut stay;
// everything from it on is gone, the zero-filled reserve of a preallocated file included. Only
// entries that no committed record names can lie behind such a cut, since writers flush a segment
// before they commit records that point into it.
//
// A failure of the disk itself (a read, truncate or stat error) is not taken for corruption: it
// fails the validation and leaves the file as it was, rather than cutting data that may be fine.
// Runs on one thread, on a descriptor the caller owns.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::storage {

struct ValidatedSegment {
  uint32_t num_entries = 0;
  int64_t data_bytes = 0;  // sum of the valid entries' value lengths
  int64_t size = 0;        // end of the valid data, where the file now ends
};

kav::Result<ValidatedSegment> ValidateOpenSegment(FileSystem& fs, int fd, const std::string& path,
                                                  int64_t max_supported_size);

}  // namespace quarn::storage
