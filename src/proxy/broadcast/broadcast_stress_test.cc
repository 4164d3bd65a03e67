// One producer, fifty readers of every kind at once: readers that keep up (taking chunks, or
// reading bytes through ListenerReader), slow ones, ones that stall until the body has ended, ones
// that leave early, and a slow first subscriber (a fetch's starter), which sets the pace no more
// than any other client: the producer waits for the fastest. Meant to run under ThreadSanitizer as
// well.
//
// Readers that keep up report their progress, and the producer never gets more than a window ahead
// of them: that makes "is never cut off" a certainty for them instead of a matter of scheduling,
// while slow and stalling readers get no such courtesy. The producer samples the live chunks after
// every piece, so the test sees the memory the broadcast holds at its worst moment.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/broadcast/broadcaster.h"
#include "proxy/broadcast/listener_reader.h"
#include "support/log_capture.h"

namespace kav::proxy::broadcast {
namespace {

using namespace std::chrono_literals;

constexpr int kWindow = 8;  // chunks a listener's queue holds
constexpr int kPieces = 1500;

enum class Kind { kChunks, kBytes, kSlow, kStalling, kLeaving, kStarter };

struct ReaderPlan {
  Kind kind;
  size_t buffer = 0;       // Read size of a byte reader; 0 for a reader of chunks
  int64_t stop_after = 0;  // pieces before stalling, bytes before leaving (-1: before the head)
  int paced_slot = -1;     // the producer waits for this reader while it is >= 0
};

struct ReaderResult {
  size_t received = 0;
  bool prefix_matches = true;
  bool completed = false;  // the final item of success arrived
  std::optional<Error> outcome;
};

// The body as pieces whose sizes span tiny, full-pool and oversized chunks.
struct Body {
  std::string bytes;
  std::vector<size_t> starts;  // offset of each piece
  std::vector<size_t> sizes;

  // Pieces with at least one byte below `offset`: those a byte reader at `offset` has taken.
  int64_t PiecesStartedBelow(size_t offset) const {
    return std::lower_bound(starts.begin(), starts.end(), offset) - starts.begin();
  }
};

Body MakeBody(std::mt19937& rng) {
  Body body;
  std::uniform_int_distribution<size_t> small(1, 4096);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int i = 0; i < kPieces; ++i) {
    int p = pick(rng);
    size_t size = p == 0 ? kDefaultChunkSize : p == 1 ? kDefaultChunkSize + 1 + small(rng) : small(rng);
    body.starts.push_back(body.bytes.size());
    body.sizes.push_back(size);
    for (size_t j = 0; j < size; ++j) body.bytes.push_back(static_cast<char>(rng()));
  }
  return body;
}

// Flow control for the readers that must keep up, so the producer never outruns them.
class Pacer {
 public:
  explicit Pacer(int readers) : taken_(readers, 0) {}

  void Report(int slot, int64_t pieces_taken) {
    if (slot < 0) return;
    {
      std::lock_guard lock(mu_);
      taken_[slot] = pieces_taken;
    }
    cv_.notify_all();
  }
  // A reader that ended holds nobody up.
  void Finish(int slot) { Report(slot, std::numeric_limits<int64_t>::max()); }

  // True when every paced reader's queue has room for piece `piece`.
  bool WaitForRoom(int64_t piece) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {
      return *std::min_element(taken_.begin(), taken_.end()) >= piece - kWindow + 1;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> taken_;
};

class Checker {
 public:
  Checker(const Body& body, ReaderResult& result) : body_(body), result_(result) {}
  void Got(std::string_view bytes) {
    if (result_.received + bytes.size() > body_.bytes.size() ||
        body_.bytes.compare(result_.received, bytes.size(), bytes) != 0) {
      result_.prefix_matches = false;
    }
    result_.received += bytes.size();
  }

