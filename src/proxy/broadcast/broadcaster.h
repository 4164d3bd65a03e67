// Fan-out of one upstream answer to many readers.
//
// One producer gives a Broadcaster the answer's status and headers (SetHeaders), then the body in
// pieces (Broadcast), then the outcome (Complete). Every Listener subscribed before the first body
// byte went out receives the head and, through its own queue, every piece in order, then exactly one
// final item carrying the outcome, then the end of the queue. A listener whose queue already holds
// `channel_buffer` unread chunks when the next one comes is cut off, and its reader gets what was
// queued, then ErrSlowConsumer. The queue keeps one place beyond `channel_buffer` for the final
// item, so an outcome is never lost to a full queue.
//
// Pacing: one listener may be the pacer (SubscribePacer), the reader the fetch is for. The producer
// waits for the pacer's window (WaitForPacer) before each piece, so the pacer is never cut off and
// the fetch goes at the pacer's speed when it is the slowest; every other listener that falls a
// window behind is still cut off. For no other reader does the producer ever wait.
//
// Memory: each piece is copied once into a pooled chunk that all listeners share (chunk.h). A chunk
// lives while some queue or reader holds it, so a broadcast holds about `channel_buffer` chunks
// for its connected readers together, plus what cut-off readers have not taken yet, whatever the
// body's size.
//
// A reader that stops early drops its Listener (or calls DrainAndRelease): it leaves the broadcast
// at once and its queued chunks are released; the producer and the other readers go on.
//
// Thread-safe: the producer, any number of readers and subscribers may call at once. Producer calls
// never block, WaitForPacer aside (one short lock, puts that never wait); WaitForPacer,
// WaitForHeaders and Receive block as stated.
// Broadcasters are shared (NewBroadcaster returns a shared pointer); a Listener keeps its
// broadcaster alive and belongs to one reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "http/headers.h"
#include "proxy/broadcast/chunk.h"

namespace kav::proxy::broadcast {

// Queue capacity, in chunks, when no positive capacity is configured.
inline constexpr int kDefaultChannelBuffer = 1024;

// "slow consumer": the outcome a cut-off listener receives. Recognise it with Is().
const Error& ErrSlowConsumer();

// The answer's status and headers, shared read-only by every listener.
struct AnswerHead {
  int status = 0;
  http::Headers headers;
};

class Broadcaster;

class Listener {
 public:
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { DrainAndRelease(); }

  // Blocks until the answer's head is known or `ctx` ends. Fails with the completion error when
  // the broadcast ended without a head, and with `ctx`'s error when that ends first.
  Result<std::shared_ptr<const AnswerHead>> WaitForHeaders(const Context& ctx) const;

  // The next item of the queue: data chunks in order, then the final item (IsFinal; its `err` the
  // outcome). Blocks until an item is queued. Nothing once the final item was taken or the
  // listener was given up, and nothing when `ctx` ends first (the listener stays subscribed).
  std::optional<Chunk> Receive(const Context& ctx);

  // Leaves the broadcast: the listener is unsubscribed and its queued chunks released at once, so a
  // reader that gave up neither holds memory nor counts as slow. Idempotent; the destructor calls it.
  void DrainAndRelease();

 private:
  friend class Broadcaster;
  struct State;
  Listener(std::shared_ptr<Broadcaster> broadcaster, std::shared_ptr<State> state)
      : broadcaster_(std::move(broadcaster)), state_(std::move(state)) {}

  std::shared_ptr<Broadcaster> broadcaster_;
  std::shared_ptr<State> state_;  // null once given up or moved from
};

class Broadcaster : public std::enable_shared_from_this<Broadcaster> {
  struct Passkey {};

