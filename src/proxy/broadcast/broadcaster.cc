#include "proxy/broadcast/broadcaster.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/sync.h"

namespace kav::proxy::broadcast {

const Error& ErrSlowConsumer() {
  static const Error err("slow consumer");
  return err;
}

size_t WindowPlaces(int configured, const ChunkPool& pool) {
  const size_t wanted = configured > 0 ? static_cast<size_t>(configured) : static_cast<size_t>(kDefaultChannelBuffer);
  const size_t share = std::max(kMinWindow, pool.Limit() / kWindowShareOfBound / kDefaultChunkSize);
  return std::min(wanted, share);
}

// Only the broadcaster puts into a queue, and only under its lock while the queue is in
// `listeners_`, so room it found there is still there when it sends: readers only take items out.

std::optional<Chunk> ChunkQueue::Receive(const Context& ctx) { return Take(&ctx); }

std::optional<Chunk> ChunkQueue::TryReceive() { return Take(nullptr); }

std::optional<Chunk> ChunkQueue::TakeNow() {
  std::lock_guard lock(take_mu_);
  for (;;) {
    std::optional<Chunk> item = items_.TryReceive();
    if (item && !item->IsFinal()) {
      queued_bytes_.fetch_sub(item->data->Capacity());
      // Cut off: what is left is the producer's to release (or to spool), never a reader's. The
      // producer takes it under take_mu_ too, so this is only a chunk the producer left in passing.
      if (cut_.load()) continue;
    }
    return item;
  }
}

std::optional<Chunk> ChunkQueue::Take(const Context* ctx) {
  for (;;) {
    if (drained_.load()) return std::nullopt;
    // Closed before the look: an empty queue then has nothing more to come.
    const bool closed = items_.Closed();
    if (std::optional<Chunk> item = TakeNow()) {
      if (wake_) wake_->Wake();
      return item;
    }
    if (closed || ctx == nullptr) return std::nullopt;
    // Every take goes through TakeNow, so the wait only watches for the next item.
    auto queued = std::make_shared<Event>();
    WakeOnItem([queued] { queued->Set(); });
    const bool woken = queued->Wait(*ctx);
    ClearWake();
    if (!woken) return std::nullopt;
  }
}

void ChunkQueue::WakeOnItem(std::function<void()> wake) {
  {
    std::lock_guard lock(reader_wake_mu_);
    reader_wake_ = std::move(wake);
    reader_waits_.store(true);
  }
  // An item queued before the wake was set saw no wake to call.
  if (items_.Size() > 0 || items_.Closed()) FireWake();
}

void ChunkQueue::ClearWake() {
  std::lock_guard lock(reader_wake_mu_);
  reader_waits_.store(false);
  reader_wake_ = nullptr;
}

void ChunkQueue::FireWake() {
  if (!reader_waits_.load()) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(reader_wake_mu_);
    if (!reader_waits_.exchange(false)) return;
    wake.swap(reader_wake_);
  }
  wake();
}

bool ChunkQueue::HasRoom(size_t lead) const {
  return drained_.load() || (queued_bytes_.load() < lead && items_.Size() < data_places_);
}

