// Fan-out of one upstream answer to many readers.
//
// One producer gives a Broadcaster the answer's status and headers (SetHeaders), then the body in
// pieces (Broadcast), then the outcome (Complete). Every Listener subscribed before the first body
// byte went out receives the head and, through its own queue (Chunks), every piece in order, then
// exactly one final item carrying the outcome, then the end of the queue. A listener whose queue
// already holds `channel_buffer` unread chunks (more for a listener with a queue of its own, such as
// a cache fill) when the next one comes is cut off, and its reader gets what was queued, then
// ErrSlowConsumer. The queue keeps one place beyond its data places for the final item, so an
// outcome is never lost to a full queue.
//
// Pacing: one listener may be the pacer (SubscribePacer), the reader the fetch is for. Before each
// piece the producer waits for room (WaitForRoom): until the pacer's queue holds less than the lead
// (kPacerLead bytes of chunk memory, and fewer than its data places), so a fetch reads only that far
// ahead of its pacer, and then for room under the chunk pool's bound on the memory of all
// broadcasts together. A pacer that takes nothing for kPacerStallLimit while the producer waits for
// it is cut off as any slow listener is, and the fetch goes on for the others (while it is the only
// reader it keeps pacing: cutting it off would free nobody). Every other listener
// that falls a window behind is cut off; for no other reader does the producer ever wait.
//
// Memory: each piece is read into a pooled buffer that all listeners share (chunk.h). A chunk lives
// while some queue or reader holds it, so a broadcast holds at most a window of chunks for its
// connected readers together (the lead, when the pacer is the slowest), plus what cut-off readers
// have not taken yet, whatever the body's size; all broadcasts together stay under the pool's bound
// as far as their producers take buffers through WaitForRoom.
//
// A reader that stops early calls DrainAndRelease (or drops its Listener): its queued chunks are
// released at once, and the listener stays connected, drained, until the broadcast ends: every
// later piece is dropped for it as it comes, so it holds nothing, is never cut off and never paces.
//
// Thread-safe: the producer, any number of readers and subscribers may call at once. Producer calls
// never block, WaitForPacer and WaitForRoom aside (one short lock, puts that never wait);
// WaitForPacer, WaitForRoom, WaitForHeaders and ChunkQueue::Receive block as stated.
// Broadcasters are shared (NewBroadcaster returns a shared pointer); a Listener keeps its
// broadcaster alive and belongs to one reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
// How far, in bytes of chunk memory, a paced fetch reads ahead of its pacer.
inline constexpr size_t kPacerLead = size_t{4} << 20;
// How long a pacer may take nothing while its fetch waits for it before it is cut off.
inline constexpr std::chrono::milliseconds kPacerStallLimit{10'000};

// The limits of one broadcast; the defaults are the process's.
struct BroadcastLimits {
  int channel_buffer = kDefaultChannelBuffer;  // kDefaultChannelBuffer when 0 or less
  size_t pacer_lead = kPacerLead;
  std::chrono::milliseconds pacer_stall_limit = kPacerStallLimit;
  ChunkPool* pool = nullptr;  // ChunkPool::Process() when null; must outlive the broadcaster
};

// "slow consumer": the outcome a cut-off listener receives. Recognise it with Is().
const Error& ErrSlowConsumer();

// The answer's status and headers, shared read-only by every listener.
struct AnswerHead {
  int status = 0;
  http::Headers headers;
};

class Broadcaster;

// A listener's queue as its reader sees it. Only the broadcaster puts into it.
class ChunkQueue {
 public:
  ChunkQueue(size_t data_places, bool paces) : items_(data_places + 1), data_places_(data_places), paces_(paces) {}
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // The next item: data chunks in order, then the final item (IsFinal; its `err` the outcome).
  // Blocks until an item is queued. Nothing once the final item was taken or the listener was given
  // up, and nothing when `ctx` ends first (the listener stays subscribed).
  std::optional<Chunk> Receive(const Context& ctx);

 private:
  friend class Broadcaster;
  friend class Listener;

  // Wakes a producer waiting for this queue's room. Taking room_mu_ first orders the wake after the
  // producer's check of its condition, so it cannot be lost.
  void WakeProducer();
  // Whether the producer may put the next piece without passing `lead` bytes or the data places.
  bool HasRoom(size_t lead) const;

  Channel<Chunk> items_;      // data_places_ data places plus one kept for the final item
  const size_t data_places_;  // chunks queued at most before the listener is cut off
  const bool paces_;          // the pacer: its reader wakes the producer after each take
  std::atomic<size_t> queued_bytes_{0};  // chunk memory (Capacity) of the queued data chunks
  std::atomic<bool> drained_{false};     // the reader gave the listener up
  std::mutex room_mu_;
  std::condition_variable room_;
};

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

  // The queue to receive from (empty and ended for a moved-from listener).
  ChunkQueue& Chunks();

  // Gives the listener up: its queued chunks are released at once and it stays connected, drained,
  // until the broadcast ends, so a reader that gave up neither holds memory nor counts as slow (nor
  // paces). Idempotent; the destructor calls it.
  void DrainAndRelease();

 private:
  friend class Broadcaster;
  Listener(std::shared_ptr<Broadcaster> broadcaster, std::shared_ptr<ChunkQueue> queue)
      : broadcaster_(std::move(broadcaster)), queue_(std::move(queue)) {}

  std::shared_ptr<Broadcaster> broadcaster_;
  std::shared_ptr<ChunkQueue> queue_;  // null once moved from
};

