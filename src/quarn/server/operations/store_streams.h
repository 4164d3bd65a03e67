// The stream the operations take from the store. The store's reader is kav::Reader itself (bodies
// go to Storage::Put as they are), so this only passes through: each Read goes straight to the
// inner stream, and a stored value the store hands out as a range of a file (a raw-file or segment
// value, whole or a window) keeps its file range, so Copy can send it to a socket from the kernel.
//
// Used by one thread at a time, like the stream it wraps. StoreStream owns the store's stream, and
// with it the descriptor and read lock that stream holds.
#pragma once

#include <memory>
#include <span>

#include "base/stream.h"
#include "quarn/storage/io/files_reader.h"

namespace quarn::server {

// A stream handed out by Storage::Get.
class StoreStream final : public kav::Reader {
 public:
  explicit StoreStream(std::unique_ptr<storage::Reader> inner) : inner_(std::move(inner)) {}
  kav::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  std::optional<kav::FileRange> RemainingFile() const override { return inner_->RemainingFile(); }
  kav::Result<void> SkipFile(int64_t n) override { return inner_->SkipFile(n); }

 private:
  std::unique_ptr<storage::Reader> inner_;
};

}  // namespace quarn::server
