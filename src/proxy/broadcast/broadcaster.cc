#include "proxy/broadcast/broadcaster.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace kav::proxy::broadcast {

const Error& ErrSlowConsumer() {
  static const Error err("slow consumer");
  return err;
}

// The part of a listener that the broadcaster puts into. Only the broadcaster sends to `queue`, and
// only under its lock while the state is in `listeners_`, so "fewer than channel_buffer queued" stays
// true between the check and the send: readers only ever take items out.
struct Listener::State {
  State(size_t channel_buffer, bool paces) : queue(channel_buffer + 1), paces(paces) {}

  // Wakes a producer waiting in WaitForPacer. Taking room_mu first orders the wake after the
  // producer's check of its condition, so it cannot be lost.
  void WakeProducer() {
    { std::lock_guard lock(room_mu); }
    room.notify_all();
  }

  Channel<Chunk> queue;  // channel_buffer data places plus one kept for the final item
  const bool paces;      // the pacer: its reader wakes the producer after each take
  std::mutex room_mu;
  std::condition_variable room;
  std::atomic<bool> left{false};  // the reader gave the listener up
};

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    DrainAndRelease();
    broadcaster_ = std::move(other.broadcaster_);
    state_ = std::move(other.state_);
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

std::optional<Chunk> Listener::Receive(const Context& ctx) {
  if (!state_) return std::nullopt;
  std::optional<Chunk> item = state_->queue.Receive(ctx);
  if (item && state_->paces) state_->WakeProducer();
  return item;
}

void Listener::DrainAndRelease() {
  if (!state_) return;
  broadcaster_->Unsubscribe(state_.get());
  if (state_->paces) {
    // A producer waiting for this reader's room goes on without it.
    state_->left.store(true);
    state_->WakeProducer();
  }
  // Once unsubscribed nothing puts into the queue any more; dropping the state releases every
  // chunk still queued.
  state_.reset();
}

std::optional<Listener> Broadcaster::Subscribe() { return SubscribeAs(false); }

std::optional<Listener> Broadcaster::SubscribePacer() { return SubscribeAs(true); }

std::optional<Listener> Broadcaster::SubscribeAs(bool pacer) {
  auto state = std::make_shared<Listener::State>(channel_buffer_, pacer);
  {
    std::lock_guard lock(mu_);
    if (streaming_.load(std::memory_order_relaxed) || done_) return std::nullopt;
    if (pacer) {
      if (pacer_taken_) return std::nullopt;
      pacer_taken_ = true;
      pacer_ = state;
    }
    listeners_.push_back(state);
  }
  return Listener(shared_from_this(), std::move(state));
}

Result<void> Broadcaster::WaitForPacer(const Context& ctx) const {
  std::shared_ptr<Listener::State> pacer;
  {
    std::lock_guard lock(mu_);
    pacer = pacer_;
  }
  if (!pacer) return {};
  const auto has_room = [&] { return pacer->left.load() || pacer->queue.Size() < channel_buffer_; };
  const ContextRegistration wake = ctx.OnDone([&pacer] { pacer->WakeProducer(); });
  std::unique_lock lock(pacer->room_mu);
  pacer->room.wait(lock, [&] { return has_room() || ctx.Done(); });
  if (has_room()) return {};
  return Fail(ctx.Err().value_or(ErrCanceled()));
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

void Broadcaster::Broadcast(std::string_view data) {
  if (data.empty()) return;
  // The one copy, made outside the lock; every listener gets a reference to it.
  ChunkData chunk = ChunkPool::Process().Copy(data);
  size_t cut_off = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    streaming_.store(true, std::memory_order_release);
    size_t kept = 0;
    for (size_t i = 0; i < listeners_.size(); ++i) {
      Channel<Chunk>& queue = listeners_[i]->queue;
      if (queue.Size() < channel_buffer_) {
        queue.TrySend(Chunk{chunk, std::nullopt});
        if (kept != i) listeners_[kept] = std::move(listeners_[i]);
        ++kept;
        continue;
      }
      // Cut off: what is queued stays for the reader, then the outcome in the place kept for it.
      queue.TrySend(Chunk{nullptr, ErrSlowConsumer()});
      queue.Close();
      if (listeners_[i] == pacer_) pacer_.reset();
      ++cut_off;
    }
    listeners_.resize(kept);
  }
  for (size_t i = 0; i < cut_off; ++i) {
    log::Warn("Disconnecting slow consumer from broadcast (buffer full)");
  }
}

void Broadcaster::Complete(std::optional<Error> err) {
  std::vector<std::shared_ptr<Listener::State>> listeners;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    listeners.swap(listeners_);
    pacer_.reset();
    for (const auto& listener : listeners) {
      listener->queue.TrySend(Chunk{nullptr, err});
      listener->queue.Close();
    }
  }
  // Readers still waiting for the head learn the outcome instead.
  head_event_.Set();
  done_event_.Set();
}

std::optional<Error> Broadcaster::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Broadcaster::Unsubscribe(const Listener::State* state) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const auto& listener) { return listener.get() == state; });
  if (it == listeners_.end()) return;
  if (*it == pacer_) pacer_.reset();
  listeners_.erase(it);
}

Result<std::shared_ptr<const AnswerHead>> Broadcaster::HeadOrOutcome() const {
  std::lock_guard lock(mu_);
  if (head_) return head_;
  if (err_) return Fail(*err_);
  // Only a producer that broke its contract (success without a head) gets here.
  return Fail("broadcast ended without an answer");
}

std::shared_ptr<Broadcaster> NewBroadcaster(int channel_buffer) {
  size_t capacity = channel_buffer > 0 ? static_cast<size_t>(channel_buffer)
                                       : static_cast<size_t>(kDefaultChannelBuffer);
  return std::make_shared<Broadcaster>(Broadcaster::Passkey{}, capacity);
}

}  // namespace kav::proxy::broadcast
