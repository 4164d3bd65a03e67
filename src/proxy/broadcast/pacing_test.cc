// How far a fetch reads ahead of the reader that sets its pace, that the fastest client sets it, what
// happens to clients that all take nothing, the process's bound, and the extra places of a reader
// with a queue of its own.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "proxy/broadcast/broadcaster.h"
#include "support/blocking_call.h"
#include "support/log_capture.h"

namespace kav::proxy::broadcast {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStalledPacerLog = "Disconnecting slow consumer from broadcast (pacer took nothing)";

// The producer's loop: room first, then a piece of `piece` bytes (each byte its offset's low
// bits), until `total` bytes went out; then the outcome. Returns the bytes broadcast.
size_t Produce(Broadcaster& b, const Context& ctx, size_t piece, size_t total) {
  size_t sent = 0;
  std::optional<Error> outcome;
  while (sent < total) {
    Result<ChunkBuf> buf = b.WaitForRoom(ctx, piece);
    if (!buf) {
      outcome = buf.error();
      break;
    }
    for (char& c : buf->Span()) c = static_cast<char>(sent++ & 0xff);
    b.Broadcast(ShareChunk(std::move(*buf)));
  }
  b.Complete(outcome);
  return sent;
}

struct Drained {
  size_t bytes = 0;
  bool exact = true;  // every byte was its offset's low bits
  std::optional<Error> outcome;
  bool final_seen = false;
};

Drained ReadAll(Listener& l) {
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  Drained got;
  while (std::optional<Chunk> item = l.Chunks().Receive(*ctx)) {
    if (item->IsFinal()) {
      got.final_seen = true;
      got.outcome = item->err;
      break;
    }
    for (char c : item->Bytes()) {
      if (c != static_cast<char>(got.bytes & 0xff)) got.exact = false;
      ++got.bytes;
    }
  }
  return got;
}

// A client alone that stops reading holds its fetch to the lead: the producer waits with exactly
// that much chunk memory queued for it, though its window would take far more, and goes on once it
// reads.
TEST(Pacing, AFetchReadsOnlyTheLeadAheadOfAClientThatStalls) {
  constexpr size_t kPiece = kDefaultChunkSize;
  constexpr size_t kLead = 8 * kPiece;
  constexpr size_t kTotal = 64 * kPiece;
  ChunkPool pool;
  auto b = NewBroadcaster({.channel_buffer = 1024, .pacer_lead = kLead, .pacer_stall_limit = 60s, .pool = &pool});
  std::optional<Listener> pacer = b->Subscribe();
  ASSERT_TRUE(pacer);
  b->SetHeaders(200, {});
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  testing::BlockingCall<size_t> producer([&] { return Produce(*b, *ctx, kPiece, kTotal); });
  ASSERT_TRUE(producer.WaitUntilBlocked());
  EXPECT_EQ(pool.GetStats().live_bytes, static_cast<int64_t>(kLead)) << "the fetch read past the lead";

  const Drained got = ReadAll(*pacer);
  EXPECT_EQ(producer.Result(), kTotal);
  EXPECT_EQ(got.bytes, kTotal);
  EXPECT_TRUE(got.exact);
  EXPECT_TRUE(got.final_seen && !got.outcome);
  EXPECT_LE(pool.GetStats().peak_bytes, static_cast<int64_t>(kLead + kPiece));
}

// A slow starter slows no joiner: the fetch runs at the pace of the fastest client, and the one
// that does not read falls its window behind and is cut off (not for stalling: the limit is far).
TEST(Pacing, TheFastestClientSetsThePaceAndASlowStarterIsCutOff) {
  testing::LogCapture logs;
  constexpr size_t kPiece = 4096;
  constexpr size_t kTotal = 256 * kPiece;
  auto b = NewBroadcaster({.channel_buffer = 4, .pacer_stall_limit = 60s});
  std::optional<Listener> starter = b->Subscribe();
  std::optional<Listener> joiner = b->Subscribe();
  ASSERT_TRUE(starter && joiner);
  b->SetHeaders(200, {});
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  std::jthread producer([&] { Produce(*b, *ctx, kPiece, kTotal); });

  const Drained joined = ReadAll(*joiner);
  EXPECT_EQ(joined.bytes, kTotal);
  EXPECT_TRUE(joined.exact);
  EXPECT_TRUE(joined.final_seen && !joined.outcome) << joined.outcome->What();

  const Drained started = ReadAll(*starter);
  EXPECT_EQ(started.bytes, 0u) << "a cut-off reader keeps nothing it had not taken";
  ASSERT_TRUE(started.final_seen && started.outcome);
  EXPECT_TRUE(Is(*started.outcome, ErrSlowConsumer()));
  EXPECT_EQ(logs.WithMessage("Disconnecting slow consumer from broadcast (buffer full)").size(), 1u) << logs.All();
}

// Clients that all take nothing for the stall limit are cut off when a fill can go on without
// them, and the fill then sets the pace and gets the whole body.
TEST(Pacing, ClientsThatAllTakeNothingAreCutOffAndTheFillGoesOn) {
  testing::LogCapture logs;
  constexpr size_t kPiece = 4096;
  constexpr size_t kTotal = 256 * kPiece;
  auto b = NewBroadcaster({.channel_buffer = 4, .pacer_stall_limit = 200ms});
  std::optional<Listener> client = b->Subscribe();
  std::optional<Listener> fill = b->SubscribeFill(4);
  ASSERT_TRUE(client && fill);
  b->SetHeaders(200, {});
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  std::jthread producer([&] { Produce(*b, *ctx, kPiece, kTotal); });

  const Drained filled = ReadAll(*fill);
  EXPECT_EQ(filled.bytes, kTotal);
  EXPECT_TRUE(filled.exact);
  EXPECT_TRUE(filled.final_seen && !filled.outcome) << filled.outcome->What();

  const Drained paced = ReadAll(*client);
  EXPECT_EQ(paced.bytes, 0u);
  ASSERT_TRUE(paced.final_seen && paced.outcome);
  EXPECT_TRUE(Is(*paced.outcome, ErrSlowConsumer()));
  EXPECT_EQ(logs.WithMessage(kStalledPacerLog).size(), 1u) << logs.All();
}

// A reader that sets the pace alone (a client without a fill, a background fetch's fill) is not
// cut off however long it takes nothing: cutting it off would free nobody and lose its body.
TEST(Pacing, AReaderThatSetsThePaceAloneIsNotCutOffForStalling) {
  constexpr size_t kPiece = 4096;
  constexpr size_t kTotal = 64 * kPiece;
  constexpr auto kStall = 50ms;
  for (const bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "a fill" : "a client");
    auto b = NewBroadcaster({.channel_buffer = 4, .pacer_stall_limit = kStall});
    std::optional<Listener> alone = fill ? b->SubscribeFill(0, true) : b->Subscribe();
    std::optional<Listener> gone = b->Subscribe();
    ASSERT_TRUE(alone && gone);
    gone->DrainAndRelease();  // a reader that gave up counts for nobody
    b->SetHeaders(200, {});
    const ContextPtr ctx = WithTimeout(Background(), 30s);
    testing::BlockingCall<size_t> producer([&] { return Produce(*b, *ctx, kPiece, kTotal); });
    ASSERT_TRUE(producer.WaitUntilBlocked());
    std::this_thread::sleep_for(8 * kStall);  // the reader's own pause, many stall limits long
    const Drained got = ReadAll(*alone);
    EXPECT_EQ(got.bytes, kTotal);
    EXPECT_TRUE(got.exact);
    EXPECT_TRUE(got.final_seen && !got.outcome);
    EXPECT_EQ(producer.Result(), kTotal);
  }
}

