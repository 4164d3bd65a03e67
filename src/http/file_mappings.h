// Read-only mappings of the files that large response bodies are sent from, kept for reuse.
//
// Why: a client on the same host receives bytes that a socket copied from memory faster than page-
// cache pages spliced by sendfile (measured: 1.3-1.5x for 1 and 64 MiB bodies), and a send from a
// mapping is that one kernel copy, straight from the page cache, with no read into a buffer. Making
// a mapping is the expensive part (page-table set-up, and on removal a TLB flush on every core the
// process runs on), so windows are kept and shared: a body that is asked for again is sent from
// the window its earlier sends made. A window is made only for a file range seen before (a body
// read once is sent by sendfile, with no mapping to make and tear down), and only within limits of
// its own size, of all windows' bytes and of idleness.
//
// A mapping keeps its whole file allocated after the file is deleted, outside anything the store
// counts, so no window outlives its file's last name for long: a file without links is never
// mapped, a lookup that meets one drops its windows, and `Tick` (run by a periodic task: each
// server's watchdog) drops the windows of files deleted since, and idle ones, at most
// `limits.sweep_every` after it last looked. Each kept file holds one descriptor for that check.
//
// Only the kernel may read a window (as the source of a socket send): a file cut short under a
// mapping then fails that send with EFAULT instead of raising SIGBUS in the process.
//
// Thread-safe: one mutex, held for a lookup; mappings are made and removed, and files looked at,
// outside it. A returned window stays mapped for as long as its `hold` lives, even after the cache
// dropped it. No call blocks but on the file system (fstat, mmap, munmap).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/stream.h"

namespace kav::http {

// The bytes of one file range inside a shared mapping.
struct MappedRange {
  std::span<const char> bytes;       // for sends only: never read them in user space
  std::shared_ptr<const void> hold;  // keeps the mapping
};

class FileMappings {
 public:
  struct Limits {
    int64_t min_range = 256 * 1024;           // smaller ranges gain too little to map
    int64_t max_window = 128 * 1024 * 1024;   // a larger range is sent by sendfile
    int64_t max_bytes = 512 * 1024 * 1024;    // of all windows kept
    size_t max_windows = 1024;
    std::chrono::seconds idle{30};            // a window unused this long is dropped
    size_t remembered = 4096;                 // ranges seen once, waiting for a second sighting
    std::chrono::seconds sweep_every{1};      // how often Tick looks for windows to drop
  };

  explicit FileMappings(Limits limits, Clock& clock = SystemClock());
  ~FileMappings();
  FileMappings(const FileMappings&) = delete;
  FileMappings& operator=(const FileMappings&) = delete;

  // The process's cache, with the default limits.
  static FileMappings& Process();

  // The range's bytes in a kept window, or a new one for a range seen before; nullopt when the
  // range is to be sent otherwise (first sighting, out of the limits, or a file that cannot be
  // mapped). Costs an fstat of the range's descriptor.
  std::optional<MappedRange> Find(const FileRange& range);
  // Drops the window that `mapped` came from (a send from it met a file cut short).
  void Forget(const MappedRange& mapped);
  // For a periodic task, called often: once `limits.sweep_every` passed since it last looked, drops
  // idle windows and those of files deleted since they were mapped (an fstat per kept file).
  void Tick();

  // Windows and their bytes kept now.
  size_t Windows() const;
  int64_t Bytes() const;

 private:
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };
  struct FileIdHash {
    size_t operator()(const FileId& id) const;
  };
  // Where a range starts: what a second sighting must match.
  struct RangeStart {
    FileId id;
    int64_t offset;
    bool operator==(const RangeStart&) const = default;
  };
  struct RangeStartHash {
    size_t operator()(const RangeStart& start) const;
  };
  struct Window;
  struct KeptFile;
  using Lru = std::list<std::shared_ptr<Window>>;  // front: used last

  // REQUIRES: mu_ held (all four). Windows to unmap go into `dropped`, to be let go outside mu_.
  void DropIdleLocked(Clock::TimePoint now, std::vector<std::shared_ptr<Window>>& dropped);
  void DropOverLimitsLocked(std::vector<std::shared_ptr<Window>>& dropped);
  void EraseLocked(Lru::iterator it, std::vector<std::shared_ptr<Window>>& dropped);
  void DropFileLocked(const FileId& id, std::vector<std::shared_ptr<Window>>& dropped);
  // True when the range start was seen before (and forgets it); remembers it otherwise.
  bool SeenBeforeLocked(const RangeStart& start);

  const Limits limits_;
  Clock& clock_;
  mutable std::mutex mu_;
  Lru lru_;
  std::unordered_multimap<FileId, Lru::iterator, FileIdHash> by_file_;
  int64_t bytes_ = 0;
  Clock::TimePoint last_sweep_{};
  // Range starts seen once, oldest first, and the same as a set.
  std::list<RangeStart> seen_order_;
  std::unordered_map<RangeStart, std::list<RangeStart>::iterator, RangeStartHash> seen_;
};

}  // namespace kav::http