void ChunkQueue::ReleaseQueued() {
  while (std::optional<Chunk> item = items_.TryReceive()) {
    if (!item->IsFinal()) queued_bytes_.fetch_sub(item->data->Capacity());
  }
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    DrainAndRelease();
    broadcaster_ = std::move(other.broadcaster_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Result<std::shared_ptr<const AnswerHead>> Listener::WaitForHeaders(const Context& ctx) const {
  if (!broadcaster_) return Fail("listener was moved from");
  if (!broadcaster_->head_event_.Wait(ctx)) {
    return Fail(ctx.Err().value_or(ErrCanceled()));
  }
  return broadcaster_->HeadOrOutcome();
}

ChunkQueue& Listener::Chunks() {
  if (queue_) return *queue_;
  static ChunkQueue& ended = []() -> ChunkQueue& {
    static ChunkQueue queue(0, ChunkQueue::Kind::kClient, false);
    queue.drained_.store(true);
    return queue;
  }();
  return ended;
}

void Listener::DrainAndRelease() {
  if (queue_ && !queue_->drained_.load()) broadcaster_->Drain(*queue_);
}

Broadcaster::Broadcaster(Passkey, const BroadcastLimits& limits)
    : channel_buffer_(WindowPlaces(limits.channel_buffer,
                                   limits.pool != nullptr ? *limits.pool : ChunkPool::Process())),
      // A quarter of the window at most: a client that lags the one that sets the pace by less than
      // the rest of its window (as one briefly does behind a client whose socket buffers still
      // take bytes at memory speed) is not cut off, and the lead itself never is.
      lead_(std::max<size_t>(1, std::min(limits.pacer_lead, channel_buffer_ * kDefaultChunkSize / 4))),
      pacer_stall_limit_(limits.pacer_stall_limit),
      follower_stall_limit_(limits.follower_stall_limit),
      pool_(limits.pool != nullptr ? *limits.pool : ChunkPool::Process()) {}

std::optional<Listener> Broadcaster::Subscribe() { return SubscribeAs(ChunkQueue::Kind::kClient, 0, false); }

std::optional<Listener> Broadcaster::SubscribeFill(size_t own_places, bool always_paces) {
  return SubscribeAs(ChunkQueue::Kind::kFill, own_places, always_paces);
}

std::optional<Listener> Broadcaster::SubscribeFollower() {
  return SubscribeAs(ChunkQueue::Kind::kFollower, 0, false);
}

std::optional<Listener> Broadcaster::SubscribeAs(ChunkQueue::Kind kind, size_t own_places, bool always_paces) {
  auto queue = std::make_shared<ChunkQueue>(channel_buffer_ + own_places, kind, always_paces);
  queue->wake_ = wake_;
  {
    std::lock_guard lock(mu_);
    // A follower comes mid-body, from the producer itself, which has broadcast every piece before.
    const bool closed = kind != ChunkQueue::Kind::kFollower && streaming_.load(std::memory_order_relaxed);
    if (closed || done_) return std::nullopt;
    listeners_.push_back(queue);
  }
  return Listener(shared_from_this(), std::move(queue));
}

bool Broadcaster::PaceAllows(bool* stalled_clients) const {
  const size_t lead = LeadNow();
  bool clients = false;  // followers included: they read for a client
  bool fills = false;
  for (const auto& queue : listeners_) {
    if (queue->drained_.load()) continue;
    (queue->fill_ && !queue->follower_ ? fills : clients) = true;
  }
  // The clients set the pace; the fills follow them, unless they always pace, and set it alone
  // when no client reads, neither a listener nor the producer's own.
  const bool fills_pace = !clients && !direct_client_;
  const auto sets_pace = [&](const ChunkQueue& queue) {
    if (queue.drained_.load()) return false;
    if (!queue.fill_ || queue.follower_ || queue.always_paces_) return true;
    return fills_pace;
  };
  if (stalled_clients != nullptr) *stalled_clients = clients && fills;
  bool any = false;
  for (const auto& queue : listeners_) {
    if (!sets_pace(*queue)) continue;
    if (queue->HasRoom(lead)) return true;
    any = true;
  }
  return !any;
}

std::chrono::milliseconds Broadcaster::StallLimit() const {
  const bool follower = std::any_of(listeners_.begin(), listeners_.end(),
                                    [](const auto& queue) { return queue->follower_ && !queue->drained_.load(); });
  return follower ? std::min(follower_stall_limit_, pacer_stall_limit_) : pacer_stall_limit_;
}

Result<void> Broadcaster::WaitForPace(const Context& ctx) {
  const ContextRegistration wake = ctx.OnDone([this] { wake_->Wake(); });
  for (;;) {
    // Each take wakes this wait and ends it (a take makes room), so the stall limit counts only
    // time in which no reader that sets the pace took anything while the fetch waited.
    std::chrono::milliseconds stall_limit;
    {
      std::lock_guard lock(mu_);
      stall_limit = StallLimit();
    }
    const auto stalled_at = std::chrono::steady_clock::now() + stall_limit;
    bool stalled_clients = false;
    {
      std::unique_lock wait_lock(wake_->mu);
      const bool allowed = wake_->cv.wait_until(wait_lock, stalled_at, [&] {
        std::lock_guard lock(mu_);
        return PaceAllows(&stalled_clients) || ctx.Done();
      });
      if (allowed && !ctx.Done()) return {};
      if (ctx.Done()) {
        std::lock_guard lock(mu_);
        if (PaceAllows(nullptr)) return {};
        return Fail(ctx.Err().value_or(ErrCanceled()));
      }
    }
    if (stalled_clients && CutOffStalledClients()) return {};
  }
}

Result<ChunkBuf> Broadcaster::WaitForRoom(const Context& ctx, size_t size) {
  KAV_RETURN_IF_ERROR(WaitForPace(ctx));
  return pool_.TakeChunkBuf(size);
}

void Broadcaster::SetDirectClient(bool writes) {
  {
    std::lock_guard lock(mu_);
    direct_client_ = writes;
  }
  wake_->Wake();
}

void Broadcaster::SetHeaders(int status, const http::Headers& headers) {
  auto head = std::make_shared<const AnswerHead>(AnswerHead{status, headers});
  {
    std::lock_guard lock(mu_);
    if (head_ || done_) return;
    head_ = std::move(head);
  }
  head_event_.Set();
}

void Broadcaster::EndAsSlow(ChunkQueue& queue) {
  // Cut off is over for the reader: what it has not read goes back to the pool now, so a reader
  // that does not read holds nothing once it is cut off; the outcome takes the place kept for it.
  // With a spool, what it has not read is there too (every piece goes to the spool before any
  // queue, and the first client cut off begins the spool with what its queue held), so it can go on
  // from it.
  const bool client = !queue.fill_ || queue.follower_;
  {
    std::lock_guard take(queue.take_mu_);
    queue.cut_.store(true);
    if (client && spool_ == nullptr && spool_site_) {
      BeginSpool(queue);
    } else {
      queue.ReleaseQueued();
    }
  }
  if (client && SpoolsForClients()) queue.spool_ = SpoolReading(spool_);
  queue.items_.TrySend(Chunk{nullptr, ErrSlowConsumer()});
  queue.items_.Close();
  queue.FireWake();
}

void Broadcaster::BeginSpool(ChunkQueue& queue) {
  std::vector<ChunkData> held;
  int64_t held_bytes = 0;
  while (std::optional<Chunk> item = queue.items_.TryReceive()) {
    if (item->IsFinal()) continue;
    queue.queued_bytes_.fetch_sub(item->data->Capacity());
    held_bytes += static_cast<int64_t>(item->data->Size());
    held.push_back(std::move(item->data));
  }
  const SpoolSite site = *std::exchange(spool_site_, std::nullopt);
  const int64_t start = bytes_ - held_bytes;
  // Its writer claims the room for the whole rest (or ends the spool at once: a client cut off then
  // goes on another way) and writes, off this thread (often another fetch's, cutting for the memory
  // bound) and off the producer's: nothing here waits for the disk or for room.
  Result<std::shared_ptr<Spool>> opened = Spool::Open(site, start, spool_length_ - start);
  if (!opened) {
    log::Warn("Cannot keep a fetch's body for its slow readers", {{"error", opened.error()}});
    return;
  }
  spool_ = std::move(*opened);
  for (ChunkData& chunk : held) spool_->Append(std::move(chunk));
}

bool Broadcaster::SpoolsForClients() const {
  if (spool_site_) return true;
  if (spool_ == nullptr) return false;
  const Spool::Extent held = spool_->Look(spool_->Start(), nullptr);
  return !(held.ended && held.failure);
}

template <typename Pred>
size_t Broadcaster::CutOffWhere(Pred cut) {
  size_t kept = 0;
  size_t cut_off = 0;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (cut(*listeners_[i])) {
      EndAsSlow(*listeners_[i]);
      ++cut_off;
      continue;
    }
    if (kept != i) listeners_[kept] = std::move(listeners_[i]);
    ++kept;
  }
  listeners_.resize(kept);
  return cut_off;
}

std::optional<size_t> Broadcaster::CloseSubscriptions(const Listener* own) {
  std::lock_guard lock(mu_);
  if (done_) return std::nullopt;
  streaming_.store(true, std::memory_order_release);
  const ChunkQueue* own_queue = own != nullptr ? own->queue_.get() : nullptr;
  return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(), [&](const auto& queue) {
    return queue.get() != own_queue && !queue->fill_ && !queue->drained_.load();
  }));
}