// A client that keeps taking, however slowly its pieces come, is never cut off: the stall limit
// counts only time in which the fetch waited for it and it took nothing.
TEST(Pacing, AClientThatKeepsTakingIsNeverCutOff) {
  constexpr size_t kPiece = 1024;
  constexpr size_t kTotal = 200 * kPiece;
  auto b = NewBroadcaster({.channel_buffer = 2, .pacer_stall_limit = 2s});
  std::optional<Listener> client = b->Subscribe();
  std::optional<Listener> fill = b->SubscribeFill(1024);
  ASSERT_TRUE(client && fill);
  b->SetHeaders(200, {});
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  std::jthread producer([&] { Produce(*b, *ctx, kPiece, kTotal); });
  const Drained got = ReadAll(*client);
  EXPECT_EQ(got.bytes, kTotal);
  EXPECT_TRUE(got.final_seen && !got.outcome);
}

// The process's bound never makes a fetch wait for readers that do not read: a producer that needs
// room cuts off the reader that fell behind its fetch's pace and holds the most, and the fetch of
// another object goes on; a client alone with its fetch holds only the lead and is never cut off.
TEST(Pacing, TheBoundCutsOffTheLargestReaderBehindAndNeverWaitsForIt) {
  testing::LogCapture logs;
  constexpr size_t kWindowChunks = 8;
  ChunkPool pool(kWindowShareOfBound * kWindowChunks * kDefaultChunkSize);  // windows of 8 chunks
  const BroadcastLimits limits{.channel_buffer = 1024, .pacer_stall_limit = 60s, .pool = &pool};
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  // Fetches with a fast client each and a joiner that never reads, which falls behind.
  std::vector<std::shared_ptr<Broadcaster>> stalled;
  std::vector<Listener> fast;
  std::vector<Listener> idle;
  for (size_t i = 0; i < kWindowShareOfBound; ++i) {
    auto b = NewBroadcaster(limits);
    idle.push_back(*b->Subscribe());
    fast.push_back(*b->Subscribe());
    b->SetHeaders(200, {});
    for (size_t piece = 0; piece < kWindowChunks; ++piece) {
      ASSERT_TRUE(b->WaitForRoom(*ctx, kDefaultChunkSize));
      b->Broadcast(pool.Copy("x"));
      (void)fast.back().Chunks().Receive(*ctx);
    }
    stalled.push_back(std::move(b));
  }
  // A client alone that reads nothing holds at most its lead (past the crowded mark, one chunk).
  auto lone = NewBroadcaster(limits);
  std::optional<Listener> lone_client = lone->Subscribe();
  lone->SetHeaders(200, {});
  size_t lone_pieces = 0;
  for (;;) {
    Result<ChunkBuf> buf = lone->WaitForRoom(*WithTimeout(Background(), 100ms), kDefaultChunkSize);
    if (!buf) break;
    lone->Broadcast(ShareChunk(std::move(*buf)));
    ++lone_pieces;
  }
  EXPECT_GE(lone_pieces, 1u);
  EXPECT_LE(lone_pieces * kDefaultChunkSize, lone->Lead());

  // Another object's fetch takes what it needs at once, past the idle joiners' windows.
  auto other = NewBroadcaster(limits);
  std::optional<Listener> reader = other->Subscribe();
  other->SetHeaders(200, {});
  for (size_t piece = 0; piece < 4 * kWindowChunks; ++piece) {
    Result<ChunkBuf> buf = other->WaitForRoom(*ctx, kDefaultChunkSize);
    ASSERT_TRUE(buf);
    other->Broadcast(ShareChunk(std::move(*buf)));
    ASSERT_TRUE(reader->Chunks().Receive(*ctx));
  }
  other->Complete(std::nullopt);
  EXPECT_LE(pool.GetStats().peak_bytes, static_cast<int64_t>(pool.Limit() + kDefaultChunkSize));
  EXPECT_GE(logs.WithMessage("Disconnecting slow consumer from broadcast (memory bound)").size(), 1u);
  size_t cut = 0;
  for (Listener& l : idle) {
    std::optional<Chunk> item = l.Chunks().Receive(*ctx);
    ASSERT_TRUE(item);
    if (item->IsFinal()) {
      ASSERT_TRUE(item->err && Is(*item->err, ErrSlowConsumer()));
      ++cut;
    }
  }
  EXPECT_GE(cut, 1u);
  // The lone client was never cut off: it has every piece.
  lone->Complete(std::nullopt);
  const Drained got = ReadAll(*lone_client);
  EXPECT_EQ(got.bytes, lone_pieces * kDefaultChunkSize);
  EXPECT_TRUE(got.final_seen && !got.outcome);
}

// A reader with a queue of its own behind its listener (a cache fill) is cut off only when it falls
// its window plus that queue behind.
TEST(Pacing, OwnPlacesWidenTheLagAReaderSurvives) {
  struct Case {
    size_t own_places;
    size_t pieces;
    bool cut_off;
  };
  const Case cases[] = {{0, 4, false}, {0, 5, true}, {3, 7, false}, {3, 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.own_places << " own places, " << c.pieces << " pieces");
    auto b = NewBroadcaster(4);
    std::optional<Listener> l = b->SubscribeFill(c.own_places);
    ASSERT_TRUE(l);
    b->SetHeaders(200, {});
    for (size_t i = 0; i < c.pieces; ++i) b->Broadcast("x");
    b->Complete(std::nullopt);
    const Drained got = ReadAll(*l);
    ASSERT_TRUE(got.final_seen);
    EXPECT_EQ(got.outcome.has_value(), c.cut_off);
    EXPECT_EQ(got.bytes, c.cut_off ? 0 : c.pieces);
  }
}

}  // namespace
}  // namespace kav::proxy::broadcast
