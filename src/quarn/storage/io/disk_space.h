// The free-space reserve of the data directory's volume.
//
// RocksDB must never meet ENOSPC: it then stops taking writes and, in this build, may abort the
// process. So the writers that fill the volume with value bytes (puts, compaction, recompaction)
// claim their bytes here first, and a claim that would leave less than the reserve free is
// refused; deletes and the database's own small writes live on the reserve. Free space is read
// with statvfs(2) at most once per refresh period; in between, the bytes claimed since the last
// reading are taken off it, so a burst of writes cannot overrun the reserve between readings.
// Bytes claimed ahead (ClaimAhead: a file whose whole length is promised before it is written) are
// taken off every reading until they are written (Wrote) or given back (GiveBack), so the room
// promised is never claimed twice.
//
// Thread-safe; Claim takes a mutex for a few instructions and, once per period, makes the
// statvfs call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::storage {

// statvfs(2) of the volume holding `path`, through the system's file system.
kav::Result<VolumeSpace> StatVolume(const std::string& path);

// The reserve for a metadata database whose memtables are `write_buffer_size` bytes each: room
// for a few memtable flushes and the compactions they set off, and never less than 8 MiB.
int64_t FreeSpaceReserve(int64_t write_buffer_size);

// The error of a refused claim: "free-space reserve reached: No space left on device", with errno
// ENOSPC, so that callers handle it as they handle a full volume.
kav::Error ErrReserveReached();

class DiskSpace {
 public:
  using Probe = std::function<kav::Result<VolumeSpace>(const std::string& path)>;
  static constexpr std::chrono::milliseconds kRefreshPeriod{100};

  DiskSpace(std::string path, int64_t reserve, Probe probe = StatVolume);
  DiskSpace(const DiskSpace&) = delete;
  DiskSpace& operator=(const DiskSpace&) = delete;

  // Takes `bytes` off the free space when that leaves at least the reserve; false (taking
  // nothing) otherwise. A volume that cannot be measured refuses nothing.
  bool Claim(int64_t bytes);
  // Whether free space is at least the reserve (claims nothing).
  bool AboveReserve() { return Claim(0); }
  // As Claim, for bytes to be written later: they stay taken off the free space, across readings,
  // until they are written or given back.
  bool ClaimAhead(int64_t bytes);
  // `bytes` claimed ahead are written now: from here on the next reading sees them.
  void Wrote(int64_t bytes);
  // `bytes` claimed ahead will never be written.
  void GiveBack(int64_t bytes);
  int64_t Reserve() const { return reserve_; }

 private:
  // Claim. REQUIRES: mu_ held.
  bool ClaimLocked(int64_t bytes);

  const std::string path_;
  const int64_t reserve_;
  const Probe probe_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point measured_at_;  // guarded by mu_
  bool measured_ = false;                              // guarded by mu_
  int64_t available_ = 0;                              // guarded by mu_; at the last reading
  int64_t claimed_ = 0;                                // guarded by mu_; since the last reading
  int64_t ahead_ = 0;                                  // guarded by mu_; claimed ahead, not yet written
};

}  // namespace quarn::storage
