#include "quarn/server/operations/store_streams.h"

namespace quarn::server {

std::optional<kav::FileRange> StoreStream::RemainingFile() const {
  if (section_ == nullptr || section_->Fd() < 0) return std::nullopt;
  // The section stays open as long as this stream, which outlives any use of the range by Copy.
  return kav::FileRange{section_->Fd(), section_->FileOffset(),
                        section_->Length() - section_->Position(), nullptr};
}

kav::Result<void> StoreStream::SkipFile(int64_t n) {
  if (section_ == nullptr) return kav::Reader::SkipFile(n);
  if (n < 0 || n > section_->Length() - section_->Position()) {
    return kav::Fail("skip outside the remaining file range");
  }
  return section_->Seek(section_->Position() + n);
}

}  // namespace quarn::server