 public:
  Broadcaster(Passkey, size_t channel_buffer) : channel_buffer_(channel_buffer) {}
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A new listener, or nothing once a body byte was broadcast or the broadcast completed. A
  // listener that subscribes after SetHeaders gets the head at once.
  std::optional<Listener> Subscribe();
  // As Subscribe, for the reader the fetch is for: the producer waits for it instead of cutting it
  // off (WaitForPacer). Nothing, too, when a pacer subscribed before: a broadcast has at most one.
  std::optional<Listener> SubscribePacer();

  // Producer calls, in this order: SetHeaders at most once, Broadcast any number of times (each
  // after a WaitForPacer), Complete exactly once (with an error unless SetHeaders came first). Calls
  // out of order are ignored.
  void SetHeaders(int status, const http::Headers& headers);
  // Blocks while the pacer's queue holds `channel_buffer` chunks, so that the next Broadcast cannot
  // cut it off; returns at once when no pacer is connected (none subscribed, or it left). Fails with
  // `ctx`'s error when `ctx` ends first. Only the producer calls it, before each Broadcast: only the
  // producer fills queues, so the room it found is still there when Broadcast comes.
  Result<void> WaitForPacer(const Context& ctx) const;
  // Hands a copy of `data` to every connected listener; `data` may be reused when this returns.
  // Empty data changes nothing (it does not start streaming). A listener with a full queue is cut
  // off, the pacer too when the producer did not wait for it first.
  void Broadcast(std::string_view data);
  // Ends the broadcast with `err` (nothing for success). Never waits for a reader: every connected
  // listener has its final item the moment this returns, so a producer completes first and only
  // then waits for anything else (such as a cache fill's result). A second completion is ignored.
  void Complete(std::optional<Error> err);

  // Set when the broadcast completed.
  const Event& Done() const { return done_event_; }
  // The completion outcome; nothing before completion and after a success.
  std::optional<Error> Err() const;
  // Whether a non-empty piece was broadcast. Never waits for the producer.
  bool IsStreaming() const { return streaming_.load(std::memory_order_acquire); }

  size_t ChannelBuffer() const { return channel_buffer_; }

  // When the fetch's upstream request left, in Unix nanoseconds on the cache's clock; the producer
  // sets it just before it sends. 0 until then: a fetch that has not sent yet reads whatever was
  // written before it. A request may join only a fetch that no invalidation of the object followed,
  // and a fill of it publishes only then.
  void SetFetchStart(int64_t unix_nanos) { fetch_start_.store(unix_nanos, std::memory_order_release); }
  int64_t FetchStart() const { return fetch_start_.load(std::memory_order_acquire); }

 private:
  friend class Listener;
  friend std::shared_ptr<Broadcaster> NewBroadcaster(int channel_buffer);

  std::optional<Listener> SubscribeAs(bool pacer);
  // Removes `state` from the connected listeners, if it is still there.
  void Unsubscribe(const Listener::State* state);
  Result<std::shared_ptr<const AnswerHead>> HeadOrOutcome() const;

  const size_t channel_buffer_;
  std::atomic<int64_t> fetch_start_{0};
  Event head_event_;  // set at SetHeaders, or at Complete when no head came
  Event done_event_;

  mutable std::mutex mu_;
  // REQUIRES for every field below: mu_ held.
  std::vector<std::shared_ptr<Listener::State>> listeners_;  // connected, in subscription order
  std::shared_ptr<const AnswerHead> head_;
  // The pacer while it is connected; it stays in `listeners_` too.
  std::shared_ptr<Listener::State> pacer_;
  bool pacer_taken_ = false;  // a pacer subscribed once; no second one is accepted
  // Written under mu_; read without it by IsStreaming, which the manager calls under its own lock
  // and which must not wait while Broadcast holds mu_ across every listener's queue.
  std::atomic<bool> streaming_{false};
  bool done_ = false;
  std::optional<Error> err_;
};

// A broadcaster whose listeners' queues hold `channel_buffer` chunks (kDefaultChannelBuffer when it
// is 0 or less).
std::shared_ptr<Broadcaster> NewBroadcaster(int channel_buffer);

}  // namespace kav::proxy::broadcast