class Broadcaster : public std::enable_shared_from_this<Broadcaster> {
  struct Passkey {};

 public:
  Broadcaster(Passkey, const BroadcastLimits& limits);
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A new listener, or nothing once a body byte was broadcast or the broadcast completed. A
  // listener that subscribes after SetHeaders gets the head at once. `own_places` chunks beyond the
  // window: a reader with a queue of its own behind the listener (a cache fill) is cut off only when
  // it falls that much further behind.
  std::optional<Listener> Subscribe(size_t own_places = 0);
  // As Subscribe, for the reader the fetch is for: the producer waits for it instead of cutting it
  // off (WaitForPacer). Nothing, too, when a pacer subscribed before: a broadcast has at most one.
  std::optional<Listener> SubscribePacer();

  // Producer calls, in this order: SetHeaders at most once, Broadcast any number of times (each
  // after a WaitForRoom, or a WaitForPacer), Complete exactly once (with an error unless SetHeaders
  // came first). Calls out of order are ignored.
  void SetHeaders(int status, const http::Headers& headers);
  // Blocks while the pacer's queue holds the lead (or all its data places), so that the next
  // Broadcast neither reads further ahead of it nor cuts it off; returns at once when no pacer is
  // connected (none subscribed, it left, or it was cut off). A pacer that takes nothing for the
  // stall limit meanwhile is cut off, and the call returns, when another reader is connected. Fails with `ctx`'s error when `ctx` ends
  // first. Only the producer calls it: only the producer fills queues, so the room it found is still
  // there when Broadcast comes.
  Result<void> WaitForPacer(const Context& ctx);
  // WaitForPacer, then a buffer of `size` bytes for the next piece from the broadcaster's pool,
  // waiting for room under the pool's bound (ChunkPool::WaitChunkBuf).
  Result<ChunkBuf> WaitForRoom(const Context& ctx, size_t size);
  // Refuses every later subscription, as the first body byte does, and returns how many listeners
  // are connected (given-up ones not counted). A producer that has set the head calls it to learn,
  // once and for all, who waits on its body. Nothing once the broadcast completed.
  std::optional<size_t> CloseSubscriptions();
  // Hands `chunk` (not empty) to every connected listener. A listener with a full queue is cut off,
  // the pacer too when the producer did not wait for it first.
  void Broadcast(ChunkData chunk);
  // As above, with a copy of `data` (which may be reused when this returns). Empty data changes
  // nothing (it does not start streaming).
  void Broadcast(std::string_view data);
  // Ends the broadcast with `err` (nothing for success). Never waits for a reader: every connected
  // listener has its final item the moment this returns, so a producer completes first and only
  // then waits for anything else (such as a cache fill's result). A second completion is ignored.
  void Complete(std::optional<kav::Error> err);

