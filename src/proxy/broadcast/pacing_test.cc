// How far a fetch reads ahead of the reader that paces it, what happens to a pacer that takes
// nothing, and the extra places of a reader with a queue of its own.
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

// A pacer that stops reading holds its fetch to the lead: the producer waits with exactly that much
// chunk memory queued for it, though its window would take far more, and goes on once it reads.
TEST(Pacing, AFetchReadsOnlyTheLeadAheadOfAPacerThatStalls) {
  constexpr size_t kPiece = kDefaultChunkSize;
  constexpr size_t kLead = 8 * kPiece;
  constexpr size_t kTotal = 64 * kPiece;
  ChunkPool pool;
  auto b = NewBroadcaster({.channel_buffer = 1024, .pacer_lead = kLead, .pacer_stall_limit = 60s, .pool = &pool});
  std::optional<Listener> pacer = b->SubscribePacer();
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

// A pacer that takes nothing for the stall limit stops pacing: it gets what was queued and then
// the slow-consumer outcome, and the fetch goes on at the pace of the others.
TEST(Pacing, APacerThatTakesNothingIsCutOffAndTheOthersGetTheWholeBody) {
  testing::LogCapture logs;
  constexpr size_t kPiece = 4096;
  constexpr size_t kTotal = 256 * kPiece;
  auto b = NewBroadcaster({.channel_buffer = 4, .pacer_stall_limit = 200ms});
  std::optional<Listener> pacer = b->SubscribePacer();
  std::optional<Listener> joiner = b->Subscribe(1024);  // a window that keeps it from being cut off
  ASSERT_TRUE(pacer && joiner);
  b->SetHeaders(200, {});
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  std::jthread producer([&] { Produce(*b, *ctx, kPiece, kTotal); });

  const Drained joined = ReadAll(*joiner);
  EXPECT_EQ(joined.bytes, kTotal);
  EXPECT_TRUE(joined.exact);
  EXPECT_TRUE(joined.final_seen && !joined.outcome) << joined.outcome->What();
  EXPECT_TRUE(b->PacerCutOff());

  const Drained paced = ReadAll(*pacer);
  EXPECT_EQ(paced.bytes, 4 * kPiece) << "the stalled pacer keeps its queued chunks";
  ASSERT_TRUE(paced.final_seen && paced.outcome);
  EXPECT_TRUE(Is(*paced.outcome, ErrSlowConsumer()));
  EXPECT_EQ(logs.WithMessage(kStalledPacerLog).size(), 1u) << logs.All();
}

// A pacer that is the only reader (a background fetch's fill) keeps pacing however long it takes
// nothing: cutting it off would free nobody and lose its body.
TEST(Pacing, APacerThatIsTheOnlyReaderIsNotCutOffForStalling) {
  constexpr size_t kPiece = 4096;
  constexpr size_t kTotal = 64 * kPiece;
  constexpr auto kStall = 50ms;
  auto b = NewBroadcaster({.channel_buffer = 4, .pacer_stall_limit = kStall});
  std::optional<Listener> pacer = b->SubscribePacer();
  std::optional<Listener> gone = b->Subscribe();
  ASSERT_TRUE(pacer && gone);
  gone->DrainAndRelease();  // a reader that gave up counts for nobody
  b->SetHeaders(200, {});
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  testing::BlockingCall<size_t> producer([&] { return Produce(*b, *ctx, kPiece, kTotal); });
  ASSERT_TRUE(producer.WaitUntilBlocked());
  std::this_thread::sleep_for(8 * kStall);  // the pacer's own pause, many stall limits long
  EXPECT_FALSE(b->PacerCutOff());
  const Drained got = ReadAll(*pacer);
  EXPECT_EQ(got.bytes, kTotal);
  EXPECT_TRUE(got.exact);
  EXPECT_TRUE(got.final_seen && !got.outcome);
  EXPECT_EQ(producer.Result(), kTotal);
}

// A pacer that keeps taking, however slowly its pieces come, is never cut off: the stall limit
// counts only time in which the fetch waited for it and it took nothing.
TEST(Pacing, APacerThatKeepsTakingIsNeverCutOff) {
  constexpr size_t kPiece = 1024;
  constexpr size_t kTotal = 200 * kPiece;
  auto b = NewBroadcaster({.channel_buffer = 2, .pacer_stall_limit = 2s});
  std::optional<Listener> pacer = b->SubscribePacer();
  ASSERT_TRUE(pacer);
  b->SetHeaders(200, {});
  const ContextPtr ctx = WithTimeout(Background(), 30s);
  std::jthread producer([&] { Produce(*b, *ctx, kPiece, kTotal); });
  const Drained got = ReadAll(*pacer);
  EXPECT_EQ(got.bytes, kTotal);
  EXPECT_TRUE(got.final_seen && !got.outcome);
  EXPECT_FALSE(b->PacerCutOff());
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
    std::optional<Listener> l = b->Subscribe(c.own_places);
    ASSERT_TRUE(l);
    b->SetHeaders(200, {});
    for (size_t i = 0; i < c.pieces; ++i) b->Broadcast("x");
    b->Complete(std::nullopt);
    const Drained got = ReadAll(*l);
    ASSERT_TRUE(got.final_seen);
    EXPECT_EQ(got.outcome.has_value(), c.cut_off);
    EXPECT_EQ(got.bytes, c.cut_off ? 4 + c.own_places : c.pieces);
  }
}

}  // namespace
}  // namespace kav::proxy::broadcast
