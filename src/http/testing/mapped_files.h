// Test helper: whether this process still maps a file, which keeps the file's space allocated on
// its volume after the file was deleted. For tests only (header-only).
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace kav::http::testing {

// True when a mapping of the file at `path` (deleted since or not) is listed for this process.
inline bool ProcessMaps(std::string_view path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kav::http::testing