bool Broadcaster::HasReaders(const Listener* except) const {
  const ChunkQueue* skipped = except != nullptr ? except->queue_.get() : nullptr;
  std::lock_guard lock(mu_);
  // A client that goes on from the spool is still a reader of the fetch: its rest comes only from
  // what the fetch reads.
  if (spool_ != nullptr && spool_->Readers() > 0) return true;
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const auto& queue) { return queue.get() != skipped && !queue->drained_.load(); });
}

void Broadcaster::Broadcast(ChunkData chunk) {
  if (!chunk || chunk->Size() == 0) return;
  size_t cut_off = 0;
  size_t going_on = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // Into the spool before any queue: a reader cut off at any point finds there what it had not
    // read. Only handed over: its writer writes it, so no reader waits for the file.
    const bool spooled = spool_ != nullptr;
    if (spooled) spool_->Append(chunk);
    streaming_.store(true, std::memory_order_release);
    // Counted once the queues have it: a spool begun from a queue cut off below holds up to here.
    cut_off = CutOffWhere([&](ChunkQueue& queue) {
      // Given up: the piece is dropped for it as its drain would take it.
      if (queue.drained_.load()) return false;
      if (queue.items_.Size() >= queue.data_places_) {
        if (GoesOnWhenCut(queue)) ++going_on;
        return true;
      }
      // Behind is a lead behind the pace, not the crowded pool's lead: a fill that the fetch waited
      // for is never the reader the bound cuts off.
      queue.behind_ = !queue.HasRoom(lead_);
      queue.queued_bytes_.fetch_add(chunk->Capacity());
      queue.items_.TrySend(Chunk{chunk, std::nullopt});
      queue.FireWake();
      return false;
    });
    // A spool begun just now holds what the queue held; then this piece, which that queue never got.
    if (!spooled && spool_ != nullptr) spool_->Append(chunk);
    bytes_ += static_cast<int64_t>(chunk->Size());
  }
  for (size_t i = going_on; i < cut_off; ++i) {
    log::Warn("Disconnecting slow consumer from broadcast (buffer full)");
  }
  LogGoingOn(going_on, "buffer full");
}

