// Adapters between the byte streams of the rest of the system (kav::Reader, base/stream.h) and the
// store's own pull-reader (quarn::storage::Reader), which the store's API still takes and returns.
// Neither copies: each Read passes straight through to the inner stream. A stored value that the
// store hands out as one section of a file (a whole raw-file or segment value, or a range that runs
// to its end) keeps its file range, so Copy can send it to a socket from the kernel.
//
// Used by one thread at a time, like the streams they wrap. StoreBody borrows its inner stream;
// StoreStream owns the store's stream, and with it the descriptor and read lock that stream holds.
#pragma once

#include <memory>
#include <span>

#include "base/stream.h"
#include "quarn/storage/files_reader.h"
#include "quarn/storage/files_section.h"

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
  explicit StoreStream(std::unique_ptr<storage::Reader> inner)
      : inner_(std::move(inner)), section_(dynamic_cast<storage::FileSection*>(inner_.get())) {}
  kav::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  std::optional<kav::FileRange> RemainingFile() const override;
  kav::Result<void> SkipFile(int64_t n) override;

 private:
  std::unique_ptr<storage::Reader> inner_;
  storage::FileSection* const section_;  // inner_ when it is a file section, else null
};

}  // namespace quarn::server
