// A stream over one stored value: a window of a file read through a shared descriptor.
//
// The section keeps a FileLease (the descriptor reference) and the shared side of the path's lock
// alive for as long as it exists, so the file cannot be removed while the value is being read.
// Both sit in one shared holder, which is also the keep-alive of the file range the section
// offers (RemainingFile): a sender that keeps the range keeps the file, even past Close. When the
// last owner lets go, the lock is released first and then the descriptor reference.
// Reads are positioned (pread), independent of every other reader of the same descriptor, and
// Seek and SkipFile move within the window without reading the bytes they skip. A file that ends
// before the window does is reported as ErrShortValue, never as a short success.
//
// Used by one thread at a time; it may be closed on a different thread from the one that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/stream.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/files_reader.h"
#include "quarn/storage/io/lock_registry.h"

namespace quarn::storage {

class FileSection final : public Reader {
 public:
  // Reads bytes [offset, offset + length) of the leased file; `hold` is the shared side of the
  // path's lock, taken by the caller after acquiring the lease.
  FileSection(FileLease lease, FileLockHold hold, int64_t offset, int64_t length);
  ~FileSection() override = default;

  kav::Result<size_t> Read(std::span<char> buf) override;

  // The unread rest of the window; none once closed.
  std::optional<kav::FileRange> RemainingFile() const override;
  // Moves `n` bytes on (0 .. the unread rest); nothing is read.
  kav::Result<void> SkipFile(int64_t n) override;

  // Moves to `position` bytes into the window (0 .. Length()); nothing is read.
  kav::Result<void> Seek(int64_t position);

  int64_t Length() const { return length_; }
  int64_t Position() const { return position_; }

  // Lets go of this section's share of the descriptor and lock. Idempotent; reads fail afterwards.
  void Close() { held_.reset(); }

 private:
  struct Held {
    FileLease lease;  // declared before hold: the lock is released first
    FileLockHold hold;
  };

  std::shared_ptr<const Held> held_;
  const int64_t offset_;
  const int64_t length_;
  int64_t position_ = 0;
};

}  // namespace quarn::storage