void Broadcaster::LogGoingOn(size_t count, std::string_view why) {
  // Such a client is not lost with its listener: its answer goes on from elsewhere, and says so
  // itself if it cannot.
  for (size_t i = 0; i < count; ++i) log::Debug("Handed-over client left the broadcast", {{"reason", why}});
}

void Broadcaster::SpoolOnFirstCut(const SpoolSite& site, int64_t length) {
  std::lock_guard lock(mu_);
  if (done_ || spool_ != nullptr || spool_site_) return;
  spool_site_ = site;
  spool_length_ = length;
}

std::shared_ptr<Spool> Broadcaster::KeptSpool() const {
  std::lock_guard lock(mu_);
  return spool_;
}

int64_t Broadcaster::BytesBroadcast() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Broadcaster::Broadcast(std::string_view data) {
  if (data.empty()) return;
  // The one copy, made outside the lock; every listener gets a reference to it.
  Broadcast(pool_.Copy(data));
}

void Broadcaster::Complete(std::optional<kav::Error> err) {
  std::vector<std::shared_ptr<ChunkQueue>> listeners;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    // The readers cut off before hold the spool themselves; nobody else will need it.
    if (spool_) spool_->End(err);
    spool_.reset();
    spool_site_.reset();
    listeners.swap(listeners_);
    for (const auto& queue : listeners) {
      if (!queue->drained_.load()) queue->items_.TrySend(Chunk{nullptr, err});
      queue->items_.Close();
      queue->FireWake();
    }
  }
  // Readers still waiting for the head learn the outcome instead.
  head_event_.Set();
  done_event_.Set();
}

