/*
 * Keeps the reserve accounting under mu_: ClaimLocked takes a new volume reading once
 * kRefreshPeriod has passed, resets the claims counted since the last reading, and refuses a claim
 * whose bytes, with the claims since the reading and those claimed ahead, would leave less than
 * reserve_ of what the reading showed.
 */
#include "quarn/storage/io/disk_space.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/log.h"

namespace quarn::storage {

kav::Result<VolumeSpace> StatVolume(const std::string& path) {
  return SystemFileSystem().StatVolume(path);
}

int64_t FreeSpaceReserve(int64_t write_buffer_size) {
  // For example 64 MiB memtables give 512 MiB, while 1 MiB memtables give 8 MiB, the floor.
  return std::max<int64_t>(8LL << 20, 8 * write_buffer_size);
}

kav::Error ErrReserveReached() {
  return kav::Error::FromErrno(ENOSPC, "free-space reserve reached");
}

DiskSpace::DiskSpace(std::string path, int64_t reserve, Probe probe)
    : path_(std::move(path)), reserve_(reserve), probe_(std::move(probe)) {}

bool DiskSpace::Claim(int64_t bytes) {
  std::lock_guard lock(mu_);
  return ClaimLocked(bytes);
}

bool DiskSpace::ClaimAhead(int64_t bytes) {
  std::lock_guard lock(mu_);
  // ClaimLocked has already added the bytes to claimed_; moving them to ahead_ keeps them counted
  // after the next reading resets claimed_ to zero.
  if (!ClaimLocked(bytes)) return false;
  // Held apart from the claims since the reading, which the next reading forgets.
  claimed_ -= bytes;
  ahead_ += bytes;
  return true;
}

void DiskSpace::Wrote(int64_t bytes) {
  std::lock_guard lock(mu_);
  // From here the bytes are on the volume, so they count as claimed only until the next reading,
  // which measures them itself.
  ahead_ -= bytes;
  claimed_ += bytes;
}

void DiskSpace::GiveBack(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Only ahead_ shrinks, so the room is free again at once, before any new reading.
  ahead_ -= bytes;
}

bool DiskSpace::ClaimLocked(int64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (!measured_ || now - measured_at_ >= kRefreshPeriod) {
    kav::Result<VolumeSpace> space = probe_(path_);
    measured_ = true;
    measured_at_ = now;
    // The new reading already reflects what was written, so the claims counted against the old one
    // are dropped.
    claimed_ = 0;
    if (space) {
      available_ = space->available;
    } else {
      kav::log::Warn("storage: cannot measure free space", {{"error", space.error()}});
      // An unmeasurable volume is treated as nearly endless space, so claims pass.
      available_ = std::numeric_limits<int64_t>::max() / 2;
    }
  }
  // Example: a reading of 20 MiB, 10 MiB claimed since, nothing ahead and an 8 MiB reserve: a 3
  // MiB claim would leave 7 MiB and is refused, a 2 MiB one leaves exactly 8 MiB and passes.
  if (available_ - claimed_ - ahead_ - bytes < reserve_) return false;
  claimed_ += bytes;
  return true;
}

}  // namespace quarn::storage
