/*
 * Implements the buffer pool. GetChunkBuf and TakeChunkBuf count a buffer's capacity under mu_ and
 * reuse an idle pooled buffer when one is there; otherwise they map fresh pages after the lock is
 * released. Each ChunkBuf keeps a pointer back to its pool, and its Reset passes the storage to
 * PutChunkBuf, which uncounts it and either keeps it idle or lets it unmap. TakeChunkBuf loops
 * through CutOffLargestReader until the buffer fits or no reader can be cut.
 */
#include "proxy/broadcast/chunk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace kav::proxy::broadcast {

// The moved-from buffer is left with a null pool, so its destructor gives nothing back and the
// storage returns only once.
ChunkBuf::ChunkBuf(ChunkBuf&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ChunkBuf& ChunkBuf::operator=(ChunkBuf&& other) noexcept {
  if (this != &other) {
    // Gives back whatever this buffer held before it is overwritten, so no counted buffer is lost.
    Reset();
    pool_ = std::exchange(other.pool_, nullptr);
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ChunkBuf::Reset() {
  // A null pool means the buffer has no storage, as when it is default-built or moved-from.
  // storage_ is moved out so that PutChunkBuf may keep it idle.
  if (ChunkPool* pool = std::exchange(pool_, nullptr)) pool->PutChunkBuf(std::move(storage_), capacity_);
  storage_.reset();
  capacity_ = 0;
  size_ = 0;
}

ChunkPool& ChunkPool::Process() {
  static ChunkPool pool(ProcessLimit());
  return pool;
}

size_t ChunkPool::ProcessLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell, and the floor is used then.
  if (pages <= 0 || page_size <= 0) return kProcessLimitFloor;
  const size_t physical = static_cast<size_t>(pages) * static_cast<size_t>(page_size);
  // For example, 16 GiB of physical memory gives 128 MiB, while 4 GiB gives 32 MiB, which is
  // raised to the 64 MiB floor.
  return std::max(kProcessLimitFloor, physical / kProcessLimitFraction);
}

void ChunkPool::Count(size_t capacity) {
  ++live_chunks_;
  live_bytes_ += capacity;
  // Mirrors the locked count so that Crowded can read it without mu_.
  live_bytes_now_.store(live_bytes_, std::memory_order_relaxed);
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
  // The mapping happens outside mu_, so a slow mmap does not hold up other takers.
  if (!storage) storage = MapPages(capacity);
  return ChunkBuf(this, std::move(storage), capacity, size);
}

ChunkBuf ChunkPool::GetChunkBuf(size_t size) {
  // Zero bytes are neither counted nor given a pool, so dropping them gives nothing back.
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

ChunkBuf ChunkPool::TakeChunkBuf(size_t size) {
  if (size == 0) return ChunkBuf();
  const size_t capacity = CapacityFor(size);
  ChunkStorage storage;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Fits always admits a buffer when nothing is live. With a limit of 8 × 64 KiB and 8 buffers
      // live, a ninth would reach 576 KiB, which is over 512 KiB, so a reader is cut first.
      if (Fits(capacity)) {
        Count(capacity);
        storage = TakeIdle(capacity);
        break;
      }
    }
    // Room comes from the readers that hold the most, never from waiting for one to read.
    if (!CutOffLargestReader()) {
      std::lock_guard lock(mu_);
      Count(capacity);
      storage = TakeIdle(capacity);
      break;
    }
  }
  return Make(std::move(storage), capacity, size);
}

bool ChunkPool::CutOffLargestReader() {
  // Live holders are copied out so that holders_mu_ is released before they are asked, and each
  // copy keeps its holder alive while it is asked.
  std::vector<std::shared_ptr<ChunkHolder>> holders;
  {
    std::lock_guard lock(holders_mu_);
    holders.reserve(holders_.size());
    for (const std::weak_ptr<ChunkHolder>& holder : holders_) {
      if (std::shared_ptr<ChunkHolder> live = holder.lock()) holders.push_back(std::move(live));
    }
  }
  // A holder's readers may change between the look and the cut: a cut that finds nobody any more
  // is tried again by the caller, which looks afresh.
  ChunkHolder* largest = nullptr;
  size_t most = 0;
  for (const std::shared_ptr<ChunkHolder>& holder : holders) {
    // The comparison is strictly greater, so a holder that reports 0 is never picked, and a tie
    // goes to the earlier holder.
    if (const size_t held = holder->LargestCuttable(); held > most) {
      most = held;
      largest = holder.get();
    }
  }
  if (largest == nullptr) return false;
  // Returns true even when the cut found nobody, so the caller checks Fits again.
  if (largest->CutOffLargest()) cut_offs_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

ChunkPool::HolderRegistration ChunkPool::Register(std::weak_ptr<ChunkHolder> holder) {
  std::lock_guard lock(holders_mu_);
  // A list iterator stays valid while other entries are added or erased, and the registration's
  // destructor relies on that.
  return HolderRegistration(this, holders_.insert(holders_.end(), std::move(holder)));
}

ChunkPool::HolderRegistration::~HolderRegistration() {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->holders_mu_);
  pool_->holders_.erase(place_);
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
  live_bytes_now_.store(live_bytes_, std::memory_order_relaxed);
  // An oversized buffer is freed, never pooled.
  if (capacity == kDefaultChunkSize && idle_.size() < kMaxIdle) idle_.push_back(std::move(storage));
}

ChunkPool::Stats ChunkPool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{.live_chunks = live_chunks_,
               .live_bytes = static_cast<int64_t>(live_bytes_),
               .peak_bytes = static_cast<int64_t>(peak_bytes_),
               .idle = idle_.size(),
               .cut_offs = cut_offs_.load(std::memory_order_relaxed)};
}

}  // namespace kav::proxy::broadcast
