#include "proxy/broadcast/chunk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>
#include <utility>

namespace kav::proxy::broadcast {

ChunkBuf::ChunkBuf(ChunkBuf&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ChunkBuf& ChunkBuf::operator=(ChunkBuf&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = std::exchange(other.pool_, nullptr);
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ChunkBuf::Reset() {
  if (ChunkPool* pool = std::exchange(pool_, nullptr)) pool->PutChunkBuf(std::move(storage_), capacity_);
  storage_.reset();
  capacity_ = 0;
  size_ = 0;
}

// One WaitChunkBuf call waiting for room; it lives on the waiting call's stack and is in the line
// until it is granted or gives up.
struct ChunkPool::Waiter {
  explicit Waiter(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  bool granted = false;
  std::condition_variable cv;
};

ChunkPool& ChunkPool::Process() {
  static ChunkPool pool(ProcessLimit());
  return pool;
}

size_t ChunkPool::ProcessLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kProcessLimitFloor;
  const size_t physical = static_cast<size_t>(pages) * static_cast<size_t>(page_size);
  return std::max(kProcessLimitFloor, physical / kProcessLimitFraction);
}

void ChunkPool::Count(size_t capacity) {
  ++live_chunks_;
  live_bytes_ += capacity;
  peak_bytes_ = std::max(peak_bytes_, live_bytes_);
}

ChunkStorage ChunkPool::TakeIdle(size_t capacity) {
  // Only buffers of exactly the pooled capacity are ever reused, so a pooled buffer always fits.
  if (capacity != kDefaultChunkSize || idle_.empty()) return nullptr;
  ChunkStorage storage = std::move(idle_.back());
  idle_.pop_back();
  return storage;
}

void UnmapPages::operator()(char* data) const { ::munmap(data, bytes); }

namespace {

ChunkStorage MapPages(size_t bytes) {
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();  // as the heap would
  return ChunkStorage(static_cast<char*>(data), UnmapPages{bytes});
}

}  // namespace

ChunkBuf ChunkPool::Make(ChunkStorage storage, size_t capacity, size_t size) {
  if (!storage) storage = MapPages(capacity);
  return ChunkBuf(this, std::move(storage), capacity, size);
}

ChunkBuf ChunkPool::GetChunkBuf(size_t size) {
  if (size == 0) return ChunkBuf();
  const size_t capacity = CapacityFor(size);
  ChunkStorage storage;
  {
    std::lock_guard lock(mu_);
    Count(capacity);
    storage = TakeIdle(capacity);
  }
  return Make(std::move(storage), capacity, size);
}

Result<ChunkBuf> ChunkPool::WaitChunkBuf(const Context& ctx, size_t size) {
  if (size == 0) return ChunkBuf();
  Waiter waiter(CapacityFor(size));
  // Registered before the lock is taken: the callback takes it, and runs at once when ctx has ended.
  const ContextRegistration wake = ctx.OnDone([this, &waiter] {
    { std::lock_guard lock(mu_); }
    waiter.cv.notify_all();
  });
  ChunkStorage storage;
  {
    std::unique_lock lock(mu_);
    if (waiters_.empty() && Fits(waiter.capacity)) {
      Count(waiter.capacity);
    } else {
      const auto place = waiters_.insert(waiters_.end(), &waiter);
      waiter.cv.wait(lock, [&] { return waiter.granted || ctx.Done(); });
      if (!waiter.granted) {
        waiters_.erase(place);
        // Those behind it may fit where it did not.
        GrantWaiters();
        return Fail(ctx.Err().value_or(ErrCanceled()));
      }
    }
    storage = TakeIdle(waiter.capacity);
  }
  return Make(std::move(storage), waiter.capacity, size);
}

void ChunkPool::GrantWaiters() {
  while (!waiters_.empty() && Fits(waiters_.front()->capacity)) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    Count(next->capacity);
    next->granted = true;
    // Under the lock: the waiter cannot return, and take its Waiter away, before the lock is free.
    next->cv.notify_one();
  }
}

ChunkData ChunkPool::Copy(std::string_view bytes) {
  ChunkBuf buf = GetChunkBuf(bytes.size());
  if (!bytes.empty()) std::memcpy(buf.Span().data(), bytes.data(), bytes.size());
  return ShareChunk(std::move(buf));
}

void ChunkPool::PutChunkBuf(ChunkStorage storage, size_t capacity) {
  std::lock_guard lock(mu_);
  --live_chunks_;
  live_bytes_ -= capacity;
  // An oversized buffer is freed, never pooled.
  if (capacity == kDefaultChunkSize && idle_.size() < kMaxIdle) idle_.push_back(std::move(storage));
  GrantWaiters();
}

ChunkPool::Stats ChunkPool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{.live_chunks = live_chunks_,
               .live_bytes = static_cast<int64_t>(live_bytes_),
               .peak_bytes = static_cast<int64_t>(peak_bytes_),
               .idle = idle_.size(),
               .waiting = waiters_.size()};
}

}  // namespace kav::proxy::broadcast
