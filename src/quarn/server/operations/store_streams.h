// The streams the operations hand to and take from the store. The store's reader is kav::Reader
// itself, so these only pass through: each Read goes straight to the inner stream, and a stored
// value the store hands out as a range of a file (a raw-file or segment value, whole or a window)
// keeps its file range, so Copy can send it to a socket from the kernel.
//
// Used by one thread at a time, like the streams they wrap. StoreBody borrows its inner stream;
// StoreStream owns the store's stream, and with it the descriptor and read lock that stream holds.
#pragma once

#include <memory>
#include <span>

#include "base/stream.h"
#include "quarn/storage/io/files_reader.h"

namespace quarn::server {

// A body handed to Storage::Put.
class StoreBody final : public storage::Reader {
 public:
  explicit StoreBody(kav::Reader& inner) : inner_(inner) {}
  kav::Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }

 private:
  kav::Reader& inner_;
};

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
