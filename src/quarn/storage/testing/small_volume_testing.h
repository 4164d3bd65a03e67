// A volume of its own for the store's tests of a full disk: a small tmpfs mounted on a temporary
// directory, and a writer outside the store that takes its free space and gives it back.
// Mounting needs root; a test skips when the mount is refused (Refused() says why).
// Not thread-safe: one test thread.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "quarn/storage/io/testing/files_testing.h"

namespace quarn::storage::testing {

// A tmpfs of `bytes` mounted on a temporary directory for the life of the object.
class SmallVolume {
 public:
  explicit SmallVolume(int64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Refused() const { return refused_; }
  std::string Path() const { return dir_.Join("data"); }
  // A path on the volume outside the data directory.
  std::string Outside(const std::string& name) const { return dir_.Join(name); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string refused_;
};

// A writer outside the store that takes every free byte of the volume, and gives it back.
class OtherWriter {
 public:
  explicit OtherWriter(std::string path) : path_(std::move(path)) {}
  ~OtherWriter() { Free(); }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  // Writes until the volume refuses with ENOSPC; false on any other outcome.
  bool FillVolume() {
    kav::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string chunk(64 << 10, 'f');
    for (;;) {
      const ssize_t n = ::write(fd.Get(), chunk.data(), chunk.size());
      if (n > 0) continue;
      if (n < 0 && errno != ENOSPC) return false;
      break;
    }
    // Smaller writes take what is left of the last pages.
    while (::write(fd.Get(), chunk.data(), 512) > 0) {
    }
    return errno == ENOSPC;
  }
  void Free() { ::unlink(path_.c_str()); }

 private:
  const std::string path_;
};

}  // namespace quarn::storage::testing
