// Fan-out of one upstream answer to many readers.
//
// One producer gives a Broadcaster the answer's status and headers (SetHeaders), then the body in
// pieces (Broadcast), then the outcome (Complete). Every Listener subscribed before the first body
// byte went out receives the head and, through its own queue (Chunks), every piece in order, then
// exactly one final item carrying the outcome, then the end of the queue. A listener whose queue
// already holds its window of unread chunks when the next one comes is cut off: what it holds is
// released at once, and its reader gets ErrSlowConsumer. The queue keeps one place beyond its data
// places for the final item, so an outcome is never lost to a full queue.
//
// Readers are clients (Subscribe), fills (SubscribeFill), or followers (SubscribeFollower): a
// client that the producer wrote itself until its socket took nothing, handed to its connection
// with a listener that joins mid-body and paces as a client does. Pacing: before each piece the
// producer waits (WaitForPace) until the fastest client has room, that is until one client's queue holds
// less than the lead (a few MiB of chunk memory); so a fetch runs at the pace of its fastest
// client, and a slower client falls behind within its window and is then cut off. A slow client
// that started the fetch slows nobody. Fills follow: they pace only when no client reads any more
// and the producer writes no client of its own (SetDirectClient), so a fetch whose clients left goes
// on for its fill. A follower sets the pace as a client does. Clients that all take nothing for
// the stall limit while the producer waits for them are cut off when a fill could go on without
// them; a follower beside a fill after a much shorter limit (its answer can go on from the cache).
//
// Memory: each piece is read into a pooled buffer that all listeners share (chunk.h). A listener's
// window is a small share of the pool's bound, so no handful of readers can take it all; when the
// bound is reached anyway, the pool cuts off the readers that fell behind their fetch's pace and
// hold the most (ChunkHolder), and never makes a producer wait for them. Past the pool's crowded
// mark a paced fetch reads only into an empty queue. Connected readers hold at most a window each,
// cut-off readers nothing.
//
// Spooling: a producer that hands readers to connections (which may pause for longer than the fetch
// waits) has the body kept on disk for them (SpoolOnFirstCut). The spool begins when a client is
// first cut off, from that client's next byte: the chunks its queue held go into the spool first,
// and every piece after them, so no byte is lost between its queue and the spool, and a fetch whose
// clients never fall behind writes nothing but its fill. A client cut off from then on, whatever the
// reason, gets the spool with its final item (TakeSpoolAfterCut) and can go on from its own byte at
// its own pace; the fetch does not wait for it, but counts it as a reader (HasReaders) until it
// leaves, so it reads on to the body's end for it. A spool begins only where its site has room for
// the whole rest of the body, free (it never evicts, and no fill gives way to it); where it has not,
// no spool begins, and a client cut off goes on another way (its answer asks the upstream for its
// rest). The spool's writes happen on a task of its own: a piece, or a cut queue's chunks, are only
// handed to it, so neither the producer nor a thread that cuts a reader off waits for the disk.
//
// A reader that stops early calls DrainAndRelease (or drops its Listener): its queued chunks are
// released at once, and the listener stays connected, drained, until the broadcast ends: every
// later piece is dropped for it as it comes, so it holds nothing, is never cut off and never paces.
//
// Thread-safe: the producer, any number of readers and subscribers may call at once. Producer calls
// never block, WaitForPace and WaitForRoom aside (short locks, puts that never wait, a spool's
// claim that never waits for room); WaitForPace, WaitForRoom,
// WaitForHeaders and ChunkQueue::Receive block as stated. Broadcasters are shared
// (NewBroadcaster returns a shared pointer); a Listener keeps its broadcaster alive and belongs to
// one reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "proxy/broadcast/spool.h"

