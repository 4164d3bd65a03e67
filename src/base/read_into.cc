#include "base/read_into.h"

#include <algorithm>
#include <span>

namespace kav {

namespace {

constexpr size_t kMinimumRoom = 256;
// The expected length often comes from a stored record, which may be damaged: room beyond this
// is only ever made for bytes the stream really delivers.
constexpr size_t kMaximumFirstRoom = 1 << 20;

// Sets the size of `out` to `size` without clearing what it adds: every added byte is written by
// a read before it is kept.
void GrowUncleared(std::string& out, size_t size) {
  out.resize_and_overwrite(size, [](char*, size_t n) { return n; });
}

}  // namespace

Result<size_t> ReadInto(Reader& reader, std::string& out, size_t expected) {
  size_t filled = 0;
  GrowUncleared(out, std::clamp(expected, kMinimumRoom - 1, kMaximumFirstRoom - 1) + 1);
  for (;;) {
    if (filled == out.size()) GrowUncleared(out, out.size() * 2);
    Result<size_t> n = reader.Read(std::span<char>(out).subspan(filled));
    if (!n) {
      out.resize(filled);
      return Fail(n.error());
    }
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return filled;
}

}  // namespace kav
