// The few positioned-I/O loops the storage files need, over owned descriptors (base/unique_fd.h).
//
// The positioned helpers never move a shared file position, so several threads may read one
// descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quarn::storage {

// The owned descriptor of the whole system, under the name the store's files use.
using UniqueFd = kav::UniqueFd;

// open(2) with O_CLOEXEC added; the error ("open: <reason>") keeps its errno. Callers add the path.
kav::Result<UniqueFd> OpenFile(const std::string& path, int flags, int mode = 0);

// Reads until `buf` is full or the file ends, retrying short reads and EINTR. Returns the bytes
// read: fewer than buf.size() only at the end of the file.
kav::Result<size_t> ReadFullAt(int fd, std::span<char> buf, int64_t offset);

// Writes all of `data` at `offset`, retrying short writes and EINTR.
kav::Result<void> WriteFullAt(int fd, std::span<const char> data, int64_t offset);

// The file's current length.
kav::Result<int64_t> FileSize(int fd);

// Flushes a file's data and metadata to stable storage.
kav::Result<void> SyncFile(int fd);

// What the regular files directly in `dir` take on disk (allocated blocks, as du counts them);
// 0 for a directory that cannot be listed.
int64_t DirectoryDiskBytes(const std::string& dir);

// Flushes a directory, making the names created in it durable.
kav::Result<void> SyncDirectory(const std::string& dir);

}  // namespace quarn::storage
