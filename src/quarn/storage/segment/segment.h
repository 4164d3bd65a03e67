// One segment file in memory: its counters, the one writer that may hold it, appending entries,
// opening an entry's value for reading, finalising and flushing.
//
// A segment is open (it owns a read-write descriptor) from its creation or validation until
// Finalize succeeds; then it is finalised for good: no descriptor, nothing can be reserved or
// written, its file length is fixed. Entries are appended with positioned writes at `size`, so a
// failed attempt changes no counter and the next entry simply overwrites what it left.
//
// Thread-safe. The segment's reader-writer lock serialises WriteEntry, Finalize, Reserve, Release
// and SetOpenFile against the getters and Sync; lock order: the manager's lock before a segment's,
// never the reverse. Value readers (ReadEntry) never take the segment's lock: they read through
// the descriptor cache and hold the path's shared lock until their stream is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarn/storage/io/fd_cache.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/files_reader.h"
#include "quarn/storage/io/files_section.h"
#include "records.pb.h"

namespace quarn::storage {

// "segment entry does not match its record": the header at a record's offset names another key
// or length. Returned by ReadEntry instead of serving bytes of another value.
const kav::Error& ErrEntryMismatch();

// Where a segment's data ends and what lies before that end; see Segment::CutBack.
struct SegmentMark {
  int64_t size = 0;
  uint32_t num_entries = 0;
  int64_t data_bytes = 0;
};

class Segment {
 public:
  // Version 1, no descriptor; with or without a reservation by `caller_id`.
  static std::shared_ptr<Segment> NewSegment(std::string path, uint32_t num_entries,
                                             int64_t data_bytes, int64_t size,
                                             int64_t max_supported_size);
  static std::shared_ptr<Segment> NewSegmentWithReservation(std::string path, uint32_t num_entries,
                                                            int64_t data_bytes, int64_t size,
                                                            int64_t max_supported_size,
                                                            std::string caller_id);

  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  const std::string& Path() const { return path_; }
  // Nominal size less the data end; negative once the segment has grown past its nominal size.
  int64_t Remaining() const;
  int64_t GetSize() const;
  uint32_t GetNumEntries() const;
  int64_t GetDataBytes() const;
  int GetVersion() const;
  int64_t MaxSupportedSize() const { return max_supported_size_; }
  bool HasOpenFile() const;

  // Attaches the read-write descriptor of an open segment (the manager does, at creation or load);
  // it is written and synced through `fs`, which opened it.
  void SetOpenFile(UniqueFd file, FileSystem& fs);
  // Records the footer's version of a segment loaded finalised.
  void SetVersion(int version);

  bool IsReservedBy(std::string_view caller_id) const;
  bool IsReserved() const;
  std::string GetReservedBy() const;
  // False for an empty id, a finalised segment, or one another caller holds; true (again) for the
  // holder itself.
  bool Reserve(std::string_view caller_id);
  // Reserve without waiting: also false while the segment's lock is held (its writer appending an
  // entry, or a getter reading). For acquisition, which must not wait for another writer's copy.
  bool TryReserve(std::string_view caller_id);
  // Clears the reservation when `caller_id` holds it; releasing what one does not hold is no error.
  kav::Result<void> Release(std::string_view caller_id);

  // Appends one entry: header and key, then exactly record.value_length() bytes from `value`,
  // with the record's checksum. Returns the offset of the entry's header. The record must be of
  // type RAW_FILE or SEGMENT with a positive length that keeps the entry's end a valid file
  // offset, and the key must not be empty; a finalised or closed segment takes no entry. A
  // failure writes no entry: the counters stay as they were.
  kav::Result<int64_t> WriteEntry(std::string_view key, Reader& value,
                                  const proto::ValueMessage& record);

  // Where the data ends now. A writer takes it right after reserving the segment.
  SegmentMark Mark() const;

  // Gives back every entry appended after `mark`, blocks included: the file is cut there and
  // extended again to the nominal size, so that an all-zero header ends the data as in a fresh
  // segment, and the counters are those of the mark. For a writer whose batch never pointed a
  // record at those entries. REQUIRES: the caller holds the reservation and took `mark` under it.
  // Nothing to do when nothing was appended; fails on a finalised or closed segment or a mark past
  // the data end. Once the cut is made the counters are the mark's, also when the extension fails.
  kav::Result<void> CutBack(const SegmentMark& mark);

  // A stream of the value of the entry at `offset`, after checking that the entry's header names
  // `key` and `length` (ErrEntryMismatch otherwise). The stream holds a descriptor from `fd_cache`
  // (opened through `fs` on a miss) and the path's shared lock until destroyed.
  kav::Result<std::unique_ptr<FileSection>> ReadEntry(std::string_view key, int64_t offset,
                                                      int64_t length, FdCache& fd_cache,
                                                      FileSystem& fs = SystemFileSystem()) const;

  // Writes the footer, cuts the reserve behind it, syncs and closes the file. The new size is
  // committed only once the footer is durable; a failure leaves the segment open, except that a
  // descriptor whose close was attempted is never used again. Finalising twice does nothing;
  // finalising a segment whose file CloseFile closed fails (it has no footer).
  kav::Result<void> Finalize();

  // Flushes the open file to stable storage; nothing to do once finalised. Fails once CloseFile
  // closed the file unflushed: its last entries may not be durable.
  kav::Result<void> Sync();

  // Closes the open file without finalising it (the manager's Close); the next start validates
  // it again. The segment takes no entry afterwards.
  kav::Result<void> CloseFile();

 private:
  Segment(std::string path, uint32_t num_entries, int64_t data_bytes, int64_t size,
          int64_t max_supported_size, std::string caller_id);
  // Reads `value` into the file after the header; returns the bytes copied (at most `expected`
  // + 1, which is how an over-long reader is detected without writing it all).
  kav::Result<int64_t> CopyValue(std::string_view key, Reader& value, int64_t at,
                                 int64_t expected);
  // REQUIRES: mu_ held exclusively.
  bool ReserveLocked(std::string_view caller_id);
  // "segment closed without a footer: <path>".
  kav::Error ClosedError() const;

  const std::string path_;
  const int64_t max_supported_size_;
  mutable std::shared_mutex mu_;
  // Written under the exclusive lock; atomic so that Remaining() may read it without the lock.
  std::atomic<int64_t> size_;
  UniqueFd file_;            // guarded by mu_
  FileSystem* fs_ = nullptr;  // guarded by mu_; what file_ goes through
  uint32_t num_entries_;     // guarded by mu_
  int64_t data_bytes_;       // guarded by mu_
  int version_;              // guarded by mu_
  std::string reserved_by_;  // guarded by mu_
  bool closed_unfinalised_ = false;  // guarded by mu_; set by CloseFile on an open segment
};

}  // namespace quarn::storage
