/*
 * Checks a broadcaster that fans one producer's answer (a head, body pieces, then one final
 * outcome) out to listener queues. Each case drives the producer side directly through SetHeaders,
 * Broadcast, Complete, CloseSubscriptions and WaitForPace, and reads through Listener queues,
 * usually drained by ReceiveAll. Calls that block run inside BlockingCall, so a case can release
 * them and then check that they woke. Sharing and release of body data are checked through the
 * process chunk pool's live count, and cut-offs through captured log records. Cases follow the
 * producer's order: subscribe, set the head, broadcast pieces, complete.
 */
#include "proxy/broadcast/broadcaster.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocking_call.h"
#include "support/log_capture.h"

namespace kav::proxy::broadcast {
namespace {

using namespace std::chrono_literals;

// Exact text of the cut-off warning. Cases count records with this message to check that one cut
// gives one warning, and that a reader who gave up or a handed-over follower gives none.
constexpr std::string_view kSlowConsumerLog = "Disconnecting slow consumer from broadcast (buffer full)";

// Everything a listener's queue delivers until it ends.
struct Received {
  // Data pieces in arrival order, before any final item.
  std::vector<std::string> chunks;
  // Set by the first item whose IsFinal is true; it stays false if the queue ended or timed out
  // without one.
  bool final_seen = false;
  // The final item's error; empty means the broadcast succeeded.
  std::optional<Error> outcome;
  // Items seen after the final one. Cases expect zero, because the final item must be the last
  // thing a queue yields.
  int items_after_final = 0;

