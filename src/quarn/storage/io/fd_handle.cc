/*
 * Plain POSIX loops behind fd_handle.h: each call retries EINTR and turns failures into kav errors
 * that keep errno, and reads and writes use pread and pwrite so that no descriptor position moves.
 */
#include "quarn/storage/io/fd_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn::storage {

kav::Result<UniqueFd> OpenFile(const std::string& path, int flags, int mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs run through exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kav::Fail(kav::Error::FromErrno(errno, "open"));
  return UniqueFd(fd);
}

kav::Result<size_t> ReadFullAt(int fd, std::span<char> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kav::Fail(kav::Error::FromErrno(errno, "read"));
    }
    // Zero bytes means end of file; the shorter count is returned as success.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

kav::Result<void> WriteFullAt(int fd, std::span<const char> data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kav::Fail(kav::Error::FromErrno(errno, "write"));
    }
    if (n == 0) return kav::Fail(kav::Error::FromErrno(EIO, "write"));  // no progress: never spin
    done += static_cast<size_t>(n);
  }
  return {};
}

kav::Result<int64_t> FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kav::Fail(kav::Error::FromErrno(errno, "stat"));
  return static_cast<int64_t>(st.st_size);
}

kav::Result<void> SyncFile(int fd) {
  if (::fsync(fd) != 0) return kav::Fail(kav::Error::FromErrno(errno, "fsync"));
  return {};
}

kav::Result<void> SyncDirectory(const std::string& dir) {
  // A directory is opened read-only with O_DIRECTORY, and fsync on it makes its entries durable.
  KAV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(dir, O_RDONLY | O_DIRECTORY));
  KAV_RETURN_IF_ERROR(SyncFile(fd.Get()));
  // Close's result is returned, so a failing close still surfaces as an error.
  return fd.Close();
}

int64_t DirectoryDiskBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  // The error_code form means a directory that cannot be opened yields no entries and a total of 0
  // instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    // lstat does not follow symbolic links, so only regular files themselves are counted.
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // st_blocks counts 512-byte units: a 1-byte file on a 4 KiB-block file system reports 8
      // blocks, or 4096 bytes.
      total += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace quarn::storage