namespace kav::proxy::broadcast {

// Queue capacity, in chunks, when no positive capacity is configured.
inline constexpr int kDefaultChannelBuffer = 1024;
// A listener's window is at most this share (1/n) of the pool's bound, and never less than
// kMinWindow chunks.
inline constexpr size_t kWindowShareOfBound = 8;
inline constexpr size_t kMinWindow = 4;
// How far, in bytes of chunk memory, a paced fetch reads ahead of its fastest reader (at most a
// quarter of the window).
inline constexpr size_t kPacerLead = size_t{4} << 20;
// How long the readers a fetch waits for may all take nothing before they are cut off.
inline constexpr std::chrono::milliseconds kPacerStallLimit{10'000};
// The same for a follower beside a fill: its answer can go on from the cache, so the fetch waits
// for it only while it reads.
inline constexpr std::chrono::milliseconds kFollowerStallLimit{1'000};

// The limits of one broadcast; the defaults are the process's.
struct BroadcastLimits {
  int channel_buffer = kDefaultChannelBuffer;  // kDefaultChannelBuffer when 0 or less
  size_t pacer_lead = kPacerLead;
  std::chrono::milliseconds pacer_stall_limit = kPacerStallLimit;
  std::chrono::milliseconds follower_stall_limit = kFollowerStallLimit;
  ChunkPool* pool = nullptr;  // ChunkPool::Process() when null; must outlive the broadcaster
};

// The window, in chunks, that `configured` places give under `pool`'s bound: the configured count
// (kDefaultChannelBuffer when 0 or less), at most 1/kWindowShareOfBound of the bound in pooled
// chunks, never fewer than kMinWindow unless fewer were configured.
size_t WindowPlaces(int configured, const ChunkPool& pool);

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
  // Who reads a queue: a client, a fill, or a follower (a client that the producer wrote itself
  // until its socket took nothing, handed to its connection: it paces as a client while it takes).
  enum class Kind { kClient, kFill, kFollower };

  ChunkQueue(size_t data_places, Kind kind, bool always_paces)
      : items_(data_places + 1),
        data_places_(data_places),
        fill_(kind != Kind::kClient),
        follower_(kind == Kind::kFollower),
        always_paces_(always_paces) {}
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // The next item: data chunks in order, then the final item (IsFinal; its `err` the outcome).
  // Blocks until an item is queued. Nothing once the final item was taken or the listener was given
  // up, and nothing when `ctx` ends first (the listener stays subscribed).
  std::optional<Chunk> Receive(const Context& ctx);
  // As Receive, without waiting: nothing when no item is queued now.
  std::optional<Chunk> TryReceive();
  // Calls `wake` once, from the producer's thread, as soon as an item is queued (or the queue
  // ended) after this call; at once when one is queued already. A later call replaces it; dropping
  // the queue's reader's interest is ClearWake.
  void WakeOnItem(std::function<void()> wake);
  void ClearWake();

 private:
  friend class Broadcaster;
  friend class Listener;

  // Takes the next item; `ctx` null: without waiting.
  std::optional<Chunk> Take(const Context* ctx);
  // Takes the next item queued now, under take_mu_.
  std::optional<Chunk> TakeNow();
  // Whether the producer may put the next piece without passing `lead` bytes or the data places.
  bool HasRoom(size_t lead) const;
  // Releases every queued data chunk. REQUIRES: nothing puts into the queue meanwhile.
  void ReleaseQueued();
  // Calls the reader's wake, if one waits. Called by the producer after it put an item or ended
  // the queue.
  void FireWake();

  Channel<Chunk> items_;      // data_places_ data places plus one kept for the final item
  const size_t data_places_;  // chunks queued at most before the listener is cut off
  const bool fill_;           // a fill (or a follower): it follows the clients, and paces only without them
  const bool follower_;       // a follower, which paces only with the fills when no client reads
  const bool always_paces_;   // a fill that sets the pace with the clients too
  std::atomic<size_t> queued_bytes_{0};  // chunk memory (Capacity) of the queued data chunks
  std::atomic<bool> drained_{false};     // the reader gave the listener up
  std::atomic<bool> cut_{false};         // cut off: data still taken from it is dropped
  // Makes a take (from the queue to its reader) one step against the cut, which marks the queue cut
  // and takes what it holds under it: a spool begun from the queue holds exactly what its reader
  // had not taken.
  std::mutex take_mu_;
  // The fetch's spool when it was cut off while one was kept; set before its final item is queued,
  // which orders it before the reader's look.
  SpoolReading spool_;
  // Set when a piece went out while the queue had no room under the lead: the fetch went on at the
  // pace of a faster reader, so the bound may cut this one off. REQUIRES: the broadcaster's mu_.
  bool behind_ = false;
  // Wakes a producer that waits for the pace after each take (the broadcaster's wake).
  std::shared_ptr<struct ProducerWake> wake_;
  // The reader's wake (WakeOnItem); `reader_waits_` says one is set, so the producer's puts skip
  // the lock while none is.
  std::mutex reader_wake_mu_;
  std::function<void()> reader_wake_;
  std::atomic<bool> reader_waits_{false};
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

  // Once the final item was taken and it was ErrSlowConsumer: the fetch's spool, which holds the body
  // from the byte where this listener was cut off (or earlier) on, when the fetch kept one; the
  // reader holds it while it goes on from it, and the fetch reads on for it meanwhile. Empty when
  // none was kept, or it was taken already.
  SpoolReading TakeSpoolAfterCut() { return queue_ ? std::move(queue_->spool_) : SpoolReading(); }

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

// Where the producer waits for the pace; every take and every change of the readers wakes it.
// Taking mu first orders a wake after the producer's check of its condition, so none is lost.
struct ProducerWake {
  void Wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

class Broadcaster final : public ChunkHolder, public std::enable_shared_from_this<Broadcaster> {
  struct Passkey {};

 public:
  Broadcaster(Passkey, const BroadcastLimits& limits);
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A new client listener, or nothing once a body byte was broadcast, subscriptions were closed or
  // the broadcast completed. A listener that subscribes after SetHeaders gets the head at once.
  std::optional<Listener> Subscribe();
  // As Subscribe, for a fill, which follows the clients (or, `always_paces`, sets the pace with
  // them: a fetch that exists for its fill). `own_places` chunks beyond the window: a reader with a
  // queue of its own behind the listener is cut off only when it falls that much further behind.
  std::optional<Listener> SubscribeFill(size_t own_places = 0, bool always_paces = false);
  // For the producer alone, between two pieces: a listener for its own client, written straight
  // until now, that receives the pieces broadcast from here on. It sets the pace as a client does,
  // but beside a fill only while it takes: one that takes nothing for the follower stall limit is
  // cut off, and the fill goes on. It is cut off a window behind, or for the bound, like a client.
  // Nothing once the broadcast completed.
  std::optional<Listener> SubscribeFollower();

  // Producer calls, in this order: SetHeaders at most once, Broadcast any number of times (each
  // after a WaitForRoom, or a WaitForPace), Complete exactly once (with an error unless SetHeaders
  // came first). Calls out of order are ignored.
  void SetHeaders(int status, const http::Headers& headers);
  // Blocks until one of the readers that set the pace has room under the lead (the crowded pool's
  // lead: an empty queue): the connected clients and the fills that always pace, or, when no client
  // is connected and no direct client is written, every fill. Returns at once when none sets it. Readers that set the pace and
  // all take nothing for the stall limit meanwhile are cut off when they are clients and a fill is
  // connected. Fails with `ctx`'s error when `ctx` ends first. Only the producer calls it: only the
  // producer fills queues, so the room it found is still there when Broadcast comes.
  Result<void> WaitForPace(const Context& ctx);
  // WaitForPace, then a buffer of `size` bytes for the next piece from the broadcaster's pool
  // (ChunkPool::TakeChunkBuf: never waits; readers that fell behind are cut off for the bound).
  Result<ChunkBuf> WaitForRoom(const Context& ctx, size_t size);
  // Whether the producer writes a client of its own besides the listeners (a fetch whose starter
  // nobody joined): while it does, the fills never set the pace. False at first.
  void SetDirectClient(bool writes);
  // Refuses every later subscription, as the first body byte does, and returns how many clients
  // other than `own` (the producer's own listener, when it has one) are connected; given-up ones
  // and fills do not count. A producer that has set the head calls it to learn, once and for all,
  // who joined its body. Nothing once the broadcast completed.
  std::optional<size_t> CloseSubscriptions(const Listener* own = nullptr);
  // Whether any listener other than `except` is connected and has not given up, or a reader that
  // was cut off goes on from the spool.
  bool HasReaders(const Listener* except = nullptr) const;
  // Hands `chunk` (not empty) to every connected listener. A listener with a full window is cut off
  // (a reader that sets the pace too, when the producer did not wait for it first).
  void Broadcast(ChunkData chunk);
  // As above, with a copy of `data` (which may be reused when this returns). Empty data changes
  // nothing (it does not start streaming).
  void Broadcast(std::string_view data);
  // Producer: from the next client cut off on, keeps the body (of `length` bytes) in a spool under
  // `site`, from that client's next byte, which every client cut off from then on receives
  // (Listener::TakeSpoolAfterCut). A spool begins only where the site has room for the whole rest
  // of the body; one that cannot be made leaves its clients to go on another way, and the
  // broadcast goes on as before.
  void SpoolOnFirstCut(const SpoolSite& site, int64_t length);
  // The spool kept, if one began (for tests and metrics).
  std::shared_ptr<Spool> KeptSpool() const;
  // The bytes broadcast so far.
  int64_t BytesBroadcast() const;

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
  // The window of a listener, in chunks (WindowPlaces).
  size_t ChannelBuffer() const { return channel_buffer_; }
  // How far the fetch reads ahead of the reader that sets its pace, in bytes of chunk memory.
  size_t Lead() const { return lead_; }

  // ChunkHolder: the reader that fell behind the pace and holds the most unread bytes.
  size_t LargestCuttable() override;
  bool CutOffLargest() override;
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

  std::optional<Listener> SubscribeAs(ChunkQueue::Kind kind, size_t own_places, bool always_paces);
  // Marks `queue` drained; the producer drops every later piece for it. Idempotent.
  void Drain(ChunkQueue& queue);
  // The lead under the pool's present crowding.
  size_t LeadNow() const { return pool_.Crowded() ? 1 : lead_; }
  // Whether one of the readers that set the pace has room (or none sets it). Sets `stalled_clients`
  // when they are clients (or a follower) and a fill could go on without them. REQUIRES: mu_ held.
  bool PaceAllows(bool* stalled_clients) const;
  // How long the readers that set the pace may all take nothing. REQUIRES: mu_ held.
  std::chrono::milliseconds StallLimit() const;
  // Cuts off the pace-setting clients that still have no room, when a fill is connected. True when
  // the producer may go on. REQUIRES: mu_ not held.
  bool CutOffStalledClients();
  // Releases what `queue` holds and ends it with the slow-consumer item, handing it the spool if one
  // is kept (begun from this queue when it is the first client cut off). REQUIRES: mu_ held.
  void EndAsSlow(ChunkQueue& queue);
  // Begins the spool from the next byte of `queue`'s reader, with what the queue holds, when the
  // site has room for the rest of the body. REQUIRES: mu_ held, `queue` marked cut under its
  // take_mu_.
  void BeginSpool(ChunkQueue& queue);
  // Removes the listeners for which `cut` holds (ending each as slow); how many. REQUIRES: mu_ held.
  template <typename Pred>
  size_t CutOffWhere(Pred cut);
  // Whether a reader cut off now may go on without the broadcast: a follower (whose rest may come
  // from elsewhere), or a client once a spool is kept. REQUIRES: mu_ held.
  bool GoesOnWhenCut(const ChunkQueue& queue) const {
    return queue.follower_ || (SpoolsForClients() && !queue.fill_);
  }
  // Whether a client cut off now gets a spool that has not failed. REQUIRES: mu_ held.
  bool SpoolsForClients() const;
  Result<std::shared_ptr<const AnswerHead>> HeadOrOutcome() const;
  // Records readers cut off (for `why`) that may go on without the broadcast.
  static void LogGoingOn(size_t count, std::string_view why);

  const size_t channel_buffer_;
  const size_t lead_;
  const std::chrono::milliseconds pacer_stall_limit_;
  const std::chrono::milliseconds follower_stall_limit_;
  ChunkPool& pool_;
  const std::shared_ptr<ProducerWake> wake_ = std::make_shared<ProducerWake>();
  std::atomic<int64_t> fetch_start_{0};
  Event head_event_;  // set at SetHeaders, or at Complete when no head came
  Event done_event_;

  mutable std::mutex mu_;
  // REQUIRES for every field below: mu_ held.
  std::vector<std::shared_ptr<ChunkQueue>> listeners_;  // connected, in subscription order
  std::shared_ptr<const AnswerHead> head_;
  bool direct_client_ = false;
  // Written under mu_; read without it by IsStreaming, which the manager calls under its own lock
  // and which must not wait while Broadcast holds mu_ across every listener's queue.
  std::atomic<bool> streaming_{false};
  bool done_ = false;
  std::optional<kav::Error> err_;
  int64_t bytes_ = 0;              // broadcast so far
  std::optional<SpoolSite> spool_site_;  // from SpoolOnFirstCut until a spool began (or failed to)
  int64_t spool_length_ = 0;             // the body's length, from SpoolOnFirstCut
  std::shared_ptr<Spool> spool_;   // kept from the first cut until Complete

  // Set once by NewBroadcaster; declared last, so it is removed first.
  std::optional<ChunkPool::HolderRegistration> holding_;
};

// A broadcaster with `limits`; one whose listeners' queues hold `channel_buffer` chunks
// (kDefaultChannelBuffer when it is 0 or less) and the process's other limits.
std::shared_ptr<Broadcaster> NewBroadcaster(const BroadcastLimits& limits);
inline std::shared_ptr<Broadcaster> NewBroadcaster(int channel_buffer) {
  return NewBroadcaster(BroadcastLimits{.channel_buffer = channel_buffer});
}

}  // namespace kav::proxy::broadcast
