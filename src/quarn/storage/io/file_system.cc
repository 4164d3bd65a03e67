/*
 * Implements FileSystem with direct POSIX calls in PosixFileSystem, which SystemFileSystem hands
 * out as a single function-local static, and measures a directory's disk use through any
 * FileSystem. Each method is one system call or a retry loop around one, and maps failure to a kav
 * error that keeps errno under a short operation name; Stat, CreateDirectories, List and
 * StatVolume also put the path in the message. DirectoryDiskBytes uses only List and Stat, so a
 * test file system can see and fail those calls.
 */
#include "quarn/storage/io/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn::storage {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  kav::Result<UniqueFd> Open(const std::string& path, int flags, int mode) override {
    int fd;
    do {
      // Retries when a signal interrupts open before it completes.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kav::Fail(kav::Error::FromErrno(errno, "open"));
    return UniqueFd(fd);
  }

  kav::Result<size_t> ReadAt(int fd, std::span<char> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done,
                                static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return kav::Fail(kav::Error::FromErrno(errno, "read"));
      }
      // End of file: the count read so far is returned, possibly less than the buffer.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  kav::Result<void> WriteAt(int fd, std::span<const char> data, int64_t offset) override {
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

  kav::Result<void> Sync(int fd) override {
    if (::fsync(fd) != 0) return kav::Fail(kav::Error::FromErrno(errno, "fsync"));
    return {};
  }

  kav::Result<void> Truncate(int fd, int64_t length) override {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
      return kav::Fail(kav::Error::FromErrno(errno, "ftruncate"));
    }
    return {};
  }

  kav::Result<int64_t> Size(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return kav::Fail(kav::Error::FromErrno(errno, "stat"));
    return static_cast<int64_t>(st.st_size);
  }

  kav::Result<FileStat> Stat(const std::string& path) override {
    struct stat st {};
    // lstat reports a symbolic link itself, so `regular` is false for a link even when it points
    // to a regular file.
    if (::lstat(path.c_str(), &st) != 0) {
      return kav::Fail(kav::Error::FromErrno(errno, "stat " + path));
    }
    // allocated is st_blocks in 512-byte units; modified joins the seconds and nanoseconds of
    // st_mtim.
    return FileStat{.size = static_cast<int64_t>(st.st_size),
                    .allocated = static_cast<int64_t>(st.st_blocks) * 512,
                    .regular = S_ISREG(st.st_mode),
                    .modified = std::chrono::seconds(st.st_mtim.tv_sec) +
                                std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  }

  kav::Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return kav::Fail(kav::Error::FromErrno(errno, "unlink"));
    return {};
  }

  kav::Result<void> CreateDirectories(const std::string& path) override {
    std::error_code ec;
    // A path that already exists as a directory is not an error here.
    std::filesystem::create_directories(path, ec);
    if (ec) return kav::Fail(kav::Error::FromErrno(ec.value(), "mkdir " + path));
    return {};
  }

  kav::Result<std::vector<std::string>> List(const std::string& dir) override {
    std::vector<std::string> names;
    std::error_code ec;
    // increment(ec) reports errors without throwing; the loop stops at the first error, and the
    // names gathered so far are dropped for the failure.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return kav::Fail(kav::Error::FromErrno(ec.value(), "readdir " + dir));
    return names;
  }

  kav::Result<void> SyncDirectory(const std::string& dir) override {
    // Goes through this class's Open and Sync, so the directory is opened with O_CLOEXEC like any
    // file.
    KAV_ASSIGN_OR_RETURN(UniqueFd fd, Open(dir, O_RDONLY | O_DIRECTORY, 0));
    KAV_RETURN_IF_ERROR(Sync(fd.Get()));
    return fd.Close();
  }

  kav::Result<VolumeSpace> StatVolume(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
      return kav::Fail(kav::Error::FromErrno(errno, "statvfs " + path));
    }
    // Block counts are in f_frsize units, and f_bavail leaves out blocks reserved for privileged
    // users: 1000 available blocks of 4096 bytes give 4,096,000 bytes.
    const auto unit = static_cast<int64_t>(st.f_frsize);
    return VolumeSpace{static_cast<int64_t>(st.f_blocks) * unit,
                       static_cast<int64_t>(st.f_bavail) * unit};
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  // Initialised once, on the first call, even when threads call at once.
  static PosixFileSystem fs;  // stateless
  return fs;
}

int64_t DirectoryDiskBytes(FileSystem& fs, const std::string& dir) {
  kav::Result<std::vector<std::string>> names = fs.List(dir);
  // A directory that cannot be listed counts as 0 bytes.
  if (!names) return 0;
  int64_t total = 0;
  for (const std::string& name : *names) {
    // A name that cannot be stat'ed, for example a file removed after List, is skipped rather than
    // failing the sum.
    kav::Result<FileStat> st = fs.Stat(dir + "/" + name);
    if (st && st->regular) total += st->allocated;
  }
  return total;
}

}  // namespace quarn::storage