 private:
  const Body& body_;
  ReaderResult& result_;
};

void CheckHead(Listener& listener, ReaderResult& result) {
  auto head = listener.WaitForHeaders(*WithTimeout(Background(), 60s));
  if (!head || (*head)->status != 200 || (*head)->headers.Get("ETag") != "\"stress\"") {
    result.prefix_matches = false;
  }
}

// Stops taking chunks until the body has ended. Paced until now, so exactly `stop_after` pieces
// were taken; what is queued after them is released when it is cut off.
void Stall(Broadcaster& b, Pacer& pacer, const ReaderPlan& plan) {
  pacer.Finish(plan.paced_slot);
  b.Done().Wait();
}

// Readers of whole chunks: keep up, stall, or go slowly (the starter too).
void ReadChunks(Listener listener, const ReaderPlan& plan, const Body& body, Broadcaster& b,
                Pacer& pacer, ReaderResult& result) {
  Checker check(body, result);
  CheckHead(listener, result);
  ContextPtr ctx = WithTimeout(Background(), 120s);
  int64_t taken = 0;
  if (plan.kind == Kind::kStalling && plan.stop_after == 0) Stall(b, pacer, plan);
  while (std::optional<Chunk> item = listener.Chunks().Receive(*ctx)) {
    if (item->IsFinal()) {
      result.outcome = item->err;
      result.completed = !item->err;
      continue;  // the queue ends next
    }
    check.Got(item->Bytes());
    pacer.Report(plan.paced_slot, ++taken);
    if (plan.kind == Kind::kStalling && taken == plan.stop_after) Stall(b, pacer, plan);
    if (plan.kind == Kind::kSlow || plan.kind == Kind::kStarter) std::this_thread::sleep_for(200us);
  }
}

// Readers of bytes: keep up, go slowly, or leave early.
void ReadBytes(Listener listener, const ReaderPlan& plan, const Body& body, Pacer& pacer,
               ReaderResult& result) {
  Checker check(body, result);
  if (plan.stop_after < 0) return;  // leaves before the head
  CheckHead(listener, result);
  ListenerReader reader(std::move(listener), WithTimeout(Background(), 120s));
  std::string buffer(plan.buffer, '\0');
  for (;;) {
    if (plan.kind == Kind::kLeaving && static_cast<int64_t>(result.received) >= plan.stop_after) {
      return;  // dropping the reader leaves the broadcast
    }
    Result<size_t> n = reader.Read(buffer);
    if (!n) {
      result.outcome = n.error();
      return;
    }
    if (*n == 0) {
      result.completed = true;
      return;
    }
    check.Got({buffer.data(), *n});
    pacer.Report(plan.paced_slot, body.PiecesStartedBelow(result.received));
    if (plan.kind == Kind::kSlow) std::this_thread::sleep_for(200us);
  }
}

// Stalling and leaving readers are paced until they stall or leave, so what they receive is
// certain; slow readers, the starter among them, are never waited for.
std::vector<ReaderPlan> MakeReaders(std::mt19937& rng, int& paced) {
  std::vector<ReaderPlan> plans;
  std::uniform_int_distribution<size_t> buffer(1, 10000);
  std::uniform_int_distribution<int64_t> stall(0, 40);
  std::uniform_int_distribution<int64_t> leave(0, 2'000'000);
  plans.push_back({Kind::kStarter});
  for (int i = 0; i < 19; ++i) plans.push_back({Kind::kChunks});
  for (int i = 0; i < 10; ++i) plans.push_back({Kind::kBytes, buffer(rng)});
  for (int i = 0; i < 4; ++i) plans.push_back({Kind::kSlow});
  for (int i = 0; i < 4; ++i) plans.push_back({Kind::kSlow, buffer(rng)});
  for (int i = 0; i < 4; ++i) plans.push_back({Kind::kStalling, 0, stall(rng)});
  plans.push_back({Kind::kLeaving, 100, -1});
  for (int i = 0; i < 7; ++i) plans.push_back({Kind::kLeaving, buffer(rng), leave(rng)});
  paced = 0;
  for (ReaderPlan& plan : plans) {
    if (plan.kind != Kind::kSlow && plan.kind != Kind::kStarter) plan.paced_slot = paced++;
  }
  return plans;
}

TEST(BroadcastStress, EveryReaderThatKeepsUpGetsTheExactBodyAndMemoryStaysWithinTheWindows) {
  testing::LogCapture logs;  // cut-offs log warnings; the count is checked below
  std::mt19937 rng(20261214);
  const Body body = MakeBody(rng);
  int paced = 0;
  const std::vector<ReaderPlan> plans = MakeReaders(rng, paced);
  ASSERT_EQ(plans.size(), 50u);
  const ChunkPool::Stats before = ChunkPool::Process().GetStats();

  auto b = NewBroadcaster(kWindow);
  Pacer pacer(paced);
  std::vector<ReaderResult> results(plans.size());
  int64_t max_live_chunks = 0;
  int64_t max_live_bytes = 0;
  std::vector<Listener> listeners;
  for (size_t i = 0; i < plans.size(); ++i) {
    std::optional<Listener> listener = b->Subscribe();
    ASSERT_TRUE(listener.has_value());
    listeners.push_back(std::move(*listener));
  }
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < plans.size(); ++i) {
      const ReaderPlan& plan = plans[i];
      readers.emplace_back([&, &plan = plan, &result = results[i], l = std::move(listeners[i])]() mutable {
        if (plan.buffer > 0) {
          ReadBytes(std::move(l), plan, body, pacer, result);
        } else {
          ReadChunks(std::move(l), plan, body, *b, pacer, result);
        }
        pacer.Finish(plan.paced_slot);
      });
    }

