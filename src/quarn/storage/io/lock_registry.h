// Per-path reader-writer locks shared by every reader, writer and remover of the storage files.
//
// Readers of raw and segment values hold a path's lock shared for as long as their stream lives;
// the raw-file writer holds its fresh path exclusively for the whole write; removers only try the
// lock exclusively and never wait. So a file is never deleted under a reader, and a remover never
// blocks behind a slow one.
//
// FileLock differs from std::shared_mutex in one way that matters here: it may be released by a
// thread other than the one that took it (a stream is often closed on another thread than the one
// that opened it). It gives readers no preference over writers and vice versa; the only blocking
// exclusive taker is the writer of a fresh, unshared path.
//
// FileLockManager hands out one lock per path. It keeps only weak references: a lock lives while
// someone holds a reference to it, and a path whose lock nobody references gets a fresh one on its
// next use, which is indistinguishable because an unreferenced lock is free. So the registry never
// grows with paths that are no longer in use. Everything here is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarn::storage {

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Exclusive side. Blocks until no reader or writer holds the lock.
  void Lock();
  // Takes the exclusive side only when it is free at once.
  bool TryLock();
  void Unlock();

  // Shared side. Blocks while a writer holds the lock.
  void LockShared();
  bool TryLockShared();
  void UnlockShared();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
};

// Holds one side of a FileLock and releases it exactly once: on Release() or in the destructor,
// whichever comes first, on whatever thread that happens. Move-only; the moved-from hold is empty.
class FileLockHold {
 public:
  enum class Mode { kShared, kExclusive };

  FileLockHold() = default;
  // Blocks until the lock is taken in `mode`.
  FileLockHold(std::shared_ptr<FileLock> lock, Mode mode);
  // Takes the exclusive side without waiting; an empty hold when it is taken.
  static FileLockHold TryExclusive(std::shared_ptr<FileLock> lock);

  FileLockHold(FileLockHold&& other) noexcept = default;
  FileLockHold& operator=(FileLockHold&& other) noexcept;
  FileLockHold(const FileLockHold&) = delete;
  FileLockHold& operator=(const FileLockHold&) = delete;
  ~FileLockHold() { Release(); }

  bool Held() const { return lock_ != nullptr; }
  explicit operator bool() const { return Held(); }
  void Release();

 private:
  std::shared_ptr<FileLock> lock_;
  Mode mode_ = Mode::kShared;
};

class FileLockManager {
 public:
  FileLockManager() = default;
  FileLockManager(const FileLockManager&) = delete;
  FileLockManager& operator=(const FileLockManager&) = delete;

  // The process's registry, made on first use.
  static FileLockManager& Process();

  // The path's lock: every caller that asks while anyone still references it gets the same lock.
  std::shared_ptr<FileLock> GetFileLock(const std::string& path);

  // Forgets the path's lock. Holders keep a valid lock; the next GetFileLock makes a new one.
  void RemoveFileLock(const std::string& path);

  // Paths whose lock is still referenced (for tests and diagnostics).
  size_t LiveLocks() const;

 private:
  // Drops entries whose lock is gone. REQUIRES: mu_ held.
  void SweepLocked();

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<FileLock>> locks_;
  size_t sweep_at_ = 1024;  // map size that triggers the next sweep of dead entries
};

}  // namespace quarn::storage
