// The body of a multi-object delete (POST /bucket?delete): read whole under a size bound, the keys
// it names, and a request body that replays the bytes read so that the same bytes are forwarded.
// Free functions and a single-task reader; nothing is shared; reads block on the client.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/readers.h"
#include "http/request.h"

namespace kav::proxy {

// S3 itself caps the request at 1000 keys; 2 MiB holds that many keys of any allowed length.
inline constexpr size_t kMaxDeleteObjectsBody = 2 << 20;

// The whole body. A body longer than `max_bytes` fails with ErrStreamTooLong (base/readers.h) after
// reading at most max_bytes + 1 bytes; a failed read with "failed to read request body: <cause>".
Result<std::string> ReadDeleteObjectsBody(http::BodyReader& body, size_t max_bytes = kMaxDeleteObjectsBody);

// The Key of every Object of a <Delete> document, in document order; nothing when the bytes are
// not XML or the root element is another.
std::optional<std::vector<std::string>> ParseDeleteObjectsKeys(std::string_view xml);

// A request body served from bytes it owns.
class MemoryBody final : public http::BodyReader {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)), reader_(bytes_) {}
  MemoryBody(const MemoryBody&) = delete;  // the reader points into this object's bytes
  MemoryBody& operator=(const MemoryBody&) = delete;
  Result<size_t> Read(std::span<char> buffer) override { return reader_.Read(buffer); }

 private:
  const std::string bytes_;
  BytesReader reader_;
};

}  // namespace kav::proxy