std::optional<kav::Error> Broadcaster::Error() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Broadcaster::Drain(ChunkQueue& queue) {
  {
    std::lock_guard lock(mu_);
    queue.drained_.store(true);
  }
  // Nothing puts into a drained queue any more: what it holds is released now.
  queue.ReleaseQueued();
  // A producer waiting for this reader's room goes on without it.
  wake_->Wake();
}

bool Broadcaster::CutOffStalledClients() {
  size_t cut_off = 0;
  size_t going_on = 0;
  {
    std::lock_guard lock(mu_);
    bool stalled_clients = false;
    if (PaceAllows(&stalled_clients)) return true;  // one took something since
    // Cutting off clients when no fill goes on frees nobody and loses their bodies.
    if (!stalled_clients) return false;
    const auto cut = [](const ChunkQueue& queue) { return (!queue.fill_ || queue.follower_) && !queue.drained_.load(); };
    // The spool begins with the client furthest behind, so that every one cut off finds its next
    // byte in it.
    ChunkQueue* furthest = nullptr;
    for (const auto& queue : listeners_) {
      if (cut(*queue) && (furthest == nullptr || queue->items_.Size() > furthest->items_.Size())) furthest = queue.get();
    }
    if (furthest != nullptr) {
      if (GoesOnWhenCut(*furthest)) ++going_on;
      CutOffWhere([&](ChunkQueue& queue) { return &queue == furthest; });
      cut_off = 1;
    }
    cut_off += CutOffWhere([&](ChunkQueue& queue) {
      const bool cuts = cut(queue);
      if (cuts && GoesOnWhenCut(queue)) ++going_on;
      return cuts;
    });
  }
  for (size_t i = going_on; i < cut_off; ++i) {
    log::Warn("Disconnecting slow consumer from broadcast (pacer took nothing)",
              {{"stall_limit_ms", static_cast<int64_t>(pacer_stall_limit_.count())}});
  }
  LogGoingOn(going_on, "took nothing");
  return true;
}

size_t Broadcaster::LargestCuttable() {
  std::lock_guard lock(mu_);
  size_t most = 0;
  for (const auto& queue : listeners_) {
    if (queue->behind_ && !queue->drained_.load()) most = std::max(most, queue->queued_bytes_.load());
  }
  return most;
}

bool Broadcaster::CutOffLargest() {
  bool going_on = false;
  {
    std::lock_guard lock(mu_);
    ChunkQueue* largest = nullptr;
    size_t most = 0;
    for (const auto& queue : listeners_) {
      const size_t held = queue->queued_bytes_.load();
      if (queue->behind_ && !queue->drained_.load() && held > most) {
        most = held;
        largest = queue.get();
      }
    }
    if (largest == nullptr) return false;
    going_on = GoesOnWhenCut(*largest);
    CutOffWhere([&](ChunkQueue& queue) { return &queue == largest; });
  }
  if (going_on) {
    LogGoingOn(1, "memory bound");
  } else {
    log::Warn("Disconnecting slow consumer from broadcast (memory bound)");
  }
  // Its fetch may have been waiting for it.
  wake_->Wake();
  return true;
}

Result<std::shared_ptr<const AnswerHead>> Broadcaster::HeadOrOutcome() const {
  std::lock_guard lock(mu_);
  if (head_) return head_;
  if (err_) return Fail(*err_);
  // Only a producer that broke its contract (success without a head) gets here.
  return Fail("broadcast ended without an answer");
}

std::shared_ptr<Broadcaster> NewBroadcaster(const BroadcastLimits& limits) {
  auto broadcaster = std::make_shared<Broadcaster>(Broadcaster::Passkey{}, limits);
  broadcaster->holding_.emplace(broadcaster->pool_.Register(broadcaster));
  return broadcaster;
}

}  // namespace kav::proxy::broadcast
