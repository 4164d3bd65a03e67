// Room on the store's volume for bytes the gateway keeps beside the store for a while (a fetch's
// body spooled for clients that pause), in a directory of their own under the data directory.
// Their bytes are claimed from the volume's free-space reserve as they are written, so they never
// take the metadata database's room, and count in the disk budget's footprint while they lie
// there, so eviction makes room for them as it does for values being written.
//
// Thread-safe; nothing blocks but Open's look at the directory. Shared: a holder may keep it past
// the store's close, and its claims then still guard the volume's reserve.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::storage {

class DiskSpace;

// The scratch directory of the data directory `disk_path`.
std::string ScratchDirectory(std::string_view disk_path);

class ScratchSpace {
 public:
  // The space in `dir` (made when missing; what a crash left in it is removed), claiming from
  // `volume`, which may be null (nothing is refused then).
  static kav::Result<std::shared_ptr<ScratchSpace>> Open(std::string dir, std::shared_ptr<DiskSpace> volume);

  ScratchSpace(std::string dir, std::shared_ptr<DiskSpace> volume) : dir_(std::move(dir)), volume_(std::move(volume)) {}
  ScratchSpace(const ScratchSpace&) = delete;
  ScratchSpace& operator=(const ScratchSpace&) = delete;

  const std::string& Dir() const { return dir_; }
  // Takes `bytes` about to be written; false (taking nothing) when they would leave the volume
  // below its free-space reserve.
  bool Claim(int64_t bytes);
  // Gives back claimed bytes whose file went.
  void Release(int64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // The claimed bytes not given back: what lies in the directory now.
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::string dir_;
  const std::shared_ptr<DiskSpace> volume_;
  std::atomic<int64_t> held_{0};
};

}  // namespace quarn::storage