  // Set when the broadcast completed.
  const Event& Done() const { return done_event_; }
  // The completion outcome; nothing before completion and after a success.
  std::optional<kav::Error> Error() const;
  // Whether a non-empty piece was broadcast, or subscriptions were closed. Never waits for the
  // producer.
  bool IsStreaming() const { return streaming_.load(std::memory_order_acquire); }
  // Whether the pacer was cut off for taking nothing (kPacerStallLimit): the fetch is no longer its.
  bool PacerCutOff() const { return pacer_cut_off_.load(std::memory_order_acquire); }

  size_t ChannelBuffer() const { return channel_buffer_; }
  ChunkPool& Pool() const { return pool_; }

  // When the fetch's upstream request left, in Unix nanoseconds on the cache's clock; the producer
  // sets it just before it sends. 0 until then: a fetch that has not sent yet reads whatever was
  // written before it. A request may join only a fetch that no invalidation of the object followed,
  // and a fill of it publishes only then.
  void SetFetchStart(int64_t unix_nanos) { fetch_start_.store(unix_nanos, std::memory_order_release); }
  int64_t FetchStart() const { return fetch_start_.load(std::memory_order_acquire); }

 private:
  friend class Listener;
  friend std::shared_ptr<Broadcaster> NewBroadcaster(const BroadcastLimits& limits);

  std::optional<Listener> SubscribeAs(bool pacer, size_t own_places);
  // Marks `queue` drained; the producer drops every later piece for it. Idempotent.
  void Drain(ChunkQueue& queue);
  // Cuts `queue` off if it is still the pacer, still has no room, and another reader is connected.
  // False when the producer must go on waiting for it (it is the only reader). REQUIRES: mu_ not held.
  bool CutOffStalledPacer(const std::shared_ptr<ChunkQueue>& queue);
  // Ends `queue` with the slow-consumer item after what it holds. REQUIRES: mu_ held.
  static void EndAsSlow(ChunkQueue& queue);
  Result<std::shared_ptr<const AnswerHead>> HeadOrOutcome() const;

  const size_t channel_buffer_;
  const size_t pacer_lead_;
  const std::chrono::milliseconds pacer_stall_limit_;
  ChunkPool& pool_;
  std::atomic<int64_t> fetch_start_{0};
  Event head_event_;  // set at SetHeaders, or at Complete when no head came
  Event done_event_;

  mutable std::mutex mu_;
  // REQUIRES for every field below: mu_ held.
  std::vector<std::shared_ptr<ChunkQueue>> listeners_;  // connected, in subscription order
  std::shared_ptr<const AnswerHead> head_;
  // The pacer while it paces; it stays in `listeners_` too.
  std::shared_ptr<ChunkQueue> pacer_;
  bool pacer_taken_ = false;  // a pacer subscribed once; no second one is accepted
  // Written under mu_; read without it by IsStreaming, which the manager calls under its own lock
  // and which must not wait while Broadcast holds mu_ across every listener's queue.
  std::atomic<bool> streaming_{false};
  std::atomic<bool> pacer_cut_off_{false};  // written under mu_, read without it
  bool done_ = false;
  std::optional<kav::Error> err_;
};

// A broadcaster with `limits`; one whose listeners' queues hold `channel_buffer` chunks
// (kDefaultChannelBuffer when it is 0 or less) and the process's other limits.
std::shared_ptr<Broadcaster> NewBroadcaster(const BroadcastLimits& limits);
inline std::shared_ptr<Broadcaster> NewBroadcaster(int channel_buffer) {
  return NewBroadcaster(BroadcastLimits{.channel_buffer = channel_buffer});
}

}  // namespace kav::proxy::broadcast
