// Adapters between the byte streams of the rest of the system (kav::Reader, base/stream.h) and the
// store's own pull-reader (quarn::storage::Reader), which the store's API still takes and returns.
// Neither copies: each Read passes straight through to the inner stream.
//
// Used by one thread at a time, like the streams they wrap. StoreBody borrows its inner stream;
// StoreStream owns the store's stream, and with it the descriptor and read lock that stream holds.
#pragma once

#include <memory>
#include <span>

#include "base/stream.h"
#include "quarn/storage/files_reader.h"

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

 private:
  std::unique_ptr<storage::Reader> inner_;
};

}  // namespace quarn::server
