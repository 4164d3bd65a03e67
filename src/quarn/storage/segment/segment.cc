/*
 * Keeps one append-only segment file in memory: its data end, entry count and value bytes, the
 * descriptor it is written through, and which caller id holds it for writing. A writer reserves
 * the segment and takes a Mark. WriteEntry appends the header string and then the value at the
 * current data end, moving the counters only after every byte is written. CutBack returns to a
 * mark, and Finalize writes the footer, trims the file, syncs and closes it. Everything but
 * Remaining and ReadEntry goes through the shared mutex mu_. ReadEntry reads through a
 * descriptor-cache lease and checks the stored header against the caller's key and length first.
 */
#include "quarn/storage/segment/segment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "quarn/common/bufferpool.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/segment/segment_format.h"

namespace quarn::storage {

// A function-local static: every call returns the same object, built once on first use.
const kav::Error& ErrEntryMismatch() {
  static const kav::Error err("segment entry does not match its record");
  return err;
}

// An empty caller id means unreserved, since IsReserved only tests for an empty string.
std::shared_ptr<Segment> Segment::NewSegment(std::string path, uint32_t num_entries,
                                             int64_t data_bytes, int64_t size,
                                             int64_t max_supported_size) {
  return NewSegmentWithReservation(std::move(path), num_entries, data_bytes, size,
                                   max_supported_size, "");
}

std::shared_ptr<Segment> Segment::NewSegmentWithReservation(std::string path, uint32_t num_entries,
                                                            int64_t data_bytes, int64_t size,
                                                            int64_t max_supported_size,
                                                            std::string caller_id) {
  // Built with new rather than make_shared because the constructor is private.
  return std::shared_ptr<Segment>(new Segment(std::move(path), num_entries, data_bytes, size,
                                              max_supported_size, std::move(caller_id)));
}

// A caller id given here is held at once even though no descriptor is attached yet; Reserve itself
// would refuse until SetOpenFile runs.
Segment::Segment(std::string path, uint32_t num_entries, int64_t data_bytes, int64_t size,
                 int64_t max_supported_size, std::string caller_id)
    : path_(std::move(path)),
      max_supported_size_(max_supported_size),
      size_(size),
      num_entries_(num_entries),
      data_bytes_(data_bytes),
      version_(kCurrentSegmentVersion),
      reserved_by_(std::move(caller_id)) {}

// Takes no lock, so the value may already be stale when a writer is appending. Example: nominal
// size 512 KiB with data ending at 600 KiB gives -88 KiB.
int64_t Segment::Remaining() const {
  return max_supported_size_ - size_.load(std::memory_order_relaxed);
}

int64_t Segment::GetSize() const {
  std::shared_lock lock(mu_);
  return size_.load(std::memory_order_relaxed);
}

uint32_t Segment::GetNumEntries() const {
  std::shared_lock lock(mu_);
  return num_entries_;
}

int64_t Segment::GetDataBytes() const {
  std::shared_lock lock(mu_);
  return data_bytes_;
}

int Segment::GetVersion() const {
  std::shared_lock lock(mu_);
  return version_;
}

bool Segment::HasOpenFile() const {
  std::shared_lock lock(mu_);
  return file_.Valid();
}

// Only the pointer to fs is kept, so that file system must outlive every later write, sync or
// close.
void Segment::SetOpenFile(UniqueFd file, FileSystem& fs) {
  std::unique_lock lock(mu_);
  file_ = std::move(file);
  fs_ = &fs;
}

void Segment::SetVersion(int version) {
  std::unique_lock lock(mu_);
  version_ = version;
}

bool Segment::IsReservedBy(std::string_view caller_id) const {
  std::shared_lock lock(mu_);
  return reserved_by_ == caller_id;
}

bool Segment::IsReserved() const {
  std::shared_lock lock(mu_);
  return !reserved_by_.empty();
}

std::string Segment::GetReservedBy() const {
  std::shared_lock lock(mu_);
  return reserved_by_;
}

// An empty id is refused before locking: ReserveLocked would otherwise report success on a free
// segment while leaving it unreserved.
bool Segment::Reserve(std::string_view caller_id) {
  if (caller_id.empty()) return false;
  std::unique_lock lock(mu_);
  return ReserveLocked(caller_id);
}

bool Segment::TryReserve(std::string_view caller_id) {
  if (caller_id.empty()) return false;
  // Fails at once when any holder, shared or exclusive, has mu_, rather than queueing behind it.
  std::unique_lock lock(mu_, std::try_to_lock);
  return lock.owns_lock() && ReserveLocked(caller_id);
}

// Example: a segment held by "writer-a" returns true for "writer-a" and false for "writer-b". A
// free segment goes to whoever asks, as long as its descriptor is still attached.
bool Segment::ReserveLocked(std::string_view caller_id) {
  if (!file_.Valid()) return false;
  if (!reserved_by_.empty() && reserved_by_ != caller_id) return false;
  reserved_by_ = caller_id;
  return true;
}

// An id that does not hold the reservation leaves it untouched and still succeeds.
kav::Result<void> Segment::Release(std::string_view caller_id) {
  if (caller_id.empty()) return kav::Fail("callerID cannot be empty");
  std::unique_lock lock(mu_);
  if (reserved_by_ == caller_id) reserved_by_.clear();
  return {};
}

// Runs under WriteEntry's exclusive lock and uses its descriptor. Example with expected 10: the
// first read asks for 11 bytes. A reader holding 10 bytes writes all 10, then the next read of 1
// byte returns 0 and 10 is returned. A reader holding 12 returns 11 on the first read, only 10 are
// written, and the loop ends with 11.
kav::Result<int64_t> Segment::CopyValue(std::string_view key, Reader& value, int64_t at,
                                        int64_t expected) {
  common::PooledBuffer buffer = common::AcquireBuffer(common::kDefaultBufferSize);
  int64_t copied = 0;
  // Reads never ask for more than one byte past the expected length, so an over-long reader is
  // detected without writing its excess into the file.
  while (copied <= expected) {
    // Always at least 1, since the loop runs only while copied <= expected.
    const int64_t want = std::min<int64_t>(expected - copied + 1,
                                           static_cast<int64_t>(buffer.size()));
    kav::Result<size_t> n = value.Read(buffer.span().first(static_cast<size_t>(want)));
    if (!n) return kav::Fail(WrapError("copy value to segment", key, n.error()));
    // End of the reader; a short reader returns fewer bytes than expected here.
    if (*n == 0) break;
    const int64_t got = static_cast<int64_t>(*n);
    // Drops the extra byte of an over-long reader; it is counted in copied but never written.
    const int64_t to_write = std::min(got, expected - copied);
    if (to_write > 0) {
      kav::Result<void> w =
          fs_->WriteAt(file_.Get(), buffer.span().first(static_cast<size_t>(to_write)), at + copied);
      if (!w) return kav::Fail(WrapError("copy value to segment", key, w.error()));
    }
    copied += got;
  }
  return copied;
}

kav::Result<int64_t> Segment::WriteEntry(std::string_view key, Reader& value,
                                         const proto::ValueMessage& record) {
  if (record.value_type() != proto::RAW_FILE && record.value_type() != proto::SEGMENT) {
    return kav::Fail(fmt::format("invalid record type for a segment entry: {}",
                                 static_cast<int>(record.value_type())));
  }
  // An entry that the header checks would refuse on reading would make the next start cut the
  // segment there, losing every entry after it; such an entry is never written.
  if (key.empty() || key.size() > std::numeric_limits<uint32_t>::max()) {
    return kav::Fail(fmt::format("invalid key length for a segment entry: {}", key.size()));
  }
  // Every check before the lock is taken fails without touching the file or the counters.
  const int64_t value_length = record.value_length();
  if (value_length <= 0) {
    return kav::Fail(fmt::format("invalid value length for a segment entry: {}", value_length));
  }
  // Built before locking so formatting does not hold up other users of mu_; its length is where
  // the value starts.
  const std::string header =
      BuildValueHeader(key, value_length, record.checksum(), kCurrentValueHeaderVersion);
  kav::log::Debug("writing entry to segment from reader",
                  {{"key", key}, {"valueLength", value_length}, {"segment", path_}});

  std::unique_lock lock(mu_);
  if (!file_.Valid()) return kav::Fail(fmt::format("segment is not open for writing: {}", path_));
  // The entry goes where the data ends now; entries are positioned writes, not appends at the
  // file's end.
  const int64_t start = size_.load(std::memory_order_relaxed);
  const int64_t header_size = static_cast<int64_t>(header.size());
  // The entry's end must be a file offset: a corrupt length would otherwise overflow it and the
  // bounds of the copy below.
  if (value_length > std::numeric_limits<int64_t>::max() - start - header_size) {
    return kav::Fail(fmt::format("invalid value length for a segment entry: {}", value_length));
  }
  if (kav::Result<void> w = fs_->WriteAt(file_.Get(), header, start); !w) {
    return kav::Fail(WrapError("failed to write value header", path_, w.error()));
  }
  KAV_ASSIGN_OR_RETURN(int64_t copied,
                       CopyValue(key, value, start + header_size, value_length));
  // Either mismatch fails the entry; whatever was written lies past size_, outside the data.
  if (copied != value_length) {
    return kav::Fail(fmt::format("wrote {} bytes, expected {}", copied, value_length));
  }
  // Example: start 1000, header 40, value 500 gives a new data end of 1540, and 1000 is returned.
  const int64_t new_size = start + header_size + value_length;
  size_.store(new_size, std::memory_order_relaxed);
  ++num_entries_;
  data_bytes_ += value_length;
  kav::log::Debug("successfully wrote entry to segment",
                  {{"key", key}, {"bytesWritten", copied}, {"segmentSize", new_size}});
  return start;
}

// All three fields are read under one lock, so they describe the same moment.
SegmentMark Segment::Mark() const {
  std::shared_lock lock(mu_);
  return {size_.load(std::memory_order_relaxed), num_entries_, data_bytes_};
}

// Example: nominal 512 KiB, data end 300 KiB, mark at 100 KiB. The file is cut to 100 KiB and
// extended back to 512 KiB, leaving zeros after the mark.
kav::Result<void> Segment::CutBack(const SegmentMark& mark) {
  std::unique_lock lock(mu_);
  if (!file_.Valid()) return kav::Fail(fmt::format("segment is not open for writing: {}", path_));
  const int64_t end = size_.load(std::memory_order_relaxed);
  if (mark.size < 0 || mark.size > end) {
    return kav::Fail(fmt::format("cannot cut segment {} back to {}: its data ends at {}", path_,
                                 mark.size, end));
  }
  // Counters are left as they are here, even if the mark's differ.
  if (mark.size == end) return {};
  // Cut first, so that the blocks behind the mark are freed, not just overwritten later.
  if (kav::Result<void> cut = fs_->Truncate(file_.Get(), mark.size); !cut) {
    return kav::Fail(WrapError("cut segment back", path_, cut.error()));
  }
  // Set before the extension so that they match the file even when the extension fails.
  size_.store(mark.size, std::memory_order_relaxed);
  num_entries_ = mark.num_entries;
  data_bytes_ = mark.data_bytes;
  // A mark beyond the nominal size (the segment outgrew it) needs no extension; the length stays
  // the mark's.
  if (kav::Result<void> extended =
          fs_->Truncate(file_.Get(), std::max(mark.size, max_supported_size_));
      !extended) {
    return kav::Fail(WrapError("extend segment after cutting it back", path_, extended.error()));
  }
  return {};
}

// Uses neither file_ nor mu_: the bytes come through the lease's own descriptor and file system.
kav::Result<std::unique_ptr<FileSection>> Segment::ReadEntry(std::string_view key, int64_t offset,
                                                             int64_t length,
                                                             FdCache& fd_cache,
                                                             FileSystem& fs) const {
  if (key.empty() || offset < 0 || length <= 0) {
    return kav::Fail(fmt::format("invalid key, offset or length: key={}, offset={}, length={}", key,
                                 offset, length));
  }
  kav::Result<FileLease> lease = fd_cache.Acquire(path_, fs);
  if (!lease) return kav::Fail(kav::Wrap(lease.error(), "failed to acquire segment fd"));
  if (!*lease) return kav::Fail(fmt::format("nil file entry for segment: {}", path_));
  // Moved into the returned FileSection, so the path stays share-locked as long as the stream
  // lives.
  FileLockHold hold(lease->Lock(), FileLockHold::Mode::kShared);

  // The record only says where the entry is; the header must agree before its bytes are served
  // as this key's value.
  auto mismatch = [&](std::string_view what) {
    return kav::Fail(kav::Wrap(ErrEntryMismatch(),
                               fmt::format("entry at {} of {}: {}", offset, path_, what)));
  };
  kav::Result<ValueHeader> header = ReadValueHeaderAt(lease->Fs(), lease->Fd(), offset);
  // A header that cannot be read is reported as a mismatch, not as an I/O error.
  if (!header) return mismatch(header.error().What());
  if (header->value_length != length || header->key_length != key.size()) {
    return mismatch(fmt::format("header holds key length {} and value length {}, expected {} and {}",
                                header->key_length, header->value_length, key.size(), length));
  }
  // The key is read from just past the fixed-size header. A short read also counts as a mismatch,
  // and only the bytes actually read are quoted.
  std::string stored_key(key.size(), '\0');
  kav::Result<size_t> got = lease->Fs().ReadAt(lease->Fd(), stored_key, offset + kValueHeaderSize);
  if (!got) return kav::Fail(WrapError("read segment entry key", path_, got.error()));
  if (*got != key.size() || stored_key != key) {
    return mismatch("header names key " + kav::Quote(stored_key.substr(0, *got)));
  }
  if (length > std::numeric_limits<int64_t>::max() - offset - header->header_size) {
    return mismatch("value runs past the largest file offset");
  }
  // The value starts at the header size the header itself reports.
  return std::make_unique<FileSection>(std::move(*lease), std::move(hold),
                                       offset + header->header_size, length);
}

kav::Error Segment::ClosedError() const {
  return kav::Error(fmt::format("segment closed without a footer: {}", path_));
}

// Order matters: write the footer, trim the file, then sync, and only then commit the size. A
// failure before that leaves size_ at the data end, so a retry writes the footer at the same
// place.
kav::Result<void> Segment::Finalize() {
  std::unique_lock lock(mu_);
  // No descriptor means either finalised (success again) or closed by CloseFile (failure); a
  // segment never given a descriptor also succeeds.
  if (!file_.Valid()) {
    if (closed_unfinalised_) return kav::Fail(ClosedError());
    return {};
  }
  const int64_t data_end = size_.load(std::memory_order_relaxed);
  const SegmentFooterBytes footer =
      BuildSegmentFooterWithVersion(version_, num_entries_, data_bytes_);
  if (kav::Result<void> w = fs_->WriteAt(file_.Get(), footer, data_end); !w) {
    return kav::Fail(WrapError("failed to write segment footer", path_, w.error()));
  }
  // Example: data ending at 300 KiB gives a file of 300 KiB plus kSegmentFooterSize, cutting off
  // the zeroed reserve up to the nominal size.
  const int64_t final_size = data_end + kSegmentFooterSize;
  if (kav::Result<void> cut = fs_->Truncate(file_.Get(), final_size); !cut) {
    return kav::Fail(WrapError("truncate segment", path_, cut.error()));
  }
  if (kav::Result<void> s = fs_->Sync(file_.Get()); !s) {
    return kav::Fail(WrapError("failed to sync segment", path_, s.error()));
  }
  // The footer is durable: from here on the segment is finalised, even if close reports an error
  // (the descriptor is gone either way and must never be used again).
  size_.store(final_size, std::memory_order_relaxed);
  // A finalised segment can no longer be reserved, since ReserveLocked needs a valid descriptor.
  reserved_by_.clear();
  if (kav::Result<void> c = file_.Close(); !c) {
    return kav::Fail(WrapError("failed to close segment", path_, c.error()));
  }
  return {};
}

kav::Result<void> Segment::Sync() {
  // Shared, so syncs may run together, yet no WriteEntry, Finalize or CloseFile can close the
  // descriptor meanwhile.
  std::shared_lock lock(mu_);
  if (!file_.Valid()) {
    if (closed_unfinalised_) return kav::Fail(ClosedError());
    return {};
  }
  if (kav::Result<void> s = fs_->Sync(file_.Get()); !s) {
    return kav::Fail(WrapError("failed to sync current segment", path_, s.error()));
  }
  return {};
}

kav::Result<void> Segment::CloseFile() {
  std::unique_lock lock(mu_);
  // A finalised or already closed segment is left as it is and the flag stays unchanged, so Sync
  // and Finalize keep succeeding after a Finalize.
  if (!file_.Valid()) return {};
  // Closed unflushed and without a footer: a later Sync or Finalize must not report success.
  closed_unfinalised_ = true;
  // The flag is already set, so even a failed close counts as unfinalised.
  return file_.Close();
}

}  // namespace quarn::storage
