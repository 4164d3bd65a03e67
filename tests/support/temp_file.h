// A temporary regular file with given content, open for reading and writing, removed (and its
// descriptor closed) with the object. For tests that need a real descriptor: positioned reads,
// sendfile, a file shorter than a range. Not thread-safe: one owner.
#pragma once

#include <string>
#include <string_view>

namespace kav::testing {

class TempFile {
 public:
  explicit TempFile(std::string_view content);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace kav::testing
