// The file in which a node keeps, across a stop, a crash or a restart, the invalidations its store
// refused: made at its full size when the node starts, so that keeping one later never needs room
// that a full volume no longer has. A record is written and synced before the write it belongs to
// is acknowledged; a record no longer needed is cleared without a sync (one read again after a
// crash is applied once more, which leaves the key as it was).
//
// The format, little-endian, all of it here:
//   bytes [0, kHeaderSize): the header
//     "KAVKEPT1" (8) | slot size u32 | slot count u32 | overflow since i64 | entries dropped at i64 |
//     CRC-32 u32 of the 32 bytes before it
//     (the two times are Unix nanoseconds, 0 for none: see KeptInvalidations' overflow)
//   then `slot count` slots of `slot size` bytes, each free (its first 4 bytes zero) or one kept
//   invalidation:
//     kRecordMagic u32 | CRC-32 u32 of the record's bytes after it (its header's rest, key, marker)
//     | seq u64 | marker's ttl i64 | kind u8 (0 a removal, 1 a marker) | 0 u8 | key length u16 |
//     marker length u32 | key | marker
// An invalidation of a key holds one slot; a newer one of the key is written into a free slot
// before the older one's is cleared (of two records of one key, the newer counts). Clearing a slot
// zeroes its first 4 bytes; a slot never written is zero throughout.
//
// What a journal held is unknown when its file is shorter than its header says, its header is
// broken (a magic, slot size or CRC that does not match), or a slot is neither free nor a record
// whose CRC matches (damaged, or a write that a crash cut short): Load reads each of these as
// damage, which the owner reads as having lost track (an overflow since the moment it was found).
// Once an overflow is on disk, the damage it covers is repaired (broken slots cleared, a short file
// grown back), so the next start finds the journal whole.
//
// Its file calls go through a storage::FileSystem (borrowed, outliving the journal), so tests can
// fail them; allocation, freeing the header's block and renaming go to the system directly.
//
// Not thread-safe: its owner guards it. Writes block on the disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "quarn/coordinator/router/invalidation.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::server {

class KeptJournal {
 public:
  static constexpr size_t kHeaderSize = 4096;
  static constexpr size_t kSlotSize = 2048;
  static constexpr uint32_t kRecordMagic = 0x564e494b;  // "KINV"
  static constexpr size_t kRecordHeaderSize = 32;
  // The longest key and marker together that a slot holds.
  static constexpr size_t kMaxPayload = kSlotSize - kRecordHeaderSize;

  // The node's state past the cap (KeptInvalidations), as the header holds it.
  struct Overflow {
    int64_t since_unix_ns = 0;    // 0: the node is not past the cap
    int64_t dropped_unix_ns = 0;  // when every entry of before was dropped; 0: not yet
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };

  // What an earlier run left: its invalidations (in no order), its overflow state, and what was
  // found damaged ("" when nothing was): then more may have been kept than `kept` holds.
  struct Contents {
    std::vector<router::Invalidation> kept;
    Overflow overflow;
    std::string damage;
  };

  // Opens the journal at `path`, made with `slots` slots (every byte allocated and synced) when it
  // does not exist; an existing journal keeps the slot count it was made with (from its file's
  // size when its header is broken, `slots` when the file holds none). Fails only when the file
  // cannot be made, opened or read; damage is Load's to report.
  static kav::Result<KeptJournal> Open(const std::string& path, size_t slots,
                                       storage::FileSystem& fs = storage::SystemFileSystem());

  KeptJournal(KeptJournal&&) = default;
  KeptJournal& operator=(KeptJournal&&) = default;

  // What the journal holds; once, before any write.
  Contents Load();

  size_t Slots() const { return slots_; }
  // Whether `inv` can be written: a slot is free and it fits in one.
  bool Fits(const router::Invalidation& inv) const;
  // Writes `inv` into a free slot and syncs it, then frees the slot of the key's older record.
  kav::Result<void> Write(const router::Invalidation& inv);
  // Frees the slot of `key` (not synced).
  void Clear(std::string_view key);
  // Writes the overflow state and syncs it. Once an overflow is on disk, the damage Load found is
  // repaired: broken slots are freed, and a file found short is grown back to the slots it was
  // made with (as far as the volume has room; else its header names the slots it holds).
  kav::Result<void> WriteOverflow(const Overflow& overflow);
  // For when the header cannot be written: frees its block (which reads back as zeros, a broken
  // header) and syncs, needing no room from the volume, so every later start reads the journal as
  // having lost track until a header is written again.
  kav::Result<void> Cut();
  const std::string& Path() const { return path_; }

 private:
  KeptJournal(storage::FileSystem& fs, kav::UniqueFd fd, std::string path, size_t slots);

  kav::Result<void> WriteHeader(size_t slots, const Overflow& overflow);
  // What an overflow on disk covers: broken slots freed, the file grown back. Best effort: what
  // fails stays for the next overflow, or the next start, to find.
  void Repair(const Overflow& overflow);

  kav::Result<void> WriteAt(std::string_view bytes, int64_t offset, bool sync) const;
  int64_t SlotOffset(size_t slot) const { return static_cast<int64_t>(kHeaderSize + slot * kSlotSize); }

  storage::FileSystem* fs_;
  kav::UniqueFd fd_;
  std::string path_;
  size_t slots_ = 0;                       // slots in use: the header's count, or fewer when the file is short
  size_t made_with_ = 0;                   // slots the journal should have (Repair grows it back to them)
  Overflow found_overflow_;                // the header's, as Open read it
  std::string found_damage_;               // what Open found wrong with the file or its header
  std::vector<size_t> broken_;             // slots Load found neither free nor a whole record
  std::map<std::string, size_t, std::less<>> slot_of_;  // key to its slot
  std::vector<size_t> free_;                            // free slots, the lowest last
};

}  // namespace quarn::server
