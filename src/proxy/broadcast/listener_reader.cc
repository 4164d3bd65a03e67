#include "proxy/broadcast/listener_reader.h"

#include <algorithm>
#include <cstring>

namespace kav::proxy::broadcast {

Result<size_t> ListenerReader::Read(std::span<char> buffer) {
  while (offset_ == current_.Bytes().size()) {
    if (err_) return Fail(*err_);
    if (ended_ || buffer.empty()) return 0;
    std::optional<Chunk> item = listener_.Chunks().Receive(*ctx_);
    // The queue only ends after its final item, so no item means the context ended.
    if (!item) {
      Finish(ctx_->Err().value_or(ErrCanceled()));
    } else if (item->IsFinal()) {
      Finish(item->err);
    } else {
      current_ = std::move(*item);
      offset_ = 0;
    }
  }
  std::string_view rest = current_.Bytes().substr(offset_);
  size_t n = std::min(rest.size(), buffer.size());
  std::memcpy(buffer.data(), rest.data(), n);
  offset_ += n;
  if (offset_ == current_.Bytes().size()) {
    // Release the chunk as soon as it is read, not at the next call.
    current_.Release();
    offset_ = 0;
  }
  return n;
}

void ListenerReader::Finish(std::optional<Error> err) {
  if (err) {
    err_ = std::move(err);
  } else {
    ended_ = true;
  }
  // The body is over for this reader: leave the broadcast now, not when the reader is destroyed.
  listener_.DrainAndRelease();
}

}  // namespace kav::proxy::broadcast
