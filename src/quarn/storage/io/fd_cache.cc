#include "quarn/storage/io/fd_cache.h"

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/sync.h"
#include "quarn/common/metrics.h"
#include "quarn/storage/io/errors.h"
#include "quarn/storage/io/file_system.h"

namespace quarn::storage {

// One path's descriptor. `fd` and `open_error` are written once by the opener before `ready` is
// set and only read after waiting on it; `refs` and `in_map` are guarded by the shard's mutex.
struct FileLease::Entry {
  Entry(std::string p, std::shared_ptr<FileLock> l, bool s, FileSystem& f)
      : path(std::move(p)), lock(std::move(l)), shared(s), fs(f) {}

  const std::string path;
  const std::shared_ptr<FileLock> lock;
  const bool shared;  // counted among the cache's shared entries while in the map
  FileSystem& fs;     // what opened the descriptor, and reads it
  kav::Event ready;
  UniqueFd fd;
  std::optional<kav::Error> open_error;
  int32_t refs = 1;
  bool in_map = true;
};

FileLease& FileLease::operator=(FileLease&& other) noexcept {
  if (this != &other) {
    Reset();
    cache_ = std::move(other.cache_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

int FileLease::Fd() const { return entry_->fd.Get(); }
const std::shared_ptr<FileLock>& FileLease::Lock() const { return entry_->lock; }
const std::string& FileLease::Path() const { return entry_->path; }
FileSystem& FileLease::Fs() const { return entry_->fs; }

void FileLease::Reset() {
  std::shared_ptr<Entry> entry = std::move(entry_);
  std::shared_ptr<FdCache> cache = std::move(cache_);
  if (entry) cache->Release(std::move(entry));
}

namespace {
std::mutex process_mu;
std::shared_ptr<FdCache> process_cache;  // guarded by process_mu
}  // namespace

std::shared_ptr<FdCache> FdCache::Create(int capacity, FileLockManager& locks) {
  return std::shared_ptr<FdCache>(new FdCache(capacity, locks));
}

std::shared_ptr<FdCache> FdCache::EnsureProcess(int capacity) {
  std::lock_guard lock(process_mu);
  if (!process_cache) {
    process_cache = Create(capacity);
    common::Metrics().fd_cache_size.Set(0);
  }
  return process_cache;
}

std::shared_ptr<FdCache> FdCache::Process() {
  std::lock_guard lock(process_mu);
  return process_cache;
}

FdCache::FdCache(int capacity, FileLockManager& locks) : capacity_(capacity), locks_(locks) {}

FdCache::~FdCache() = default;

FdCache::Shard& FdCache::ShardFor(const std::string& path) {
  return shards_[std::hash<std::string>{}(path) % kShards];
}

bool FdCache::TryCountShared() {
  if (capacity_ <= 0) {
    size_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A compare-and-swap instead of load-then-add, so racing misses cannot overshoot the bound.
  int32_t current = size_.load(std::memory_order_relaxed);
  while (current < capacity_) {
    if (size_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool FdCache::EraseIfCurrentLocked(Shard& shard, const std::shared_ptr<Entry>& entry) {
  if (!entry->in_map) return false;
  shard.entries.erase(entry->path);
  entry->in_map = false;
  if (entry->shared) size_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void FdCache::PublishSize() const { common::Metrics().fd_cache_size.Set(Size()); }

kav::Result<FileLease> FdCache::Acquire(const std::string& path, FileSystem& fs) {
  common::CacheMetrics& metrics = common::Metrics();
  Shard& shard = ShardFor(path);
  std::shared_ptr<Entry> entry;
  bool opener = false;
  {
    std::lock_guard lock(shard.mu);
    if (auto it = shard.entries.find(path); it != shard.entries.end()) {
      // An entry in the map always has a holder, so it cannot be closing: join it.
      entry = it->second;
      ++entry->refs;
    } else {
      metrics.fd_cache_misses.Increment();
      entry = std::make_shared<Entry>(path, locks_.GetFileLock(path), TryCountShared(), fs);
      shard.entries.emplace(path, entry);
      opener = true;
    }
  }
  FileLease lease(shared_from_this(), entry);

  if (!opener) {
    entry->ready.Wait();
    if (!entry->fd) {
      return kav::Fail(entry->open_error.value_or(
          WrapError("failed to open raw file", path, kav::Error("unknown open failure"))));
    }
    metrics.fd_cache_hits.Increment();
    return lease;
  }

  kav::Result<UniqueFd> opened = fs.Open(path, O_RDONLY);
  if (opened) {
    entry->fd = std::move(*opened);
  } else if (kav::ErrnoOf(opened.error()) == ENOENT) {
    kav::log::Warn("fdCache: file not found", {{"path", path}});
    entry->open_error = WrapError("raw file not found", path, opened.error());
  } else {
    entry->open_error = WrapError("failed to open raw file", path, opened.error());
  }
  entry->ready.Set();

  if (!entry->fd || !entry->shared) {
    // A failed open leaves no entry behind; a private descriptor stays with the holders it has.
    std::lock_guard lock(shard.mu);
    EraseIfCurrentLocked(shard, entry);
  }
  PublishSize();
  if (!entry->fd) return kav::Fail(*entry->open_error);
  if (!entry->shared) metrics.fd_cache_not_cached.Increment();
  return lease;
}

void FdCache::Release(std::shared_ptr<Entry> entry) {
  Shard& shard = ShardFor(entry->path);
  {
    std::lock_guard lock(shard.mu);
    if (--entry->refs > 0) return;
    EraseIfCurrentLocked(shard, entry);
  }
  PublishSize();
  // The last holder closes, outside the lock. Nobody else can reach the entry any more: it is
  // out of the map and its count is zero.
  (void)entry->fd.Close();
}

void FdCache::Remove(const std::string& path) {
  Shard& shard = ShardFor(path);
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(path);
    if (it == shard.entries.end()) return;
    std::shared_ptr<Entry> entry = it->second;
    EraseIfCurrentLocked(shard, entry);
  }
  common::Metrics().fd_cache_evictions.Increment();
  PublishSize();
}

void FdCache::CleanUp(const std::string& path) {
  Remove(path);
  locks_.RemoveFileLock(path);
}

std::shared_ptr<FileLock> FdCache::GetFileLock(const std::string& path) {
  return locks_.GetFileLock(path);
}

}  // namespace quarn::storage
