#include "proxy/upstream/handle_pool.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kav::proxy::upstream {

// One mutex per kind of shared data, as libcurl's share interface expects of its lock callbacks.
// They are called from C: noexcept, so that nothing can ever unwind through libcurl.
struct HandlePool::ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<ShareLocks*>(user)->mutexes[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<ShareLocks*>(user)->mutexes[static_cast<size_t>(data)].unlock();
  }
};

HandlePool::HandlePool(size_t max_idle, std::chrono::steady_clock::duration idle_timeout)
    : max_idle_(max_idle), idle_timeout_(idle_timeout), share_locks_(std::make_unique<ShareLocks>()) {}

HandlePool::~HandlePool() = default;

Result<std::shared_ptr<HandlePool>> HandlePool::Create(size_t max_idle,
                                                       std::chrono::steady_clock::duration idle_timeout) {
  EnsureCurlGlobalInit();
  std::shared_ptr<HandlePool> pool(new HandlePool(max_idle, idle_timeout));
  pool->share_.reset(curl_share_init());
  if (!pool->share_) return Fail("upstream client: cannot create curl share handle");
  CURLSH* share = pool->share_.get();
  // Connections are deliberately not shared: curl does not support one connection cache used by
  // concurrent transfers on different threads.
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLocks::Lock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareLocks::Unlock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_USERDATA, pool->share_locks_.get()) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return Fail("upstream client: cannot configure curl share handle");
  }
  return pool;
}

void HandlePool::TakeExpiredLocked(std::chrono::steady_clock::time_point now,
                                   std::vector<std::unique_ptr<Entry>>& expired) {
  // idle_ is ordered by idle_since, so the expired entries form its front.
  auto first_live = std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) {
    return now - e->idle_since < idle_timeout_;
  });
  std::move(idle_.begin(), first_live, std::back_inserter(expired));
  idle_.erase(idle_.begin(), first_live);
}

Result<std::unique_ptr<HandlePool::Entry>> HandlePool::Acquire() {
  std::vector<std::unique_ptr<Entry>> expired;  // closed after the lock is released
  {
    std::lock_guard lock(mu_);
    TakeExpiredLocked(std::chrono::steady_clock::now(), expired);
    if (!idle_.empty()) {
      std::unique_ptr<Entry> entry = std::move(idle_.back());
      idle_.pop_back();
      return entry;
    }
  }
  auto entry = std::make_unique<Entry>();
  entry->multi.reset(curl_multi_init());
  entry->easy.reset(curl_easy_init());
  if (!entry->multi || !entry->easy) return Fail("upstream client: cannot create curl handles");
  // One transfer at a time runs on an entry, so one cached connection is all it can reuse.
  if (curl_multi_setopt(entry->multi.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
    return Fail("upstream client: cannot configure curl multi handle");
  }
  return entry;
}

void HandlePool::Release(std::unique_ptr<Entry> entry) {
  if (!entry) return;
  std::vector<std::unique_ptr<Entry>> dropped;  // closed after the lock is released
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    TakeExpiredLocked(now, dropped);
    if (idle_.size() < max_idle_) {
      entry->idle_since = now;
      idle_.push_back(std::move(entry));
    } else {
      dropped.push_back(std::move(entry));
    }
  }
}

size_t HandlePool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace kav::proxy::upstream
