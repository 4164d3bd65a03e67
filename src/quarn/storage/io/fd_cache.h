// Shares one read-only descriptor of a raw or segment file among all readers that use the file at
// the same time, and bounds how many such shared descriptors exist.
//
// Acquire(path) returns a FileLease: a counted reference to the path's open descriptor and to the
// path's lock from the lock registry. The descriptor is closed as soon as its last lease goes:
// the cache shares descriptors among concurrent users, it does not keep idle files open.
// Concurrent Acquire calls of one path share the first caller's open(2), which runs outside every
// lock; the others wait for its outcome. When `capacity` (> 0) entries are already shared, a new
// path gets a private descriptor that its own holders share and that closes with the last of them.
//
// Every entry is counted in Size() once when it is inserted as a shared entry and uncounted once by
// whoever removes that very entry (its last Release, Remove, or its failed open).
//
// Thread-safe; Acquire blocks only on the open(2) of the path, its own or another caller's. There is
// one cache per process (EnsureProcess/Process), made by the first store; tests may make their own.
// Leases keep the cache alive, so they may outlive every other owner of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "quarn/storage/io/file_system.h"
#include "quarn/storage/io/lock_registry.h"

namespace quarn::storage {

class FdCache;

// One reference to a shared descriptor. Move-only; the destructor (or Reset) gives the reference
// back, on any thread. The descriptor stays open and valid for as long as the lease exists.
class FileLease {
 public:
  FileLease() = default;
  FileLease(FileLease&&) noexcept = default;
  FileLease& operator=(FileLease&& other) noexcept;
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;
  ~FileLease() { Reset(); }

  explicit operator bool() const { return entry_ != nullptr; }
  // The read-only descriptor; use positioned reads only (other holders share its position).
  int Fd() const;
  // The path's lock from the registry.
  const std::shared_ptr<FileLock>& Lock() const;
  const std::string& Path() const;
  // The file system that opened the descriptor; read it through this.
  FileSystem& Fs() const;

  void Reset();

 private:
  friend class FdCache;
  struct Entry;
  FileLease(std::shared_ptr<FdCache> cache, std::shared_ptr<Entry> entry)
      : cache_(std::move(cache)), entry_(std::move(entry)) {}

  std::shared_ptr<FdCache> cache_;
  std::shared_ptr<Entry> entry_;
};

class FdCache : public std::enable_shared_from_this<FdCache> {
 public:
  // capacity <= 0 means no bound.
  static std::shared_ptr<FdCache> Create(int capacity,
                                         FileLockManager& locks = FileLockManager::Process());

  // The process's cache: made with `capacity` on the first call, returned as it is afterwards (a
  // later store reuses the first one's cache and capacity).
  static std::shared_ptr<FdCache> EnsureProcess(int capacity);
  // The process's cache, or nullptr when none was made yet.
  static std::shared_ptr<FdCache> Process();

  FdCache(const FdCache&) = delete;
  FdCache& operator=(const FdCache&) = delete;
  ~FdCache();

  // A lease on the path's open descriptor. A missing file fails with "raw file not found <path>"
  // (ENOENT stays visible through ErrnoOf), any other open failure with "failed to open raw file".
  // A failed open leaves nothing behind, so the next call tries again. The file is opened through
  // `fs`; a caller that joins an entry opened by another shares that one's file system (each store
  // has paths of its own, so callers of one path use one file system).
  kav::Result<FileLease> Acquire(const std::string& path, FileSystem& fs = SystemFileSystem());

  // Stops sharing the path's entry; current holders keep their descriptor until they let go.
  void Remove(const std::string& path);
  // Remove, then forget the path's lock in the registry.
  void CleanUp(const std::string& path);
  std::shared_ptr<FileLock> GetFileLock(const std::string& path);

  int Capacity() const { return capacity_; }
  // Shared entries in the cache.
  int32_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  using Entry = FileLease::Entry;
  friend class FileLease;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  };
  static constexpr size_t kShards = 16;

  FdCache(int capacity, FileLockManager& locks);
  Shard& ShardFor(const std::string& path);
  // Takes a place among the shared entries when one is free.
  bool TryCountShared();
  // Removes `entry` from its shard when the shard still holds this very entry.
  // REQUIRES: shard.mu held. Returns whether it was removed.
  bool EraseIfCurrentLocked(Shard& shard, const std::shared_ptr<Entry>& entry);
  void Release(std::shared_ptr<Entry> entry);
  void PublishSize() const;

  const int capacity_;
  FileLockManager& locks_;
  std::atomic<int32_t> size_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace quarn::storage