  // Joins the pieces in order, e.g. {"one ", "two"} gives "one two".
  std::string Body() const {
    std::string body;
    for (const std::string& c : chunks) body += c;
    return body;
  }
};

// Takes items until the queue ends; a queue that does not end within the bound shows as no final
// item.
Received ReceiveAll(Listener& listener) {
  // The 10s bound keeps a queue that never ends from hanging the run: Receive then returns empty
  // and the loop stops.
  ContextPtr ctx = WithTimeout(Background(), 10s);
  Received got;
  // Receive yields an empty optional when the queue ends or ctx ends; that is the only way out of
  // the loop.
  while (std::optional<Chunk> item = listener.Chunks().Receive(*ctx)) {
    // The loop keeps counting after the final item instead of stopping, so a stray later item
    // shows up in items_after_final.
    if (got.final_seen) {
      ++got.items_after_final;
    } else if (item->IsFinal()) {
      got.final_seen = true;
      got.outcome = item->err;
    } else {
      got.chunks.emplace_back(item->Bytes());
    }
  }
  return got;
}

// Counts chunks alive in the whole process. Cases compare against a baseline taken first, so
// chunks held elsewhere do not matter.
int64_t LiveChunks() { return ChunkPool::Process().GetStats().live_chunks; }

// Carries an ETag so a case can see whether listeners hold the broadcaster's copy of the head or
// the caller's.
http::Headers SomeHeaders() { return {{"Content-Type", "text/plain"}, {"ETag", "\"abc\""}}; }

TEST(Broadcaster, SubscriptionsAreTakenOnlyBeforeTheBodyStartsAndBeforeCompletion) {
  struct Case {
    std::string_view name;
    std::function<void(Broadcaster&)> before;
    bool accepted;
  };
  // An empty piece leaves subscriptions open because it does not start the body. The first body
  // byte, completion with or without failure, or CloseSubscriptions each close them.
  const Case cases[] = {
      {"new", [](Broadcaster&) {}, true},
      {"after the head", [](Broadcaster& b) { b.SetHeaders(200, SomeHeaders()); }, true},
      {"after an empty piece",
       [](Broadcaster& b) {
         b.SetHeaders(200, SomeHeaders());
         b.Broadcast("");
       },
       true},
      {"after the first body byte",
       [](Broadcaster& b) {
         b.SetHeaders(200, SomeHeaders());
         b.Broadcast("x");
       },
       false},
      {"after completion without a body",
       [](Broadcaster& b) {
         b.SetHeaders(200, SomeHeaders());
         b.Complete(std::nullopt);
       },
       false},
      {"after a failure", [](Broadcaster& b) { b.Complete(Error("upstream down")); }, false},
      {"after the producer closed them",
       [](Broadcaster& b) {
         b.SetHeaders(200, SomeHeaders());
         (void)b.CloseSubscriptions();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broadcaster with a window of 4 for each case, so one case's state cannot leak into
    // the next.
    auto b = NewBroadcaster(4);
    c.before(*b);
    // An empty optional from Subscribe is a refusal.
    EXPECT_EQ(b->Subscribe().has_value(), c.accepted);
  }
}

// The producer learns who joined its body when it closes subscriptions: the clients other than its
// own, known by who they are, so a fill that already ended, or one still running, changes nothing;
// readers that gave up do not count, and a closed broadcast counts as streaming for those who would
// join it.
TEST(Broadcaster, ClosingSubscriptionsCountsTheJoinersByWhoTheyAre) {
  struct Case {
    std::string_view name;
    bool fill_ended;
    bool joiner;
    size_t want;
  };
  const Case cases[] = {
      {"a joiner beside a running fill", false, true, 1},
      {"a joiner beside a fill that ended", true, true, 1},
      {"no joiner, a running fill", false, false, 0},
      {"no joiner, a fill that ended", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBroadcaster(4);
    // The producer's own client: it is passed to CloseSubscriptions and is never part of the
    // count.
    std::optional<Listener> starter = b->Subscribe();
    // A fill listener is left out of the count whether it is still held or already reset.
    std::optional<Listener> fill = b->SubscribeFill(4);
    std::optional<Listener> joiner = c.joiner ? b->Subscribe() : std::nullopt;
    std::optional<Listener> gone = b->Subscribe();
    // A reader that gave up before the head does not count as a joiner.
    gone->DrainAndRelease();
    if (c.fill_ended) fill.reset();
    b->SetHeaders(200, SomeHeaders());
    // The head alone does not start streaming; closing subscriptions does, as the check after the
    // close shows.
    EXPECT_FALSE(b->IsStreaming());
    // With the starter, the fill and the reader that gave up all excluded, the count is 1 exactly
    // when a joiner exists, e.g. case one gives 1 and case three gives 0.
    EXPECT_EQ(b->CloseSubscriptions(&*starter), std::optional<size_t>(c.want));
    EXPECT_TRUE(b->IsStreaming());
    EXPECT_FALSE(b->Subscribe().has_value());
    b->Broadcast("x");
    b->Complete(std::nullopt);
    // Once the broadcast has completed, the call yields nullopt instead of a count.
    EXPECT_EQ(b->CloseSubscriptions(&*starter), std::nullopt) << "a completed broadcast has no readers to wait for it";
    // Clients admitted before the close still get pieces broadcast after it. The joiner slot is
    // skipped when the case made none.
    for (std::optional<Listener>* still : {&starter, &joiner}) {
      if (!*still) continue;
      std::optional<Chunk> piece = (*still)->Chunks().Receive(*Background());
      ASSERT_TRUE(piece.has_value());
      EXPECT_EQ(piece->Bytes(), "x");
    }
  }
}

TEST(Broadcaster, EmptyPieceDoesNotStartStreaming) {
  auto b = NewBroadcaster(4);
  b->SetHeaders(200, SomeHeaders());
  // A zero-length piece is not body; the next line checks that IsStreaming stays false.
  b->Broadcast("");
  EXPECT_FALSE(b->IsStreaming());
  b->Broadcast("a");
  EXPECT_TRUE(b->IsStreaming());
}

TEST(Broadcaster, ListenerThatSubscribesAfterTheHeadGetsItAtOnceAndEveryLaterChunk) {
  auto b = NewBroadcaster(8);
  std::optional<Listener> early = b->Subscribe();
  http::Headers headers = SomeHeaders();
  b->SetHeaders(200, headers);
  // Changing the caller's headers after SetHeaders must not reach listeners; the ETag check below
  // relies on the broadcaster keeping its own copy.
  headers.Set("ETag", "changed by the producer afterwards");
  // Joining after the head is still allowed because no body byte has been sent.
  std::optional<Listener> late = b->Subscribe();
  ASSERT_TRUE(early && late);

  ContextPtr ctx = WithTimeout(Background(), 10s);
  for (Listener* l : {&*early, &*late}) {
    // The head is already set, so WaitForHeaders returns at once for both listeners.
    auto head = l->WaitForHeaders(*ctx);
    ASSERT_TRUE(head.has_value()) << head.error().What();
    EXPECT_EQ((*head)->status, 200);
    EXPECT_EQ((*head)->headers.Get("ETag"), "\"abc\"") << "the head must be the broadcaster's copy";
  }
  b->Broadcast("one ");
  b->Broadcast("two");
  b->Complete(std::nullopt);
  for (Listener* l : {&*early, &*late}) {
    // The early and late listeners must see the same pieces, a success final item, and nothing
    // after it.
    Received got = ReceiveAll(*l);
    EXPECT_EQ(got.chunks, (std::vector<std::string>{"one ", "two"}));
    EXPECT_TRUE(got.final_seen);
    EXPECT_FALSE(got.outcome.has_value());
    EXPECT_EQ(got.items_after_final, 0);
  }
}

TEST(Broadcaster, ReaderThatTakesNothingIsCutOffAfterItsWindowOthersGetEverything) {
  testing::LogCapture logs;
  auto b = NewBroadcaster(2);
  std::optional<Listener> idle = b->Subscribe();
  std::optional<Listener> keeping_up = b->Subscribe();
  ASSERT_TRUE(idle && keeping_up);
  b->SetHeaders(200, SomeHeaders());

  ContextPtr ctx = WithTimeout(Background(), 10s);
  std::vector<std::string> kept;
  // keeping_up takes each piece as soon as it is sent, so it never holds more than one, while idle
  // takes nothing. With a window of 2, c1 and c2 fill idle's queue and c3 overflows it, which cuts
  // it off.
  for (std::string_view piece : {"c1", "c2", "c3"}) {
    b->Broadcast(piece);
    std::optional<Chunk> item = keeping_up->Chunks().Receive(*ctx);
    ASSERT_TRUE(item && !item->IsFinal());
    kept.emplace_back(item->Bytes());
  }
  b->Broadcast("c4");  // the cut-off listener gets nothing more
  b->Complete(std::nullopt);

  Received slow = ReceiveAll(*idle);
  // The cut releases idle's queued c1 and c2, so all it sees is the final item carrying the
  // slow-consumer error.
  EXPECT_TRUE(slow.chunks.empty()) << "a cut-off reader's unread chunks are released at once";
  ASSERT_TRUE(slow.final_seen && slow.outcome.has_value());
  EXPECT_TRUE(Is(*slow.outcome, ErrSlowConsumer())) << slow.outcome->What();
  EXPECT_EQ(slow.outcome->What(), "slow consumer");
  EXPECT_EQ(slow.items_after_final, 0);

  Received rest = ReceiveAll(*keeping_up);
  // keeping_up got every piece in order, including the one broadcast after the cut.
  EXPECT_EQ(kept, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(rest.chunks, (std::vector<std::string>{"c4"}));
  EXPECT_TRUE(rest.final_seen);
  EXPECT_FALSE(rest.outcome.has_value());
  // One cut gives exactly one warning, even though c4 and Complete came after it.
  EXPECT_EQ(logs.WithMessage(kSlowConsumerLog).size(), 1u) << logs.All();
}

TEST(Broadcaster, FinalItemIsDeliveredAfterAFullQueue) {
  struct Case {
    std::string_view name;
    std::optional<Error> outcome;
  };
  const Error failure("connection reset by upstream");
  const Case cases[] = {{"success", std::nullopt}, {"failure", failure}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window of 2, so two pieces fill the data places and the final item must still fit after
    // them.
    auto b = NewBroadcaster(2);
    std::optional<Listener> l = b->Subscribe();
    ASSERT_TRUE(l);
    b->SetHeaders(200, SomeHeaders());
    b->Broadcast("a");
    b->Broadcast("b");  // the queue's data places are now full
    // Completing into a full queue must not cut the reader off; both the success and the failure
    // outcome have to reach it.
    b->Complete(c.outcome);
    Received got = ReceiveAll(*l);
    EXPECT_EQ(got.chunks, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(got.final_seen);
    ASSERT_EQ(got.outcome.has_value(), c.outcome.has_value());
    if (c.outcome) {
      // The error delivered in the final item must match the one passed to Complete.
      EXPECT_TRUE(Is(*got.outcome, *c.outcome));
    }
  }
}

TEST(Broadcaster, FailureBeforeTheHeadWakesEveryWaiterWithIt) {
  auto b = NewBroadcaster(4);
  std::optional<Listener> a = b->Subscribe();
  std::optional<Listener> c = b->Subscribe();
  ASSERT_TRUE(a && c);
  using HeadResult = Result<std::shared_ptr<const AnswerHead>>;
  // Both waits use a context with no deadline, so only completion can wake them.
  testing::BlockingCall<HeadResult> wait_a([&] { return a->WaitForHeaders(*Background()); });
  testing::BlockingCall<HeadResult> wait_c([&] { return c->WaitForHeaders(*Background()); });
  // Both calls are confirmed to be blocked before Complete, so the case checks waking, not a later
  // call that simply finds completion.
  wait_a.WaitUntilBlocked();
  wait_c.WaitUntilBlocked();

  const Error failure("dial upstream: connection refused");
  b->Complete(failure);
  for (auto* call : {&wait_a, &wait_c}) {
    // An empty Result means the call did not return within BlockingCall's own wait.
    std::optional<HeadResult> got = call->Result();
    ASSERT_TRUE(got.has_value()) << "WaitForHeaders did not wake on completion";
    ASSERT_FALSE(got->has_value());
    EXPECT_TRUE(Is(got->error(), failure)) << got->error().What();
  }
  // A listener asking afterwards gets the same answer at once, and its queue holds the outcome.
  EXPECT_FALSE(a->WaitForHeaders(*Background()).has_value());
  // A failure before the head still ends the queue with a final item carrying that failure.
  Received got = ReceiveAll(*a);
  ASSERT_TRUE(got.final_seen && got.outcome);
  EXPECT_TRUE(Is(*got.outcome, failure));
}

TEST(Broadcaster, SecondCompletionChangesNothing) {
  auto b = NewBroadcaster(4);
  std::optional<Listener> l = b->Subscribe();
  ASSERT_TRUE(l);
  b->SetHeaders(200, SomeHeaders());
  b->Broadcast("body");
  b->Complete(std::nullopt);
  // The first outcome stands: a later Complete with an error changes neither Error nor what
  // listeners receive.
  b->Complete(Error("late failure"));
  b->Broadcast("after the end");  // out of contract, and ignored
  // Done is set by the first completion and stays set.
  EXPECT_TRUE(b->Done().IsSet());
  EXPECT_FALSE(b->Error().has_value());
  Received got = ReceiveAll(*l);
  EXPECT_EQ(got.Body(), "body");
  EXPECT_TRUE(got.final_seen);
  EXPECT_FALSE(got.outcome.has_value());
  EXPECT_EQ(got.items_after_final, 0);
}

// A window is the configured count, at most a small share of the pool's bound, so that no handful
// of readers can hold the whole bound; and the lead stays below the window.
TEST(Broadcaster, TheWindowIsTheConfiguredCountWithinAShareOfTheBound) {
  struct Case {
    int configured;
    size_t bound_chunks;  // 0: no bound
    size_t want;
  };
  const Case cases[] = {
      {0, 0, 1024},  {-5, 0, 1024}, {1, 0, 1}, {7, 0, 7},
      {1024, 8 * 64, 64},  // an eighth of the bound
      {8, 16 * 64, 8},
      {1024, 16, kMinWindow},  // never below the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured << " configured, bound " << c.bound_chunks);
    // The pool bound is in bytes, chunks times kDefaultChunkSize, and SIZE_MAX stands for no
    // bound. The broadcaster is declared after the pool, so it is destroyed first.
    ChunkPool pool(c.bound_chunks == 0 ? SIZE_MAX : c.bound_chunks * kDefaultChunkSize);
    auto b = NewBroadcaster({.channel_buffer = c.configured, .pool = &pool});
    EXPECT_EQ(b->ChannelBuffer(), c.want);
    // The lead may be at most a quarter of the window's bytes, and the limit is never taken below
    // 1.
    EXPECT_LE(b->Lead(), std::max<size_t>(1, c.want * kDefaultChunkSize / 4));
  }
}

TEST(Broadcaster, EachPieceIsCopiedOnceAndSharedByEveryListener) {
  const int64_t before = LiveChunks();
  auto b = NewBroadcaster(4);
  std::vector<Listener> listeners;
  // Three listeners, all admitted before the head.
  for (int i = 0; i < 3; ++i) listeners.push_back(*b->Subscribe());
  b->SetHeaders(200, SomeHeaders());

  std::string buffer = "first piece";
  b->Broadcast(buffer);
  buffer.assign("XXXXXXXXXXX");  // the producer reuses its read buffer at once
  // One chunk for three listeners: Broadcast copies the piece once into a pooled chunk that every
  // queue shares. Reusing the producer's buffer afterwards therefore does not change what
  // listeners read.
  EXPECT_EQ(LiveChunks() - before, 1);

  ContextPtr ctx = WithTimeout(Background(), 10s);
  std::vector<Chunk> got;
  for (Listener& l : listeners) got.push_back(*l.Chunks().Receive(*ctx));
  for (const Chunk& c : got) {
    EXPECT_EQ(c.Bytes(), "first piece");
    // All listeners point at the same data, which shows the piece was shared rather than copied
    // per listener.
    EXPECT_EQ(c.data.get(), got[0].data.get()) << "each listener got a copy of its own";
  }
  // Dropping the last references returns the live count to the baseline; the queues no longer hold
  // this chunk.
  got.clear();
  EXPECT_EQ(LiveChunks(), before) << "the chunk outlived its last reader";
}

TEST(Broadcaster, ListenerThatGivesUpReleasesItsChunksAndIsNeverCutOff) {
  struct Case {
    std::string_view name;
    bool by_destructor;
  };
  for (const Case& c : {Case{"DrainAndRelease", false}, Case{"dropped", true}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const int64_t before = LiveChunks();
    auto b = NewBroadcaster(2);
    std::optional<Listener> leaving = b->Subscribe();
    std::optional<Listener> staying = b->Subscribe();
    b->SetHeaders(200, SomeHeaders());
    b->Broadcast("a");
    b->Broadcast("b");
    // One chunk each for "a" and "b", each shared by both queues.
    EXPECT_EQ(LiveChunks() - before, 2);

    ContextPtr ctx = WithTimeout(Background(), 10s);
    // staying takes "a", so "a" is now held only by leaving's queue.
    ASSERT_EQ(staying->Chunks().Receive(*ctx)->Bytes(), "a");
    if (c.by_destructor) {
      leaving.reset();
    } else {
      leaving->DrainAndRelease();
      // A second DrainAndRelease does nothing.
      leaving->DrainAndRelease();  // idempotent
      // After giving up, Receive returns empty at once: the queue ends without a final item.
      EXPECT_FALSE(leaving->Chunks().Receive(*ctx).has_value());
    }
    // "a" is gone with both readers; "b" is held only by the queue of the listener that stayed.
    EXPECT_EQ(LiveChunks() - before, 1);

    // Three more pieces would overflow a window of 2 for a reader still counted. The leaving
    // listener must not be cut off or logged, which the log check below confirms.
    for (std::string_view piece : {"c", "d", "e"}) {
      b->Broadcast(piece);
      ASSERT_TRUE(staying->Chunks().Receive(*ctx));
    }
    b->Complete(std::nullopt);
    Received rest = ReceiveAll(*staying);
    EXPECT_TRUE(rest.final_seen);
    EXPECT_FALSE(rest.outcome.has_value());
    EXPECT_TRUE(logs.WithMessage(kSlowConsumerLog).empty()) << logs.All();
    leaving.reset();
    staying.reset();
    // With both listeners gone, every chunk from this case has been released.
    EXPECT_EQ(LiveChunks(), before);
  }
}

TEST(Broadcaster, WaitsEndWithTheReadersContext) {
  auto b = NewBroadcaster(4);
  std::optional<Listener> l = b->Subscribe();
  ASSERT_TRUE(l);
  // A context with no deadline, so only Cancel can end the wait.
  ContextPtr ctx = WithCancel(Background());

  using HeadResult = Result<std::shared_ptr<const AnswerHead>>;
  testing::BlockingCall<HeadResult> head([&] { return l->WaitForHeaders(*ctx); });
  head.WaitUntilBlocked();
  ctx->Cancel();
  std::optional<HeadResult> got = head.Result();
  ASSERT_TRUE(got.has_value()) << "WaitForHeaders did not wake on cancellation";
  ASSERT_FALSE(got->has_value());
  // A cancelled head wait fails with ErrCanceled, not with a broadcast outcome.
  EXPECT_TRUE(Is(got->error(), ErrCanceled()));

  ContextPtr receive_ctx = WithCancel(Background());
  // The head is set first, so the next wait is for body items only.
  b->SetHeaders(200, SomeHeaders());
  testing::BlockingCall<std::optional<Chunk>> receive([&] { return l->Chunks().Receive(*receive_ctx); });
  receive.WaitUntilBlocked();
  receive_ctx->Cancel();
  std::optional<std::optional<Chunk>> item = receive.Result();
  ASSERT_TRUE(item.has_value()) << "Receive did not wake on cancellation";
  // A cancelled Receive yields empty, just as a queue's end does, so the result alone does not
  // tell the two apart.
  EXPECT_FALSE(item->has_value());

  // The listener is still subscribed: the broadcast goes on reaching it.
  b->Broadcast("late");
  b->Complete(std::nullopt);
  // A cancelled wait leaves the listener subscribed, so it still gets later pieces and the end.
  EXPECT_EQ(ReceiveAll(*l).Body(), "late");
}

// The fetch runs at the pace of its fastest client: the producer waits for it, and a client that
// falls a window behind it is cut off.
TEST(Broadcaster, TheProducerWaitsForTheFastestClientAndCutsOffOthers) {
  testing::LogCapture logs;
  auto b = NewBroadcaster(2);
  std::optional<Listener> fast = b->Subscribe();
  std::optional<Listener> idle = b->Subscribe();
  ASSERT_TRUE(fast && idle);
  b->SetHeaders(200, SomeHeaders());
  const std::vector<std::string> pieces = {"p1", "p2", "p3", "p4", "p5", "p6"};
  // The producer asks WaitForPace before each piece. If the wait fails, it stops sending and
  // completes at once.
  std::thread producer([&] {
    ContextPtr ctx = WithTimeout(Background(), 10s);
    for (const std::string& piece : pieces) {
      if (!b->WaitForPace(*ctx)) break;
      b->Broadcast(piece);
    }
    b->Complete(std::nullopt);
  });
  ContextPtr ctx = WithTimeout(Background(), 10s);
  std::vector<std::string> paced;
  for (;;) {
    // fast takes each piece as it arrives, so the producer is never held up for long.
    std::optional<Chunk> item = fast->Chunks().Receive(*ctx);
    ASSERT_TRUE(item.has_value()) << "the fast client's queue ended without a final item";
    if (item->IsFinal()) {
      EXPECT_FALSE(item->err.has_value()) << item->err->What();
      break;
    }
    paced.emplace_back(item->Bytes());
  }
  producer.join();
  // All six pieces reached fast in order, so no pace wait failed.
  EXPECT_EQ(paced, pieces);
  Received slow = ReceiveAll(*idle);
  // idle is cut off while fast sets the pace: the producer follows its fastest client, not its
  // slowest.
  EXPECT_TRUE(slow.chunks.empty());
  ASSERT_TRUE(slow.final_seen && slow.outcome.has_value());
  EXPECT_TRUE(Is(*slow.outcome, ErrSlowConsumer()));
  EXPECT_EQ(logs.WithMessage(kSlowConsumerLog).size(), 1u) << logs.All();
}

TEST(Broadcaster, AWaitForThePaceEndsWhenTheClientTakesLeavesOrTheContextEnds) {
  struct Case {
    std::string_view name;
    std::function<void(std::optional<Listener>&, Context&)> release;
    bool ok;
  };
  const Case cases[] = {
      {"the client takes a chunk",
       [](std::optional<Listener>& l, Context&) { (void)l->Chunks().Receive(*Background()); }, true},
      {"the client gives up", [](std::optional<Listener>& l, Context&) { l->DrainAndRelease(); }, true},
      {"the client is dropped", [](std::optional<Listener>& l, Context&) { l.reset(); }, true},
      {"the producer's context ends", [](std::optional<Listener>&, Context& ctx) { ctx.Cancel(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBroadcaster(2);
    std::optional<Listener> client = b->Subscribe();
    ASSERT_TRUE(client);
    b->SetHeaders(200, SomeHeaders());
    // A single unread chunk already puts the client past the lead, so WaitForPace blocks.
    b->Broadcast("a");  // past the lead of a window of 2
    ContextPtr ctx = WithCancel(Background());
    testing::BlockingCall<Result<void>> wait([&] { return b->WaitForPace(*ctx); });
    wait.WaitUntilBlocked();
    // Taking the chunk, giving up or dropping the client lets the wait succeed; cancelling the
    // producer's context makes it fail with ErrCanceled.
    c.release(client, *ctx);
    std::optional<Result<void>> got = wait.Result();
    if (!got) {
      ctx->Cancel();  // the backstop, so the waiting thread can be joined
      FAIL() << "WaitForPace did not wake";
    }
    EXPECT_EQ(got->has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(got->error(), ErrCanceled())) << got->error().What();
    }
  }
}

// Who sets the pace: the clients (any one with room lets the producer go on), fills only when no
// client reads (a fill that always paces, with them too), and nobody once every reader is gone.
// Each reader's window (2) is full unless it took its chunks.
TEST(Broadcaster, TheClientsSetThePaceAndTheFillsOnlyWithoutThem) {
  // kFull leaves both pieces queued, filling a window of 2; kTook takes both; kGone gives up
  // through DrainAndRelease.
  enum Reader { kFull, kTook, kGone };
  struct Case {
    std::string_view name;
    std::vector<Reader> clients;
    std::vector<Reader> fills;
    bool always_paces;  // the fills
    // Passed to SetDirectClient before the head, as the cases' names say, for when the producer
    // serves its own client.
    bool direct_client;
    // True when WaitForPace would wait, which shows here as a failure under an already cancelled
    // context.
    bool waits;
    std::vector<Reader> followers = {};
  };
  const Case cases[] = {
      {"one full client", {kFull}, {}, false, false, true},
      {"one client of two took its chunks", {kFull, kTook}, {}, false, false, false},
      {"a full client beside a fill that keeps up", {kFull}, {kTook}, false, false, true},
      {"a fill that follows a client that keeps up", {kTook}, {kFull}, false, false, false},
      {"a fill alone", {}, {kFull}, false, false, true},
      {"a fill whose clients left", {kGone}, {kFull}, false, false, true},
      {"a fill beside the producer's own client", {}, {kFull}, false, true, false},
      {"a fill that always paces, beside the producer's own client", {}, {kFull}, true, true, true},
      {"every reader gone", {kGone}, {kGone}, false, false, false},
      {"nobody subscribed", {}, {}, false, false, false},
      {"a follower with room beside a full fill", {}, {kFull}, false, false, false, {kTook}},
      {"a full follower beside a fill that keeps up", {}, {kTook}, false, false, true, {kFull}},
      {"a full follower alone", {}, {}, false, false, true, {kFull}},
      {"a full follower beside a client that keeps up", {kTook}, {}, false, false, false, {kFull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBroadcaster(2);
    std::vector<std::pair<Listener, Reader>> readers;
    for (Reader r : c.clients) readers.emplace_back(*b->Subscribe(), r);
    // Fills are made with the case's always_paces flag as the second argument.
    for (Reader r : c.fills) readers.emplace_back(*b->SubscribeFill(0, c.always_paces), r);
    for (Reader r : c.followers) readers.emplace_back(*b->SubscribeFollower(), r);
    b->SetDirectClient(c.direct_client);
    b->SetHeaders(200, SomeHeaders());
    b->Broadcast("a");
    b->Broadcast("b");
    for (auto& [listener, r] : readers) {
      if (r == kGone) listener.DrainAndRelease();
      if (r == kTook) {
        (void)listener.Chunks().Receive(*Background());
        (void)listener.Chunks().Receive(*Background());
      }
    }
    ContextPtr ctx = WithCancel(Background());
    ctx->Cancel();  // a wait could only end in failure
    // A cancelled context turns "would it wait" into an immediate check. For example, with clients
    // {kFull, kTook}, the client that took its chunks has room, so the call returns success
    // without waiting.
    EXPECT_EQ(!b->WaitForPace(*ctx).has_value(), c.waits);
  }
}

// The producer's own client, handed over mid-body: its listener gets the pieces from there on and
// sets the pace while it takes, but beside a fill it is cut off once it took nothing for the
// follower's short stall limit (a debug record, not the slow consumer's warning: its answer may go
// on from the cache), and the fill goes on. Its reader is woken once for each wait.
TEST(Broadcaster, AFollowerJoinsMidBodyPacesWhileItTakesAndIsWokenForItsItems) {
  kav::testing::LogCapture logs;
  // A window of 2 and a 20ms stall limit for a follower that stops taking.
  auto b = NewBroadcaster(BroadcastLimits{.channel_buffer = 2, .follower_stall_limit = 20ms});
  std::optional<Listener> fill = b->SubscribeFill();
  ASSERT_TRUE(fill);
  // While set, the producer writes to its own client directly and a fill still gets the pieces.
  b->SetDirectClient(true);
  b->SetHeaders(200, SomeHeaders());
  b->Broadcast("written straight");
  (void)fill->Chunks().Receive(*Background());
  // The body has started, so Subscribe refuses while SubscribeFollower still accepts.
  ASSERT_FALSE(b->Subscribe()) << "clients join only before the body";
  std::optional<Listener> follower = b->SubscribeFollower();
  ASSERT_TRUE(follower);
  // After the handover the follower's listener, not a direct write, carries the client's pieces.
  b->SetDirectClient(false);

  std::atomic<int> wakes{0};
  follower->Chunks().WakeOnItem([&] { ++wakes; });
  // A follower gets nothing sent before it joined, such as "written straight".
  EXPECT_FALSE(follower->Chunks().TryReceive()) << "nothing before its first piece";
  EXPECT_EQ(wakes.load(), 0);
  b->Broadcast("a");
  // Broadcasting "a" calls the registered wake once.
  EXPECT_EQ(wakes.load(), 1);
  (void)fill->Chunks().TryReceive();
  ContextPtr cancelled = WithCancel(Background());
  cancelled->Cancel();  // a wait could only end in failure
  // The fill has taken "a" but the follower still holds it unread, so the producer would wait for
  // the follower.
  EXPECT_FALSE(b->WaitForPace(*cancelled).has_value()) << "the fetch waits for a follower that did not take";
  std::optional<Chunk> first = follower->Chunks().TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Bytes(), "a");
  // Taking "a" gives the follower room again, so no wait is needed.
  EXPECT_TRUE(b->WaitForPace(*cancelled).has_value()) << "a take makes room";
  b->Broadcast("b");
  // The first registration already fired for "a", so it is not called again for "b".
  EXPECT_EQ(wakes.load(), 1) << "a wake is called once";
  follower->Chunks().WakeOnItem([&] { ++wakes; });
  // Registering while an item is queued fires the wake at once.
  EXPECT_EQ(wakes.load(), 2) << "an item already queued wakes at once";
  (void)fill->Chunks().TryReceive();

  // The follower takes nothing more: the fetch waits for it only the short limit, then goes on.
  ContextPtr bounded = WithTimeout(Background(), 10s);
  // This registration is the one the cut will fire, which brings the count to 3.
  follower->Chunks().WakeOnItem([&] { ++wakes; });
  // The wait succeeds well within 10s because the 20ms stall limit cuts the follower off.
  EXPECT_TRUE(b->WaitForPace(*bounded).has_value());
  b->Broadcast("c");
  b->Complete(std::nullopt);
  Received got = ReceiveAll(*follower);
  EXPECT_TRUE(got.final_seen);
  ASSERT_TRUE(got.outcome);
  EXPECT_TRUE(Is(*got.outcome, ErrSlowConsumer()));
  // The cut released the queued "b" along with the rest of what the follower held.
  EXPECT_EQ(got.Body(), "") << "what it held went at the cut";
  // The fill took "a" and "b" earlier and goes on to receive "c" after the follower's cut.
  EXPECT_EQ(ReceiveAll(*fill).Body(), "c");
  EXPECT_FALSE(logs.Contains("Disconnecting slow consumer")) << logs.All();
  // A handed-over follower's cut gives this record instead of the slow-consumer warning.
  EXPECT_EQ(logs.WithMessage("Handed-over client left the broadcast").size(), 1u) << logs.All();
  EXPECT_EQ(wakes.load(), 3) << "the cut wakes its reader";
}

TEST(Broadcaster, WithoutAReaderWithRoomToWaitForTheProducerNeverWaits) {
  struct Case {
    std::string_view name;
    std::function<void(Broadcaster&, std::optional<Listener>&)> setup;
  };
  const Case cases[] = {
      {"the client was cut off by a producer that did not wait",
       [](Broadcaster& b, std::optional<Listener>& l) {
         l = b.Subscribe();
         // No pace waits are made, so the third piece overflows the window of 2 and cuts the
         // listener off.
         for (std::string_view piece : {"a", "b", "c"}) b.Broadcast(piece);
       }},
      {"completed with a full client",
       [](Broadcaster& b, std::optional<Listener>& l) {
         l = b.Subscribe();
         b.Broadcast("a");
         b.Broadcast("b");
         // Completion ends the queue even though it is full, so there is nothing left to pace.
         b.Complete(std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBroadcaster(2);
    std::optional<Listener> listener;
    c.setup(*b, listener);
    ASSERT_TRUE(listener);
    ContextPtr ctx = WithCancel(Background());
    ctx->Cancel();  // a wait could only end in failure
    // Success under a cancelled context means WaitForPace returned without waiting.
    EXPECT_TRUE(b->WaitForPace(*ctx).has_value());
  }
}

}  // namespace
}  // namespace kav::proxy::broadcast
