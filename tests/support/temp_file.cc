/*
 * Creates a uniquely named file under gtest's temporary directory (or /tmp/ when that is empty),
 * writes the content, and on destruction closes the descriptor and unlinks the path; failures
 * become non-fatal gtest failures.
 */
#include "support/temp_file.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace kav::testing {

TempFile::TempFile(std::string_view content) {
  std::string name = (::testing::TempDir().empty() ? std::string("/tmp/") : ::testing::TempDir()) +
                     "kav_file_XXXXXX";
  fd_ = ::mkstemp(name.data());
  path_ = name;
  EXPECT_GE(fd_, 0) << "mkstemp " << name;
  // write may take fewer bytes than asked, so the remainder is retried; a failed mkstemp skips
  // writing entirely.
  while (fd_ >= 0 && !content.empty()) {
    const ssize_t n = ::write(fd_, content.data(), content.size());
    if (n <= 0) {
      ADD_FAILURE() << "write " << path_;
      break;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace kav::testing
