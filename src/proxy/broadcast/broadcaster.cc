#include "proxy/broadcast/broadcaster.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace kav::proxy::broadcast {

const Error& ErrSlowConsumer() {
  static const Error err("slow consumer");
  return err;
}

// Only the broadcaster puts into a queue, and only under its lock while the queue is in
// `listeners_`, so room it found there is still there when it sends: readers only take items out.

std::optional<Chunk> ChunkQueue::Receive(const Context& ctx) {
  if (drained_.load()) return std::nullopt;
  std::optional<Chunk> item = items_.Receive(ctx);
  if (item && !item->IsFinal()) queued_bytes_.fetch_sub(item->data->Capacity());
  if (item && paces_) WakeProducer();
  return item;
}

void ChunkQueue::WakeProducer() {
  { std::lock_guard lock(room_mu_); }
  room_.notify_all();
}

bool ChunkQueue::HasRoom(size_t lead) const {
  return drained_.load() || (queued_bytes_.load() < lead && items_.Size() < data_places_);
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
    static ChunkQueue queue(0, false);
    queue.drained_.store(true);
    return queue;
  }();
  return ended;
}

void Listener::DrainAndRelease() {
  if (queue_ && !queue_->drained_.load()) broadcaster_->Drain(*queue_);
}

Broadcaster::Broadcaster(Passkey, const BroadcastLimits& limits)
    : channel_buffer_(limits.channel_buffer > 0 ? static_cast<size_t>(limits.channel_buffer)
                                                : static_cast<size_t>(kDefaultChannelBuffer)),
      pacer_lead_(limits.pacer_lead),
      pacer_stall_limit_(limits.pacer_stall_limit),
      pool_(limits.pool != nullptr ? *limits.pool : ChunkPool::Process()) {}

std::optional<Listener> Broadcaster::Subscribe(size_t own_places) { return SubscribeAs(false, own_places); }

std::optional<Listener> Broadcaster::SubscribePacer() { return SubscribeAs(true, 0); }

std::optional<Listener> Broadcaster::SubscribeAs(bool pacer, size_t own_places) {
  auto queue = std::make_shared<ChunkQueue>(channel_buffer_ + own_places, pacer);
  {
    std::lock_guard lock(mu_);
    if (streaming_.load(std::memory_order_relaxed) || done_) return std::nullopt;
    if (pacer) {
      if (pacer_taken_) return std::nullopt;
      pacer_taken_ = true;
      pacer_ = queue;
    }
    listeners_.push_back(queue);
  }
  return Listener(shared_from_this(), std::move(queue));
}

Result<void> Broadcaster::WaitForPacer(const Context& ctx) {
  std::shared_ptr<ChunkQueue> pacer;
  {
    std::lock_guard lock(mu_);
    pacer = pacer_;
  }
  if (!pacer) return {};
  const ContextRegistration wake = ctx.OnDone([&pacer] { pacer->WakeProducer(); });
  for (;;) {
    // Each take wakes this wait and ends it (a take makes room), so the stall limit counts only
    // time in which the pacer took nothing while the fetch waited for it.
    const auto stalled_at = std::chrono::steady_clock::now() + pacer_stall_limit_;
    {
      std::unique_lock lock(pacer->room_mu_);
      pacer->room_.wait_until(lock, stalled_at, [&] { return pacer->HasRoom(pacer_lead_) || ctx.Done(); });
      if (pacer->HasRoom(pacer_lead_)) return {};
      if (ctx.Done()) return Fail(ctx.Err().value_or(ErrCanceled()));
    }
    if (CutOffStalledPacer(pacer)) return {};
  }
}

Result<ChunkBuf> Broadcaster::WaitForRoom(const Context& ctx, size_t size) {
  KAV_RETURN_IF_ERROR(WaitForPacer(ctx));
  return pool_.WaitChunkBuf(ctx, size);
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
  // What is queued stays for the reader, then the outcome in the place kept for it.
  queue.items_.TrySend(Chunk{nullptr, ErrSlowConsumer()});
  queue.items_.Close();
}

std::optional<size_t> Broadcaster::CloseSubscriptions() {
  std::lock_guard lock(mu_);
  if (done_) return std::nullopt;
  streaming_.store(true, std::memory_order_release);
  return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(),
                                           [](const auto& queue) { return !queue->drained_.load(); }));
}

void Broadcaster::Broadcast(ChunkData chunk) {
  if (!chunk || chunk->Size() == 0) return;
  size_t cut_off = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    streaming_.store(true, std::memory_order_release);
    size_t kept = 0;
    for (size_t i = 0; i < listeners_.size(); ++i) {
      ChunkQueue& queue = *listeners_[i];
      if (queue.drained_.load()) {
        // Given up: the piece is dropped for it as its drain would take it.
      } else if (queue.items_.Size() < queue.data_places_) {
        queue.queued_bytes_.fetch_add(chunk->Capacity());
        queue.items_.TrySend(Chunk{chunk, std::nullopt});
      } else {
        EndAsSlow(queue);
        if (listeners_[i] == pacer_) pacer_.reset();
        ++cut_off;
        continue;
      }
      if (kept != i) listeners_[kept] = std::move(listeners_[i]);
      ++kept;
    }
    listeners_.resize(kept);
  }
  for (size_t i = 0; i < cut_off; ++i) {
    log::Warn("Disconnecting slow consumer from broadcast (buffer full)");
  }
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
    listeners.swap(listeners_);
    pacer_.reset();
    for (const auto& queue : listeners) {
      if (!queue->drained_.load()) queue->items_.TrySend(Chunk{nullptr, err});
      queue->items_.Close();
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
    if (pacer_.get() == &queue) pacer_.reset();
  }
  // Nothing puts into a drained queue any more: what it holds is released now.
  while (queue.items_.TryReceive()) {
  }
  // A producer waiting for this reader's room goes on without it.
  queue.WakeProducer();
}

bool Broadcaster::CutOffStalledPacer(const std::shared_ptr<ChunkQueue>& queue) {
  {
    std::lock_guard lock(mu_);
    if (pacer_ != queue || queue->HasRoom(pacer_lead_)) return true;  // it left or took something since
    // Cutting off a pacer that is the only reader frees nobody and loses the body for it.
    const bool others = std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& listener) {
      return listener != queue && !listener->drained_.load();
    });
    if (!others) return false;
    pacer_.reset();
    pacer_cut_off_.store(true, std::memory_order_release);
    EndAsSlow(*queue);
    listeners_.erase(std::find(listeners_.begin(), listeners_.end(), queue));
  }
  log::Warn("Disconnecting slow consumer from broadcast (pacer took nothing)",
            {{"stall_limit_ms", static_cast<int64_t>(pacer_stall_limit_.count())}});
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
  return std::make_shared<Broadcaster>(Broadcaster::Passkey{}, limits);
}

}  // namespace kav::proxy::broadcast