    http::Headers headers{{"ETag", "\"stress\""}, {"Content-Length", std::to_string(body.bytes.size())}};
    b->SetHeaders(200, headers);
    std::string buffer;  // the producer's one read buffer, reused for every piece
    std::optional<Error> outcome;
    const ContextPtr producing = WithTimeout(Background(), 120s);
    for (int i = 0; i < kPieces; ++i) {
      if (!pacer.WaitForRoom(i)) {
        outcome = Error("a paced reader stopped taking chunks");
        break;
      }
      if (Result<void> room = b->WaitForPace(*producing); !room) {
        outcome = Error("the fastest client stopped taking chunks");
        break;
      }
      buffer.assign(body.bytes, body.starts[i], body.sizes[i]);
      b->Broadcast(buffer);
      buffer.assign(buffer.size(), '\xAA');  // the broadcast must not have kept the producer's bytes
      ChunkPool::Stats stats = ChunkPool::Process().GetStats();
      max_live_chunks = std::max(max_live_chunks, stats.live_chunks - before.live_chunks);
      max_live_bytes = std::max(max_live_bytes, stats.live_bytes - before.live_bytes);
    }
    b->Complete(outcome);
    ASSERT_FALSE(outcome.has_value()) << outcome->What();
  }  // joins every reader

  size_t cut_off = 0;
  size_t completed = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    const ReaderPlan& plan = plans[i];
    const ReaderResult& r = results[i];
    SCOPED_TRACE(::testing::Message() << "reader " << i << " kind " << static_cast<int>(plan.kind));
    EXPECT_TRUE(r.prefix_matches) << "bytes differ from the body";
    if (r.outcome) {
      EXPECT_TRUE(Is(*r.outcome, ErrSlowConsumer())) << r.outcome->What();
      ++cut_off;
    }
    if (r.completed) {
      EXPECT_EQ(r.received, body.bytes.size());
      ++completed;
    }
    switch (plan.kind) {
      case Kind::kChunks:
      case Kind::kBytes:
        EXPECT_TRUE(r.completed) << "a reader that kept up did not get the whole body";
        break;
      case Kind::kStalling:
        EXPECT_TRUE(r.outcome.has_value()) << "a reader that stalled for the whole body was not cut off";
        EXPECT_EQ(r.received, body.starts[plan.stop_after]) << "a cut-off reader got what it had not taken";
        break;
      case Kind::kLeaving:
        EXPECT_FALSE(r.outcome.has_value()) << "a reader that left was cut off";
        break;
      case Kind::kSlow:
      case Kind::kStarter:
        EXPECT_TRUE(r.completed || r.outcome.has_value()) << "ended without an outcome";
        break;
    }
  }
  EXPECT_GE(completed, 29u);  // every reader that keeps up
  RecordProperty("cut_off", static_cast<int>(cut_off));
  RecordProperty("max_live_chunks", static_cast<int>(max_live_chunks));
  EXPECT_EQ(logs.WithMessage("Disconnecting slow consumer from broadcast (buffer full)").size(), cut_off);

  // Connected readers share one window of chunks (plus the one each holds); a cut-off reader holds
  // nothing. Nothing grows with the body.
  const int64_t bound_chunks = kWindow + 1 + static_cast<int64_t>(plans.size());
  ASSERT_LT(bound_chunks * 4, kPieces) << "the body must dwarf the windows for this check to mean anything";
  EXPECT_LE(max_live_chunks, bound_chunks);
  EXPECT_LE(max_live_bytes, bound_chunks * static_cast<int64_t>(kDefaultChunkSize + 4097));
  EXPECT_EQ(ChunkPool::Process().GetStats().live_chunks, before.live_chunks)
      << "chunks outlived every reader";
}

}  // namespace
}  // namespace kav::proxy::broadcast
