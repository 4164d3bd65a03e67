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
//   then `slot count` slots of `slot size` bytes, each empty (its first 4 bytes are not
//   kRecordMagic) or one kept invalidation:
//     kRecordMagic u32 | CRC-32 u32 of the record's bytes after it (its header's rest, key, marker)
//     | seq u64 | marker's ttl i64 | kind u8 (0 a removal, 1 a marker) | 0 u8 | key length u16 |
//     marker length u32 | key | marker
// An invalidation of a key holds one slot; a newer one of the key is written into a free slot
// before the older one's is cleared (of two records of one key, the newer counts).
// A header or record whose CRC does not match reads as absent, except a broken header, which reads
// as an overflow since the moment it was found (what it held is unknown).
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

  // What an earlier run left: its invalidations (in no order) and its overflow state, unknown when
  // the header was broken.
  struct Contents {
    std::vector<router::Invalidation> kept;
    Overflow overflow;
    bool overflow_unknown = false;
  };

  // Opens the journal at `path`, made with `slots` slots (every byte allocated and synced) when it
  // does not exist; an existing journal keeps the slot count it was made with.
  static kav::Result<KeptJournal> Open(const std::string& path, size_t slots);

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
  // Writes the overflow state and syncs it.
  kav::Result<void> WriteOverflow(const Overflow& overflow);

 private:
  KeptJournal(kav::UniqueFd fd, std::string path, size_t slots);

  kav::Result<void> WriteAt(std::string_view bytes, int64_t offset, bool sync) const;
  int64_t SlotOffset(size_t slot) const { return static_cast<int64_t>(kHeaderSize + slot * kSlotSize); }

  kav::UniqueFd fd_;
  std::string path_;
  size_t slots_ = 0;
  std::map<std::string, size_t, std::less<>> slot_of_;  // key to its slot
  std::vector<size_t> free_;                            // free slots, the lowest last
};

}  // namespace quarn::server
