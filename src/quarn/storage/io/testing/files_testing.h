// Helpers shared by the tests of the storage files: a temporary directory, deterministic value
// bytes, draining a reader, and counting this process's open descriptors of a file.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "quarn/storage/io/files_reader.h"

namespace quarn::storage::testing {

// A fresh directory under TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kav-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// `size` pseudo-random bytes determined by `seed`.
inline std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = rng();
    for (size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(word >> (8 * j));
  }
  return out;
}

// The whole rest of a stream; values in these tests are far below the bound.
inline kav::Result<std::string> ReadAll(Reader& reader) {
  return kav::ReadAll(reader, size_t{1} << 32);
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many descriptors of this process are open on `path` (read from /proc/self/fd).
inline int OpenDescriptorsOf(const std::string& path) {
  const std::string target = std::filesystem::weakly_canonical(path).string();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char link[PATH_MAX];
    const ssize_t n = ::readlink(entry.path().c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    std::string resolved(link, static_cast<size_t>(n));
    if (resolved == target || resolved == target + " (deleted)") ++count;
  }
  return count;
}

}  // namespace quarn::storage::testing
