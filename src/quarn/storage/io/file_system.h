// The storage engine's one way to the file system: every file and directory operation of the
// engine (raw files, segments, their directories, the volume's free space) goes through a
// FileSystem, so that tests can put a fault-injecting one underneath
// (testing/fault_file_system_testing.h): a power cut that drops what was never made durable, or
// EIO and ENOSPC on chosen calls. The metadata database keeps its files through its own layer and
// is not seen here.
//
// Descriptors stay real kernel descriptors whatever the implementation (a test's file system
// wraps real files in a directory of its own), so a stored value can still be sent with
// sendfile(2). The descriptor-level calls take a descriptor this file system opened.
//
// Implementations are thread-safe; every call blocks on the disk. The system's implementation
// (SystemFileSystem) makes one system call per operation (a loop for short reads and writes) and
// allocates nothing on the read path.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quarn::storage {

// The owned descriptor of the whole system, under the name the store's files use.
using UniqueFd = kav::UniqueFd;

struct VolumeSpace {
  int64_t total = 0;      // bytes of the volume
  int64_t available = 0;  // bytes an unprivileged writer may still use
};

// What lstat(2) says about a path.
struct FileStat {
  int64_t size = 0;       // bytes
  int64_t allocated = 0;  // allocated blocks in bytes, as du(1) counts them
  bool regular = false;   // a regular file (not a directory or a symbolic link)
  std::chrono::nanoseconds modified{0};  // last modification, since the Unix epoch
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; the error ("open: <reason>") keeps its errno. Callers add the
  // path.
  virtual kav::Result<UniqueFd> Open(const std::string& path, int flags, int mode = 0) = 0;
  // Reads until `buf` is full or the file ends, retrying short reads and EINTR. Returns the bytes
  // read: fewer than buf.size() only at the end of the file.
  virtual kav::Result<size_t> ReadAt(int fd, std::span<char> buf, int64_t offset) = 0;
  // Writes all of `data` at `offset`, retrying short writes and EINTR.
  virtual kav::Result<void> WriteAt(int fd, std::span<const char> data, int64_t offset) = 0;
  // Flushes a file's data and metadata to stable storage (not its name: see SyncDirectory).
  virtual kav::Result<void> Sync(int fd) = 0;
  // ftruncate(2): cuts or extends the file to `length` bytes.
  virtual kav::Result<void> Truncate(int fd, int64_t length) = 0;
  // The file's current length.
  virtual kav::Result<int64_t> Size(int fd) = 0;

  // lstat(2) of a path.
  virtual kav::Result<FileStat> Stat(const std::string& path) = 0;
  // unlink(2); a missing file fails with ENOENT, which callers may take for success.
  virtual kav::Result<void> Remove(const std::string& path) = 0;
  // mkdir -p, mode 0755.
  virtual kav::Result<void> CreateDirectories(const std::string& path) = 0;
  // The names (not paths) of the entries of `dir`, without "." and "..", in no particular order.
  virtual kav::Result<std::vector<std::string>> List(const std::string& dir) = 0;
  // Flushes a directory, making the names created, removed or renamed in it durable.
  virtual kav::Result<void> SyncDirectory(const std::string& dir) = 0;
  // statvfs(2) of the volume holding `path`.
  virtual kav::Result<VolumeSpace> StatVolume(const std::string& path) = 0;
};

// Plain system calls. One per process, never destroyed.
FileSystem& SystemFileSystem();

// What the regular files directly in `dir` take on disk (allocated blocks, as du counts them);
// 0 for a directory that cannot be listed.
int64_t DirectoryDiskBytes(FileSystem& fs, const std::string& dir);

}  // namespace quarn::storage
