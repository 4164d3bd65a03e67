/*
 * Implements the per-path reader-writer lock on a mutex and condition variable, the move-only hold
 * that releases one side exactly once, and the registry mapping paths to weakly referenced locks.
 * Callers get a lock from FileLockManager and wrap it in a FileLockHold, whose release unlocks it
 * on whichever thread runs it.
 */
#include "quarn/storage/io/lock_registry.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace quarn::storage {

void FileLock::Lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

bool FileLock::TryLock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void FileLock::Unlock() {
  {
    std::lock_guard lock(mu_);
    assert(writer_ && "FileLock::Unlock without the exclusive side held");
    writer_ = false;
  }
  // Notifies after dropping the mutex and wakes all waiters, since both blocked readers and a
  // blocked writer may now proceed.
  cv_.notify_all();
}

void FileLock::LockShared() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writer_; });
  ++readers_;
}

bool FileLock::TryLockShared() {
  std::lock_guard lock(mu_);
  if (writer_) return false;
  ++readers_;
  return true;
}

void FileLock::UnlockShared() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    assert(readers_ > 0 && "FileLock::UnlockShared without the shared side held");
    last = --readers_ == 0;
  }
  // Only the last reader leaving can unblock anyone, because shared takers never wait on readers.
  if (last) cv_.notify_all();
}

FileLockHold::FileLockHold(std::shared_ptr<FileLock> lock, Mode mode)
    : lock_(std::move(lock)), mode_(mode) {
  if (!lock_) return;
  if (mode_ == Mode::kShared) {
    lock_->LockShared();
  } else {
    lock_->Lock();
  }
}

// Returns an empty hold, not an error, when the lock is null or already taken; callers test it
// with Held().
FileLockHold FileLockHold::TryExclusive(std::shared_ptr<FileLock> lock) {
  FileLockHold hold;
  if (lock && lock->TryLock()) {
    hold.lock_ = std::move(lock);
    hold.mode_ = Mode::kExclusive;
  }
  return hold;
}

FileLockHold& FileLockHold::operator=(FileLockHold&& other) noexcept {
  if (this != &other) {
    // Drops this hold's own side before taking over; the self-check keeps self-assignment from
    // releasing the lock it keeps.
    Release();
    lock_ = std::move(other.lock_);
    mode_ = other.mode_;
  }
  return *this;
}

void FileLockHold::Release() {
  // Moving the pointer out first makes a second Release, or the destructor after it, do nothing.
  std::shared_ptr<FileLock> lock = std::move(lock_);
  if (!lock) return;
  if (mode_ == Mode::kShared) {
    lock->UnlockShared();
  } else {
    lock->Unlock();
  }
}

FileLockManager& FileLockManager::Process() {
  static FileLockManager registry;
  return registry;
}

std::shared_ptr<FileLock> FileLockManager::GetFileLock(const std::string& path) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty weak slot for a new path; lock() of an empty or expired slot
  // yields null, so a fresh lock is made.
  std::weak_ptr<FileLock>& slot = locks_[path];
  if (std::shared_ptr<FileLock> live = slot.lock()) return live;
  auto fresh = std::make_shared<FileLock>();
  slot = fresh;
  // The fresh lock is held by a local, so this sweep cannot drop it.
  if (locks_.size() >= sweep_at_) SweepLocked();
  return fresh;
}

void FileLockManager::RemoveFileLock(const std::string& path) {
  std::lock_guard lock(mu_);
  locks_.erase(path);
}

size_t FileLockManager::LiveLocks() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(locks_.begin(), locks_.end(),
                                           [](const auto& e) { return !e.second.expired(); }));
}

void FileLockManager::SweepLocked() {
  // After this, e.g. 1500 surviving entries put the next sweep at 3000, while 300 keep it at 1024.
  std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
  // Sweeping again only after the map doubles keeps the cost amortised O(1) per call.
  sweep_at_ = std::max<size_t>(1024, 2 * locks_.size());
}

}  // namespace quarn::storage
