// A stream over one stored value: a window of a file read through a shared descriptor.
//
// The section holds a FileLease (the descriptor reference) and the shared side of the path's lock
// for as long as it exists, so the file cannot be removed while the value is being read. Closing it
// (Close or the destructor) releases the lock first and then the descriptor reference, once.
// Reads are positioned (pread), independent of every other reader of the same descriptor, and
// Seek moves within the window without reading the bytes it skips. A file that ends before the
// window does is reported as ErrShortValue, never as a short success.
//
// Used by one thread at a time; it may be closed on a different thread from the one that opened it.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "quarn/storage/fd_cache.h"
#include "quarn/storage/files_reader.h"
#include "quarn/storage/lock_registry.h"

namespace quarn::storage {

class FileSection final : public Reader {
 public:
  // Reads bytes [offset, offset + length) of the leased file; `hold` is the shared side of the
  // path's lock, taken by the caller after acquiring the lease.
  FileSection(FileLease lease, FileLockHold hold, int64_t offset, int64_t length);
  ~FileSection() override { Close(); }

  kav::Result<size_t> Read(std::span<char> buf) override;

  // Moves to `position` bytes into the window (0 .. Length()); nothing is read.
  kav::Result<void> Seek(int64_t position);

  int64_t Length() const { return length_; }
  int64_t Position() const { return position_; }

  // For zero-copy senders (sendfile): the descriptor and the file offset of the next byte. Valid
  // until Close. The sender advances the stream with Seek after sending.
  int Fd() const { return lease_ ? lease_.Fd() : -1; }
  int64_t FileOffset() const { return offset_ + position_; }

  // Releases the lock, then the descriptor reference. Idempotent; reads fail afterwards.
  void Close();

 private:
  FileLease lease_;  // declared before hold_: the lock is released first
  FileLockHold hold_;
  const int64_t offset_;
  const int64_t length_;
  int64_t position_ = 0;
};

}  // namespace quarn::storage
