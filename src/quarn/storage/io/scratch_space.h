// Room on the store's volume for bytes the gateway keeps beside the store for a while (a fetch's
// body spooled for clients that pause), in a directory of their own under the data directory.
// A file's room is claimed whole before it is written, and only where it is free: below the mark
// where the disk budget begins to evict (a scratch file never costs a cached value), and then above
// the volume's free-space reserve (so it never takes the metadata database's room). Nothing waits
// for room: a claim that does not fit is refused at once, and the caller goes another way. The
// claimed bytes count in the disk budget's footprint while they are held, and on the volume as
// claimed ahead until they are written (Wrote) or given back (GiveBack).
//
// The files are unlinked while in use, and closing one frees its blocks, which for a large file
// takes long: Discard closes them on a thread of the space's own (and gives their bytes back only
// then), so whoever drops a file's last holder (often a connection's event loop) never waits for
// it. The thread ends with the space (Stop, or the destructor), closing what is left first.
//
// Thread-safe; no call blocks but Stop (while the files left are closed) and Open's look at the
// directory. Shared: a holder may keep it past the store's close (the store detaches its admission
// first), and its claims then still guard the volume's reserve.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quarn::storage {

class DiskSpace;

// The scratch directory of the data directory `disk_path`.
std::string ScratchDirectory(std::string_view disk_path);

// How a disk budget admits scratch bytes: `reserve` reserves them when the budget has them free
// (never evicting, never waiting; false when it has not), `unreserve` gives a reservation back once
// the bytes are held (or refused).
struct ScratchAdmission {
  std::function<bool(int64_t bytes)> reserve;
  std::function<void(int64_t bytes)> unreserve;
};

class ScratchSpace {
 public:
  // The space in `dir` (made when missing; what a crash left in it is removed), claiming from
  // `volume`, which may be null (nothing is refused then).
  static kav::Result<std::shared_ptr<ScratchSpace>> Open(std::string dir, std::shared_ptr<DiskSpace> volume);

  ScratchSpace(std::string dir, std::shared_ptr<DiskSpace> volume);
  ~ScratchSpace() { Stop(); }
  ScratchSpace(const ScratchSpace&) = delete;
  ScratchSpace& operator=(const ScratchSpace&) = delete;

  const std::string& Dir() const { return dir_; }
  // Admits scratch bytes through `admission` from now on; an empty one detaches it, once the
  // admissions under way have ended.
  void SetAdmission(ScratchAdmission admission);
  // Takes `bytes` to be written from now on, when the budget (if one is set) has them free and the
  // volume has them above its free-space reserve; false (taking nothing) otherwise, at once.
  bool Claim(int64_t bytes);
  // `bytes` of a claim now lie in a file.
  void Wrote(int64_t bytes);
  // Gives back claimed bytes that were never written.
  void GiveBack(int64_t bytes);
  // Gives back claimed bytes whose file went.
  void Release(int64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Closes `file` on the space's thread, then gives back the `claimed` bytes it held. After Stop:
  // at once, here.
  void Discard(kav::UniqueFd file, int64_t claimed);
  // Ends the closing thread once the files handed to it are closed. Idempotent.
  void Stop();
  // The claimed bytes not given back: what lies in the directory now.
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  struct Discarded {
    kav::UniqueFd file;
    int64_t claimed = 0;
  };
  void CloseDiscarded();

  const std::string dir_;
  const std::shared_ptr<DiskSpace> volume_;
  std::atomic<int64_t> held_{0};

  std::shared_mutex admission_mu_;  // held shared by an admission under way
  ScratchAdmission admission_;      // guarded by admission_mu_

  std::mutex discard_mu_;
  std::condition_variable discarded_;
  std::deque<Discarded> to_close_;  // guarded by discard_mu_
  bool stopping_ = false;           // guarded by discard_mu_
  std::thread closer_;              // last: started once the rest is ready
};

}  // namespace quarn::storage
